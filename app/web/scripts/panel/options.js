// The options card: the switches kept with the preferences, open at login, and cleaning detection.
import { api, DURATIONS } from '../settings.js';
import { playToggle } from '../sound.js';
import { el, quiet, fillIcons, iconSlot } from './page.js';
import { panel, settings, validDetect, onLinux, watchNeedsHelper, subscribe, changed } from './state.js';
import { pushPrefs } from './prefs.js';

const OPTIONS = [
  { id: 'set-cover', key: 'coverScreen', text: 'Cover the screen', icon: 'moon-02' },
  { id: 'set-keys', key: 'showKeys', text: 'Show the keys you press', icon: 'keyboard' },
  { id: 'set-sound', key: 'sound', text: 'Launch sound', icon: 'sparkles' },
  { id: 'set-login', key: null, text: 'Open at login', icon: 'login-03' },
];

const settingRow = (id, iconName, text) =>
  `<label class="app__setting" for="${id}">${iconSlot(iconName)}` +
  `<span class="app__setting-text"><span>${text}</span></span>` +
  `<button id="${id}" class="lm-switch" type="button" role="switch" aria-checked="false" aria-label="${text}"></button></label>`;

export function buildOptions() {
  const list = el('settings');
  list.innerHTML = OPTIONS.map((o) => settingRow(o.id, o.icon, o.text)).join('');
  fillIcons(list);
  for (const option of OPTIONS) {
    el(option.id).addEventListener('click', () => toggleOption(option));
  }
  const detectList = el('detect');
  detectList.innerHTML = settingRow('set-detect', 'brush-cleaning', 'Detect cleaning');
  fillIcons(detectList);
  const flag = document.createElement('span');
  flag.className = 'app__setting-flag';
  flag.id = 'detect-flag';
  flag.textContent = 'Needs Input Monitoring';
  detectList.querySelector('.app__setting-text').append(flag);
  el('set-detect').addEventListener('click', toggleDetect);
}

export function renderOptions() {
  for (const option of OPTIONS) {
    const on = option.key ? settings[option.key] : panel.openAtLogin;
    el(option.id).setAttribute('aria-checked', String(on));
  }
}

// The tour or the user's own files may have changed the autostart entry while the panel was
// hidden; the switch shows the entry as it is now.
export async function refreshOpenAtLogin() {
  try {
    panel.openAtLogin = (await api.getAutostart()) === true;
  } catch {
    return;
  }
  renderOptions();
}

async function toggleOption(option) {
  if (option.key === null) {
    try {
      panel.openAtLogin = (await api.setAutostart(!panel.openAtLogin)) === true;
    } catch {
      // The switch keeps its place.
    }
    renderOptions();
    return;
  }
  settings[option.key] = !settings[option.key];
  pushPrefs(option.key);
  renderOptions();
  if (option.key === 'sound' && settings.sound) quiet(playToggle());
}

function durationLabel(secs) {
  return DURATIONS.find((d) => d.secs === (secs ?? 120))?.label ?? DURATIONS.find((d) => d.secs === 120).label;
}

export function renderDetect() {
  const button = el('set-detect');
  button.setAttribute('aria-checked', String(panel.detect.enabled));
  // On Linux without a ready helper where only it can watch the keys (Wayland), detection is
  // unavailable; a switch left on can still be turned off.
  const needsHelper = watchNeedsHelper(panel.permissions);
  button.disabled = !panel.detect.supported || (needsHelper && !panel.detect.enabled);
  const flagged = panel.detect.enabled && panel.detect.needsPermission;
  const flag = el('detect-flag');
  flag.hidden = !flagged;
  if (onLinux()) flag.textContent = needsHelper ? 'Needs the keyboard helper' : 'Paused';
  const note = el('detect-note');
  note.hidden = flagged;
  if (!panel.detect.supported) note.textContent = 'Not available on this system yet.';
  else if (needsHelper) note.textContent = 'Not available on Wayland without the keyboard helper.';
  else if (panel.detect.enabled) {
    note.textContent = `Wiping the keys locks them for ${durationLabel(settings.durationSecs)}. Lumarel never records what you type.`;
  } else {
    note.textContent = 'Locks on its own when many keys are pressed at once, like a cloth wiping across them.';
  }
  changed('detect');
}

export async function setDetect(enabled) {
  try {
    const next = validDetect(await api.setAutoDetect(enabled));
    if (next) panel.detect = next;
  } catch {
    // The previous status stays.
  }
  renderDetect();
  return panel.detect.enabled;
}

async function toggleDetect() {
  if (await setDetect(!panel.detect.enabled)) quiet(playToggle());
}

// The switch's note names the duration, and whether detection can run follows the permissions.
subscribe('settings', renderOptions);
subscribe(['settings', 'duration', 'permissions'], renderDetect);
