// The panel page against the fake bridge and Playwright's clock: start-up, the lock request and
// the lock state, keyboards, durations, options, status pill and readiness texts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHarness } from './harness.mjs';
import { IDLE, MAC_READY, KEYBOARDS, openPanel, invokes, lastInvoke, view, waitListen } from './panel-fixture.mjs';

const h = useHarness();

test('first start selects the built-in keyboard, pushes it and offers Lock', async () => {
  const page = await openPanel(h);
  const v = await view(page);
  assert.deepEqual(v.durations, [
    { text: '30 s', checked: 'false', tab: -1 },
    { text: '1 min', checked: 'false', tab: -1 },
    { text: '2 min', checked: 'true', tab: 0 },
    { text: '5 min', checked: 'false', tab: -1 },
    { text: 'Never', checked: 'false', tab: -1 },
  ]);
  assert.deepEqual(v.devices, [
    { id: 'kb-1', checked: 'true', name: 'Apple Internal Keyboard', line: 'Built-in' },
    { id: 'kb-2', checked: 'false', name: 'MX Keys', line: 'Bluetooth · stays on' },
  ]);
  assert.equal(v.lockDisabled, false);
  assert.equal(v.footerText.includes('Locks after 3 s · ⌃⌥U unlocks'), true);
  assert.equal(v.version, 'Version 1.2.3');
  assert.equal(v.pill, 'Unlocked');
  assert.equal(v.pillDisabled, true);
  assert.equal(v.permsHidden, true);
  assert.equal(v.brandMark, true);
  const prefs = (await invokes(page)).filter((c) => c.name === 'set_prefs');
  assert.ok(prefs.length >= 1);
  assert.deepEqual(prefs.at(-1).args, { deviceIds: ['kb-1'], coverScreen: false, durationSecs: 120 });
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('lumarel.settings.v1')));
  assert.deepEqual(stored.deviceIds, ['kb-1']);
  // Start-up order: the listeners come in the order the native side relies on.
  const listens = (await h.calls(page)).filter((c) => c.kind === 'listen').map((c) => c.name);
  assert.deepEqual(listens, [
    'auto-detect',
    'update-available',
    'system-changed',
    'lock-state',
    'panel-caret',
    'panel-room',
    'panel-icon-hidden',
    'panel-open',
    'panel-closing',
  ]);
  assert.deepEqual(page.lmErrors ?? [], []);
});

test('lock sends the request, follows arming, locked and idle, and Cancel unlocks', async () => {
  const page = await openPanel(h, {
    settings: { durationSecs: 300, deviceIds: ['kb-2', 'gone'], coverScreen: true },
    bridge: { start_lock: { ...IDLE, phase: 'arming', armingMsLeft: 3000, totalMs: 300000 } },
  });
  await page.click('#lock');
  await page.waitForSelector('#cancel');
  assert.deepEqual(await lastInvoke(page, 'start_lock'), {
    durationSecs: 300,
    armDelayMs: 3000,
    deviceIds: ['kb-2'],
    coverScreen: true,
  });
  let v = await view(page);
  assert.equal(v.pill, 'Locking in 3 s');
  assert.equal(v.pillClass, 'lm-pill lm-pill--arming');
  assert.equal(v.focused, 'cancel');
  assert.equal(v.armSecs, '3');
  assert.equal(v.arcOffset, '0');

  await h.emit(page, 'lock-state', { ...IDLE, phase: 'arming', armingMsLeft: 1200, totalMs: 300000 });
  v = await view(page);
  assert.equal(v.pill, 'Locking in 2 s');
  assert.equal(v.armSecs, '2');
  assert.equal(v.arcOffset, '377');
  assert.equal(v.swap, true);

  await page.click('#cancel');
  assert.deepEqual(await lastInvoke(page, 'unlock'), {});

  await h.emit(page, 'lock-state', { ...IDLE, phase: 'locked', remainingMs: 300000, totalMs: 300000 });
  v = await view(page);
  assert.equal(v.pill, 'Locked');
  assert.equal(v.footerText, 'Locked. Unlock from the cover or press ⌃⌥U');

  await h.emit(page, 'lock-state', { ...IDLE, keysIgnored: 4 });
  v = await view(page);
  assert.equal(v.pill, 'Unlocked');
  assert.equal(v.lockDisabled, false);
  // Panel mode: no toast.
  assert.equal(v.toastHidden, true);
});

