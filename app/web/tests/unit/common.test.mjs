import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  DURATIONS, SETTINGS_KEY, escapeKeys, formatMs, readSettings, writeSettings,
} from '../../scripts/common.js';
import { escapeHtml, kbdHtml } from '../../scripts/html.js';

const DEFAULTS = { durationSecs: 120, deviceIds: [], coverScreen: false, showKeys: true, sound: true };

function memory(initial) {
  const items = new Map(initial === undefined ? [] : [[SETTINGS_KEY, initial]]);
  return {
    items,
    getItem: (k) => (items.has(k) ? items.get(k) : null),
    setItem: (k, v) => items.set(k, String(v)),
    removeItem: (k) => items.delete(k),
  };
}
const load = (text) => {
  const s = memory(text);
  return readSettings(() => s);
};

test('formatMs rounds up to whole seconds', () => {
  const cases = [
    [0, '0:00'], [1, '0:01'], [999, '0:01'], [1000, '0:01'], [1001, '0:02'], [59001, '1:00'],
    [60000, '1:00'], [102000, '1:42'], [600000, '10:00'], [3600000, '60:00'],
    [-1, '0:00'], [-60000, '0:00'], [NaN, '0:00'], [Infinity, '0:00'], [undefined, '0:00'], [null, '0:00'],
  ];
  for (const [ms, text] of cases) assert.equal(formatMs(ms), text, String(ms));
});

test('escapeKeys gives the unlock chord per platform', () => {
  assert.deepEqual(escapeKeys('macos'), ['⌃', '⌥', 'U']);
  assert.deepEqual(escapeKeys('linux'), ['Ctrl', 'Alt', 'U']);
  assert.deepEqual(escapeKeys('windows'), ['Ctrl', 'Alt', 'U']);
  assert.deepEqual(escapeKeys(undefined), ['Ctrl', 'Alt', 'U']);
  escapeKeys('macos').push('X');
  assert.deepEqual(escapeKeys('macos'), ['⌃', '⌥', 'U'], 'each call gives a fresh list');
});

test('DURATIONS lists the lock lengths in order', () => {
  assert.deepEqual(DURATIONS.map((d) => [d.secs, d.label]), [
    [30, '30 s'], [60, '1 min'], [120, '2 min'], [300, '5 min'], [null, 'Never'],
  ]);
  assert.throws(() => { DURATIONS[0].secs = 1; });
});

test('loadSettings lays stored keys over the defaults', () => {
  assert.deepEqual(load('{"sound":false}'), { ...DEFAULTS, sound: false });
  assert.deepEqual(load('{"durationSecs":null}'), { ...DEFAULTS, durationSecs: null });
  assert.deepEqual(load('{"deviceIds":["hid:05ac:0341:0000002b"],"coverScreen":true,"durationSecs":30}'), {
    ...DEFAULTS, deviceIds: ['hid:05ac:0341:0000002b'], coverScreen: true, durationSecs: 30,
  });
  assert.deepEqual(load('{"future":{"x":1}}'), { ...DEFAULTS, future: { x: 1 } }, 'unknown keys stay');
});

test('loadSettings falls back to the defaults when nothing usable is stored', () => {
  for (const text of [undefined, 'not json', '{', 'null', '[]', '[1,2]', '42', '"text"', 'true']) {
    assert.deepEqual(load(text), DEFAULTS, String(text));
  }
  const throwing = () => { throw new Error('SecurityError'); };
  assert.deepEqual(readSettings(throwing), DEFAULTS);
  assert.deepEqual(readSettings(() => ({ getItem: throwing })), DEFAULTS);
});

test('a wrongly typed value falls back to its own default only', () => {
  const cases = [
    ['deviceIds', 'hid:1'], ['deviceIds', [1, 2]], ['deviceIds', ['a', null]], ['deviceIds', null],
    ['durationSecs', '120'], ['durationSecs', 0], ['durationSecs', -30], ['durationSecs', 1.5],
    ['coverScreen', 'true'], ['coverScreen', 1], ['showKeys', null], ['sound', 'false'], ['sound', 0],
  ];
  for (const [key, bad] of cases) {
    const result = load(JSON.stringify({ [key]: bad, sound: key === 'sound' ? bad : false }));
    assert.deepEqual(result[key], DEFAULTS[key], `${key}=${JSON.stringify(bad)}`);
    if (key !== 'sound') assert.equal(result.sound, false, 'the good keys still load');
  }
});

