// The panel: lock state, lock length and keyboards, setup cards, island look and options. All
// lock logic is native; this page sends requests, mirrors the pushed state and keeps the
// preferences, which it pushes to the native side at start, on every change, and whenever another
// window (the tour) has changed them.
import { api, loadSettings, saveSettings, DURATIONS, escapeKeys, timing } from './settings.js';
import { escapeHtml, kbdHtml } from './html.js';
import { icon } from './icons.js';
import { brandMark, playLaunch, playToggle } from './sound.js';

const ARM_DELAY_MS = timing('arm-delay');
const RING_LENGTH = 628.3;
const TOAST_MS = 2000;
const MESSAGE_MS = 4000;
const FLASH_MS = 1200;
const PREVIEW_GAP_MS = 600;
const PREVIEW_REPEAT_MS = 1200;
const DEFAULT_ROOM = 900;

const root = document.documentElement;
const el = (id) => document.getElementById(id);
const app = el('app');
const body = el('body');
const query = new URLSearchParams(location.search);

// Modes, decided once.
const shell =
  typeof window.__LM_SHELL === 'string' && window.__LM_SHELL
    ? window.__LM_SHELL
    : query.get('shell') === 'panel'
      ? 'panel'
      : 'window';
const panelMode = shell === 'panel';
root.dataset.shell = shell;
if (typeof window.__LM_MATERIAL === 'string' && window.__LM_MATERIAL) {
  root.dataset.material = window.__LM_MATERIAL;
} else if (query.get('material') === 'native') {
  root.dataset.material = 'native';
  root.dataset.materialPreview = 'true';
}

const IDLE = { phase: 'idle', armingMsLeft: null, remainingMs: null, totalMs: null, keysIgnored: 0, error: null };
const NO_ISLAND_PREFS = { width: null, radius: null, scale: null, layer: null };

const settings = loadSettings();
let permissions = null;
let keyboards = [];
let state = { ...IDLE };
let detect = { enabled: false, supported: true, running: false, needsPermission: false };
let islandPrefs = { ...NO_ISLAND_PREFS };
let openAtLogin = false;
let version = '';
let islandOpen = false;
let iconHidden = false;
let iconNoticeDismissed = false;
let lastFooterPhase = null;
let lastNoticesHtml = null;
let lastPermsHtml = null;
let lastHeight = 0;
let lastUpdate = null;
let systemSeen = false;
let islandPlatform = null;

const isNumber = (v) => typeof v === 'number' && Number.isFinite(v);
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const clamp = (v, low, high) => Math.min(high, Math.max(low, v));
const quiet = (promise) => Promise.resolve(promise).catch(() => {});
const errorText = (e) => (typeof e === 'string' ? e : e instanceof Error ? e.message : String(e ?? ''));
const reducedMotion = () => window.matchMedia('(prefers-reduced-motion: reduce)').matches;

// The native side always says macOS; the browser simulation reaches the others by query.
function platform() {
  if (permissions && typeof permissions.platform === 'string') return permissions.platform;
  return query.get('platform') || 'macos';
}
const keys = () => escapeKeys(platform());
const keysText = () => keys().join(platform() === 'macos' ? '' : ' + ');

// Fill the `data-icon` placeholders inside `scope`. Icons carry fresh ids on every copy, so HTML
// that is compared with its previous version holds only the placeholders.
function fillIcons(scope) {
  for (const span of scope.querySelectorAll('[data-icon]')) {
    if (!span.firstChild) span.innerHTML = icon(span.dataset.icon);
  }
}
const iconSlot = (name, className = '') =>
  `<span${className ? ` class="${className}"` : ''} data-icon="${name}" aria-hidden="true"></span>`;

// ---------------------------------------------------------------------------------------------
// Preferences

function effectiveSelection() {
  if (keyboards.some((k) => k.kind === 'all')) return [];
  const listed = new Set(keyboards.map((k) => k.id));
  return settings.deviceIds.filter((id) => listed.has(id));
}

