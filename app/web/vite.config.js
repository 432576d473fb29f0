// Builds every top-level page of this folder into hashed files under /assets/: one script per
// page, the shared modules `settings`, `hold`, `sound` and `icons`, the three bridge modules
// (loaded on first use) and one main style sheet. `--mode test` adds the harness pages of
// tests/pages/ for the browser tests; the shipped build never carries them.
import { readdirSync } from 'node:fs';
import { resolve } from 'node:path';
import { defineConfig } from 'vite';

const here = import.meta.dirname;

function pages(dir, prefix = '') {
  const input = {};
  for (const file of readdirSync(dir)) {
    if (!file.endsWith('.html')) continue;
    const stem = file.slice(0, -'.html'.length);
    input[prefix + (stem === 'index' ? 'main' : stem)] = resolve(dir, file);
  }
  return input;
}

// Shared modules keep a file of their own even when only one page imports them.
const SHARED = [
  { name: 'settings', test: /[\\/]scripts[\\/](settings|tokens|common|html|sim)\.js$/ },
  { name: 'hold', test: /[\\/]scripts[\\/]hold\.js$/ },
  { name: 'sound', test: /[\\/]scripts[\\/]sound\.js$/ },
  { name: 'icons', test: /[\\/]scripts[\\/]icons\.js$/ },
];

export default defineConfig(({ mode }) => ({
  root: here,
  base: '/',
  publicDir: false,
  logLevel: 'warn',
  build: {
    outDir: resolve(here, 'dist'),
    emptyOutDir: true,
    target: 'es2022',
    modulePreload: false,
    reportCompressedSize: false,
    rolldownOptions: {
      input: {
        ...pages(here),
        ...(mode === 'test' ? pages(resolve(here, 'tests/pages'), 'test-') : {}),
      },
      output: {
        codeSplitting: { groups: SHARED.map((g) => ({ ...g, priority: 10 })) },
      },
    },
  },
}));
