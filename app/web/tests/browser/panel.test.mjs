// The panel page against the fake bridge and Playwright's clock: start-up, the lock request and
// the lock state, the unlocked toast and the keyboards.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHarness } from './harness.mjs';
import { IDLE, MAC_READY, KEYBOARDS, openPanel, invokes, lastInvoke, view } from './panel-fixture.mjs';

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