function sendPrefs() {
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
function pushPrefs(...keys) {
  const mine = Object.fromEntries(keys.map((key) => [key, settings[key]]));
  const others = takeStored();
  Object.assign(settings, mine);
  saveSettings(settings);
  sendPrefs();
  if (others) queueMicrotask(renderSettings);
}

function renderSettings() {
  renderDurations();
  renderOptions();
  renderDevices();
  renderDetect();
  if (state.phase === 'idle') renderFooter();
}

// Another window wrote the settings, or the panel is shown again: show and send what is stored.
function refreshSettings() {
  if (!takeStored()) return;
  renderSettings();
  sendPrefs();
}

// ---------------------------------------------------------------------------------------------
// Values from the native side, checked before they are kept.

function validState(s) {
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

function validKeyboards(list) {
  if (!Array.isArray(list)) return [];
  return list
    .filter((k) => isObject(k) && typeof k.id === 'string')
    .map((k) => ({ id: k.id, name: String(k.name ?? ''), kind: String(k.kind ?? 'other') }));
}

function validDetect(d) {
  if (!isObject(d)) return null;
  return {
    enabled: d.enabled === true,
    supported: d.supported !== false,
    running: d.running === true,
    needsPermission: d.needsPermission === true,
  };
}

function validIslandPrefs(p) {
  if (!isObject(p)) return { ...NO_ISLAND_PREFS };
  return {
    width: isNumber(p.width) ? p.width : null,
    radius: isNumber(p.radius) ? p.radius : null,
    scale: isNumber(p.scale) ? p.scale : null,
    layer: p.layer === 'everything' || p.layer === 'windows' ? p.layer : null,
  };
}

// ---------------------------------------------------------------------------------------------
// System updates

function applySystem(system) {
  if (!isObject(system)) return;
  const nextPerms = isObject(system.permissions) ? system.permissions : null;
  const nextKeyboards = validKeyboards(system.keyboards);
  const permsChanged = JSON.stringify(nextPerms) !== JSON.stringify(permissions);
  // The first read always renders the list, or an empty one would never show its row.
  const keyboardsChanged = !systemSeen || JSON.stringify(nextKeyboards) !== JSON.stringify(keyboards);
  systemSeen = true;
  permissions = nextPerms;
  keyboards = nextKeyboards;
  if (permsChanged && permissions?.allGranted && state.error) {
    state = { ...state, error: null };
    renderError();
  }
  if (permsChanged) {
    renderPerms();
    renderDurations();
    renderStatus();
    // The island card's heading and defaults follow the platform; rebuild it only when that
    // changes, so a drag in progress is not cut short.
    if (platform() !== islandPlatform) renderIsland();
  }
  if (keyboardsChanged) renderDevices();
  if (permsChanged || keyboardsChanged) renderFooter();
}

async function thoroughRefresh() {
  try {
    applySystem(await api.refreshSystem(true));
  } catch {
    // The next focus or system event tries again.
  }
}

// ---------------------------------------------------------------------------------------------
// Status pill

const attentionItems = () => [...body.querySelectorAll('[data-attention], .lm-perm--blocked')];

function renderStatus() {
  const pill = el('status');
  let className = 'lm-pill';
  let text = 'Unlocked';
  let clickable = false;
  if (state.phase === 'arming') {
    className = 'lm-pill lm-pill--arming';
    text = `Locking in ${isNumber(state.armingMsLeft) ? Math.ceil(state.armingMsLeft / 1000) : 0} s`;
  } else if (state.phase === 'locked') {
    className = 'lm-pill lm-pill--locked';
    text = 'Locked';
  } else {
    const n = attentionItems().length;
    if (permissions && !permissions.allGranted) {
      className = 'lm-pill lm-pill--error';
      text = 'Setup needed';
      clickable = n > 0;
    } else if (n > 0) {
      className = 'lm-pill lm-pill--attention';
      text = n === 1 ? 'Action needed' : `${n} actions needed`;
      clickable = true;
    }
  }
  pill.className = className;
  pill.textContent = text;
  pill.disabled = !clickable;
  pill.title = clickable ? 'Show what needs attention' : '';
}

let flashTimer = 0;
function showAttention() {
  const item = attentionItems()[0];
  if (!item) return;
  item.scrollIntoView({ block: 'nearest', behavior: reducedMotion() ? 'auto' : 'smooth' });
  for (const flashed of body.querySelectorAll('[data-flash]')) delete flashed.dataset.flash;
  void item.offsetWidth;
  item.dataset.flash = '';
  clearTimeout(flashTimer);
  flashTimer = setTimeout(() => delete item.dataset.flash, FLASH_MS);
  item.querySelector('.lm-btn--attention, .lm-btn--primary')?.focus({ preventScroll: true });
}

// ---------------------------------------------------------------------------------------------
// Lock readiness, error line, footer

function lockReason() {
  const p = permissions;
  if (!p) return 'Checking permissions…';
  if (p.helper === 'needs-approval') return 'Turn on the keyboard helper to lock';
  if (p.helper === 'outdated') return 'Update the keyboard helper to lock';
  if (p.helper !== 'ready') {
    const holder = p.secureInputHolder;
    if (holder === 'loginwindow') return 'macOS is stuck in secure keyboard entry';
    if (holder) return `${holder} is holding secure keyboard entry`;
    if (p.accessibility === 'denied' || p.inputMonitoring === 'denied') {
      return 'Allow Accessibility and Input Monitoring to lock';
    }
    if (p.inputDevices === 'denied') return 'Allow input device access to lock';
    if (!p.allGranted) return 'Finish setup to lock';
  }
  if (!keyboards.some((k) => k.kind === 'all') && effectiveSelection().length === 0) {
    return 'Choose a keyboard to lock';
  }
  return null;
}

function renderError() {
  const line = el('error');
  if (!state.error) {
    line.hidden = true;
    line.replaceChildren();
    return;
  }
  line.innerHTML = `${iconSlot('alert-02')}<span>${escapeHtml(state.error)}</span>`;
  fillIcons(line);
  line.hidden = false;
}

function idleFooter() {
  const reason = lockReason();
  const focused = document.activeElement?.closest?.('#footer') ? document.activeElement.id : '';
  const footer = el('footer');
  const lockAttrs = reason ? ' disabled aria-describedby="why"' : '';
  const line = reason
    ? `<p id="why" class="caption app__why">${escapeHtml(reason)}</p>`
    : `<p class="caption">Locks after ${ARM_DELAY_MS / 1000} s · ${escapeHtml(keysText())} unlocks</p>`;
  footer.innerHTML =
    `<button id="lock" class="lm-btn lm-btn--primary lm-btn--lg" type="button"${lockAttrs}>` +
    `${iconSlot('square-lock-02')}<span>Lock keyboard</span></button>` +
    line +
    '<div class="app__links">' +
    `<button id="check-updates" class="lm-btn lm-btn--ghost" type="button" title="Check for updates">Version ${escapeHtml(version)}</button>` +
    '<button id="quit" class="lm-btn lm-btn--ghost app__quit" type="button">Quit</button>' +
    '</div>';
  fillIcons(footer);
  el('lock').addEventListener('click', lock);
  el('check-updates').addEventListener('click', checkForUpdate);
  el('quit').addEventListener('click', () => quiet(api.quit()));
  // The idle view is rebuilt on every render; keep the keyboard where it was.
  if (focused && el(focused) && !el(focused).disabled) el(focused).focus({ preventScroll: true });
}

function armingFooter() {
  const footer = el('footer');
  footer.innerHTML =
    '<div class="lm-countdown lm-countdown--sm app__ring" role="timer" aria-label="Locking soon">' +
    '<svg viewBox="0 0 220 220" aria-hidden="true" focusable="false">' +
    '<circle class="lm-countdown__track" cx="110" cy="110" r="100" />' +
    `<circle id="arm-arc" class="lm-countdown__arc" cx="110" cy="110" r="100" stroke-dasharray="${RING_LENGTH}" stroke-dashoffset="0" />` +
    '</svg><span id="arm-secs" class="lm-countdown__time">3</span></div>' +
    '<div class="app__arming"><p class="app__arming-text">Hands off the keyboard</p>' +
    `<button id="cancel" class="lm-btn lm-btn--secondary" type="button">${iconSlot('cancel-01')}<span>Cancel</span></button></div>`;
  fillIcons(footer);
  el('cancel').addEventListener('click', () => quiet(api.unlock()));
  el('cancel').focus({ preventScroll: true });
}

function lockedFooter() {
  const place = settings.coverScreen ? 'the cover' : platform() === 'macos' ? 'the island' : 'the bar at the top';
  el('footer').innerHTML = `<p class="caption">Locked. Unlock from ${place} or press ${kbdHtml(keys())}</p>`;
}

function renderFooter() {
  const footer = el('footer');
  const phase = state.phase;
  const changed = phase !== lastFooterPhase;
  if (phase === 'arming') {
    if (changed) armingFooter();
    const left = isNumber(state.armingMsLeft) ? state.armingMsLeft : 0;
    el('arm-secs').textContent = String(Math.max(1, Math.ceil(left / 1000)));
    const offset = RING_LENGTH * (1 - clamp(left / ARM_DELAY_MS, 0, 1));
    el('arm-arc').setAttribute('stroke-dashoffset', String(Math.round(offset * 10) / 10));
  } else if (phase === 'locked') {
    if (changed) lockedFooter();
  } else {
    idleFooter();
  }
  if (changed && lastFooterPhase !== null) {
    delete footer.dataset.swap;
    void footer.offsetWidth;
    footer.dataset.swap = '';
  }
  lastFooterPhase = phase;
}

async function lock() {
  refreshSettings();
  const request = {
    durationSecs: settings.durationSecs,
    armDelayMs: ARM_DELAY_MS,
    deviceIds: effectiveSelection(),
    coverScreen: settings.coverScreen,
  };
  try {
    const next = validState(await api.startLock(request));
    if (next) state = next;
  } catch (e) {
    state = { ...state, error: errorText(e) };
  }
  renderStatus();
  renderError();
  renderFooter();
}

// ---------------------------------------------------------------------------------------------
// Toast

let toastTimer = 0;
function toast(iconName, text) {
  const box = el('toast');
  box.innerHTML = `${iconSlot(iconName)}<span>${escapeHtml(text)}</span>`;
  fillIcons(box);
  box.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    box.hidden = true;
  }, TOAST_MS);
}

