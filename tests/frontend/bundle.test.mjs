// The bundle check of vite.config.js against real builds of small entries:
// the player with the panel's own import of hls.js bundles one copy of each
// library, and the two ways a second copy gets in fail the build.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { oneCopyEach, singleAliases } from '../../vite.config.js';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const player = join(repo, 'resources/js/lib/player.js');

// Builds `source` as the only entry. It is a virtual module, so its imports
// resolve from the project folder and nothing is written anywhere.
async function bundle(source, { aliases = true } = {}) {
  const entry = {
    name: 'entry',
    resolveId: (id) => (id === 'virtual:entry' ? '\0virtual:entry' : null),
    load: (id) => (id === '\0virtual:entry' ? source : null),
  };
  const out = await build({
    root: repo,
    configFile: false,
    logLevel: 'silent',
    plugins: [entry, oneCopyEach()],
    resolve: { alias: aliases ? singleAliases : [] },
    build: { write: false, minify: false, rollupOptions: { input: 'virtual:entry' } },
  });
  const chunks = (Array.isArray(out) ? out : [out]).flatMap((o) => o.output).filter((o) => o.type === 'chunk');
  return chunks.flatMap((c) => Object.keys(c.modules));
}

const cases = [
  {
    name: 'the player and an import of hls.js share one copy of each',
    source: `import Hls from 'hls.js';\nimport { Clappr, HlsjsPlayback } from ${JSON.stringify(player)};\n` +
      'export default [Hls.isSupported, Clappr.Player, HlsjsPlayback];\n',
    modules: { 'hls.js': 1, '@clappr/core': 1 },
  },
  {
    name: 'without the aliases the import and the playback reach two files of hls.js',
    source: `import Hls from 'hls.js';\nimport { HlsjsPlayback } from ${JSON.stringify(player)};\n` +
      'export default [Hls, HlsjsPlayback];\n',
    aliases: false,
    error: /2 modules of hls\.js went into the bundle/,
  },
  {
    name: "the playback's default build carries its own hls.js",
    source: "import HlsjsPlayback from '@clappr/hlsjs-playback';\nexport default HlsjsPlayback;\n",
    error: /hlsjs-playback\.esm\.js carries its own copy/,
  },
];

for (const c of cases) {
  test(c.name, async (t) => {
    if (c.error) {
      await assert.rejects(bundle(c.source, c), c.error);
      return;
    }
    const files = (await bundle(c.source, c)).map((id) => id.replace(/^\0/, '').replace(/\?.*$/, ''));
    for (const [name, count] of Object.entries(c.modules)) {
      const found = [...new Set(files.filter((f) => f.includes(`/node_modules/${name}/`)))];
      assert.equal(found.length, count, `${name}: ${found.join(', ')}`);
    }
  });
}
