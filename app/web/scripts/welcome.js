// First-run tour: a few steps from the introduction to the menu-bar icon, with the keyboard
// helper set-up on macOS and Linux. Its choices go to the page settings only; closing it is the
// native side's job (finish_welcome).
import '../styles/welcome.css';
import { api, inShell, loadSettings, saveSettings, escapeKeys, timing, DURATIONS } from './settings.js';
import { escapeHtml, kbdHtml } from './html.js';
import { brandMark, playLaunch, playTap, playToggle, playCelebrate } from './sound.js';
import { icon } from './icons.js';

const HOLD_SECS = timing('hold-to-unlock') / 1000;
const TOAST_MS = 5000;
const FONT_WAIT_MS = 800;
const LEAVE_MS = 240;
const FOCUS_DELAY_MS = 60;

const $ = (id) => document.getElementById(id);
const root = $('wl');
const stage = $('stage');
const back = $('back');
const next = $('next');
const dots = $('dots');
const toastBox = $('toast');

const settings = loadSettings();
// Keys the tour changed. Only these are written back, so a change made meanwhile in the panel
// (keyboards, cover) is not overwritten by the tour's copy from load time.
const touched = new Set();
let perms = null;
let autostart = false;
let autostartBusy = false;
let platform = 'macos';
let index = 0;
let steps = [];
let finishing = false;
let toastTimer = 0;

const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const onScreen = () =>
  new Promise((resolve) => {
    if (document.visibilityState === 'visible') return resolve();
    const seen = () => {
      if (document.visibilityState !== 'visible') return;
      document.removeEventListener('visibilitychange', seen);
      resolve();
    };
    document.addEventListener('visibilitychange', seen);
  });

const placeWord = (p) => (p === 'windows' ? 'system tray' : p === 'linux' ? 'panel' : 'menu bar');
const setupApplies = (p) => p === 'macos' || p === 'linux';

function isReady(p) {
  if (!p) return false;
  if (platform === 'macos') return p.helper === 'ready';
  if (platform === 'linux') return linuxCanLock(p);
  return true;
}

// On Linux the session can lock when the helper is ready, or when the program's own X11 lock
// works (inputDevices "granted") and no installed helper stands in its way.
function linuxCanLock(p) {
  if (p.helper === 'ready') return true;
  return p.inputDevices === 'granted' && (p.helper === 'missing' || p.helper === 'not-needed');
}

function store(key, value) {
  settings[key] = value;
  touched.add(key);
  saveSettings(mergedSettings());
}

function mergedSettings() {
  const fresh = loadSettings();
  for (const key of touched) fresh[key] = settings[key];
  return fresh;
}

// ---- Steps

const POINTER =
  '<svg class="wl__pointer" viewBox="0 0 24 24" aria-hidden="true" focusable="false">' +
  '<path d="M5 2.5v17.2l4.4-4.1 2.9 6.6 3-1.3-2.9-6.5 6-.4z"/></svg>';

const KEYBOARD_OUTLINE =
  '<svg class="wl__bar-glyph" viewBox="0 0 24 16" aria-hidden="true" focusable="false">' +
  '<rect x="1" y="1" width="22" height="14" rx="3"/>' +
  '<path d="M5 5.5h1.5M9 5.5h1.5M13.5 5.5H15M18 5.5h1M5 8.5h1.5M9 8.5h1.5M13.5 8.5H15M18 8.5h1M7 11.5h10"/></svg>';

const DONE_TEXT = {
  windows: "Click the icon to open it, or right-click to lock in one step. If you don't see it, try the ^ arrow.",
  linux: 'Use the keyboard icon for quick locks, or open the window for everything else.',
};

const title = (text, id = '') => `<h1 class="wl__title"${id ? ` id="${id}"` : ''} tabindex="-1">${text}</h1>`;

function introHtml() {
  return (
    '<div class="wl__art wl__intro-art">' +
    '<span class="wl__ring"></span><span class="wl__ring wl__ring--late"></span>' +
    `<span class="wl__mark-wrap">${brandMark('wl__mark')}</span></div>` +
    title('Welcome to Lumarel') +
    '<p class="wl__text">Lock your keyboard while you clean it. Your mouse and trackpad keep working.</p>'
  );
}

