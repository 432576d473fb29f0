// The pages as the Linux program drives them: the panel, the tour, the island and the cover fed
// the snapshot it sends for every helper state, on an X11 session (its own lock works) and on
// Wayland (only the helper can lock). They show Ctrl + Alt + U, offer the keyboard helper where
// the session needs it, and use no macOS words.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHarness } from './harness.mjs';

const h = useHarness();

const SETTINGS_KEY = 'lumarel.settings.v1';
const IDLE = { phase: 'idle', armingMsLeft: null, remainingMs: null, totalMs: null, keysIgnored: 0, error: null };
const LOCKED = { ...IDLE, phase: 'locked', remainingMs: 90000, totalMs: 120000 };
const KEYBOARDS = [
  { id: 'evdev:0001:0001:isa0060/serio0/input0', name: 'AT Translated Set 2 keyboard', kind: 'built-in' },
  { id: 'evdev:046d:c52b:usb-0000:00:14.0-2/input0', name: 'Logitech K120', kind: 'usb' },
];
const ALL = [{ id: 'all', name: 'All keyboards', kind: 'all' }];

// What the Linux program reports: accessibility and inputMonitoring follow its own X11 lock,
// inputDevices whether the session can lock at all, allGranted as the library computes it.
function linuxSystem({ helper, x11, holder = null }) {
  const own = x11 ? 'granted' : 'denied';
  const canLock = x11 || helper === 'ready';
  return {
    permissions: {
      platform: 'linux',
      accessibility: own,
      inputMonitoring: own,
      inputDevices: canLock ? 'granted' : 'denied',
      helper,
      secureInputHolder: helper === 'ready' ? null : holder,
      allGranted: helper === 'ready' || (helper === 'missing' && canLock && !holder),
    },
    keyboards: helper === 'ready' ? KEYBOARDS : ALL,
  };
}

// Words a Linux user must not meet.
const FOREIGN = [/\bMac\b/, /macOS/, /⌥/, /⌘/, /⌃/, /Input Monitoring/, /System Settings/, /Privacy/, /Accessibility/, /secure keyboard entry/i, /Spotlight/, /menu bar/i, /\bOption\b/, /usermod/, /input group/i];

// Every text of the page, hidden parts and labels included.
const pageWords = (page) =>
  page.evaluate(() => {
    const attrs = [...document.querySelectorAll('[title], [aria-label], [placeholder]')].flatMap((e) =>
      ['title', 'aria-label', 'placeholder'].map((a) => e.getAttribute(a) ?? ''),
    );
    return [document.title, document.body.textContent, ...attrs].join('\n');
  });

async function assertLinuxWords(page, where) {
  const words = await pageWords(page);
  for (const foreign of FOREIGN) assert.doesNotMatch(words, foreign, `${where}: ${foreign}`);
}

// One row per helper state and session. why: the lock's reason (null: it can lock); cards: the
// permission cards; tour: the setup step (ready, its buttons); notice: what a detection that
// failed to start says (null: it runs).
const INSTALL = ['Install helper'];
const ROWS = [
  { helper: 'ready', x11: true, why: null, cards: [], tour: { ready: true, buttons: [] }, notice: null },
  { helper: 'ready', x11: false, why: null, cards: [], tour: { ready: true, buttons: [] }, notice: null },
  { helper: 'missing', x11: true, why: null, cards: [['Keyboard helper', 'Not installed', INSTALL]], tour: { ready: true, buttons: [] }, notice: null },
  {
    helper: 'missing',
    x11: false,
    why: 'Install the keyboard helper to lock',
    cards: [['Keyboard helper', 'Needed', INSTALL]],
    tour: { ready: false, buttons: INSTALL },
    notice: ['Detect cleaning needs the keyboard helper', ['Turn off']],
  },
  { helper: 'outdated', x11: true, why: 'Update the keyboard helper to lock', cards: [['Keyboard helper', 'Update needed', ['Update helper']]], tour: { ready: false, buttons: ['Update helper'] }, notice: null },
  {
    helper: 'outdated',
    x11: false,
    why: 'Update the keyboard helper to lock',
    cards: [['Keyboard helper', 'Update needed', ['Update helper']]],
    tour: { ready: false, buttons: ['Update helper'] },
    notice: ['Detect cleaning needs the keyboard helper', ['Turn off']],
  },
  { helper: 'needs-approval', x11: true, why: 'The keyboard helper cannot read the keyboards', cards: [['Keyboard helper', 'Action needed', ['Check again']]], tour: { ready: false, buttons: [] }, notice: null },
  {
    helper: 'needs-approval',
    x11: false,
    why: 'The keyboard helper cannot read the keyboards',
    cards: [['Keyboard helper', 'Action needed', ['Check again']]],
    tour: { ready: false, buttons: [] },
    notice: ['Detect cleaning needs the keyboard helper', ['Turn off']],
  },
  {
    helper: 'missing',
    x11: true,
    holder: 'another app',
    why: 'another app holds the keyboard',
    cards: [
      ['Keyboard helper', 'Not installed', INSTALL],
      ['Keyboard in use', 'Held', []],
    ],
    tour: { ready: true, buttons: [] },
    notice: null,
  },
];
const rowName = (row) => `${row.helper} on ${row.x11 ? 'X11' : 'Wayland'}${row.holder ? `, held by ${row.holder}` : ''}`;