function onLockState(payload) {
  const next = validState(payload);
  if (!next) return;
  const previous = state;
  state = next;
  if (!panelMode && previous.phase === 'locked' && next.phase === 'idle' && !next.error) {
    toast('tick-02', 'Keyboard unlocked');
  }
  renderStatus();
  renderError();
  renderFooter();
}

// ---------------------------------------------------------------------------------------------
// Durations

function buildDurations() {
  const group = el('durations');
  group.innerHTML = DURATIONS.map(
    (d, i) => `<button type="button" role="radio" data-index="${i}" aria-checked="false" tabindex="-1">${d.label}</button>`,
  ).join('');
  group.addEventListener('click', (e) => {
    const button = e.target.closest('button[data-index]');
    if (button) chooseDuration(Number(button.dataset.index));
  });
  group.addEventListener('keydown', (e) => {
    const step = { ArrowLeft: -1, ArrowUp: -1, ArrowRight: 1, ArrowDown: 1 }[e.key];
    if (!step) return;
    e.preventDefault();
    const current = DURATIONS.findIndex((d) => d.secs === settings.durationSecs);
    let next;
    if (current < 0) next = step > 0 ? 0 : 3;
    else next = (current + step + DURATIONS.length) % DURATIONS.length;
    chooseDuration(next);
  });
}

function chooseDuration(index) {
  const entry = DURATIONS[index];
  if (!entry) return;
  settings.durationSecs = entry.secs;
  pushPrefs('durationSecs');
  renderDurations();
  renderDetect();
  el('durations').querySelector('[aria-checked="true"]')?.focus();
}

