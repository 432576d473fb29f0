// The settings shared by the panel and the tour, two pages open at once in one browser context
// as the shell keeps them: what one writes, the other takes up and the native side is told.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHarness } from './harness.mjs';
import { PANEL, answers, invokes, view } from './panel-fixture.mjs';

const SETTINGS_KEY = 'lumarel.settings.v1';

const h = useHarness();

const stored = (page) => page.evaluate((key) => JSON.parse(localStorage.getItem(key)), SETTINGS_KEY);
const checkedDuration = async (page) => (await view(page)).durations.find((d) => d.checked === 'true')?.text;
const lastPrefs = async (page) => (await invokes(page)).filter((c) => c.name === 'set_prefs').at(-1)?.args;

async function openPanel(ctx) {
  const page = await h.open('/index.html?shell=panel', { context: ctx });
  await page.waitForFunction(() => window.__lmCalls.some((c) => c.kind === 'listen' && c.name === 'panel-closing'));
  return page;
}

async function openTourAtDefaults(ctx) {
  const page = await h.open('/welcome.html', { context: ctx });
  for (let i = 0; i < 60; i++) {
    if (await page.evaluate(() => document.getElementById('wl').dataset.live === 'true')) break;
    await page.clock.runFor(100);
  }
  for (let i = 0; i < 3; i++) {
    await page.click('#next');
    await page.clock.runFor(100);
  }
  return page;
}

test('a length chosen in the tour reaches the open panel and the native side, and stays', async () => {
  const ctx = await h.context({ bridge: answers(), viewport: PANEL });
  // First run: the panel page is made (hidden) before the tour.
  const panel = await openPanel(ctx);
  assert.equal(await checkedDuration(panel), '2 min');
  const tour = await openTourAtDefaults(ctx);
  await tour.click('#w-durations button:nth-child(1)');
  assert.equal((await stored(tour)).durationSecs, 30);

  await panel.waitForFunction(() => document.querySelector('#durations [aria-checked="true"]')?.textContent === '30 s');
  assert.deepEqual(await lastPrefs(panel), { deviceIds: ['kb-1'], coverScreen: false, durationSecs: 30 });

  // The panel's next change writes its own key only: the tour's length stays.
  await panel.click('#set-cover');
  assert.deepEqual(await lastPrefs(panel), { deviceIds: ['kb-1'], coverScreen: true, durationSecs: 30 });
  const after = await stored(panel);
  assert.deepEqual([after.durationSecs, after.coverScreen, after.deviceIds], [30, true, ['kb-1']]);

  // And the tour's later choice of a switch keeps the panel's cover choice. Storage reaches
  // another page's process a moment later, as it would before a person moves to the tour.
  await tour.waitForFunction((key) => JSON.parse(localStorage.getItem(key)).coverScreen === true, SETTINGS_KEY);
  await tour.evaluate(() => document.querySelector('#w-switches li[data-key="sound"] [role="switch"]').click());
  const both = await stored(tour);
  assert.deepEqual([both.durationSecs, both.coverScreen], [30, true]);
  assert.deepEqual([...(panel.lmErrors ?? []), ...(tour.lmErrors ?? [])], []);
});

test('the panel reads the settings afresh when it is shown and before it locks', async () => {
  const ctx = await h.context({ bridge: answers(), viewport: PANEL });
  const panel = await openPanel(ctx);
  // Written behind the page's back (no storage event reaches the page that writes).
  const write = (value) =>
    panel.evaluate(([key, v]) => localStorage.setItem(key, JSON.stringify({ ...JSON.parse(localStorage.getItem(key)), ...v })), [
      SETTINGS_KEY,
      value,
    ]);
  await write({ durationSecs: 300 });
  await h.emit(panel, 'panel-open');
  await panel.waitForFunction(() => document.querySelector('#durations [aria-checked="true"]')?.textContent === '5 min');
  assert.equal((await lastPrefs(panel)).durationSecs, 300);

  await write({ durationSecs: 60, coverScreen: true });
  await panel.click('#lock');
  await panel.waitForFunction(() => window.__lmCalls.some((c) => c.name === 'start_lock'));
  const request = (await invokes(panel)).filter((c) => c.name === 'start_lock').at(-1)?.args;
  assert.equal(request?.durationSecs, 60);
  assert.equal(request?.coverScreen, true);
});
