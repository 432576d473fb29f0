// The build output: the module split the embedded file table counts on, and no test page in
// what ships.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { join, resolve } from 'node:path';

const here = import.meta.dirname;
const source = resolve(here, '../..');
const dist = process.env.LUMAREL_WEB_DIST || resolve(source, 'dist');
const testDist = process.env.LUMAREL_WEB_TEST_DIST || resolve(source, 'dist-test');

const pages = readdirSync(source).filter((f) => f.endsWith('.html'));
const chunkOf = (page) => (page === 'index.html' ? 'main' : page.slice(0, -5));
const stem = (file) => file.replace(/-[A-Za-z0-9_-]{8}\.(js|css|woff2?)$/, '');

function files(dir) {
  const out = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) out.push(...files(path).map((f) => `${entry.name}/${f}`));
    else out.push(entry.name);
  }
  return out.sort();
}

test('the shipped build holds the pages and their assets, and nothing of the tests', () => {
  assert.ok(existsSync(dist), dist);
  const all = files(dist);
  const top = all.filter((f) => !f.includes('/'));
  assert.deepEqual(top, [...pages].sort());
  assert.ok(all.every((f) => !f.includes('/') || f.startsWith('assets/')), all.join('\n'));
  assert.ok(!all.some((f) => /test|harness/.test(f)), all.join('\n'));
  for (const page of pages) {
    const html = readFileSync(join(dist, page), 'utf8');
    assert.ok(!/<script(?![^>]*\bsrc=)[^>]*>/.test(html), `${page} has no inline script`);
  }
});

test('one script per page, the shared modules and the bridge modules each in a file of their own', () => {
  const assets = readdirSync(join(testDist, 'assets'));
  const scripts = assets.filter((f) => f.endsWith('.js')).map(stem).sort();
  const expected = [
    ...pages.map(chunkOf),
    ...readdirSync(resolve(source, 'tests/pages')).filter((f) => f.endsWith('.html')).map((f) => `test-${f.slice(0, -5)}`),
    'settings', 'hold', 'sound', 'icons',
    'core', 'event', 'app',
  ].sort();
  assert.deepEqual(scripts, expected);
  const sheets = assets.filter((f) => f.endsWith('.css')).map(stem).sort();
  assert.deepEqual(sheets, pages.includes('welcome.html') ? ['settings', 'welcome'] : ['settings']);
  for (const name of assets) assert.match(name, /-[A-Za-z0-9_-]{8}\.[a-z0-9]+$/, `${name} carries a content hash`);
});

test('every page links the main style sheet and loads its own script as a module', () => {
  for (const page of pages) {
    const html = readFileSync(join(dist, page), 'utf8');
    assert.match(html, /<link rel="stylesheet"[^>]* href="\/assets\/settings-[A-Za-z0-9_-]{8}\.css">/, page);
    const own = new RegExp(`<script type="module"[^>]* src="/assets/${chunkOf(page)}-[A-Za-z0-9_-]{8}\\.js"></script>`);
    assert.match(html, own, page);
  }
});