test('a refused lock shows its error; a granted system clears it', async () => {
  const page = await openPanel(h, { bridge: { start_lock: { reject: 'A lock is already running' } } });
  await page.click('#lock');
  await page.waitForFunction(() => !document.getElementById('error').hidden);
  let v = await view(page);
  assert.equal(v.error, 'A lock is already running');
  assert.equal(v.pill, 'Unlocked');
  // Error text is text, never markup.
  await h.emit(page, 'lock-state', { ...IDLE, error: '<img src=x onerror="window.__pwned=1">' });
  v = await view(page);
  assert.equal(v.error, '<img src=x onerror="window.__pwned=1">');
  assert.equal(await page.evaluate(() => document.querySelector('#error img')), null);
  // Permissions that change to all granted clear the error.
  await h.emit(page, 'system-changed', { permissions: { ...MAC_READY, helper: 'missing', allGranted: false }, keyboards: KEYBOARDS });
  await h.emit(page, 'system-changed', { permissions: MAC_READY, keyboards: KEYBOARDS });
  v = await view(page);
  assert.equal(v.errorHidden, true);
});

test('window mode shows the unlocked toast for two seconds', async () => {
  const page = await openPanel(h, { query: '' });
  assert.equal(await page.evaluate(() => document.documentElement.dataset.shell), 'window');
  await h.emit(page, 'lock-state', { ...IDLE, phase: 'locked', remainingMs: 1000, totalMs: 30000 });
  await h.emit(page, 'lock-state', { ...IDLE });
  let v = await view(page);
  assert.equal(v.toastHidden, false);
  assert.equal(v.toast, 'Keyboard unlocked');
  await page.clock.runFor(2100);
  v = await view(page);
  assert.equal(v.toastHidden, true);
  // A session that ends with an error shows no toast.
  await h.emit(page, 'lock-state', { ...IDLE, phase: 'locked', remainingMs: 1000, totalMs: 30000 });
  await h.emit(page, 'lock-state', { ...IDLE, error: 'Helper stopped' });
  assert.equal((await view(page)).toastHidden, true);
});

test('keyboards: toggling, deselecting the last, a helper that is not ready', async () => {
  const page = await openPanel(h, {
    settings: { deviceIds: ['kb-1', 'kb-2'] },
    bridge: { refresh_system: { permissions: MAC_READY, keyboards: [...KEYBOARDS, { id: 'kb-3', name: '<b>Bold</b>', kind: 'usb' }] } },
  });
  let v = await view(page);
  assert.equal(v.devices[2].name, '<b>Bold</b>');
  assert.equal(v.devices[2].line, 'USB · stays on');
  await page.click('[data-id="kb-2"]');
  assert.deepEqual((await lastInvoke(page, 'set_prefs')).deviceIds, ['kb-1']);
  // Removing the last selected keyboard selects the built-in one again at once.
  await page.click('[data-id="kb-1"]');
  v = await view(page);
  assert.deepEqual(
    v.devices.map((d) => d.checked),
    ['true', 'false', 'false'],
  );
  assert.deepEqual((await lastInvoke(page, 'set_prefs')).deviceIds, ['kb-1']);
  await page.click('[data-id="kb-3"]');
  assert.deepEqual((await lastInvoke(page, 'set_prefs')).deviceIds, ['kb-1', 'kb-3']);

  // A single "All keyboards" entry: one static row, and Lock sends no ids whatever is stored.
  const all = await openPanel(h, {
    settings: { deviceIds: ['kb-1'] },
    bridge: {
      refresh_system: { permissions: { ...MAC_READY, helper: 'missing', allGranted: true }, keyboards: [{ id: 'all', name: 'All keyboards', kind: 'all' }] },
    },
  });
  v = await view(all);
  assert.equal(v.deviceText, 'All keyboardsBuilt-in and external, locked together');
  assert.equal(v.lockDisabled, false);
  await all.click('#lock');
  await all.waitForFunction(() => window.__lmCalls.some((c) => c.name === 'start_lock'));
  assert.deepEqual((await lastInvoke(all, 'start_lock')).deviceIds, []);

  const none = await openPanel(h, { bridge: { refresh_system: { permissions: MAC_READY, keyboards: [] } } });
  v = await view(none);
  assert.equal(v.deviceText, 'No keyboards foundPlug one in, or check input access.');
  assert.equal(v.why, 'Choose a keyboard to lock');
  assert.equal(v.lockDisabled, true);
});

