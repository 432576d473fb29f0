// The panel page against the fake bridge and Playwright's clock, continued: durations and the
// options.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHarness } from './harness.mjs';
import { KEYBOARDS, openPanel, invokes, lastInvoke, view } from './panel-fixture.mjs';

const h = useHarness();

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