function renderDurations() {
  for (const button of el('durations').children) {
    const selected = DURATIONS[Number(button.dataset.index)].secs === settings.durationSecs;
    button.setAttribute('aria-checked', String(selected));
    button.tabIndex = selected ? 0 : -1;
  }
  const note = el('dur-note');
  note.hidden = settings.durationSecs !== null;
  note.innerHTML = note.hidden
    ? ''
    : `Stays locked until you hold the on-screen button or press ${kbdHtml(keys())}.`;
}

// ---------------------------------------------------------------------------------------------
// Keyboards

const KIND = {
  'built-in': { icon: 'laptop', label: 'Built-in' },
  usb: { icon: 'usb', label: 'USB' },
  bluetooth: { icon: 'bluetooth', label: 'Bluetooth' },
  other: { icon: 'keyboard', label: 'Keyboard' },
  all: { icon: 'keyboard', label: 'All keyboards' },
};
const kindOf = (k) => KIND[k.kind] ?? KIND.other;

function staticRow(name, line) {
  return (
    `<div class="lm-device lm-device--static">${iconSlot('keyboard', 'lm-device__icon')}` +
    `<span class="lm-device__text"><span class="lm-device__name">${name}</span>` +
    `<span class="lm-device__line">${line}</span></span></div>`
  );
}

function renderDevices() {
  const list = el('devices');
  if (keyboards.length === 0) {
    list.innerHTML = staticRow('No keyboards found', 'Plug one in, or check input access.');
  } else if (keyboards.length === 1 && keyboards[0].kind === 'all') {
    list.innerHTML = staticRow('All keyboards', 'Built-in and external, locked together');
  } else {
    if (effectiveSelection().length === 0 && !keyboards.some((k) => k.kind === 'all')) {
      const builtIn = keyboards.filter((k) => k.kind === 'built-in').map((k) => k.id);
      settings.deviceIds = builtIn.length ? builtIn : [keyboards[0].id];
      pushPrefs('deviceIds');
    }
    const selected = new Set(effectiveSelection());
    list.innerHTML = keyboards
      .map((k) => {
        const on = selected.has(k.id);
        const kind = kindOf(k);
        return (
          `<button type="button" class="lm-device" role="checkbox" aria-checked="${on}" data-id="${escapeHtml(k.id)}">` +
          iconSlot(kind.icon, 'lm-device__icon') +
          `<span class="lm-device__text"><span class="lm-device__name">${escapeHtml(k.name)}</span>` +
          `<span class="lm-device__line">${on ? kind.label : `${kind.label} · stays on`}</span></span>` +
          `<span class="lm-switch" aria-hidden="true" aria-checked="${on}"></span></button>`
        );
      })
      .join('');
  }
  fillIcons(list);
}

function toggleDevice(id) {
  const selection = effectiveSelection();
  settings.deviceIds = selection.includes(id) ? selection.filter((x) => x !== id) : [...selection, id];
  pushPrefs('deviceIds');
  renderDevices();
  renderFooter();
  el('devices').querySelector(`[data-id="${CSS.escape(id)}"]`)?.focus({ preventScroll: true });
}

// ---------------------------------------------------------------------------------------------
// Options and detection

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

