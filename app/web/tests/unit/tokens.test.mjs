import { test } from 'node:test';
import assert from 'node:assert/strict';
import { TOKENS, tokenValue, tokensCss, timingFrom } from '../../scripts/tokens.js';

test('timing reads every safety token in milliseconds', () => {
  const expected = {
    'arm-delay': 3000,
    'hold-to-unlock': 1500,
    'caution-window': 10000,
    'auto-arm-delay': 1500,
    'motion-fast': 120,
    'motion-slow': 240,
  };
  for (const [name, ms] of Object.entries(expected)) assert.equal(timingFrom(TOKENS, name), ms, name);
  assert.deepEqual(TOKENS.timing.tokens.map((t) => t.name).sort(), Object.keys(expected).sort());
});

test('timing throws for a name that is not a timing token', () => {
  for (const name of ['missing', 'space-1', '', 'constructor']) {
    assert.throws(() => timingFrom(TOKENS, name), { message: `Unknown timing token ${name}` });
  }
  const broken = { timing: { tokens: [{ name: 'odd', value: 5 }] } };
  assert.throws(() => timingFrom(broken, 'odd'), { message: 'Unknown timing token odd' });
  assert.equal(timingFrom({ timing: { tokens: [{ name: 'x', value: ' 2.5s ' }] } }, 'x'), 2500);
});

test('token values: one string, per theme, fallback to the default theme, references', () => {
  assert.equal(tokenValue('#fff', 'dark', 'light'), '#fff');
  assert.equal(tokenValue({ light: 'a', dark: 'b' }, 'dark', 'light'), 'b');
  assert.equal(tokenValue({ light: 'a' }, 'dark', 'light'), 'a');
  assert.equal(tokenValue('{ink}', 'dark', 'light'), 'var(--ink)');
  assert.equal(tokenValue('{}', 'light', 'light'), '{}');
  assert.equal(tokenValue('x{ink}', 'light', 'light'), 'x{ink}');
});

function blocks(css) {
  return css.split('\n\n');
}

test('the token sheet has its five blocks in order', () => {
  const css = tokensCss();
  const b = blocks(css);
  assert.equal(b.length, 5);
  assert.match(b[0], /^:root, \[data-theme="light"\] \{\n/);
  assert.match(b[1], /^\[data-theme="dark"\] \{\n/);
  assert.match(b[2], /^@media \(prefers-color-scheme: dark\) \{\n:root:not\(\[data-theme="light"\]\) \{\n/);
  assert.match(b[3], /^:root \{\n  --space-1: 4px;\n/);
  assert.match(b[4], /^\.title-lg \{/);
  assert.ok(css.endsWith('\n'));
  assert.ok(!css.includes('\r'));
});

test('theme blocks declare every colour then every shadow, with the theme values', () => {
  const [light, dark, media] = blocks(tokensCss());
  const names = (block) => [...block.matchAll(/^ {2}--([a-z0-9-]+): /gm)].map((m) => m[1]);
  const expectedNames = [...TOKENS.color.tokens, ...TOKENS.shadow].map((t) => t.name);
  assert.equal(TOKENS.color.tokens.length, 41);
  for (const block of [light, dark, media]) assert.deepEqual(names(block), expectedNames);

  const line = (block, name) => block.split('\n').find((l) => l.startsWith(`  --${name}: `));
  assert.equal(line(light, 'surface'), '  --surface: #f7f3ed;');
  assert.equal(line(dark, 'surface'), '  --surface: #15120f;');
  assert.equal(line(media, 'seal'), '  --seal: #f08a5d;');
  assert.equal(line(dark, 'glass-edge'), '  --glass-edge: #ffffff;');
  assert.equal(line(dark, 'focus-ring'), '  --focus-ring: var(--ink);');
  assert.equal(line(light, 'key-down'), '  --key-down: none;');
  assert.equal(line(dark, 'key-rest'), '  --key-rest: 0 2px 0 #0a0806;');
  assert.equal(
    line(light, 'raised'),
    '  --raised: 0 1px 2px rgba(35,28,22,0.08), 0 8px 24px rgba(35,28,22,0.08);',
  );
  assert.ok(!light.includes('color-scheme'));
  assert.ok(dark.endsWith('  color-scheme: dark;\n}'));
  assert.ok(media.endsWith('  color-scheme: dark;\n}\n}'));
});

test('the root block holds spacing, radius, timing and the four font stacks', () => {
  const root = blocks(tokensCss())[3].split('\n');
  assert.deepEqual(root.slice(1, 20), [
    '  --space-1: 4px;', '  --space-2: 8px;', '  --space-3: 12px;', '  --space-4: 16px;',
    '  --space-6: 24px;', '  --space-8: 32px;', '  --space-12: 48px;',
    '  --radius-sm: 4px;', '  --radius-key: 7px;', '  --radius-md: 10px;', '  --radius-lg: 16px;',
    '  --radius-pill: 999px;',
    '  --arm-delay: 3s;', '  --hold-to-unlock: 1500ms;', '  --caution-window: 10s;',
    '  --auto-arm-delay: 1500ms;', '  --motion-fast: 120ms;', '  --motion-slow: 240ms;',
    '  --font-display: "Bricolage Grotesque Variable", "Bricolage Grotesque", "Segoe UI", system-ui, sans-serif;',
  ]);
  assert.equal(root[20], '  --font-sans: "Instrument Sans Variable", "Instrument Sans", "Segoe UI", system-ui, -apple-system, sans-serif;');
  assert.equal(root[21], '  --font-mono: "JetBrains Mono", ui-monospace, "SF Mono", Consolas, monospace;');
  assert.match(root[22], /^ {2}--font-ui: "Onest Variable", Onest, /);
  assert.equal(root[23], '}');
});

test('one class per type style, letter spacing only where the style has one', () => {
  const lines = blocks(tokensCss())[4].trimEnd().split('\n');
  assert.deepEqual(lines.map((l) => l.split(' ')[0]), [
    '.title-lg', '.title', '.body', '.body-strong', '.label', '.caption', '.eyebrow', '.timer', '.keycap',
  ]);
  assert.equal(
    lines[0],
    '.title-lg { font-family: var(--font-display); font-size: 32px; line-height: 36px; font-weight: 750; letter-spacing: -0.02em; }',
  );
  assert.equal(lines[2], '.body { font-family: var(--font-sans); font-size: 15px; line-height: 22px; font-weight: 400; }');
  assert.match(lines[7], /^\.timer \{ font-family: var\(--font-mono\); font-size: 72px; line-height: 72px; font-weight: 600; letter-spacing: -0.03em; \}$/);
  assert.ok(!/usage|sample|Keyboard locked/.test(tokensCss()), 'documentation is never emitted');
});

test('a table with only one theme emits no dark blocks', () => {
  const light = structuredClone(TOKENS);
  light.color.themes = [{ id: 'light', name: 'Light' }];
  const b = blocks(tokensCss(light));
  assert.equal(b.length, 3);
  assert.ok(!tokensCss(light).includes('prefers-color-scheme'));
});