async function openPanel(system, { detect, settings } = {}) {
  const ctx = await h.context({
    viewport: { width: 380, height: 560 },
    bridge: {
      'shell:app|version': '1.2.3',
      get_autostart: false,
      get_island_prefs: { width: null, radius: null, scale: null, layer: null },
      get_auto_detect: detect ?? { enabled: false, supported: true, running: false, needsPermission: false },
      refresh_system: system,
      get_state: IDLE,
      launch_info: { firstRun: false, atLogin: true },
      panel_layout: null,
    },
  });
  await ctx.addInitScript(([key, stored]) => localStorage.setItem(key, JSON.stringify(stored)), [SETTINGS_KEY, settings ?? { deviceIds: [KEYBOARDS[0].id] }]);
  const page = await h.open('/index.html?shell=panel', { context: ctx });
  await page.waitForFunction(() => window.__lmCalls.some((c) => c.kind === 'listen' && c.name === 'panel-closing'));
  return page;
}

function panelView(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const text = (e) => (e ? e.textContent.replace(/\s+/g, ' ').trim() : undefined);
    const cardsIn = (box) =>
      [...$(box).querySelectorAll('.lm-perm')].map((c) => [
        c.querySelector('.lm-perm__title').firstChild.textContent.trim(),
        c.querySelector('.lm-perm__title .lm-pill')?.textContent,
        [...c.querySelectorAll('button')].map((b) => b.textContent),
      ]);
    return {
      why: $('why')?.textContent ?? null,
      lockDisabled: $('lock')?.disabled,
      footer: text($('footer')),
      caption: $('footer').querySelector('.caption')?.textContent,
      footerKeys: [...$('footer').querySelectorAll('kbd')].map((k) => k.textContent),
      cards: cardsIn('perms'),
      notices: cardsIn('notices').map(([title, , buttons]) => [title, buttons]),
      detectDisabled: $('set-detect').disabled,
      detectNote: $('detect-note').hidden ? null : $('detect-note').textContent,
      detectFlag: $('detect-flag').hidden ? null : $('detect-flag').textContent,
      islandSummary: $('isl-summary')?.textContent,
      layer: !!$('isl-layer'),
    };
  });
}

test('the panel on Linux: reasons, helper cards, detection and Ctrl + Alt + U in every state', async () => {
  for (const row of ROWS) {
    const name = rowName(row);
    const system = linuxSystem(row);
    // Detection switched on: where only the helper could watch the keys it failed to start.
    const failed = row.notice !== null;
    const page = await openPanel(system, { detect: { enabled: true, supported: true, running: !failed, needsPermission: failed } });
    await h.emit(page, 'panel-icon-hidden', true);
    const v = await panelView(page);
    assert.equal(v.why, row.why, name);
    assert.equal(v.lockDisabled, row.why !== null, name);
    if (row.why === null) assert.equal(v.caption, 'Locks after 3 s · Ctrl + Alt + U unlocks', name);
    assert.deepEqual(v.cards, row.cards, name);
    assert.deepEqual(v.notices, row.notice ? [row.notice] : [], name);
    assert.equal(v.detectFlag, row.notice ? 'Needs the keyboard helper' : null, name);
    assert.equal(v.islandSummary, '480 px · 16 px radius · Medium', name);
    assert.equal(v.layer, true, `${name}: the layer control stays`);
    await assertLinuxWords(page, `panel, ${name}`);
    if (row.helper === 'missing' && !row.x11) await h.shot(page, 'linux-panel-wayland');

    await h.emit(page, 'lock-state', LOCKED);
    const locked = await panelView(page);
    assert.equal(locked.footer, 'Locked. Unlock from the bar at the top or press CtrlAltU', name);
    assert.deepEqual(locked.footerKeys, ['Ctrl', 'Alt', 'U'], name);
    await assertLinuxWords(page, `locked panel, ${name}`);
    await page.context().close();
  }
});

