// What the panel knows: the stored preferences, and the values pushed by the native side, each
// checked before it is kept. The cards read and write `panel`, and learn of each other's changes
// through the store below: a card subscribes its renderers to the parts it shows, and a module
// that changed a part says so with changed(); no card calls another card's renderer.
import { loadSettings, escapeKeys } from '../settings.js';
import { query, isNumber, isObject } from './page.js';

export const IDLE = { phase: 'idle', armingMsLeft: null, remainingMs: null, totalMs: null, keysIgnored: 0, error: null };

export const settings = loadSettings();

export const panel = {
  permissions: null,
  keyboards: [],
  lockState: { ...IDLE },
  detect: { enabled: false, supported: true, running: false, needsPermission: false },
  openAtLogin: false,
  version: '',
};

// The parts of the state a card may show, by name:
//   settings     the stored preferences, as changed by another window
//   duration     the chosen lock duration, changed by this page
//   selection    the chosen keyboards, changed by this page
//   permissions  the permissions and the helper, from the native side
//   keyboards    the keyboard list, from the native side
//   error        the lock's error line
//   detect       the cleaning detection switch as shown
//   attention    the cards that wait for the user (setup and notices) as shown
const subscriptions = [];

export function subscribe(parts, render) {
  subscriptions.push({ parts: new Set([].concat(parts)), render });
}

// Runs the renderers of these parts in the order they subscribed (the cards' modules subscribe as
// they load, in panel.js's import order), each once however many of the parts it shows.
export function changed(...parts) {
  const ran = new Set();
  for (const { parts: shown, render } of [...subscriptions]) {
    if (ran.has(render) || !parts.some((part) => shown.has(part))) continue;
    ran.add(render);
    render();
  }
}

// The native side names its platform (this program: "linux") in every system read, and before
// the first one in the window's start-up values; the browser simulation reaches the others by query.
const startPlatform =
  typeof window.__LM_PLATFORM === 'string' && window.__LM_PLATFORM ? window.__LM_PLATFORM : null;
export function platform() {
  const { permissions } = panel;
  if (permissions && typeof permissions.platform === 'string') return permissions.platform;
  return startPlatform ?? (query.get('platform') || 'macos');
}
export const keys = () => escapeKeys(platform());
export const keysText = () => keys().join(platform() === 'macos' ? '' : ' + ');
export const onLinux = () => platform() === 'linux';

// On Linux, a session whose keyboard only the helper can lock (Wayland) while the helper is not
// ready; and one where only the helper can watch the keys for cleaning.
export const lockNeedsHelper = (p) => !!p && onLinux() && p.helper !== 'ready' && p.inputDevices === 'denied';
export const watchNeedsHelper = (p) => !!p && onLinux() && p.helper !== 'ready' && p.inputMonitoring === 'denied';

// The chosen keyboards that are still there; none when one entry stands for them all.
export function effectiveSelection() {
  const { keyboards } = panel;
  if (keyboards.some((k) => k.kind === 'all')) return [];
  const listed = new Set(keyboards.map((k) => k.id));
  return settings.deviceIds.filter((id) => listed.has(id));
}

export function validState(s) {
  if (!isObject(s) || !['idle', 'arming', 'locked'].includes(s.phase)) return null;
  return {
    phase: s.phase,
    armingMsLeft: isNumber(s.armingMsLeft) ? s.armingMsLeft : null,
    remainingMs: isNumber(s.remainingMs) ? s.remainingMs : null,
    totalMs: isNumber(s.totalMs) ? s.totalMs : null,
    keysIgnored: isNumber(s.keysIgnored) ? s.keysIgnored : 0,
    error: s.error == null || s.error === '' ? null : String(s.error),
  };
}

export function validKeyboards(list) {
  if (!Array.isArray(list)) return [];
  return list
    .filter((k) => isObject(k) && typeof k.id === 'string')
    .map((k) => ({ id: k.id, name: String(k.name ?? ''), kind: String(k.kind ?? 'other') }));
}

export function validDetect(d) {
  if (!isObject(d)) return null;
  return {
    enabled: d.enabled === true,
    supported: d.supported !== false,
    running: d.running === true,
    needsPermission: d.needsPermission === true,
  };
}