test('loadSettings gives a new object every time and ignores a stored __proto__', () => {
  const s = memory('{"deviceIds":["a"]}');
  const a = readSettings(() => s);
  a.deviceIds.push('b');
  assert.deepEqual(readSettings(() => s).deviceIds, ['a']);
  const d1 = load(undefined);
  d1.deviceIds.push('x');
  assert.deepEqual(load(undefined).deviceIds, []);
  const polluted = load('{"__proto__":{"sound":false}}');
  assert.equal(polluted.sound, true);
  assert.equal(Object.getPrototypeOf(polluted), Object.prototype);
});

test('stored keys named like built-in object members are plain settings keys', () => {
  const huge = 'x'.repeat(1 << 20);
  const cases = [
    // [stored object, what must differ from the defaults]
    [{ hasOwnProperty: 1 }, { hasOwnProperty: 1 }],
    [{ valueOf: 'x' }, { valueOf: 'x' }],
    [{ isPrototypeOf: {} }, { isPrototypeOf: {} }],
    [{ toLocaleString: [1] }, { toLocaleString: [1] }],
    [{ propertyIsEnumerable: null, toString: true }, { propertyIsEnumerable: null, toString: true }],
    [{ constructor: { name: 'x' }, sound: false }, { constructor: { name: 'x' }, sound: false }],
    [{ __defineGetter__: 1, __lookupSetter__: 2 }, { __defineGetter__: 1, __lookupSetter__: 2 }],
    [{ future: huge, deviceIds: ['a'] }, { future: huge, deviceIds: ['a'] }],
    [{ hasOwnProperty: {}, deviceIds: 'a', durationSecs: 'x' }, { hasOwnProperty: {} }],
  ];
  for (const [stored, differs] of cases) {
    const text = JSON.stringify(stored);
    let result;
    assert.doesNotThrow(() => { result = load(text); }, text.slice(0, 80));
    assert.deepEqual({ ...result }, { ...DEFAULTS, ...differs }, text.slice(0, 80));
    assert.equal(Object.getPrototypeOf(result), Object.prototype);
  }
  const proto = load('{"__proto__":{"deviceIds":"x"},"constructor":{"prototype":{"sound":false}}}');
  assert.deepEqual(proto.deviceIds, []);
  assert.equal({}.sound, undefined, 'nothing reached the shared prototype');
});

test('saveSettings stores the whole object and swallows storage errors', () => {
  const s = memory();
  writeSettings(() => s, { ...DEFAULTS, durationSecs: null, extra: 1 });
  assert.deepEqual(JSON.parse(s.items.get(SETTINGS_KEY)), { ...DEFAULTS, durationSecs: null, extra: 1 });
  assert.deepEqual(readSettings(() => s), { ...DEFAULTS, durationSecs: null, extra: 1 });
  const full = { setItem: () => { throw new Error('QuotaExceededError'); } };
  assert.doesNotThrow(() => writeSettings(() => full, DEFAULTS));
  assert.doesNotThrow(() => writeSettings(() => { throw new Error('no storage'); }, DEFAULTS));
});

test('escapeHtml turns the five characters into numeric references', () => {
  assert.equal(escapeHtml(`<b a="1">Tom & 'Jerry'</b>`), '&#60;b a=&#34;1&#34;&#62;Tom &#38; &#39;Jerry&#39;&#60;/b&#62;');
  assert.equal(escapeHtml('&#38;'), '&#38;#38;');
  assert.equal(escapeHtml('MX Keys ⌥'), 'MX Keys ⌥');
  assert.equal(escapeHtml(null), '');
  assert.equal(escapeHtml(42), '42');
  assert.equal(kbdHtml(['⌃', '<']), '<span class="lm-kbd"><kbd>⌃</kbd><kbd>&#60;</kbd></span>');
});