test('durations: clicks, arrow keys, wrapping, an unknown stored length and Never', async () => {
  const page = await openPanel(h, { settings: { durationSecs: 45 } });
  let v = await view(page);
  assert.deepEqual(v.durations.map((d) => d.checked), ['false', 'false', 'false', 'false', 'false']);
  await page.focus('#durations button');
  await page.keyboard.press('ArrowLeft');
  v = await view(page);
  assert.equal(v.durations[3].checked, 'true');
  assert.equal(v.focusedText, '5 min');
  assert.equal((await lastInvoke(page, 'set_prefs')).durationSecs, 300);
  await page.keyboard.press('ArrowRight');
  v = await view(page);
  assert.equal(v.focusedText, 'Never');
  assert.equal((await lastInvoke(page, 'set_prefs')).durationSecs, null);
  assert.equal(v.durNoteHidden, false);
  assert.equal(v.durNote, 'Stays locked until you hold the on-screen button or press ⌃⌥U.');
  assert.equal(v.durNoteKeys, 3);
  await page.keyboard.press('ArrowDown');
  v = await view(page);
  assert.equal(v.focusedText, '30 s');
  assert.equal(v.durNoteHidden, true);
  await page.keyboard.press('ArrowUp');
  assert.equal((await view(page)).focusedText, 'Never');
  await page.click('text=1 min');
  assert.equal((await lastInvoke(page, 'set_prefs')).durationSecs, 60);
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('lumarel.settings.v1')));
  assert.equal(stored.durationSecs, 60);

  const unknown = await openPanel(h, { settings: { durationSecs: 45 } });
  await unknown.focus('#durations button');
  await unknown.keyboard.press('ArrowRight');
  assert.equal((await view(unknown)).focusedText, '30 s');
});

test('options push the preferences; open at login follows the answer', async () => {
  const page = await openPanel(h, { bridge: { get_autostart: true, set_autostart: { reject: 'launchd said no' } } });
  let v = await view(page);
  assert.deepEqual(v.options, { 'set-cover': 'false', 'set-keys': 'true', 'set-sound': 'true', 'set-login': 'true' });
  await page.click('#set-cover');
  assert.deepEqual(await lastInvoke(page, 'set_prefs'), { deviceIds: ['kb-1'], coverScreen: true, durationSecs: 120 });
  await page.click('text=Show the keys you press');
  v = await view(page);
  assert.equal(v.options['set-keys'], 'false');
  assert.equal((await page.evaluate(() => JSON.parse(localStorage.getItem('lumarel.settings.v1')))).showKeys, false);
  await page.click('#set-login');
  await page.waitForFunction(() => window.__lmCalls.some((c) => c.name === 'set_autostart'));
  assert.deepEqual(await lastInvoke(page, 'set_autostart'), { enabled: false });
  assert.equal((await view(page)).options['set-login'], 'true');
  await h.answer(page, 'set_autostart', false);
  await page.click('#set-login');
  await page.waitForFunction(() => document.getElementById('set-login').getAttribute('aria-checked') === 'false');
});