test('the panel on Linux: detection is unavailable on Wayland until the helper is ready', async () => {
  const off = { enabled: false, supported: true, running: false, needsPermission: false };
  const cases = [
    { system: linuxSystem({ helper: 'missing', x11: false }), disabled: true, note: 'Not available on Wayland without the keyboard helper.' },
    { system: linuxSystem({ helper: 'outdated', x11: false }), disabled: true, note: 'Not available on Wayland without the keyboard helper.' },
    { system: linuxSystem({ helper: 'ready', x11: false }), disabled: false, note: 'Locks on its own when many keys are pressed at once, like a cloth wiping across them.' },
    { system: linuxSystem({ helper: 'missing', x11: true }), disabled: false, note: 'Locks on its own when many keys are pressed at once, like a cloth wiping across them.' },
  ];
  for (const c of cases) {
    const name = `${c.system.permissions.helper}, inputMonitoring ${c.system.permissions.inputMonitoring}`;
    const page = await openPanel(c.system, { detect: off });
    const v = await panelView(page);
    assert.deepEqual([v.detectDisabled, v.detectNote], [c.disabled, c.note], name);
    await page.context().close();
  }

  // On X11 a watch that failed to start is paused, not sent to the helper.
  const held = await openPanel(linuxSystem({ helper: 'missing', x11: true, holder: 'another app' }), {
    detect: { enabled: true, supported: true, running: false, needsPermission: true },
  });
  const hv = await panelView(held);
  assert.deepEqual([hv.notices, hv.detectFlag, hv.detectDisabled], [[['Detect cleaning is paused', ['Turn off']]], 'Paused', false]);
  await assertLinuxWords(held, 'paused detection');
  await held.context().close();

  // Installing the helper makes detection available without reopening the panel.
  const page = await openPanel(linuxSystem({ helper: 'missing', x11: false }), { detect: off });
  await h.emit(page, 'system-changed', linuxSystem({ helper: 'ready', x11: false }));
  const v = await panelView(page);
  assert.deepEqual([v.detectDisabled, v.why, v.cards], [false, null, []]);
  await page.context().close();
});

test('the panel on Wayland installs the helper from its card, through the password prompt', async () => {
  const page = await openPanel(linuxSystem({ helper: 'missing', x11: false }));
  await h.answer(page, 'refresh_system', linuxSystem({ helper: 'ready', x11: false }));
  await page.click('#perms [data-action="install-helper"]');
  await page.waitForFunction(() => window.__lmCalls.some((c) => c.name === 'install_helper'));
  await page.waitForFunction(() => document.getElementById('perms').hidden);
  const v = await panelView(page);
  assert.deepEqual([v.why, v.cards], [null, []]);
  assert.equal(v.caption, 'Locks after 3 s · Ctrl + Alt + U unlocks');
  const refreshes = (await h.calls(page)).filter((c) => c.name === 'refresh_system').map((c) => c.args.thorough);
  assert.equal(refreshes.at(-1), true, 'a thorough refresh follows the install');
  await page.context().close();
});

async function openTour(system, failInstall = false) {
  const ctx = await h.context({
    viewport: { width: 520, height: 680 },
    bridge: { refresh_system: system, get_autostart: false, ...(failInstall ? { install_helper: { reject: 'pkexec: not authorized' } } : {}) },
  });
  const page = await h.open('/welcome.html', { context: ctx });
  for (let i = 0; i < 60 && !(await page.evaluate(() => document.getElementById('wl').dataset.live === 'true')); i++) {
    await page.clock.runFor(100);
  }
  assert.equal(await page.getAttribute('#wl', 'data-live'), 'true', 'the tour went live');
  return page;
}

async function toStep(page, id) {
  for (let i = 0; i < 5; i++) {
    if ((await page.getAttribute('.wl__step[data-state="active"]', 'data-step')) === id) return;
    await page.click('#next');
    await page.clock.runFor(100);
  }
  assert.fail(`the tour never reached ${id}`);
}

function tourView(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const list = $('setup-list');
    return {
      steps: [...document.querySelectorAll('.wl__step')].map((s) => s.dataset.step),
      exitKeys: [...document.querySelectorAll('[data-step="exits"] kbd')].map((k) => k.textContent),
      heading: $('setup-title')?.textContent,
      ready: list?.dataset.ready,
      next: $('next').textContent,
      buttons: [...(list?.querySelectorAll('button') ?? [])].map((b) => b.textContent),
      doneTitle: document.querySelector('[data-step="done"] .wl__title')?.textContent,
    };
  });
}