function exitsHtml() {
  const caps = [...'LUMARE'].map((c, i) => `<span class="lm-key wl__demo-key" style="--i:${i}">${c}</span>`).join('');
  const row = (name, html) => `<li class="wl__row"><span class="wl__row-icon">${icon(name)}</span><span>${html}</span></li>`;
  return (
    '<div class="wl__art wl__exits-art" aria-hidden="true">' +
    `<div class="wl__demo-keys">${caps}</div>` +
    `<div class="wl__demo-hold"><span class="wl__demo-pill">Hold to unlock</span>${POINTER}</div></div>` +
    title('Three ways out, always') +
    '<ul class="wl__list wl__rows">' +
    row('square-unlock-02', `Hold the unlock button for ${HOLD_SECS} seconds`) +
    row('keyboard', `Press ${kbdHtml(escapeKeys(platform))}`) +
    row('circle-arrow-reload-01', 'Wait for the timer to finish') +
    '</ul>'
  );
}

function setupHtml() {
  return (
    `<div class="wl__art wl__setup-art">${icon('square-lock-02')}</div>` +
    title('', 'setup-title') +
    '<p class="wl__text" id="setup-text"></p>' +
    '<ul class="wl__list wl__tasks" id="setup-list"></ul>'
  );
}

function defaultsHtml() {
  return (
    title('Your defaults') +
    '<p class="wl__text">You can change any of these later from the panel.</p>' +
    '<div class="wl__field"><span class="wl__label" id="w-dur-label">Unlock after</span>' +
    '<div class="lm-seg" id="w-durations" role="radiogroup" aria-labelledby="w-dur-label"></div></div>' +
    '<ul class="wl__list wl__switches" id="w-switches"></ul>'
  );
}

function doneHtml() {
  return (
    '<div class="wl__art wl__done-art" aria-hidden="true">' +
    '<div class="wl__bar"><span class="wl__bar-dot"></span><span class="wl__bar-block"></span>' +
    '<span class="wl__bar-end"><span class="wl__bar-time">9:41</span>' +
    `<span class="wl__bar-icon">${KEYBOARD_OUTLINE}</span></span></div>` +
    '<div class="wl__mini"><span class="wl__mini-line"></span><span class="wl__mini-line wl__mini-line--short"></span>' +
    '<span class="wl__mini-button"></span></div>' +
    `${POINTER}</div>` +
    title(`Lumarel lives in your ${placeWord(platform)}`) +
    `<p class="wl__text">${DONE_TEXT[platform] ?? 'Click the icon to open it, or right-click to lock in one step.'}</p>`
  );
}

function buildSteps() {
  const primary = (label) => () => ({ label, kind: 'primary' });
  const list = [
    { id: 'intro', html: introHtml, next: primary('Get started') },
    { id: 'exits', html: exitsHtml, next: primary('Continue') },
  ];
  if (setupApplies(platform)) {
    list.push({
      id: 'setup',
      html: setupHtml,
      next: () => (isReady(perms) ? { label: 'Continue', kind: 'primary' } : { label: 'Skip for now', kind: 'secondary' }),
      enter: renderSetup,
    });
  }
  list.push({ id: 'defaults', html: defaultsHtml, next: primary('Continue'), enter: renderDefaults });
  list.push({ id: 'done', html: doneHtml, next: primary('Open Lumarel') });

  for (const [i, step] of list.entries()) {
    const section = document.createElement('section');
    section.className = 'wl__step';
    section.dataset.step = step.id;
    section.dataset.state = i === 0 ? 'active' : 'after';
    if (i > 0) section.setAttribute('aria-hidden', 'true');
    section.innerHTML = step.html();
    stage.append(section);
    step.section = section;
  }
  steps = list;
  dots.replaceChildren(
    ...steps.map(() => {
      const dot = document.createElement('span');
      dot.className = 'wl__dot';
      return dot;
    }),
  );
}

function updateFooter() {
  const step = steps[index];
  if (!step) return;
  const { label, kind } = step.next();
  if (next.textContent !== label) next.textContent = label;
  next.className = `lm-btn wl__next lm-btn--${kind}`;
  back.hidden = index === 0;
  for (const [i, dot] of [...dots.children].entries()) {
    dot.dataset.on = String(i === index);
    dot.dataset.done = String(i < index);
  }
  dots.setAttribute('aria-label', `Step ${index + 1} of ${steps.length}`);
}

function focusTitle(step) {
  step.section.querySelector('.wl__title')?.focus({ preventScroll: true });
}