test('open at login shows the autostart entry as it is whenever the panel opens', async () => {
  const page = await openPanel(h);
  assert.equal((await view(page)).options['set-login'], 'false');
  // The tour (or the user) wrote the entry while the panel was hidden; a failed question keeps the switch.
  for (const [answer, shown] of [[true, 'true'], [{ reject: 'no autostart folder' }, 'true'], [false, 'false']]) {
    await h.answer(page, 'get_autostart', answer);
    const asked = (await invokes(page)).filter((c) => c.name === 'get_autostart').length;
    await h.emit(page, 'panel-open');
    await page.waitForFunction((n) => window.__lmCalls.filter((c) => c.name === 'get_autostart').length > n, asked);
    await page.waitForFunction((want) => document.getElementById('set-login').getAttribute('aria-checked') === want, shown);
  }
  assert.deepEqual(page.lmErrors ?? [], []);
});

// Readiness reasons and the status pill by permissions (macOS unless stated).
const READINESS = [
  { name: 'no permissions yet', system: { permissions: null, keyboards: KEYBOARDS }, why: 'Checking permissions…', pill: 'Unlocked', clickable: false },
  { name: 'needs approval', perms: { helper: 'needs-approval', allGranted: false }, why: 'Turn on the keyboard helper to lock', pill: 'Setup needed', clickable: true },
  { name: 'outdated', perms: { helper: 'outdated', allGranted: false }, why: 'Update the keyboard helper to lock', pill: 'Setup needed', clickable: true },
  { name: 'stuck login window', perms: { helper: 'missing', secureInputHolder: 'loginwindow', allGranted: false }, why: 'macOS is stuck in secure keyboard entry', pill: 'Setup needed', clickable: true },
  { name: 'denied accessibility', perms: { helper: 'missing', accessibility: 'denied', allGranted: false }, why: 'Allow Accessibility and Input Monitoring to lock', pill: 'Setup needed', clickable: true },
  { name: 'missing helper, all granted', perms: { helper: 'missing', allGranted: true }, why: null, pill: 'Unlocked', clickable: false },
  { name: 'ready helper, secure entry on', perms: { secureInputHolder: 'Terminal' }, why: null, pill: 'Action needed', clickable: true },
  { name: 'linux on Wayland without the helper', platform: 'linux', why: 'Install the keyboard helper to lock', pill: 'Setup needed', clickable: true },
  { name: 'windows', platform: 'windows', why: null, pill: 'Unlocked', clickable: false },
];

const LINUX = { platform: 'linux', accessibility: 'denied', inputMonitoring: 'denied', inputDevices: 'denied', helper: 'missing', secureInputHolder: null, allGranted: false };
const WINDOWS = { platform: 'windows', accessibility: 'not-needed', inputMonitoring: 'not-needed', inputDevices: 'not-needed', helper: 'not-needed', secureInputHolder: null, allGranted: true };

test('lock readiness and the status pill follow the permissions', async () => {
  for (const row of READINESS) {
    const permissions = row.platform === 'linux' ? LINUX : row.platform === 'windows' ? WINDOWS : { ...MAC_READY, ...row.perms };
    const page = await openPanel(h, {
      bridge: { refresh_system: row.system ?? { permissions, keyboards: KEYBOARDS } },
    });
    const v = await view(page);
    assert.equal(v.why, row.why ?? undefined, row.name);
    assert.equal(v.lockDisabled, row.why !== null, row.name);
    if (row.pill) {
      assert.equal(v.pill, row.pill, row.name);
      assert.equal(v.pillDisabled, !row.clickable, row.name);
      assert.equal(v.pillTitle, row.clickable ? 'Show what needs attention' : '', row.name);
    }
    await page.context().close();
  }
});

