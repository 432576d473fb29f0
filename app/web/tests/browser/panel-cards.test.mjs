// The panel page's boxes and panel behaviour: permission and helper cards, notices, detection,
// the update card, the island card, fitting the window, scroll flags, Escape and presentation.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHarness } from './harness.mjs';
import { IDLE, MAC_READY, KEYBOARDS, openPanel, invokes, lastInvoke, view } from './panel-fixture.mjs';

const h = useHarness();

const named = async (page, name) => (await invokes(page)).filter((c) => c.name === name);
const countOf = async (page, name) => (await named(page, name)).length;
const waitCount = (page, name, n) =>
  page.waitForFunction(([c, k]) => window.__lmCalls.filter((x) => x.name === c).length >= k, [name, n]);
const system = (perms, keyboards = KEYBOARDS) => ({ permissions: { ...MAC_READY, ...perms }, keyboards });

// The helper card by helper state, with the buttons it offers and whether it asks for attention.
const HELPER = [
  { helper: 'ready', secure: 'Safari', pill: 'Ready', cls: 'lm-perm lm-perm--granted', attention: false, buttons: [] },
  { helper: 'needs-approval', pill: 'Action needed', cls: 'lm-perm lm-perm--attention', attention: true, buttons: ['Open Input Monitoring', 'Ask again'] },
  { helper: 'outdated', pill: 'Update needed', cls: 'lm-perm lm-perm--attention', attention: true, buttons: ['Update helper'] },
  { helper: 'missing', pill: 'Not installed', cls: 'lm-perm', attention: false, buttons: ['Install helper'] },
];

test('the helper card follows the helper state', async () => {
  for (const row of HELPER) {
    const page = await openPanel(h, {
      bridge: { refresh_system: system({ helper: row.helper, secureInputHolder: row.secure ?? null, allGranted: row.helper === 'ready' }) },
    });
    const v = await view(page);
    assert.equal(v.permsHidden, false, row.helper);
    const helper = v.cards[0];
    assert.deepEqual(
      [helper.title, helper.pill, helper.cls, helper.attention, helper.buttons],
      ['Keyboard helper', row.pill, row.cls, row.attention, row.buttons],
      row.helper,
    );
    await page.context().close();
  }
});

test('card buttons send their command and refresh thoroughly', async () => {
  const cases = [
    { perms: { helper: 'needs-approval', allGranted: false }, button: 'Open Input Monitoring', command: 'open_helper_settings' },
    { perms: { helper: 'needs-approval', allGranted: false }, button: 'Ask again', command: 'request_helper_access' },
    { perms: { helper: 'missing', accessibility: 'denied', allGranted: false }, button: 'Open Settings', command: 'request_permissions' },
    { perms: { helper: 'missing', inputMonitoring: 'denied', allGranted: false }, button: 'Check again', command: null },
  ];
  for (const c of cases) {
    const page = await openPanel(h, { bridge: { refresh_system: system(c.perms) } });
    await page.click(`#perms button:text-is("${c.button}")`);
    await page.waitForFunction(() => window.__lmCalls.some((x) => x.name === 'refresh_system' && x.args.thorough === true));
    const names = (await invokes(page)).map((x) => x.name);
    const refresh = names.lastIndexOf('refresh_system');
    if (c.command) assert.ok(names.indexOf(c.command) >= 0 && names.indexOf(c.command) < refresh, c.button);
    else assert.deepEqual(names.filter((n) => /request|open_helper/.test(n)), [], c.button);
    await page.context().close();
  }
});

