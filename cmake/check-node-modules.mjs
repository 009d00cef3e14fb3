// Tells whether node_modules holds exactly what package-lock.json pins, so a
// stale or partial install stops the build before Vite runs with the wrong
// packages. Exit 0 when it matches, 1 with the first few differences on
// standard error otherwise.
//
// usage: node cmake/check-node-modules.mjs [PROJECT_DIR]
import { existsSync, readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';

const root = resolve(process.argv[2] || '.');

function readJSON(path) {
  try {
    return JSON.parse(readFileSync(path, 'utf8'));
  } catch {
    return null;
  }
}

// npm leaves out optional packages built for other systems; those must not
// count as missing, while the ones for this machine (the native builds of
// rollup, esbuild and Tailwind) must be there.
const glibc = process.report?.getReport?.().header?.glibcVersionRuntime;
const libc = process.platform === 'linux' ? (glibc ? 'glibc' : 'musl') : null;
function fits(list, value) {
  if (!Array.isArray(list) || list.length === 0) return true;
  const denied = list.filter((v) => v.startsWith('!')).map((v) => v.slice(1));
  if (denied.includes(value)) return false;
  const allowed = list.filter((v) => !v.startsWith('!'));
  return allowed.length === 0 || allowed.includes(value);
}
function forThisMachine(entry) {
  return fits(entry.os, process.platform) && fits(entry.cpu, process.arch) &&
    (libc === null || fits(entry.libc, libc));
}

const lock = readJSON(join(root, 'package-lock.json'));
if (!lock || typeof lock.packages !== 'object') {
  console.error(`${join(root, 'package-lock.json')} is missing or unreadable`);
  process.exit(1);
}
// npm's own record of the last install: it carries each package's integrity,
// which tells a re-pinned tarball of the same version apart.
const installed = readJSON(join(root, 'node_modules', '.package-lock.json'))?.packages ?? null;

const problems = [];
if (installed === null) problems.push('node_modules/.package-lock.json is missing (npm ci never ran)');
for (const [path, entry] of Object.entries(lock.packages)) {
  if (!path.startsWith('node_modules/') || entry.link) continue;
  const manifest = readJSON(join(root, path, 'package.json'));
  if (!manifest) {
    if (entry.optional && !forThisMachine(entry)) continue;
    problems.push(`${path} is missing`);
  } else if (manifest.version !== entry.version) {
    problems.push(`${path} is ${manifest.version}, the lock pins ${entry.version}`);
  } else if (installed && entry.integrity && installed[path]?.integrity !== entry.integrity) {
    problems.push(`${path} was installed from another tarball than the lock pins`);
  }
}
if (installed) {
  for (const path of Object.keys(installed)) {
    if (!(path in lock.packages) && existsSync(join(root, path))) {
      problems.push(`${path} is installed but not in the lock`);
    }
  }
}

if (problems.length > 0) {
  for (const p of problems.slice(0, 5)) console.error(p);
  if (problems.length > 5) console.error(`… and ${problems.length - 5} more`);
  process.exit(1);
}
