// Status island: follows the lock session in a small window at the top of each screen.
import { api, inShell, loadSettings, formatMs, escapeKeys, timing, ISLAND_LIMITS as LIMITS } from './settings.js';
import { holdToUnlock } from './hold.js';
import { icon } from './icons.js';

const RING_LENGTH = 314.2;
const TRAIL_MAX = 4;
const TRAIL_CLEAR_MS = 2400;
const FRESH_MS = 600;
const CAUTION_MS = timing('caution-window');
// The native side sizes the tall island with the scale held to the same range (island-limits.json);
// were they to differ, the content would overflow the window.
const SCALE_MIN = LIMITS.scale.min;
const SCALE_MAX = LIMITS.scale.max;
const DEFAULT_RADIUS = LIMITS.radius.default;

const SAMPLE_LOCKED = { phase: 'locked', armingMsLeft: null, remainingMs: 102000, totalMs: 120000, keysIgnored: 0, error: null };
const SAMPLE_KEYS = ['J', 'K', 'space'];

const root = document.documentElement;
const el = (id) => document.getElementById(id);
const island = el('island');
const keys = el('keys');

const start = startupValues();
const platform = start.platform;
const unlockKeys = escapeKeys(platform).join(platform === 'macos' ? '' : ' + ');
let trailHidden = false;
let seenLocked = false;
let trailTimer = 0;

function startupValues() {
  const given = window.__LM_ISLAND;
  if (given && typeof given === 'object') {
    return {
      platform: typeof given.platform === 'string' && given.platform ? given.platform : 'macos',
      notch: given.notch === true,
      prefs: given.prefs ?? null,
    };
  }
  const query = new URLSearchParams(location.search);
  return { platform: query.get('platform') || 'macos', notch: query.get('notch') !== '0', prefs: null };
}

const isNumber = (value) => typeof value === 'number' && Number.isFinite(value);
const clamp = (value, low, high) => Math.min(high, Math.max(low, value));

// A label of more than one character (counted in code points, so one emoji stays narrow).
const isWideLabel = (label) => [...label].length > 1;

// Below this width, in the island's own unscaled pixels, the ring beside the title and the
// button leaves too little room for them at full size.
const NARROW_ROOM = 400;
let scale = LIMITS.scale.default;

function applyPrefs(prefs) {
  const p = prefs && typeof prefs === 'object' ? prefs : {};
  root.dataset.notch = String(start.notch && p.layer !== 'windows');
  const radius = isNumber(p.radius) ? Math.max(0, p.radius) : (DEFAULT_RADIUS[platform] ?? 24);
  scale = isNumber(p.scale) ? clamp(p.scale, SCALE_MIN, SCALE_MAX) : LIMITS.scale.default;
  root.style.setProperty('--island-r', `${radius}px`);
  root.style.setProperty('--island-scale', String(scale));
  fitRoom();
}

// The window's width is the native side's; the zoom leaves it width / scale unscaled pixels. Read
// here rather than in a container query: engines disagree on whether those see the zoom.
function fitRoom() {
  root.dataset.room = innerWidth / scale < NARROW_ROOM ? 'narrow' : 'wide';
}

function render(state) {
  if (!state || typeof state !== 'object') return;
  if (state.phase === 'arming') renderArming(state);
  else if (state.phase === 'locked') renderLocked(state);
  else if (state.phase === 'idle') renderIdle(state);
}

function renderArming(state) {
  island.dataset.state = 'arming';
  const left = isNumber(state.armingMsLeft) ? state.armingMsLeft : 0;
  el('arm-count').textContent = String(Math.max(1, Math.ceil(left / 1000)));
}

