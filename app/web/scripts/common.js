// Small shared values and helpers with no DOM: the page settings, durations, countdown text and
// the unlock chord. The `settings` module re-exports them bound to the page's local storage.

export const SETTINGS_KEY = 'lumarel.settings.v1';

export const DURATIONS = Object.freeze([
  Object.freeze({ secs: 30, label: '30 s' }),
  Object.freeze({ secs: 60, label: '1 min' }),
  Object.freeze({ secs: 120, label: '2 min' }),
  Object.freeze({ secs: 300, label: '5 min' }),
  Object.freeze({ secs: null, label: 'Never' }),
]);

function defaults() {
  return { durationSecs: 120, deviceIds: [], coverScreen: false, showKeys: true, sound: true };
}

// A stored value of the wrong type falls back to the default for that key alone, so a damaged
// record can never hand a page a string where it counts on a list or a flag.
const VALID = {
  durationSecs: (v) => v === null || (Number.isInteger(v) && v > 0),
  deviceIds: (v) => Array.isArray(v) && v.every((id) => typeof id === 'string'),
  coverScreen: (v) => typeof v === 'boolean',
  showKeys: (v) => typeof v === 'boolean',
  sound: (v) => typeof v === 'boolean',
};

function isPlainObject(v) {
  if (v === null || typeof v !== 'object') return false;
  const proto = Object.getPrototypeOf(v);
  return proto === Object.prototype || proto === null;
}

// `storage` is a function that returns the Storage; reaching it may itself throw.
export function readSettings(storage) {
  const result = defaults();
  let parsed;
  try {
    const text = storage().getItem(SETTINGS_KEY);
    if (text === null || text === undefined) return result;
    parsed = JSON.parse(text);
  } catch {
    return result;
  }
  if (!isPlainObject(parsed)) return result;
  for (const [key, value] of Object.entries(parsed)) {
    if (key === '__proto__') continue;
    // Only the table's own entries: a stored "hasOwnProperty" is a key, not a validator.
    const valid = Object.prototype.hasOwnProperty.call(VALID, key) ? VALID[key] : undefined;
    if (valid && !valid(value)) continue;
    result[key] = value;
  }
  return result;
}

export function writeSettings(storage, settings) {
  try {
    storage().setItem(SETTINGS_KEY, JSON.stringify(settings));
  } catch {
    // Full or unavailable storage: the settings simply are not kept.
  }
}

// Countdown text: whole seconds rounded up, minutes not padded ("1:42", "60:00").
export function formatMs(ms) {
  const n = Number(ms);
  if (!Number.isFinite(n) || n <= 0) return '0:00';
  const s = Math.ceil(n / 1000);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

export function escapeKeys(platform) {
  return platform === 'macos' ? ['⌃', '⌥', 'U'] : ['Ctrl', 'Alt', 'U'];
}