test('the tour on Linux: its setup step is ready when the session can lock, and offers the helper otherwise', async () => {
  for (const row of ROWS) {
    const name = rowName(row);
    const page = await openTour(linuxSystem(row));
    await toStep(page, 'setup');
    const v = await tourView(page);
    assert.deepEqual(v.steps, ['intro', 'exits', 'setup', 'defaults', 'done'], name);
    assert.deepEqual(v.exitKeys, ['Ctrl', 'Alt', 'U'], name);
    assert.equal(v.ready, String(row.tour.ready), name);
    assert.equal(v.heading, row.tour.ready ? 'The keyboard lock is ready' : 'Allow keyboard access', name);
    assert.equal(v.next, row.tour.ready ? 'Continue' : 'Skip for now', name);
    assert.deepEqual(v.buttons, row.tour.buttons, name);
    assert.equal(v.doneTitle, 'Lumarel lives in your panel', name);
    await assertLinuxWords(page, `tour, ${name}`);
    if (row.helper === 'missing' && !row.x11) await h.shot(page, 'linux-tour-wayland-setup');
    await page.context().close();
  }
});

test('the tour on Wayland installs the helper and then is ready; a failed install offers it again', async () => {
  const page = await openTour(linuxSystem({ helper: 'missing', x11: false }));
  await toStep(page, 'setup');
  await h.answer(page, 'refresh_system', linuxSystem({ helper: 'ready', x11: false }));
  await page.click('#setup-list [data-action="install"]');
  await page.waitForFunction(() => document.getElementById('setup-list').dataset.ready === 'true');
  let v = await tourView(page);
  assert.deepEqual([v.heading, v.next, v.buttons], ['The keyboard lock is ready', 'Continue', []]);
  const calls = (await h.calls(page)).map((c) => c.name);
  assert.ok(calls.includes('install_helper'), 'the native install command was sent');
  await h.shot(page, 'linux-tour-helper-installed');
  await page.context().close();

  const failed = await openTour(linuxSystem({ helper: 'missing', x11: false }), true);
  await toStep(failed, 'setup');
  await failed.click('#setup-list [data-action="install"]');
  await failed.waitForFunction(() => window.__lmCalls.filter((c) => c.name === 'refresh_system').length >= 2);
  await failed.waitForFunction(() => document.querySelector('#setup-list [data-action="install"]')?.disabled === false);
  v = await tourView(failed);
  assert.deepEqual([v.ready, v.next, v.buttons], ['false', 'Skip for now', ['Install helper']]);
  await failed.context().close();
});

test('the island and the cover of the Linux program show Ctrl + Alt + U', async () => {
  // The island's start-up value as the Linux program writes it.
  const islandCtx = await h.context({ viewport: { width: 480, height: 160 }, bridge: { island_previewing: false, get_state: LOCKED } });
  await islandCtx.addInitScript(() => {
    window.__LM_ISLAND = { platform: 'linux', notch: false, prefs: { width: null, radius: null, scale: null, layer: null } };
  });
  const island = await h.open('/island.html', { context: islandCtx });
  await island.waitForFunction(() => document.getElementById('island').dataset.state === 'locked');
  assert.equal(await island.textContent('#hint'), 'or Ctrl + Alt + U');
  await assertLinuxWords(island, 'island');
  await h.shot(island, 'linux-island-locked');
  await islandCtx.close();

  for (const row of ROWS) {
    const system = linuxSystem(row);
    const ctx = await h.context({ viewport: { width: 1280, height: 800 }, bridge: { permissions: system.permissions, get_state: LOCKED } });
    const cover = await h.open('/overlay.html', { context: ctx });
    await cover.waitForFunction(() => document.querySelectorAll('#escape-keys kbd').length > 0);
    assert.deepEqual(await cover.$$eval('#escape-keys kbd', (ks) => ks.map((k) => k.textContent)), ['Ctrl', 'Alt', 'U'], rowName(row));
    await assertLinuxWords(cover, `cover, ${rowName(row)}`);
    await ctx.close();
  }
});

test('in the browser simulation a Wayland session without the helper leads to it on every page', async () => {
  const query = '?platform=linux&helper=missing&app=denied';
  const panel = await h.open(`/index.html${query}`);
  await panel.waitForFunction(() => document.getElementById('why')?.textContent === 'Install the keyboard helper to lock');
  assert.deepEqual(await panel.$$eval('#perms button', (bs) => bs.map((b) => b.textContent)), ['Install helper']);
  await assertLinuxWords(panel, 'simulated panel');
  await panel.context().close();

  const tour = await h.open(`/welcome.html${query}`);
  for (let i = 0; i < 60 && !(await tour.evaluate(() => document.getElementById('wl').dataset.live === 'true')); i++) {
    await tour.clock.runFor(100);
  }
  await toStep(tour, 'setup');
  const v = await tourView(tour);
  assert.deepEqual([v.ready, v.buttons, v.exitKeys], ['false', ['Install helper'], ['Ctrl', 'Alt', 'U']]);
  await assertLinuxWords(tour, 'simulated tour');
  await tour.context().close();
});