function renderLocked(state) {
  seenLocked = true;
  island.dataset.state = 'locked';
  const timed = isNumber(state.totalMs) && isNumber(state.remainingMs);
  const r = isNumber(state.remainingMs) ? state.remainingMs : 0;
  const caution = timed && r <= CAUTION_MS;
  island.classList.toggle('island--caution', caution);
  // A zero or negative total counts as nothing left rather than dividing by it.
  const fraction = timed && state.totalMs > 0 ? clamp(r / state.totalMs, 0, 1) : 0;
  const offset = timed ? RING_LENGTH * (1 - fraction) : 0;
  el('arc').style.strokeDashoffset = String(Math.round(offset * 100) / 100);
  el('time').textContent = timed ? formatMs(r) : '∞';
  el('ring').setAttribute('aria-label', timed ? `${formatMs(r)} left` : 'No timer');
  el('sub').textContent = subLine(timed, r, caution);
}

function subLine(timed, r, caution) {
  if (!timed) return 'No timer';
  if (platform === 'windows') return `${formatMs(r)} left · ${unlockKeys}`;
  return caution ? 'Unlocking soon' : 'Pointer still works';
}

function renderIdle(state) {
  // A cancelled arming or a failed session closes the window at once: keep what is shown.
  if (!seenLocked || state.error) return;
  const n = isNumber(state.keysIgnored) ? state.keysIgnored : 0;
  el('done-count').textContent = n === 1 ? '1 key ignored' : `${n} keys ignored`;
  island.dataset.state = 'done';
}

function clearTrail() {
  delete island.dataset.keys;
  keys.replaceChildren();
}

function addKey(label) {
  if (trailHidden) return;
  const text = String(label ?? '');
  island.dataset.keys = 'true';
  clearTimeout(trailTimer);
  trailTimer = setTimeout(clearTrail, TRAIL_CLEAR_MS);
  const cap = document.createElement('span');
  cap.className = 'lm-key lm-key--swallowed lm-key--fresh';
  if (isWideLabel(text)) cap.classList.add('lm-key--wide');
  cap.textContent = text;
  keys.append(cap);
  while (keys.children.length > TRAIL_MAX) keys.firstElementChild.remove();
  setTimeout(() => cap.classList.remove('lm-key--swallowed', 'lm-key--fresh'), FRESH_MS);
}

function showPreview() {
  render(SAMPLE_LOCKED);
  SAMPLE_KEYS.forEach(addKey);
}

function showSample(which) {
  if (which === 'arming') {
    render({ phase: 'arming', armingMsLeft: 2400, remainingMs: null, totalMs: null, keysIgnored: 0, error: null });
  } else if (which === 'done') {
    render(SAMPLE_LOCKED);
    render({ phase: 'idle', armingMsLeft: null, remainingMs: null, totalMs: null, keysIgnored: 23, error: null });
  } else {
    showPreview();
  }
}

async function follow() {
  if (await api.islandPreviewing()) showPreview();
  else render(await api.getState());
  await api.onIslandPrefs(applyPrefs);
  await api.onIslandPreview(showPreview);
  await api.onState(render);
  await api.onKeySwallowed(addKey);
}

function unlock() {
  api.unlock().catch(() => {});
}

function fillIcon(id, name) {
  el(id).innerHTML = icon(name);
}

root.dataset.platform = platform;
// Without a compositor the window paints the card's colour behind the page (and may say so again
// later): the card then meets the window's edges.
if (window.__LM_SURFACE === 'opaque' && !root.dataset.surface) root.dataset.surface = 'opaque';
document.body.classList.add('island-body');
applyPrefs(start.prefs);
window.addEventListener('resize', fitRoom);

const settings = loadSettings();
trailHidden = !settings.showKeys || platform === 'windows';
keys.hidden = trailHidden;

fillIcon('arm-icon', 'square-lock-02');
fillIcon('hold-icon', 'square-unlock-02');
fillIcon('done-icon', 'tick-02');
fillIcon('ring-icon', 'square-lock-02');
el('ring-icon').hidden = platform !== 'windows';
el('hint').textContent = `or ${unlockKeys}`;

el('arming').addEventListener('click', unlock);
holdToUnlock(el('hold'), unlock, el('hold-label'));

if (inShell) {
  // No fallback: a failed query or registration leaves the island as it is.
  follow()
    .catch((error) => console.error('island start-up stopped:', error))
    .finally(() => api.ready().catch(() => {}));
} else {
  showSample(new URLSearchParams(location.search).get('state'));
}
