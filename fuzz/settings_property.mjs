// The page settings reader under random stored records: it never throws, gives a plain object
// of its own, keeps each known key when its stored value is valid and the default otherwise,
// passes every other stored key through unchanged, and never reaches the shared prototype.
// Usage: node fuzz/settings_property.mjs [--runs N | --seconds T] [--seed S]

import assert from 'node:assert/strict';
import { SETTINGS_KEY, readSettings } from '../app/web/scripts/common.js';

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at >= 0 ? Number(args[at + 1]) : fallback;
};
const seconds = option('--seconds', 0);
const runs = option('--runs', seconds > 0 ? 0 : 2000);
const seed = option('--seed', Date.now() % 2 ** 32);

// mulberry32: small, seedable, good enough to pick shapes.
let state = seed >>> 0;
const random = () => {
  state = (state + 0x6d2b79f5) >>> 0;
  let t = state;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return ((t ^ (t >>> 14)) >>> 0) / 2 ** 32;
};
const pick = (list) => list[Math.floor(random() * list.length)];
const int = (n) => Math.floor(random() * n);

const DEFAULTS = { durationSecs: 120, deviceIds: [], coverScreen: false, showKeys: true, sound: true };
// The stored-value rules, written out again.
const VALID = new Map([
  ['durationSecs', (v) => v === null || (typeof v === 'number' && Number.isInteger(v) && v > 0)],
  ['deviceIds', (v) => Array.isArray(v) && v.every((x) => typeof x === 'string')],
  ['coverScreen', (v) => v === true || v === false],
  ['showKeys', (v) => v === true || v === false],
  ['sound', (v) => v === true || v === false],
]);
const PROTO_NAMES = Object.getOwnPropertyNames(Object.prototype);
const KEYS = [...VALID.keys(), ...PROTO_NAMES, '__proto__', 'prototype', 'future', '', 'x'.repeat(300)];

function text() {
  const alphabet = ['a', 'Z', '0', ' ', '"', '\\', '\n', 'é', '⌘', '\u0000', '\ud83d\ude00', 'hid:05ac:0341:0000002b'];
  let s = '';
  for (let i = int(8); i > 0; i--) s += pick(alphabet);
  return random() < 0.01 ? s.repeat(20000) : s;
}

function value(depth) {
  const shapes = ['null', 'bool', 'int', 'number', 'string', 'array', 'object', 'ids'];
  switch (depth > 3 ? pick(shapes.slice(0, 5)) : pick(shapes)) {
    case 'null': return null;
    case 'bool': return random() < 0.5;
    case 'int': return pick([0, 1, -1, 30, 120, 2 ** 31, 2 ** 53 + 2, -0]);
    case 'number': return pick([1.5, 1e300, -1e-300, 120.0000001]);
    case 'string': return text();
    case 'array': return Array.from({ length: int(4) }, () => value(depth + 1));
    case 'ids': return Array.from({ length: int(4) }, () => (random() < 0.9 ? text() : value(depth + 1)));
    default: return record(depth + 1);
  }
}

// Objects without a prototype, so that "__proto__" is an ordinary key of what gets stored.
function record(depth) {
  const out = Object.create(null);
  for (let i = int(6); i > 0; i--) out[pick(KEYS)] = value(depth);
  return out;
}

function stored() {
  const r = random();
  if (r < 0.05) return undefined;
  if (r < 0.1) return text();
  if (r < 0.15) return JSON.stringify(value(0));
  if (r < 0.18) return '['.repeat(100000);
  return JSON.stringify(record(0));
}

function check(text) {
  const storage = { getItem: (k) => (k === SETTINGS_KEY && text !== undefined ? text : null) };
  const result = readSettings(() => storage);
  assert.equal(Object.getPrototypeOf(result), Object.prototype);
  let parsed = null;
  try {
    parsed = text === undefined ? null : JSON.parse(text);
  } catch {
    parsed = null;
  }
  const isRecord = parsed !== null && typeof parsed === 'object' && !Array.isArray(parsed);
  const expected = { ...DEFAULTS };
  if (isRecord) {
    for (const key of Object.keys(parsed)) {
      if (key === '__proto__') continue;
      const valid = VALID.get(key);
      if (!valid || valid(parsed[key])) Object.defineProperty(expected, key, { value: parsed[key], enumerable: true, writable: true, configurable: true });
    }
  }
  assert.deepEqual(Object.keys(result).sort(), Object.keys(expected).sort());
  for (const key of Object.keys(expected)) assert.deepEqual(result[key], expected[key], key);
  // A fresh object every time: changing one leaves the next read alone.
  result.deviceIds = Array.isArray(result.deviceIds) ? result.deviceIds : [];
  result.deviceIds.push('changed');
  assert.notDeepEqual(readSettings(() => storage).deviceIds, result.deviceIds);
  for (const key of VALID.keys()) assert.equal(Object.prototype[key], undefined, 'the shared prototype was changed');
}

const started = Date.now();
let done = 0;
const stop = started + seconds * 1000;
for (; runs > 0 ? done < runs : Date.now() < stop; done++) {
  const text = stored();
  try {
    check(text);
  } catch (err) {
    console.error(`settings property failed at run ${done} (seed ${seed}) for: ${String(text).slice(0, 500)}`);
    throw err;
  }
}
console.log(`settings property: ${done} runs, seed ${seed}, ${((Date.now() - started) / 1000).toFixed(1)} s, 0 failures`);
