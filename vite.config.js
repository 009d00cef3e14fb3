import { createRequire } from 'node:module';
import { brotliCompressSync, constants as zlibConstants, gzipSync } from 'node:zlib';
import { defineConfig } from 'vite';
import tailwindcss from '@tailwindcss/vite';

const require = createRequire(import.meta.url);

// The player needs exactly one hls.js and one Clappr core. The hls.js playback
// reaches both through require() while the panel's code imports them; for
// hls.js the two resolve to different files of the package (its "require"
// and its "import" build), so without the alias an import of hls.js in the
// panel puts a second copy into the bundle. The core is pinned the same way
// so that no resolution can split it. Both point at the ES module build.
const single = {
  'hls.js': require.resolve('hls.js/dist/hls.mjs'),
  '@clappr/core': require.resolve('@clappr/core/dist/clappr-core.esm.js'),
};

export const singleAliases = Object.entries(single).map(([name, file]) => ({
  find: new RegExp(`^${name.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&')}$`),
  replacement: file,
}));

// Builds of other packages that carry a copy of hls.js or of the core inside
// them: the playback's default and ES module builds (only its "external"
// build leaves both out) and the full Clappr player.
const carriesCopy = [
  /\/node_modules\/@clappr\/hlsjs-playback\/dist\/hlsjs-playback(\.min)?\.js$/,
  /\/node_modules\/@clappr\/hlsjs-playback\/dist\/hlsjs-playback\.esm\.js$/,
  /\/node_modules\/@clappr\/player\//,
];

// The file of a module id, without the \0 of a virtual module and any query.
function fileOf(id) {
  return id.replace(/^\0/, '').replace(/\?.*$/, '');
}

// Fails the build unless the bundle holds at most one module of hls.js and
// of @clappr/core (exactly one of each once the player is part of it) and no
// build that carries its own copy.
export function oneCopyEach() {
  return {
    name: 'vek-one-copy-each',
    apply: 'build',
    generateBundle(_options, bundle) {
      const files = new Set();
      for (const item of Object.values(bundle)) {
        if (item.type !== 'chunk') continue;
        for (const [id, mod] of Object.entries(item.modules)) {
          if (mod.renderedLength > 0) files.add(fileOf(id));
        }
      }
      const problems = [];
      const player = [...files].some((f) => f.endsWith('/resources/js/lib/player.js'));
      for (const name of Object.keys(single)) {
        const mods = [...files].filter((f) => f.includes(`/node_modules/${name}/`));
        if (mods.length > 1 || (player && mods.length === 0)) {
          problems.push(`${mods.length} modules of ${name} went into the bundle, one is wanted:` +
            mods.map((f) => `\n  ${f}`).join(''));
        }
      }
      for (const f of files) {
        if (carriesCopy.some((re) => re.test(f))) {
          problems.push(`${f} carries its own copy of hls.js or @clappr/core`);
        }
      }
      if (problems.length > 0) this.error(problems.join('\n'));
    },
  };
}

function kB(n) {
  return `${(n / 1000).toFixed(1)} kB`;
}

// Prints the page weight: the bytes of the script and stylesheet a page
// loads (its entries with their static imports), as the server sends them
// gzip- or brotli-encoded (the build embeds both copies), and of the fonts.
// The goal for script and stylesheet together is 300 kB gzipped; far above
// it usually means a library went in twice.
export function pageWeight(goal = 300_000) {
  let logger = console;
  return {
    name: 'vek-page-weight',
    apply: 'build',
    // after Vite's own plugins have emitted the stylesheets
    enforce: 'post',
    configResolved(config) {
      logger = config.logger;
    },
    generateBundle(_options, bundle) {
      const buf = (data) => (typeof data === 'string' ? Buffer.from(data) : data);
      const gz = (data) => gzipSync(buf(data), { level: 9 }).length;
      const br = (data) => brotliCompressSync(buf(data), {
        params: { [zlibConstants.BROTLI_PARAM_QUALITY]: 11, [zlibConstants.BROTLI_PARAM_MODE]: zlibConstants.BROTLI_MODE_TEXT },
      }).length;
      const byName = new Map(Object.values(bundle).map((item) => [item.fileName, item]));
      const loaded = new Set();
      const visit = (chunk) => {
        if (loaded.has(chunk.fileName)) return;
        loaded.add(chunk.fileName);
        for (const f of chunk.imports) visit(byName.get(f));
      };
      for (const item of byName.values()) {
        if (item.type === 'chunk' && item.isEntry) visit(item);
      }
      let js = 0, jsBr = 0, jsRaw = 0, lazy = 0, css = 0, cssBr = 0, cssRaw = 0, fonts = 0;
      for (const item of byName.values()) {
        if (item.type === 'chunk') {
          if (loaded.has(item.fileName)) {
            js += gz(item.code);
            jsBr += br(item.code);
            jsRaw += buf(item.code).length;
          } else {
            lazy += gz(item.code);
          }
        } else if (item.fileName.endsWith('.css')) {
          css += gz(item.source);
          cssBr += br(item.source);
          cssRaw += buf(item.source).length;
        } else if (/\.(woff2?|ttf|otf)$/.test(item.fileName)) {
          fonts += buf(item.source).length;
        }
      }
      const total = js + css;
      const line = `page weight: script ${kB(js)} gzip / ${kB(jsBr)} brotli (${kB(jsRaw)} raw)` +
        ` + stylesheet ${kB(css)} / ${kB(cssBr)} (${kB(cssRaw)} raw)` +
        ` = ${kB(total)} gzip / ${kB(jsBr + cssBr)} brotli (goal ${kB(goal)} gzip)` +
        (lazy ? `, loaded later ${kB(lazy)} gzip` : '') + `; fonts ${kB(fonts)}`;
      if (total > goal) logger.warn(`${line}: above the goal`);
      else logger.info(line);
    },
  };
}

export default defineConfig({
  base: '/build/',
  publicDir: false,
  plugins: [tailwindcss(), oneCopyEach(), pageWeight()],
  resolve: { alias: singleAliases },
  build: {
    outDir: process.env.VEK_FRONTEND_OUT || 'public/build',
    emptyOutDir: true,
    manifest: 'manifest.json',
    // One script for every page, with Alpine, Clappr and hls.js in it.
    chunkSizeWarningLimit: 1200,
    rollupOptions: {
      input: ['resources/css/app.css', 'resources/js/app.js'],
    },
  },
});
