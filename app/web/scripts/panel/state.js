// What the panel knows: the stored preferences, and the values pushed by the native side, each
// checked before it is kept. The cards read and write `panel`; nothing else is shared.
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

// The native side names its platform (this program: "linux"); the browser simulation reaches
// the others by query.
export function platform() {
  const { permissions } = panel;
  if (permissions && typeof permissions.platform === 'string') return permissions.platform;
  return query.get('platform') || 'macos';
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
