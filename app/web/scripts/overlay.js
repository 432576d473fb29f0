// Full-screen cover: shown on every screen while the keyboard is locked.
import { api, loadSettings, formatMs, escapeKeys, timing } from './settings.js';
import { holdToUnlock } from './hold.js';

const TRAIL_MAX = 6;
const FRESH_MS = 700;
const CAUTION_MS = timing('caution-window');

const el = (id) => document.getElementById(id);
const countdown = el('countdown');
const keys = el('keys');

const settings = loadSettings();
let lastBucket = 0;

const isNumber = (value) => typeof value === 'number' && Number.isFinite(value);
const clamp = (value, low, high) => Math.min(high, Math.max(low, value));
// A label of more than one character (counted in code points, so one emoji stays narrow).
const isWideLabel = (label) => [...label].length > 1;

function render(state) {
  if (!state || state.phase !== 'locked') return;
  const timed = isNumber(state.totalMs) && isNumber(state.remainingMs);
  countdown.hidden = !timed;
  el('forever').hidden = timed;
  if (!timed) return;

  const r = state.remainingMs;
  const caution = r <= CAUTION_MS;
  countdown.classList.toggle('lm-overlay__timer--caution', caution);
  el('time').textContent = formatMs(r);
  // A zero or negative total counts as nothing left rather than dividing by it.
  const fill = state.totalMs > 0 ? clamp(r / state.totalMs, 0, 1) : 0;
  el('bar').style.transform = `scaleX(${fill})`;

  // Screen readers hear the time every 10 s, and every second in the last 10 s.
  const bucket = caution ? Math.ceil(r / 1000) : Math.ceil(r / 10000);
  if (bucket !== lastBucket) {
    lastBucket = bucket;
    countdown.setAttribute('aria-label', `${formatMs(r)} left`);
  }
}

function addKey(label) {
  if (!settings.showKeys) return;
  const text = String(label ?? '');
  const key = document.createElement('span');
  key.className = 'lm-key lm-key--fresh';
  if (text === 'space') key.classList.add('lm-key--space');
  else if (isWideLabel(text)) key.classList.add('lm-key--wide');
  key.textContent = text;
  keys.append(key);
  while (keys.children.length > TRAIL_MAX) keys.firstElementChild.remove();
  setTimeout(() => key.classList.remove('lm-key--fresh'), FRESH_MS);
}

function onState(state) {
  // Outside the shell the cover is a popup of the simulation: once the lock ends it becomes the panel.
  if (state?.phase === 'idle' && !window.__LM_BRIDGE) {
    location.href = 'index.html';
    return;
  }
  render(state);
}

// The keys read as plain text here: off macOS they are joined with " + ", as the panel and the
// islands write them.
function fillEscapeKeys(permissions) {
  const platform = permissions?.platform ?? 'macos';
  const parts = [];
  for (const name of escapeKeys(platform)) {
    if (parts.length && platform !== 'macos') parts.push(' + ');
    const kbd = document.createElement('kbd');
    kbd.textContent = name;
    parts.push(kbd);
  }
  el('escape-keys').replaceChildren(...parts);
}

async function listen() {
  await api.onState(onState);
  await api.onKeySwallowed(addKey);
}

const logFailure = (what) => (error) => console.error(`cover ${what} failed:`, error);

keys.hidden = !settings.showKeys;
holdToUnlock(el('hold'), () => api.unlock().catch(() => {}), el('hold-label'));

// Listeners first, and the two queries independent of each other: whatever fails, the cover still
// follows the lock and can end. The window shows once both have answered.
listen()
  .catch(logFailure('listening'))
  .finally(() => {
    const chord = api.permissions().then(fillEscapeKeys, (error) => {
      // Showing a guessed chord could mislead; drop the hint instead.
      el('hold-hint').hidden = true;
      logFailure('permissions query')(error);
    });
    const state = api.getState().then(onState, logFailure('state query'));
    Promise.allSettled([chord, state]).then(() => api.ready().catch(() => {}));
  });