function go(to) {
  if (finishing || to < 0 || to >= steps.length || to === index) return;
  const forward = to > index;
  const current = steps[index].section;
  current.dataset.state = forward ? 'before' : 'after';
  current.setAttribute('aria-hidden', 'true');
  index = to;
  const step = steps[to];
  step.section.dataset.state = 'active';
  step.section.removeAttribute('aria-hidden');
  step.enter?.();
  updateFooter();
  setTimeout(() => {
    if (index === to) focusTitle(step);
  }, FOCUS_DELAY_MS);
  playTap();
}

function onNext() {
  if (!steps.length) return;
  if (index === steps.length - 1) finish();
  else go(index + 1);
}

function onBack() {
  go(index - 1);
}

async function finish() {
  if (finishing) return;
  finishing = true;
  next.disabled = true;
  saveSettings(mergedSettings());
  playCelebrate();
  root.dataset.leaving = 'true';
  await wait(LEAVE_MS);
  try {
    await api.finishWelcome();
  } catch (error) {
    // The window stays open: bring the page back so the tour can be finished again or closed.
    console.error('finish_welcome failed:', error);
    delete root.dataset.leaving;
    next.disabled = false;
    finishing = false;
  }
}

// ---- Setup

function setupTasks(p) {
  if (platform === 'linux') return [linuxTask(p)];
  const installed = p.helper === 'ready' || p.helper === 'needs-approval';
  const allowed = p.helper === 'ready';
  return [
    {
      key: 'install',
      state: installed ? 'done' : 'active',
      title: p.helper === 'outdated' ? 'Update the keyboard helper' : 'Install the keyboard helper',
      text: installed ? 'Installed.' : 'Asks for your Mac password once.',
      action: installed ? '' : installButton(p.helper),
    },
    {
      key: 'allow',
      state: allowed ? 'done' : installed ? 'active' : 'todo',
      title: 'Allow it in Input Monitoring',
      text: allowed ? 'Allowed.' : 'Switch on Lumarel Keyboard Helper. Lumarel notices on its own.',
      action:
        installed && !allowed
          ? '<button class="lm-btn lm-btn--primary" type="button" data-action="open-settings">Open settings</button>'
          : '',
    },
  ];
}

// The one Linux task: the session's keyboard access, through the program's own X11 lock or the
// keyboard helper (the only way on Wayland), installed behind the password prompt.
function linuxTask(p) {
  const task = { key: 'input', state: 'active', title: 'Allow access to your keyboards', action: '' };
  if (p.helper === 'ready') return { ...task, state: 'done', text: 'The keyboard helper is ready.' };
  if (p.helper === 'needs-approval') {
    return {
      ...task,
      text: 'The keyboard helper runs but cannot read the keyboards. Check that this system has input devices under <code>/dev/input</code>.',
    };
  }
  if (p.helper === 'outdated') {
    return {
      ...task,
      title: 'Update the keyboard helper',
      text: 'This helper is from an older Lumarel. Updating asks for your password.',
      action: installButton(p.helper),
    };
  }
  if (linuxCanLock(p)) return { ...task, state: 'done', text: 'Lumarel can lock the keyboard in this session.' };
  return {
    ...task,
    title: 'Install the keyboard helper',
    text: 'On Wayland the keyboard can only be locked by the keyboard helper. Asks for your password once.',
    action: installButton(p.helper),
  };
}

function installButton(helper) {
  const word = helper === 'outdated' ? 'Update' : 'Install';
  // Linux names what it installs, as the panel does.
  const label = platform === 'linux' ? `${word} helper` : word;
  return `<button class="lm-btn lm-btn--primary" type="button" data-action="install">${label}</button>`;
}

const TICK =
  '<span class="wl__tick"><svg viewBox="0 0 24 24" aria-hidden="true" focusable="false">' +
  '<path class="wl__check" pathLength="1" d="M7 12.4l3.2 3.2L17 8.8"/></svg></span>';

// What each part of a row last received, so that a part is rebuilt only when it changes (a
// pressed button keeps its own text meanwhile).
const shown = new WeakMap();

function setHtml(el, html) {
  if (shown.get(el) === html) return;
  shown.set(el, html);
  el.innerHTML = html;
}

function taskRow(list, key) {
  for (const row of list.children) if (row.dataset.key === key) return row;
  return null;
}

