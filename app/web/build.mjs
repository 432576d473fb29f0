// The front-end build as the CMake target runs it:
//   node build.mjs <out dir> [test]
// Without a page to build (early in the tree's life) it leaves an empty folder, so the embedded
// file table still has something to read.
import { mkdirSync, readdirSync, rmSync } from 'node:fs';
import { resolve } from 'node:path';
import { build } from 'vite';

const here = import.meta.dirname;
const [outDir, mode = 'production'] = process.argv.slice(2);
if (!outDir) {
  console.error('usage: node build.mjs <out dir> [test]');
  process.exit(2);
}
const out = resolve(outDir);
const hasPages = readdirSync(here).some((f) => f.endsWith('.html'));
if (!hasPages && mode !== 'test') {
  rmSync(out, { recursive: true, force: true });
  mkdirSync(out, { recursive: true });
} else {
  // The config is loaded here rather than by Vite, which would bundle it into a temporary file.
  const { default: config } = await import('./vite.config.js');
  const resolved = config({ mode, command: 'build' });
  await build({
    ...resolved,
    configFile: false,
    mode,
    build: { ...resolved.build, outDir: out, emptyOutDir: true },
  });
}
