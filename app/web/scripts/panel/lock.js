// The lock card: the status pill, the lock length, the error line and the footer with the lock
// button, its countdown and the locked line.
import { api, DURATIONS, timing } from '../settings.js';
import { escapeHtml, kbdHtml } from '../html.js';
import { el, body, panelMode, isNumber, clamp, quiet, errorText, reducedMotion, fillIcons, iconSlot } from './page.js';
import {
  panel,
  settings,
  platform,
  keys,
  keysText,
  effectiveSelection,
  validState,
  onLinux,
  lockNeedsHelper,
  subscribe,
  changed,
} from './state.js';
import { pushPrefs, refreshSettings } from './prefs.js';
import { checkForUpdate } from './update.js';

const ARM_DELAY_MS = timing('arm-delay');
const RING_LENGTH = 628.3;
const TOAST_MS = 2000;
const FLASH_MS = 1200;

let lastFooterPhase = null;

// ---------------------------------------------------------------------------------------------
// Status pill

const attentionItems = () => [...body.querySelectorAll('[data-attention], .lm-perm--blocked')];

export function renderStatus() {
  const pill = el('status');
  let className = 'lm-pill';
  let text = 'Unlocked';
  let clickable = false;
  if (panel.lockState.phase === 'arming') {
    className = 'lm-pill lm-pill--arming';
    text = `Locking in ${isNumber(panel.lockState.armingMsLeft) ? Math.ceil(panel.lockState.armingMsLeft / 1000) : 0} s`;
  } else if (panel.lockState.phase === 'locked') {
    className = 'lm-pill lm-pill--locked';
    text = 'Locked';
  } else {
    const n = attentionItems().length;
    if (panel.permissions && !panel.permissions.allGranted) {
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
export function showAttention() {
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
  const p = panel.permissions;
  if (!p) return 'Checking permissions…';
  const why = onLinux() ? linuxLockReason(p) : otherLockReason(p);
  if (why) return why;
  if (!panel.keyboards.some((k) => k.kind === 'all') && effectiveSelection().length === 0) {
    return 'Choose a keyboard to lock';
  }
  return null;
}

function otherLockReason(p) {
  if (p.helper === 'needs-approval') return 'Turn on the keyboard helper to lock';
  if (p.helper === 'outdated') return 'Update the keyboard helper to lock';
  if (p.helper === 'ready') return null;
  const holder = p.secureInputHolder;
  if (holder === 'loginwindow') return 'macOS is stuck in secure keyboard entry';
  if (holder) return `${holder} is holding secure keyboard entry`;
  if (p.accessibility === 'denied' || p.inputMonitoring === 'denied') {
    return 'Allow Accessibility and Input Monitoring to lock';
  }
  if (p.inputDevices === 'denied') return 'Allow input device access to lock';
  if (!p.allGranted) return 'Finish setup to lock';
  return null;
}

// Linux words for what keeps a lock from starting.
function linuxLockReason(p) {
  if (p.helper === 'needs-approval') return 'The keyboard helper cannot read the keyboards';
  if (p.helper === 'outdated') return 'Update the keyboard helper to lock';
  if (p.helper === 'ready') return null;
  if (lockNeedsHelper(p)) return 'Install the keyboard helper to lock';
  if (p.secureInputHolder) return `${p.secureInputHolder} holds the keyboard`;
  if (!p.allGranted) return 'Finish setup to lock';
  return null;
}

export function renderError() {
  const line = el('error');
  if (!panel.lockState.error) {
    line.hidden = true;
    line.replaceChildren();
    return;
  }
  line.innerHTML = `${iconSlot('alert-02')}<span>${escapeHtml(panel.lockState.error)}</span>`;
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
    `<button id="check-updates" class="lm-btn lm-btn--ghost" type="button" title="Check for updates">Version ${escapeHtml(panel.version)}</button>` +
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

export function renderFooter() {
  const footer = el('footer');
  const phase = panel.lockState.phase;
  const changed = phase !== lastFooterPhase;
  if (phase === 'arming') {
    if (changed) armingFooter();
    const left = isNumber(panel.lockState.armingMsLeft) ? panel.lockState.armingMsLeft : 0;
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
    if (next) panel.lockState = next;
  } catch (e) {
    panel.lockState = { ...panel.lockState, error: errorText(e) };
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

export function onLockState(payload) {
  const next = validState(payload);
  if (!next) return;
  const previous = panel.lockState;
  panel.lockState = next;
  if (!panelMode && previous.phase === 'locked' && next.phase === 'idle' && !next.error) {
    toast('tick-02', 'Keyboard unlocked');
  }
  renderStatus();
  renderError();
  renderFooter();
}

// ---------------------------------------------------------------------------------------------
// Durations

export function buildDurations() {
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
  changed('duration');
  el('durations').querySelector('[aria-checked="true"]')?.focus();
}

export function renderDurations() {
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

subscribe(['settings', 'permissions'], renderDurations);
subscribe(['permissions', 'attention'], renderStatus);
subscribe('error', renderError);
subscribe('settings', () => {
  if (panel.lockState.phase === 'idle') renderFooter();
});
subscribe(['selection', 'permissions', 'keyboards'], renderFooter);