function renderSetup() {
  if (steps[index]?.id !== 'setup') {
    if (steps.length) updateFooter();
    return;
  }
  const list = $('setup-list');
  if (!list || !perms) return;
  const tasks = setupTasks(perms);
  const first = list.dataset.ready === undefined;
  const wasReady = list.dataset.ready === 'true';
  const ready = isReady(perms);
  let becameDone = false;
  for (const task of tasks) {
    let row = taskRow(list, task.key);
    if (row) {
      if (row.dataset.state !== task.state) {
        row.dataset.state = task.state;
        if (task.state === 'done') becameDone = true;
      }
    } else {
      row = document.createElement('li');
      row.className = 'wl__task';
      row.dataset.key = task.key;
      row.dataset.state = 'todo';
      row.innerHTML =
        TICK +
        '<span class="wl__task-body"><span class="wl__task-title"></span><span class="wl__task-text"></span></span>' +
        '<span class="wl__task-action"></span>';
      list.append(row);
      void row.offsetWidth; // flush, so the change to the task's state animates
      row.dataset.state = task.state;
    }
    const titleEl = row.querySelector('.wl__task-title');
    if (titleEl.textContent !== task.title) titleEl.textContent = task.title;
    setHtml(row.querySelector('.wl__task-text'), task.text);
    setHtml(row.querySelector('.wl__task-action'), task.action);
  }
  list.dataset.ready = String(ready);
  if (becameDone && !ready) playToggle();
  else if (ready && !first && !wasReady) playCelebrate();

  const heading = ready
    ? 'The keyboard lock is ready'
    : platform === 'linux'
      ? 'Allow keyboard access'
      : 'Set up the keyboard lock';
  const text = ready
    ? 'Nothing you type is recorded. You can change this later from the panel.'
    : 'Lumarel needs this once so the lock works everywhere. Nothing you type is recorded.';
  const headingEl = $('setup-title');
  const textEl = $('setup-text');
  if (headingEl.textContent !== heading) headingEl.textContent = heading;
  if (textEl.textContent !== text) textEl.textContent = text;
  updateFooter();
}

function takeSystem(system) {
  const p = system && typeof system === 'object' ? system.permissions : null;
  if (p && typeof p === 'object') perms = p;
}

async function refreshThoroughly() {
  try {
    takeSystem(await api.refreshSystem(true));
  } catch (error) {
    console.error('refresh_system failed:', error);
  }
}

// Native error texts start in lower case; after a full stop they begin a sentence of their own.
const sentence = (text) => text.charAt(0).toUpperCase() + text.slice(1);

async function install(button) {
  button.disabled = true;
  button.textContent = 'Waiting for password…';
  try {
    await api.installHelper();
  } catch (error) {
    const text = String(error);
    if (!text.includes('cancelled')) showToast(`Couldn't install the keyboard helper. ${sentence(text)}`);
  }
  await refreshThoroughly();
  renderSetup();
  // Still not installed (missing, or an update that did not happen): a fresh button to try again.
  if (perms && !isReady(perms) && (perms.helper === 'missing' || perms.helper === 'outdated')) {
    const list = $('setup-list');
    const slot = list && taskRow(list, platform === 'linux' ? 'input' : 'install')?.querySelector('.wl__task-action');
    if (slot) {
      const html = installButton(perms.helper);
      shown.set(slot, html);
      slot.innerHTML = html;
    }
  }
}

// ---- Defaults

const SWITCHES = [
  { key: 'autostart', title: 'Open at login', line: () => `Start quietly in the ${placeWord(platform)}`, icon: 'login-03' },
  { key: 'sound', title: 'Launch sound', line: () => 'A soft sound when Lumarel opens', icon: 'sparkles' },
];

function buildDefaults() {
  const group = $('w-durations');
  if (!group || group.childElementCount) return;
  group.innerHTML = DURATIONS.map(
    (d, i) => `<button type="button" role="radio" aria-checked="false" data-duration="${i}">${escapeHtml(d.label)}</button>`,
  ).join('');
  $('w-switches').innerHTML = SWITCHES.map(
    (s) =>
      `<li class="wl__switch-row" data-key="${s.key}"><span class="wl__switch-icon">${icon(s.icon)}</span>` +
      `<label class="wl__switch-label" for="sw-${s.key}"><span class="wl__switch-title">${s.title}</span>` +
      `<span class="wl__switch-line">${escapeHtml(s.line())}</span></label>` +
      `<button class="lm-switch" id="sw-${s.key}" type="button" role="switch" aria-checked="false"></button></li>`,
  ).join('');
}