test('install helper: waiting text, cancel says nothing, a failure shows, the button returns', async () => {
  const missing = system({ helper: 'missing', allGranted: true, secureInputHolder: 'Terminal' });
  const page = await openPanel(h, {
    bridge: { refresh_system: missing, install_helper: { reject: 'The administrator prompt was cancelled' } },
  });
  // Hold the installation until the test lets it go, to see the waiting button.
  await page.evaluate(() => {
    const real = window.__LM_BRIDGE.invoke;
    window.__LM_BRIDGE.invoke = (cmd, args) => {
      if (cmd !== 'install_helper') return real(cmd, args);
      return new Promise((resolve) => {
        window.__release = () => resolve(real(cmd, args));
      });
    };
  });
  await page.click('#perms button:text-is("Install helper")');
  let button = await page.evaluate(() => {
    const b = document.querySelector('#perms [data-action="install-helper"]');
    return { text: b.textContent, disabled: b.disabled };
  });
  assert.deepEqual(button, { text: 'Waiting for password…', disabled: true });
  await page.evaluate(() => window.__release());
  await page.waitForFunction(() => window.__lmCalls.some((x) => x.name === 'refresh_system' && x.args.thorough === true));
  await page.waitForFunction(() => document.querySelector('#perms [data-action="install-helper"]').textContent === 'Install helper');
  let v = await view(page);
  assert.equal(v.errorHidden, true);

  await h.answer(page, 'install_helper', { reject: 'helper bundle is damaged' });
  await page.click('#perms button:text-is("Install helper")');
  await page.evaluate(() => window.__release());
  await page.waitForFunction(() => !document.getElementById('error').hidden);
  v = await view(page);
  assert.equal(v.error, "Couldn't install the keyboard helper: helper bundle is damaged");
  await page.waitForFunction(() => !document.querySelector('#perms [data-action="install-helper"]').disabled);
});

test('detection row, its note and notice, and the menu-bar icon notice', async () => {
  const page = await openPanel(h, {
    settings: { durationSecs: null },
    bridge: {
      get_auto_detect: { enabled: true, supported: true, running: true, needsPermission: false },
      set_auto_detect: { enabled: true, supported: true, running: false, needsPermission: true },
      panel_layout: { caret: 120, room: 700, iconHidden: true },
    },
  });
  let v = await view(page);
  assert.equal(v.detect, 'true');
  // Never counts as 2 min for detection.
  assert.equal(v.detectNote, 'Wiping the keys locks them for 2 min. Lumarel never records what you type.');
  assert.deepEqual(v.notices.map((n) => [n.title, n.attention, n.buttons]), [['Menu bar icon is hidden', false, ['Got it']]]);
  assert.match(v.notices[0].text, /Make room by ⌘-dragging other icons/);
  // The icon notice is not counted as something to act on.
  assert.equal(v.pill, 'Unlocked');

  await h.emit(page, 'auto-detect', { enabled: true, supported: true, running: false, needsPermission: true });
  v = await view(page);
  assert.equal(v.detectFlagShown, true);
  assert.equal(v.detectNoteHidden, true);
  assert.equal(v.notices[0].title, 'Detect cleaning needs access');
  assert.equal(
    v.notices[0].text,
    'Switch on Lumarel in Privacy & Security → Input Monitoring so it can notice a cloth across the keys. Only the timing is counted.',
  );
  assert.equal(v.pill, 'Action needed');
  await h.emit(page, 'system-changed', system({ secureInputHolder: 'Safari' }));
  v = await view(page);
  assert.equal(v.pill, '2 actions needed');
  assert.equal(v.pillDisabled, false);
  await h.emit(page, 'system-changed', system({}));

  await h.answer(page, 'set_auto_detect', { enabled: false, supported: true, running: false, needsPermission: false });
  await page.click('#notices button:text-is("Turn off")');
  await page.waitForFunction(() => document.getElementById('set-detect').getAttribute('aria-checked') === 'false');
  assert.deepEqual(await lastInvoke(page, 'set_auto_detect'), { enabled: false });
  await page.click('#notices button:text-is("Got it")');
  v = await view(page);
  assert.equal(v.noticesHidden, true);
  // Dismissed for the page's lifetime, even when the icon is reported hidden again.
  await h.emit(page, 'panel-icon-hidden', true);
  assert.equal((await view(page)).noticesHidden, true);
  assert.equal(v.detectNote, 'Locks on its own when many keys are pressed at once, like a cloth wiping across them.');

  // The switch sends the opposite; a failure keeps the old status.
  await h.answer(page, 'set_auto_detect', { reject: 'watch failed' });
  await page.click('#set-detect');
  await page.waitForFunction(() => window.__lmCalls.filter((x) => x.name === 'set_auto_detect').length === 2);
  assert.deepEqual(await lastInvoke(page, 'set_auto_detect'), { enabled: true });
  assert.equal((await view(page)).detect, 'false');

  await h.emit(page, 'auto-detect', { enabled: false, supported: false, running: false, needsPermission: false });
  v = await view(page);
  assert.equal(v.detectDisabled, true);
  assert.equal(v.detectNote, 'Not available on this system yet.');
});

