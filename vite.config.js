import { defineConfig } from 'vite';
import tailwindcss from '@tailwindcss/vite';

export default defineConfig({
  base: '/build/',
  publicDir: false,
  plugins: [tailwindcss()],
  build: {
    outDir: process.env.VEK_FRONTEND_OUT || 'public/build',
    emptyOutDir: true,
    manifest: 'manifest.json',
    rollupOptions: {
      input: ['resources/css/app.css', 'resources/js/app.js'],
    },
  },
});
