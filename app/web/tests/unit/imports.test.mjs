// The panel page's modules must not import each other in a circle: the cards share state through
// the store in panel/state.js, not through each other's renderers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, mkdtempSync, writeFileSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const PANEL = resolve(dirname(fileURLToPath(import.meta.url)), '../../scripts/panel');

// The relative imports of a module, static (import ... from '...', export ... from '...') and
// dynamic (import('...')), resolved to files.
function importsOf(file) {
  const text = readFileSync(file, 'utf8');
  const found = [];
  const pattern = /\b(?:import|export)\s*(?:[^'"`;]*?\sfrom\s*)?['"](\.{1,2}\/[^'"]+)['"]|\bimport\s*\(\s*['"](\.{1,2}\/[^'"]+)['"]\s*\)/g;
  for (const m of text.matchAll(pattern)) found.push(resolve(dirname(file), m[1] ?? m[2]));
  return found;
}

// A circle of imports among the modules of dir, as a list of file names, or null.
function findCycle(dir) {
  const files = readdirSync(dir).filter((f) => f.endsWith('.js')).map((f) => join(dir, f));
  const inside = new Set(files);
  const state = new Map();  // 1: on the current path, 2: done
  const path = [];
  const visit = (file) => {
    state.set(file, 1);
    path.push(file);
    for (const next of importsOf(file).filter((f) => inside.has(f))) {
      if (state.get(next) === 1) return [...path.slice(path.indexOf(next)), next];
      if (!state.has(next)) {
        const cycle = visit(next);
        if (cycle) return cycle;
      }
    }
    path.pop();
    state.set(file, 2);
    return null;
  };
  for (const file of files) {
    if (state.has(file)) continue;
    const cycle = visit(file);
    if (cycle) return cycle.map((f) => f.slice(dir.length + 1));
  }
  return null;
}

test('the walk finds circles of imports, long and short, and passes a tree', () => {
  const root = mkdtempSync(join(tmpdir(), 'imports-'));
  try {
    const cases = [
      { name: 'tree', files: { 'a.js': "import { b } from './b.js';\nimport './c.js';", 'b.js': "import { c } from './c.js';", 'c.js': '' }, cycle: false },
      { name: 'pair', files: { 'a.js': "import { b } from './b.js';", 'b.js': "import {\n  a,\n} from './a.js';" }, cycle: true },
      { name: 'three', files: { 'a.js': "import './b.js';", 'b.js': "export { c } from './c.js';", 'c.js': "const a = await import('./a.js');" }, cycle: true },
      { name: 'outside', files: { 'a.js': "import { x } from '../x.js';\nimport { b } from './b.js';", 'b.js': "import { y } from '../y.js';" }, cycle: false },
    ];
    for (const c of cases) {
      const dir = join(root, c.name);
      mkdirSync(dir);
      for (const [file, text] of Object.entries(c.files)) writeFileSync(join(dir, file), text);
      assert.equal(findCycle(dir) !== null, c.cycle, c.name);
    }
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});

test('the panel page modules import each other without a circle', () => {
  assert.ok(readdirSync(PANEL).length > 5);
  const cycle = findCycle(PANEL);
  assert.equal(cycle, null, `import cycle: ${cycle?.join(' -> ')}`);
});

test('no card module imports another card module', () => {
  // The cards; shared modules (page.js, state.js, prefs.js, system.js, frame.js) are not cards.
  const cards = ['lock.js', 'keyboards.js', 'options.js', 'island.js', 'setup.js', 'update.js'];
  for (const card of cards) {
    const others = importsOf(join(PANEL, card))
      .map((f) => f.slice(PANEL.length + 1))
      .filter((f) => cards.includes(f) && f !== card);
    // Actions a card offers (checking for updates, turning detection off) may be called; renderers may not.
    const text = readFileSync(join(PANEL, card), 'utf8');
    const rendererImports = [...text.matchAll(/import\s*\{([^}]*)\}\s*from\s*'\.\/(\w+\.js)'/g)]
      .filter(([, , from]) => cards.includes(from))
      .flatMap(([, names]) => names.split(',').map((n) => n.trim()))
      .filter((n) => /^render[A-Z]/.test(n));
    assert.deepEqual(rendererImports, [], `${card} imports renderers of ${others.join(', ')}`);
  }
});