test('update card: check, up to date, errors, install failure, Later', async () => {
  const update = { version: '2.0.0<i>', currentVersion: '1.2.3', notes: 'secret notes' };
  const page = await openPanel(h, { bridge: { check_for_update: null } });
  await page.click('#check-updates');
  await page.waitForFunction(() => !document.getElementById('update').hidden);
  assert.equal((await view(page)).update, 'Lumarel is up to date.');
  await page.clock.runFor(4100);
  assert.equal((await view(page)).updateHidden, true);

  await h.answer(page, 'check_for_update', { reject: 'feed unreachable' });
  await page.click('#check-updates');
  await page.waitForFunction(() => !document.getElementById('update').hidden);
  assert.equal((await view(page)).update, "Couldn't check for updates. feed unreachable");
  await page.clock.runFor(4100);

  await h.answer(page, 'check_for_update', update);
  await h.answer(page, 'install_update', { reject: 'signature mismatch' });
  await page.click('#check-updates');
  await page.waitForSelector('#install-update');
  let v = await view(page);
  assert.equal(v.update, 'Update available 2.0.0<i>You have 1.2.3.Install and restartLater');
  assert.equal(await page.evaluate(() => document.querySelector('#update i')), null);
  await page.clock.runFor(5000);
  assert.equal((await view(page)).updateHidden, false);

  await page.click('#install-update');
  await page.waitForFunction(() => !document.getElementById('error').hidden);
  v = await view(page);
  assert.equal(v.error, 'signature mismatch');
  const again = await page.evaluate(() => ({ text: document.getElementById('install-update').textContent, disabled: document.getElementById('install-update').disabled }));
  assert.deepEqual(again, { text: 'Install and restart', disabled: false });
  await page.click('#update-later');
  assert.equal((await view(page)).updateHidden, true);

  await h.emit(page, 'update-available', { version: '2.1.0', currentVersion: '1.2.3', notes: '' });
  v = await view(page);
  assert.equal(v.updateHidden, false);
  assert.match(v.update, /^Update available 2\.1\.0/);
});

