// The tour, the island and the cover as the Linux program drives them: they show Ctrl + Alt + U,
// offer the keyboard helper where the session needs it, and use no macOS words.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHarness } from './harness.mjs';
import { LOCKED, ROWS, assertLinuxWords, linuxSystem, rowName } from './linux-fixture.mjs';

const h = useHarness();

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
