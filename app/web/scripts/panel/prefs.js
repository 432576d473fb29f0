// The preferences: kept in storage shared with the other windows and sent to the native side at
// start, on every change, and whenever another window has changed them.
import { api, loadSettings, saveSettings } from '../settings.js';
import { quiet } from './page.js';
import { settings, effectiveSelection, changed } from './state.js';

export function sendPrefs() {
  quiet(api.setPrefs(effectiveSelection(), settings.coverScreen, settings.durationSecs));
}

const sameValue = (a, b) => JSON.stringify(a) === JSON.stringify(b);

// Takes up what is stored now (another window may have written it); true when anything changed.
function takeStored() {
  const fresh = loadSettings();
  let changed = false;
  for (const [key, value] of Object.entries(fresh)) {
    if (sameValue(settings[key], value)) continue;
    settings[key] = value;
    changed = true;
  }
  return changed;
}

// This page changed `keys`: only they are written, over a fresh read, so that a choice made
// meanwhile in another window is kept rather than overwritten by this page's older copy.
export function pushPrefs(...keys) {
  const mine = Object.fromEntries(keys.map((key) => [key, settings[key]]));
  const others = takeStored();
  Object.assign(settings, mine);
  saveSettings(settings);
  sendPrefs();
  if (others) queueMicrotask(() => changed('settings'));
}

// Another window wrote the settings, or the panel is shown again: show and send what is stored.
export function refreshSettings() {
  if (!takeStored()) return;
  changed('settings');
  sendPrefs();
}