test('island card: summary, expanding, ranges, sizes, layer, reset and previews', async () => {
  const page = await openPanel(h, { bridge: { get_island_prefs: { width: 700, radius: null, scale: 1.2, layer: 'bogus' } } });
  let v = await view(page);
  assert.equal(v.islandLabel, 'Island');
  // A stored width beyond the slider still shows, and the fill stops at the end.
  assert.equal(v.islandSummary, '700 px · 30 px radius · Large');
  await page.click('#isl-toggle');
  const body = await page.evaluate(() => ({
    expanded: document.getElementById('isl-toggle').getAttribute('aria-expanded'),
    hidden: document.getElementById('isl-body').hidden,
    fill: document.getElementById('isl-width').style.getPropertyValue('--p'),
    layer: [...document.querySelectorAll('#isl-layer button')].map((b) => [b.textContent, b.getAttribute('aria-checked')]),
    focused: document.activeElement.id,
  }));
  assert.deepEqual(body, {
    expanded: 'true',
    hidden: false,
    fill: '100%',
    layer: [['Everything', 'true'], ['App windows', 'false']],
    focused: 'isl-toggle',
  });

  // Two inputs within one frame make one push carrying the latest values, plus one preview.
  await page.evaluate(() => {
    const r = document.getElementById('isl-radius');
    for (const value of ['12', '14']) {
      r.value = value;
      r.dispatchEvent(new Event('input', { bubbles: true }));
    }
  });
  await page.clock.runFor(50);
  let pushes = await named(page, 'set_island_prefs');
  assert.equal(pushes.length, 1);
  assert.deepEqual(pushes[0].args, { prefs: { width: 700, radius: 14, scale: 1.2, layer: null } });
  assert.equal(await countOf(page, 'preview_island'), 1);
  v = await view(page);
  assert.equal(v.islandSummary, '700 px · 30 px radius · Large');
  assert.equal(await page.evaluate(() => document.getElementById('isl-radius-value').textContent), '14 px');
  await page.evaluate(() => document.getElementById('isl-radius').dispatchEvent(new Event('change', { bubbles: true })));
  assert.equal((await view(page)).islandSummary, '700 px · 14 px radius · Large');

  // A second push soon after sends no second preview.
  await page.click('#isl-size-0');
  await page.clock.runFor(50);
  pushes = await named(page, 'set_island_prefs');
  assert.deepEqual(pushes.at(-1).args.prefs.scale, 0.9);
  assert.equal(await countOf(page, 'preview_island'), 1);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'isl-size-0');

  await page.click('#isl-layer-1');
  await page.clock.runFor(700);
  assert.equal((await named(page, 'set_island_prefs')).at(-1).args.prefs.layer, 'windows');

  await page.click('#isl-reset');
  await page.clock.runFor(50);
  assert.deepEqual((await named(page, 'set_island_prefs')).at(-1).args, { prefs: { width: null, radius: null, scale: null, layer: null } });
  assert.equal((await view(page)).islandSummary, '480 px · 30 px radius · Medium');

  // A permission change on the same platform leaves the card (and a drag on it) alone.
  await page.evaluate(() => {
    document.getElementById('isl-width').__mark = true;
  });
  await h.emit(page, 'system-changed', system({ helper: 'missing', allGranted: true }));
  assert.equal(await page.evaluate(() => document.getElementById('isl-width').__mark === true), true);

  const before = await countOf(page, 'preview_island');
  await page.click('#isl-preview');
  assert.equal(await countOf(page, 'preview_island'), before + 1);
});

test('holding a range previews at once, every 1200 ms, and once more on release', async () => {
  const page = await openPanel(h);
  await page.click('#isl-toggle');
  await page.dispatchEvent('#isl-width', 'pointerdown', { bubbles: true });
  assert.equal(await countOf(page, 'preview_island'), 1);
  await page.clock.runFor(2500);
  assert.equal(await countOf(page, 'preview_island'), 3);
  await page.evaluate(() => window.dispatchEvent(new Event('pointerup')));
  assert.equal(await countOf(page, 'preview_island'), 4);
  await page.clock.runFor(3000);
  assert.equal(await countOf(page, 'preview_island'), 4);
  // Losing the window ends a hold as well.
  await page.dispatchEvent('#isl-radius', 'pointerdown', { bubbles: true });
  await page.evaluate(() => window.dispatchEvent(new Event('blur')));
  await page.clock.runFor(3000);
  assert.equal(await countOf(page, 'preview_island'), 6);
});