test('the Terminal case: cards, pill and reason; the pill leads to the first attention item', async () => {
  const page = await openPanel(h, {
    bridge: {
      refresh_system: {
        permissions: { ...MAC_READY, helper: 'missing', accessibility: 'denied', secureInputHolder: 'Terminal', allGranted: false },
        keyboards: [{ id: 'all', name: 'All keyboards', kind: 'all' }],
      },
    },
  });
  const v = await view(page);
  assert.equal(v.pill, 'Setup needed');
  assert.equal(v.pillDisabled, false);
  assert.deepEqual(v.cards.map((c) => [c.title, c.pill]), [
    ['Keyboard helper', 'Not installed'],
    ['Secure keyboard entry', 'On'],
    ['Accessibility', 'Off'],
  ]);
  assert.equal(v.cards[1].text, 'Terminal has secure keyboard entry on, usually from a focused password field. Close it or switch it off.');
  assert.equal(v.why, 'Terminal is holding secure keyboard entry');
  await page.click('#status');
  const flash = await page.evaluate(() => ({
    flashed: [...document.querySelectorAll('[data-flash]')].map((e) => e.querySelector('.lm-perm__title').firstChild.textContent.trim()),
    focused: document.activeElement.textContent,
  }));
  assert.deepEqual(flash.flashed, ['Secure keyboard entry']);
  await page.clock.runFor(1300);
  assert.equal(await page.evaluate(() => document.querySelectorAll('[data-flash]').length), 0);
});

test('a lock payload from the native side that is not a state changes nothing', async () => {
  const page = await openPanel(h);
  for (const bad of [null, 'locked', { phase: 'weird' }, []]) await h.emit(page, 'lock-state', bad);
  const v = await view(page);
  assert.equal(v.pill, 'Unlocked');
  assert.equal(v.lockDisabled, false);
  assert.deepEqual(page.lmErrors ?? [], []);
});

test('focus while idle refreshes thoroughly; launch sound and fallbacks', async () => {
  const page = await openPanel(h, { bridge: { launch_info: { reject: 'no' }, get_island_prefs: { reject: 'x' }, get_auto_detect: { reject: 'y' } } });
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await page.waitForFunction(() => window.__lmCalls.some((c) => c.name === 'refresh_system' && c.args.thorough === true));
  const v = await view(page);
  assert.equal(v.islandSummary, '480 px · 30 px radius · Medium');
  assert.equal(v.detectNote, 'Locks on its own when many keys are pressed at once, like a cloth wiping across them.');
  // A failed start-up query stops the start-up where it is.
  const stopped = await openPanel(h, { bridge: { get_state: { reject: 'gone' } }, waitFor: 'system-changed' });
  await stopped.waitForFunction(() => window.__lmCalls.some((c) => c.name === 'get_state'));
  await stopped.clock.runFor(100);
  const names = (await h.calls(stopped)).map((c) => c.name);
  assert.equal(names.includes('set_prefs'), false);
  assert.equal(names.includes('lock-state'), false);
});

test('screenshots of the main views at the panel size', async () => {
  // The room the native side would give, so the card fits the window as it would there.
  const page = await openPanel(h, { viewport: { width: 380, height: 640 }, bridge: { panel_layout: { caret: 190, room: 640, iconHidden: false } } });
  await h.settle(page);
  await h.shot(page, 'panel-idle');
  const setup = await openPanel(h, {
    viewport: { width: 380, height: 760 },
    bridge: {
      refresh_system: {
        permissions: { ...MAC_READY, helper: 'missing', accessibility: 'denied', inputMonitoring: 'denied', secureInputHolder: 'Terminal', allGranted: false },
        keyboards: [{ id: 'all', name: 'All keyboards', kind: 'all' }],
      },
    },
  });
  await h.settle(setup);
  await h.shot(setup, 'panel-setup');
  await h.emit(page, 'lock-state', { ...IDLE, phase: 'arming', armingMsLeft: 1800, totalMs: 120000 });
  await h.settle(page);
  await h.shot(page, 'panel-arming');
  const win = await openPanel(h, { query: '', viewport: { width: 800, height: 700 }, colorScheme: 'dark' });
  await h.settle(win);
  await h.shot(win, 'panel-window-dark');
  for (const p of [page, setup, win]) assert.deepEqual(p.lmErrors ?? [], []);
});