function buildOptions() {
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

function renderOptions() {
  for (const option of OPTIONS) {
    const on = option.key ? settings[option.key] : openAtLogin;
    el(option.id).setAttribute('aria-checked', String(on));
  }
}

async function toggleOption(option) {
  if (option.key === null) {
    try {
      openAtLogin = (await api.setAutostart(!openAtLogin)) === true;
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

function renderDetect() {
  const button = el('set-detect');
  button.setAttribute('aria-checked', String(detect.enabled));
  button.disabled = !detect.supported;
  const flagged = detect.enabled && detect.needsPermission;
  el('detect-flag').hidden = !flagged;
  const note = el('detect-note');
  note.hidden = flagged;
  if (!detect.supported) note.textContent = 'Not available on this system yet.';
  else if (detect.enabled) {
    note.textContent = `Wiping the keys locks them for ${durationLabel(settings.durationSecs)}. Lumarel never records what you type.`;
  } else {
    note.textContent = 'Locks on its own when many keys are pressed at once, like a cloth wiping across them.';
  }
  renderNotices();
}

async function setDetect(enabled) {
  try {
    const next = validDetect(await api.setAutoDetect(enabled));
    if (next) detect = next;
  } catch {
    // The previous status stays.
  }
  renderDetect();
  return detect.enabled;
}

async function toggleDetect() {
  if (await setDetect(!detect.enabled)) quiet(playToggle());
}

// ---------------------------------------------------------------------------------------------
// Cards

function card({ type = '', attention = false, iconName, title, pill, pillClass = '', text, buttons = [], extra = '' }) {
  const classes = ['lm-perm', type ? `lm-perm--${type}` : ''].filter(Boolean).join(' ');
  const buttonsHtml = buttons.length
    ? `<div class="app__actions">${buttons
        .map((b) => `<button type="button" class="lm-btn lm-btn--${b.style}" data-action="${b.action}">${b.text}</button>`)
        .join('')}</div>`
    : '';
  return (
    `<div class="${classes}"${attention ? ' data-attention' : ''}${extra}>` +
    iconSlot(iconName, 'lm-perm__icon') +
    `<div class="lm-perm__body"><p class="lm-perm__title">${title}` +
    (pill ? ` <span class="lm-pill${pillClass ? ` ${pillClass}` : ''}">${pill}</span>` : '') +
    `</p><p class="lm-perm__text">${text}</p>${buttonsHtml}</div></div>`
  );
}

function noticesHtml() {
  let html = '';
  if (detect.supported && detect.enabled && detect.needsPermission) {
    html += card({
      type: 'attention',
      attention: true,
      iconName: 'alert-02',
      title: 'Detect cleaning needs access',
      pill: 'Action needed',
      pillClass: 'lm-pill--attention',
      text: 'Switch on <b>Lumarel</b> in Privacy &amp; Security → Input Monitoring so it can notice a cloth across the keys. Only the timing is counted.',
      buttons: [
        { style: 'attention', action: 'open-helper-settings', text: 'Open Input Monitoring' },
        { style: 'ghost', action: 'detect-off', text: 'Turn off' },
      ],
    });
  }
  if (iconHidden && !iconNoticeDismissed) {
    html += card({
      type: 'attention',
      iconName: 'alert-02',
      title: 'Menu bar icon is hidden',
      text: `Your menu bar is full, so the Lumarel icon sits behind the camera notch. Make room by ${kbdHtml(['⌘'])}-dragging other icons out of the menu bar, or open Lumarel from Spotlight anytime.`,
      buttons: [{ style: 'secondary', action: 'dismiss-icon', text: 'Got it' }],
      extra: ' data-notice-card="icon"',
    });
  }
  return html;
}

function renderNotices() {
  const html = noticesHtml();
  if (html !== lastNoticesHtml) {
    lastNoticesHtml = html;
    const box = el('notices');
    box.innerHTML = html;
    fillIcons(box);
    box.hidden = html === '';
  }
  renderStatus();
}

function blockedCard(title, text, buttons) {
  return card({
    type: 'blocked',
    iconName: 'shield-alert',
    title,
    pill: 'Off',
    pillClass: 'lm-pill--error',
    text,
    buttons: [...buttons, { style: 'ghost', action: 'check-again', text: 'Check again' }],
  });
}

const OPEN_SETTINGS = { style: 'primary', action: 'request-permissions', text: 'Open Settings' };

function helperCard(helper) {
  const title = 'Keyboard helper';
  if (helper === 'ready') {
    return card({
      type: 'granted',
      iconName: 'shield-check',
      title,
      pill: 'Ready',
      pillClass: 'lm-pill--locked',
      text: 'Locks the keyboard hardware, so no app can get in the way.',
    });
  }
  if (helper === 'needs-approval' && platform() === 'linux') {
    return card({
      type: 'attention',
      attention: true,
      iconName: 'alert-02',
      title,
      pill: 'Action needed',
      pillClass: 'lm-pill--attention',
      text: 'The helper runs but cannot read the keyboards. Check that this system has input devices under <code>/dev/input</code>.',
      buttons: [{ style: 'ghost', action: 'check-again', text: 'Check again' }],
    });
  }
  if (helper === 'needs-approval') {
    return card({
      type: 'attention',
      attention: true,
      iconName: 'alert-02',
      title,
      pill: 'Action needed',
      pillClass: 'lm-pill--attention',
      text: 'Switch on <b>Lumarel Keyboard Helper</b> in Input Monitoring. Lumarel notices on its own.',
      buttons: [
        { style: 'attention', action: 'open-helper-settings', text: 'Open Input Monitoring' },
        { style: 'ghost', action: 'ask-again', text: 'Ask again' },
      ],
    });
  }
  if (helper === 'outdated') {
    return card({
      type: 'attention',
      attention: true,
      iconName: 'alert-02',
      title,
      pill: 'Update needed',
      pillClass: 'lm-pill--attention',
      text: 'This helper is from an older Lumarel. Updating asks for your password.',
      buttons: [{ style: 'attention', action: 'install-helper', text: 'Update helper' }],
    });
  }
  return card({
    iconName: 'keyboard',
    title,
    pill: 'Not installed',
    text: 'Locks the keyboard hardware, so it works with password fields open and can lock the built-in keyboard alone. Asks for your password once.',
    buttons: [{ style: 'primary', action: 'install-helper', text: 'Install helper' }],
  });
}

function permsHtml() {
  const p = permissions;
  const mac = platform() === 'macos';
  if (!p) return '';
  // Linux has the helper too wherever the native side reports one (installable with polkit).
  const helperHere = mac || (platform() === 'linux' && p.helper !== 'not-needed');
  if (p.allGranted && !p.secureInputHolder && (!helperHere || p.helper === 'ready')) return '';
  let html = helperHere ? helperCard(p.helper) : '';
  if (p.secureInputHolder) {
    const text =
      p.secureInputHolder === 'loginwindow'
        ? 'macOS is stuck in secure keyboard entry, which hides key presses. Lock the screen (⌃⌘Q) and log back in, or install the keyboard helper.'
        : `<b>${escapeHtml(p.secureInputHolder)}</b> has secure keyboard entry on, usually from a focused password field. Close it or switch it off.`;
    html += card({
      type: 'blocked',
      iconName: 'alert-02',
      title: 'Secure keyboard entry',
      pill: 'On',
      pillClass: 'lm-pill--error',
      text,
    });
  }
  if (mac && p.helper !== 'ready') {
    if (p.accessibility === 'denied') {
      html += blockedCard('Accessibility', 'Lets Lumarel block key presses. Privacy &amp; Security → Accessibility.', [OPEN_SETTINGS]);
    }
    if (p.inputMonitoring === 'denied') {
      html += blockedCard('Input Monitoring', 'Lets Lumarel see key presses to drop them. Nothing is recorded.', [OPEN_SETTINGS]);
    }
  }
  if (platform() === 'linux' && p.inputDevices === 'denied') {
    html += blockedCard(
      'Input devices',
      'Add yourself to the <code>input</code> group, then log out and back in: <code>sudo usermod -aG input $USER</code>',
      [],
    );
  }
  return html;
}

function renderPerms() {
  const html = permsHtml();
  if (html === lastPermsHtml) return;
  lastPermsHtml = html;
  const box = el('perms');
  box.innerHTML = html;
  fillIcons(box);
  box.hidden = html === '';
  renderStatus();
}

async function installHelper(button) {
  button.disabled = true;
  button.textContent = 'Waiting for password…';
  lastPermsHtml = null;
  try {
    await api.installHelper();
    state = { ...state, error: null };
  } catch (e) {
    const text = errorText(e);
    if (!text.includes('cancelled')) state = { ...state, error: `Couldn't install the keyboard helper: ${text}` };
  }
  renderError();
  await thoroughRefresh();
  lastPermsHtml = null;
  renderPerms();
}

async function cardAction(button) {
  const action = button.dataset.action;
  const inPerms = button.closest('#perms') !== null;
  switch (action) {
    case 'install-helper':
      return installHelper(button);
    case 'request-permissions':
      await quiet(api.requestPermissions());
      break;
    case 'open-helper-settings':
      await quiet(api.openHelperSettings());
      break;
    case 'ask-again':
      await quiet(api.requestHelperAccess());
      break;
    case 'check-again':
      break;
    case 'detect-off':
      await setDetect(false);
      return undefined;
    case 'dismiss-icon':
      iconNoticeDismissed = true;
      renderNotices();
      return undefined;
    default:
      return undefined;
  }
  if (inPerms) await thoroughRefresh();
  return undefined;
}

// ---------------------------------------------------------------------------------------------
// Update card

let messageTimer = 0;

function validUpdate(u) {
  if (!isObject(u) || u.version == null) return null;
  return { version: String(u.version), currentVersion: String(u.currentVersion ?? '') };
}

function showUpdate(payload) {
  const update = validUpdate(payload);
  if (!update) return;
  lastUpdate = update;
  clearTimeout(messageTimer);
  const box = el('update');
  box.innerHTML =
    iconSlot('circle-arrow-reload-01', 'lm-perm__icon') +
    '<div class="lm-perm__body"><p class="lm-perm__title">Update available ' +
    `<span class="lm-pill lm-pill--locked">${escapeHtml(update.version)}</span></p>` +
    `<p class="lm-perm__text">You have ${escapeHtml(update.currentVersion)}.</p>` +
    '<div class="app__actions"><button id="install-update" type="button" class="lm-btn lm-btn--primary">Install and restart</button>' +
    '<button id="update-later" type="button" class="lm-btn lm-btn--ghost">Later</button></div></div>';
  fillIcons(box);
  box.hidden = false;
  el('update-later').addEventListener('click', () => {
    box.hidden = true;
  });
  el('install-update').addEventListener('click', installUpdate);
}

function showMessage(text) {
  const box = el('update');
  box.innerHTML =
    iconSlot('tick-02', 'lm-perm__icon') +
    `<div class="lm-perm__body"><p class="lm-perm__text">${escapeHtml(text)}</p></div>`;
  fillIcons(box);
  box.hidden = false;
  clearTimeout(messageTimer);
  messageTimer = setTimeout(() => {
    box.hidden = true;
  }, MESSAGE_MS);
}

async function installUpdate(event) {
  const button = event.currentTarget;
  button.disabled = true;
  button.textContent = 'Installing…';
  try {
    await api.installUpdate();
  } catch (e) {
    state = { ...state, error: errorText(e) };
    renderError();
    showUpdate(lastUpdate);
  }
}

async function checkForUpdate() {
  let update;
  try {
    update = await api.checkForUpdate();
  } catch (e) {
    showMessage(`Couldn't check for updates. ${errorText(e)}`);
    return;
  }
  if (validUpdate(update)) showUpdate(update);
  else showMessage('Lumarel is up to date.');
}

// ---------------------------------------------------------------------------------------------
// Island card

const ISLAND_DEFAULTS = {
  macos: { width: 480, radius: 30, word: 'Island' },
  windows: { width: 480, radius: 24, word: 'Pill' },
  linux: { width: 580, radius: 16, word: 'Card' },
};
const SIZES = [
  { label: 'Small', scale: 0.9 },
  { label: 'Medium', scale: 1 },
  { label: 'Large', scale: 1.15 },
];
const LAYERS = [
  { label: 'Everything', value: 'everything' },
  { label: 'App windows', value: 'windows' },
];
const RANGES = {
  'isl-width': { key: 'width', min: 420, max: 640, step: 10, label: 'Width' },
  'isl-radius': { key: 'radius', min: 0, max: 48, step: 1, label: 'Corner radius' },
};

const islandDefaults = () => ISLAND_DEFAULTS[platform()] ?? ISLAND_DEFAULTS.macos;

function islandValues() {
  const d = islandDefaults();
  const scale = islandPrefs.scale ?? 1;
  let size = SIZES[0];
  for (const s of SIZES) if (Math.abs(s.scale - scale) < Math.abs(size.scale - scale)) size = s;
  return {
    width: islandPrefs.width ?? d.width,
    radius: islandPrefs.radius ?? d.radius,
    size,
    layer: islandPrefs.layer ?? 'everything',
  };
}

const summaryText = (v) => `${v.width} px · ${v.radius} px radius · ${v.size.label}`;
// A stored value outside the slider's range still fills the track only to its end.
const fillPercent = (value, r) => clamp(((value - r.min) / (r.max - r.min)) * 100, 0, 100);

function rangeHtml(id, value) {
  const r = RANGES[id];
  return (
    `<div class="app__field"><label class="app__field-label" for="${id}">${r.label}` +
    `<output id="${id}-value" for="${id}">${value} px</output></label>` +
    `<input id="${id}" class="lm-range" type="range" min="${r.min}" max="${r.max}" step="${r.step}" value="${value}"` +
    ` style="--p:${fillPercent(value, r)}%" /></div>`
  );
}

function segHtml(id, label, items, isSelected) {
  return (
    `<div class="app__field"><span class="app__field-label" id="${id}-label">${label}</span>` +
    `<div id="${id}" class="lm-seg" role="radiogroup" aria-labelledby="${id}-label">` +
    items
      .map((item, i) => {
        const on = isSelected(item);
        return `<button id="${id}-${i}" type="button" role="radio" data-index="${i}" aria-checked="${on}">${item.label}</button>`;
      })
      .join('') +
    '</div></div>'
  );
}

function renderIsland() {
  islandPlatform = platform();
  const d = islandDefaults();
  el('isl-label').textContent = d.word;
  const v = islandValues();
  const box = el('island-box');
  const focused = box.contains(document.activeElement) ? document.activeElement.id : '';
  let html =
    `<button id="isl-toggle" class="app__island-toggle" type="button" aria-expanded="${islandOpen}" aria-controls="isl-body">` +
    '<span class="app__island-text"><span class="app__island-title">Customize</span>' +
    `<span id="isl-summary" class="app__island-summary">${summaryText(v)}</span></span>` +
    '<span class="app__chevron" aria-hidden="true"></span></button>' +
    `<div id="isl-body" class="app__island-body"${islandOpen ? '' : ' hidden'}>` +
    rangeHtml('isl-width', v.width) +
    rangeHtml('isl-radius', v.radius) +
    segHtml('isl-size', 'Size', SIZES, (s) => s === v.size);
  if (platform() === 'macos') {
    html +=
      segHtml('isl-layer', 'Stay on top of', LAYERS, (l) => l.value === v.layer) +
      '<p class="caption app__note">Everything also covers the menu bar.</p>';
  }
  html +=
    '<div class="app__actions"><button id="isl-preview" type="button" class="lm-btn lm-btn--secondary">Preview</button>' +
    '<button id="isl-reset" type="button" class="lm-btn lm-btn--ghost">Reset</button></div></div>';
  box.innerHTML = html;
  if (focused && el(focused)) el(focused).focus({ preventScroll: true });
}

let pushFrame = 0;
let lastScheduledPreview = -Infinity;
function scheduleIslandPush() {
  if (pushFrame) return;
  pushFrame = requestAnimationFrame(() => {
    pushFrame = 0;
    quiet(api.setIslandPrefs({ ...islandPrefs }));
    const now = Date.now();
    if (now - lastScheduledPreview > PREVIEW_GAP_MS) {
      lastScheduledPreview = now;
      quiet(api.previewIsland());
    }
  });
}

let holdTimer = 0;
let holding = false;
function startHoldPreview() {
  stopHoldPreview(false);
  holding = true;
  quiet(api.previewIsland());
  holdTimer = setInterval(() => quiet(api.previewIsland()), PREVIEW_REPEAT_MS);
}
function stopHoldPreview(sendLast = true) {
  if (!holding) return;
  holding = false;
  clearInterval(holdTimer);
  if (sendLast) quiet(api.previewIsland());
}

function wireIsland() {
  const box = el('island-box');
  box.addEventListener('input', (e) => {
    const r = RANGES[e.target.id];
    if (!r) return;
    const value = Number(e.target.value);
    e.target.style.setProperty('--p', `${fillPercent(value, r)}%`);
    el(`${e.target.id}-value`).textContent = `${value} px`;
    islandPrefs[r.key] = value;
    scheduleIslandPush();
  });
  box.addEventListener('change', (e) => {
    if (RANGES[e.target.id]) el('isl-summary').textContent = summaryText(islandValues());
  });
  box.addEventListener('pointerdown', (e) => {
    if (RANGES[e.target.id]) startHoldPreview();
  });
  window.addEventListener('pointerup', () => stopHoldPreview());
  window.addEventListener('pointercancel', () => stopHoldPreview());
  window.addEventListener('blur', () => stopHoldPreview());
  box.addEventListener('click', (e) => {
    const button = e.target.closest('button');
    if (!button) return;
    if (button.id === 'isl-toggle') {
      islandOpen = !islandOpen;
      renderIsland();
    } else if (button.id === 'isl-preview') {
      quiet(api.previewIsland());
    } else if (button.id === 'isl-reset') {
      islandPrefs = { ...NO_ISLAND_PREFS };
      renderIsland();
      scheduleIslandPush();
    } else if (button.closest('#isl-size')) {
      islandPrefs.scale = SIZES[Number(button.dataset.index)].scale;
      renderIsland();
      scheduleIslandPush();
    } else if (button.closest('#isl-layer')) {
      islandPrefs.layer = LAYERS[Number(button.dataset.index)].value;
      renderIsland();
      scheduleIslandPush();
    }
  });
}

// ---------------------------------------------------------------------------------------------
// Panel mode: caret, room, fitting, scroll flags, presentation

function applyCaret(caret) {
  const x = isNumber(caret) ? caret : isObject(caret) && isNumber(caret.x) ? caret.x : null;
  if (x === null) {
    delete root.dataset.caret;
    return;
  }
  root.style.setProperty('--caret-x', `${x}px`);
  root.dataset.caret = 'top';
}

function applyRoom(room) {
  if (!isNumber(room)) return;
  root.style.setProperty('--panel-room', `${Math.floor(room)}px`);
  window.dispatchEvent(new Event('lm-panel-room'));
}

function applyIconHidden(hidden) {
  iconHidden = hidden === true;
  renderNotices();
}

function updateScrollFlags() {
  app.toggleAttribute('data-scrolled', body.scrollTop > 2);
  app.toggleAttribute('data-more-below', body.scrollHeight - body.clientHeight - body.scrollTop > 2);
}

function fit() {
  updateScrollFlags();
  const content = app.offsetHeight - body.clientHeight + body.scrollHeight;
  const given = parseFloat(getComputedStyle(root).getPropertyValue('--panel-room'));
  const room = isNumber(given) && given !== 0 ? given : DEFAULT_ROOM;
  const card = Math.min(content - 1, room - 26);
  root.style.setProperty('--panel-card', `${card}px`);
  const margins = getComputedStyle(app);
  const height = Math.ceil(parseFloat(margins.marginTop) + card + parseFloat(margins.marginBottom));
  if (height !== lastHeight) {
    lastHeight = height;
    quiet(api.fitPanel(height));
  }
}

function setUpFit() {
  body.addEventListener('scroll', updateScrollFlags, { passive: true });
  window.addEventListener('lm-panel-room', fit);
  const observer = new ResizeObserver(() => fit());
  observer.observe(app);
  observer.observe(body);
  for (const child of body.children) observer.observe(child);
  fit();
}

function panelOpen() {
  delete root.dataset.panel;
  void root.offsetWidth;
  root.dataset.panel = 'opening';
}

body.addEventListener('animationend', (e) => {
  if (e.target === body && root.dataset.panel === 'opening') delete root.dataset.panel;
});

// ---------------------------------------------------------------------------------------------
// Start-up

async function start() {
  el('brand').insertAdjacentHTML('afterbegin', brandMark());
  [version, openAtLogin] = await Promise.all([api.version(), api.getAutostart()]);
  version = String(version ?? '');
  openAtLogin = openAtLogin === true;
  renderDurations();
  renderOptions();

  try {
    islandPrefs = validIslandPrefs(await api.islandPrefs());
  } catch {
    // Defaults stay.
  }
  try {
    detect = validDetect(await api.getAutoDetect()) ?? detect;
  } catch {
    // Default status stays.
  }

  await api.onAutoDetect((payload) => {
    const next = validDetect(payload);
    if (!next) return;
    detect = next;
    renderDetect();
  });
  await api.onUpdateAvailable(showUpdate);
  await api.onSystem(applySystem);

  const [system, current] = await Promise.all([api.refreshSystem(false), api.getState()]);
  state = validState(current) ?? state;
  applySystem(system);
  renderDurations();
  renderIsland();
  renderDetect();
  renderStatus();
  renderError();
  renderFooter();

  sendPrefs();

  let launch;
  try {
    launch = await api.launchInfo();
  } catch {
    launch = { firstRun: false, atLogin: true };
  }
  if (!launch?.firstRun && !launch?.atLogin && settings.sound) quiet(playLaunch());

  await api.onState(onLockState);

  window.addEventListener('focus', () => {
    refreshSettings();
    if (state.phase === 'idle') thoroughRefresh();
  });
  // Another window wrote the storage; a change of anything but the settings compares equal.
  window.addEventListener('storage', refreshSettings);
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') refreshSettings();
  });

  if (panelMode) {
    await api.onPanelCaret(applyCaret);
    await api.onPanelRoom(applyRoom);
    await api.onPanelIconHidden(applyIconHidden);
    let layout = null;
    try {
      layout = await api.panelLayout();
    } catch {
      layout = null;
    }
    if (isObject(layout)) {
      applyCaret(layout.caret);
      applyRoom(layout.room);
      applyIconHidden(layout.iconHidden);
    }
    await api.onPanelOpen(() => {
      refreshSettings();
      panelOpen();
    });
    await api.onPanelClosing(() => {
      root.dataset.panel = 'closing';
    });
    setUpFit();
    document.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') quiet(api.hidePanel());
    });
  }
}

buildDurations();
buildOptions();
wireIsland();
el('status').addEventListener('click', showAttention);
el('devices').addEventListener('click', (e) => {
  const row = e.target.closest('button[data-id]');
  if (row) toggleDevice(row.dataset.id);
});
for (const id of ['perms', 'notices']) {
  el(id).addEventListener('click', (e) => {
    const button = e.target.closest('button[data-action]');
    if (button) cardAction(button);
  });
}

start().catch((error) => console.error('panel start-up stopped:', error));