test('other platforms: island heading and defaults, key caps, cards and locked caption', async () => {
  const LINUX = { platform: 'linux', accessibility: 'denied', inputMonitoring: 'denied', inputDevices: 'denied', helper: 'missing', secureInputHolder: null, allGranted: false };
  const linux = await openPanel(h, { bridge: { refresh_system: { permissions: LINUX, keyboards: KEYBOARDS } }, settings: { durationSecs: null } });
  let v = await view(linux);
  assert.equal(v.islandLabel, 'Card');
  assert.equal(v.islandSummary, '480 px · 16 px radius · Medium');
  assert.deepEqual(v.cards.map((c) => [c.title, c.pill, c.buttons]), [['Keyboard helper', 'Needed', ['Install helper']]]);
  assert.equal(v.cards[0].text, 'On Wayland the keyboard can only be locked by the keyboard helper. Installing it asks for your password once.');
  assert.equal(v.durNote, 'Stays locked until you hold the on-screen button or press CtrlAltU.');
  assert.notEqual(await linux.evaluate(() => document.getElementById('isl-layer')), null);
  await h.emit(linux, 'lock-state', { ...IDLE, phase: 'locked', totalMs: null });
  assert.equal((await view(linux)).footerText, 'Locked. Unlock from the bar at the top or press CtrlAltU');

  const WINDOWS = { platform: 'windows', accessibility: 'not-needed', inputMonitoring: 'not-needed', inputDevices: 'not-needed', helper: 'not-needed', secureInputHolder: null, allGranted: true };
  const win = await openPanel(h, { bridge: { refresh_system: { permissions: WINDOWS, keyboards: KEYBOARDS } } });
  v = await view(win);
  assert.equal(v.islandLabel, 'Pill');
  assert.equal(v.islandSummary, '480 px · 24 px radius · Medium');
  assert.equal(v.permsHidden, true);
  assert.match(v.footerText, /Locks after 3 s · Ctrl \+ Alt \+ U unlocks/);
});

// Reads what the fit left on the page.
const fitState = (page) =>
  page.evaluate(() => ({
    card: document.documentElement.style.getPropertyValue('--panel-card'),
    room: document.documentElement.style.getPropertyValue('--panel-room'),
    height: document.getElementById('app').getBoundingClientRect().height,
    sent: window.__lmCalls.filter((c) => c.name === 'fit_panel').map((c) => c.args.height),
  }));

test('fitting the panel to its room and content', async () => {
  const page = await openPanel(h, { bridge: { panel_layout: { caret: null, room: 500, iconHidden: false } } });
  await h.settle(page);
  let f = await fitState(page);
  assert.equal(f.room, '500px');
  assert.equal(f.card, '474px');
  assert.equal(f.height, 474);
  assert.equal(f.sent.at(-1), 494);

  await h.emit(page, 'panel-room', 640.7);
  await page.waitForFunction(() => window.__lmCalls.filter((c) => c.name === 'fit_panel').at(-1).args.height === 634);
  f = await fitState(page);
  assert.equal(f.room, '640px');
  assert.equal(f.card, '614px');

  // Plenty of room: the card is its content, and growing content sends a new height.
  await h.emit(page, 'panel-room', 2000);
  await page.waitForFunction(() => parseFloat(document.documentElement.style.getPropertyValue('--panel-card')) < 1974);
  const roomy = await fitState(page);
  const content = parseFloat(roomy.card);
  assert.equal(roomy.sent.at(-1), Math.ceil(content + 20));
  await page.click('#isl-toggle');
  await page.waitForFunction((c) => parseFloat(document.documentElement.style.getPropertyValue('--panel-card')) > c + 50, content);
  await page.waitForFunction((c) => window.__lmCalls.filter((x) => x.name === 'fit_panel').at(-1).args.height > c + 70, content);

  // Native material with a caret: no side margins, 16 px on top for the caret.
  const native = await openPanel(h, {
    query: '',
    startup: { shell: 'panel', material: 'native' },
    bridge: { panel_layout: { caret: 190.5, room: 500, iconHidden: false } },
  });
  const n = await fitState(native);
  const root = await native.evaluate(() => ({
    caret: document.documentElement.dataset.caret,
    x: document.documentElement.style.getPropertyValue('--caret-x'),
    material: document.documentElement.dataset.material,
    preview: document.documentElement.dataset.materialPreview ?? null,
  }));
  assert.deepEqual(root, { caret: 'top', x: '190.5px', material: 'native', preview: null });
  assert.equal(n.card, '474px');
  assert.equal(n.sent.at(-1), 490);
  // A placement without a caret: the caret, then the room, as the native side sends them.
  await h.emit(native, 'panel-caret', null);
  await h.emit(native, 'panel-room', 500);
  await native.waitForFunction(() => window.__lmCalls.filter((c) => c.name === 'fit_panel').at(-1).args.height === 474);
  assert.equal(await native.evaluate(() => document.documentElement.dataset.caret ?? null), null);
});

