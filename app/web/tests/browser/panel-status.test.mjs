// The panel page against the fake bridge and Playwright's clock, continued: the status pill and
// readiness texts, the Terminal case, focus refreshes, and screenshots of the main views.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHarness } from './harness.mjs';
import { IDLE, MAC_READY, KEYBOARDS, openPanel, view } from './panel-fixture.mjs';

const h = useHarness();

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