function selectedDuration() {
  return DURATIONS.findIndex((d) => d.secs === settings.durationSecs);
}

function renderDefaults() {
  buildDefaults();
  const group = $('w-durations');
  if (!group) return;
  const selected = selectedDuration();
  for (const [i, button] of [...group.children].entries()) {
    button.setAttribute('aria-checked', String(i === selected));
    // With no match the first button keeps the group reachable from the keyboard.
    button.tabIndex = i === selected || (selected < 0 && i === 0) ? 0 : -1;
  }
  $('sw-autostart').setAttribute('aria-checked', String(autostart));
  $('sw-sound').setAttribute('aria-checked', String(settings.sound === true));
}

function pickDuration(i) {
  store('durationSecs', DURATIONS[i].secs);
  renderDefaults();
}

async function toggleAutostart() {
  if (autostartBusy) return;
  autostartBusy = true;
  const want = !autostart;
  try {
    await api.setAutostart(want);
    autostart = want;
  } catch {
    showToast("Couldn't change Open at login. Try again from the panel.");
  }
  autostartBusy = false;
  if (autostart) playToggle();
  renderDefaults();
}

function toggleSound() {
  store('sound', !settings.sound);
  if (settings.sound) playToggle();
  renderDefaults();
}

// ---- Toast

function showToast(text) {
  toastBox.innerHTML = `${icon('alert-02')}<span>${escapeHtml(text)}</span>`;
  toastBox.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    toastBox.hidden = true;
  }, TOAST_MS);
}

// ---- Events

stage.addEventListener('click', (event) => {
  const target = event.target instanceof Element ? event.target : null;
  const duration = target?.closest('#w-durations [data-duration]');
  if (duration) {
    pickDuration(Number(duration.dataset.duration));
    playTap();
    return;
  }
  const button = target?.closest('button');
  if (!button || button.disabled) return;
  if (button.id === 'sw-autostart') toggleAutostart();
  else if (button.id === 'sw-sound') toggleSound();
  else if (button.dataset.action === 'install') install(button);
  else if (button.dataset.action === 'open-settings') api.openHelperSettings().catch((e) => console.error(e));
});

next.addEventListener('click', onNext);
back.addEventListener('click', onBack);

document.addEventListener('keydown', (event) => {
  if (event.defaultPrevented || event.ctrlKey || event.metaKey || event.altKey) return;
  const focused = document.activeElement;
  const group = $('w-durations');
  if (group && focused && group.contains(focused)) {
    if (event.key !== 'ArrowLeft' && event.key !== 'ArrowRight') return;
    event.preventDefault();
    const n = DURATIONS.length;
    const at = selectedDuration();
    const to = event.key === 'ArrowRight' ? (at + 1) % n : (at - 1 + n) % n;
    pickDuration(to);
    group.children[to].focus();
    return;
  }
  if (focused?.closest('button')) return;
  if (event.key === 'ArrowRight' || event.key === 'Enter') {
    event.preventDefault();
    onNext();
  } else if (event.key === 'ArrowLeft') {
    event.preventDefault();
    onBack();
  }
});

// The strip stands in for the hidden title bar: a press on it moves the window.
root.querySelector('[data-drag-region]').addEventListener('mousedown', (event) => {
  if (!inShell || event.button !== 0) return;
  event.preventDefault();
  Promise.resolve(window.__LM_BRIDGE.invoke('shell:window|start_dragging', {})).catch(() => {});
});

// ---- Start-up

async function start() {
  const [system, auto] = await Promise.all([
    api.refreshSystem(false),
    api.getAutostart().catch(() => false),
  ]);
  takeSystem(system);
  if (perms && typeof perms.platform === 'string' && perms.platform) platform = perms.platform;
  autostart = auto === true;
  root.dataset.platform = platform;
  buildSteps();
  updateFooter();
  await api.onSystem((payload) => {
    takeSystem(payload);
    renderSetup();
  });
  if (setupApplies(platform)) {
    window.addEventListener('focus', async () => {
      await refreshThoroughly();
      renderSetup();
    });
  }
  await Promise.race([document.fonts.ready, wait(FONT_WAIT_MS)]);
  root.dataset.live = 'true';
  // The window shows now, its first step in place; it sounds once it is on screen.
  await api.ready().catch(() => {});
  await onScreen();
  playLaunch();
  focusTitle(steps[0]);
}

start().catch((error) => {
  console.error('tour start-up stopped:', error);
  api.ready().catch(() => {});
});