test('scroll flags, Escape, opening and closing', async () => {
  const page = await openPanel(h, { bridge: { panel_layout: { caret: null, room: 400, iconHidden: false } } });
  await h.settle(page);
  const flags = () =>
    page.evaluate(() => ({
      scrolled: document.getElementById('app').hasAttribute('data-scrolled'),
      more: document.getElementById('app').hasAttribute('data-more-below'),
    }));
  assert.deepEqual(await flags(), { scrolled: false, more: true });
  await page.evaluate(() => {
    const b = document.getElementById('body');
    b.scrollTop = b.scrollHeight;
    b.dispatchEvent(new Event('scroll'));
  });
  assert.deepEqual(await flags(), { scrolled: true, more: false });

  await page.keyboard.press('Escape');
  assert.deepEqual(await lastInvoke(page, 'hide_panel'), {});

  await h.emit(page, 'panel-open');
  assert.equal(await page.evaluate(() => document.documentElement.dataset.panel), 'opening');
  await page.waitForFunction(() => document.documentElement.dataset.panel === undefined);
  await h.emit(page, 'panel-closing');
  assert.equal(await page.evaluate(() => document.documentElement.dataset.panel), 'closing');
  await h.emit(page, 'panel-open');
  assert.equal(await page.evaluate(() => document.documentElement.dataset.panel), 'opening');

  // Window mode: Escape does nothing and nothing is fitted.
  const win = await openPanel(h, { query: '' });
  await win.keyboard.press('Escape');
  const names = (await invokes(win)).map((c) => c.name);
  assert.equal(names.includes('hide_panel') || names.includes('fit_panel') || names.includes('panel_layout'), false);
});

test('material preview from the query and the card look', async () => {
  const page = await openPanel(h, { query: '?shell=panel&material=native', viewport: { width: 380, height: 700 } });
  const root = await page.evaluate(() => ({ ...document.documentElement.dataset }));
  assert.equal(root.material, 'native');
  assert.equal(root.materialPreview, 'true');
  await h.settle(page);
  await h.shot(page, 'panel-material-preview');
  const plain = await openPanel(h, { viewport: { width: 380, height: 700 } });
  await plain.click('#isl-toggle');
  await plain.evaluate(() => document.getElementById('isl-toggle').scrollIntoView());
  await h.settle(plain);
  await h.shot(plain, 'panel-island-card');
  const look = await plain.evaluate(() => {
    const s = getComputedStyle(document.getElementById('app'));
    return { radius: s.borderRadius, margin: s.marginTop, shadow: s.boxShadow, body: getComputedStyle(document.body).backgroundColor };
  });
  assert.equal(look.radius, '12px');
  assert.equal(look.margin, '10px');
  assert.match(look.shadow, /0px 1px 2px/);
  assert.equal(look.body, 'rgba(0, 0, 0, 0)');
});

test('the lock flow in the browser simulation', async () => {
  const page = await h.open('/index.html', { viewport: { width: 800, height: 700 } });
  await page.waitForSelector('#lock:not([disabled])');
  await page.click('#lock');
  await page.waitForSelector('#cancel');
  await page.clock.runFor(1000);
  assert.equal((await view(page)).pill, 'Locking in 2 s');
  await page.clock.runFor(2400);
  await page.waitForFunction(() => document.getElementById('status').textContent === 'Locked');
  assert.equal((await view(page)).footerText, 'Locked. Unlock from the island or press ⌃⌥U');
  await page.keyboard.press('Control+Alt+KeyU');
  await page.waitForFunction(() => document.getElementById('status').textContent === 'Unlocked');
  assert.equal((await view(page)).toast, 'Keyboard unlocked');
  // Cancel during arming goes straight back to idle.
  await page.click('#lock');
  await page.click('#cancel');
  await page.waitForSelector('#lock');
  assert.equal((await view(page)).pill, 'Unlocked');
  assert.deepEqual(page.lmErrors ?? [], []);
});
