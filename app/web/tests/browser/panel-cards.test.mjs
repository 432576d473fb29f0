// The panel page's boxes: permission and helper cards, card buttons, installing the helper,
// detection and its notices, and the update card.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHarness } from './harness.mjs';
import { openPanel, invokes, lastInvoke, view, system } from './panel-fixture.mjs';

const h = useHarness();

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

// The update card's icon: its page name and its drawing, without the ids that differ per copy.
const updateIcon = (page) =>
  page.evaluate(() => {
    const slot = document.querySelector('#update [data-icon]');
    return { name: slot.dataset.icon, glyph: slot.innerHTML.replace(/lm[0-9a-z]+-/g, 'ID-') };
  });

test('update card: check, up to date, errors, install failure, Later', async () => {
  const update = { version: '2.0.0<i>', currentVersion: '1.2.3', notes: 'secret notes' };
  const page = await openPanel(h, { bridge: { check_for_update: null } });
  await page.click('#check-updates');
  await page.waitForFunction(() => !document.getElementById('update').hidden);
  assert.equal((await view(page)).update, 'Lumarel is up to date.');
  const upToDate = await updateIcon(page);
  assert.equal(upToDate.name, 'tick-02');
  await page.clock.runFor(4100);
  assert.equal((await view(page)).updateHidden, true);

  await h.answer(page, 'check_for_update', { reject: 'feed unreachable' });
  await page.click('#check-updates');
  await page.waitForFunction(() => !document.getElementById('update').hidden);
  assert.equal((await view(page)).update, "Couldn't check for updates. feed unreachable");
  // A failure is not drawn with the tick of success: it takes the warning of the error line.
  const failed = await updateIcon(page);
  assert.equal(failed.name, 'alert-02');
  assert.notEqual(failed.glyph, upToDate.glyph);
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
