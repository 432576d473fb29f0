// The browser simulation in Chromium, on Playwright's clock: the session through arming, locked
// and idle, the lock record, the popup cover, windows that share a session, keys and the chord,
// and the simulated systems chosen by query parameters.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { CLOCK_START, PATIENCE_MS, useHarness } from './harness.mjs';

const HARNESS = '/tests/pages/harness.html';
const RECORD = 'lumarel.sim.v1';
const h = useHarness();

async function openSim(query = '', options = {}) {
  const page = await h.openReady(HARNESS + query, options);
  await page.evaluate(async () => {
    window.states = [];
    window.labels = [];
    await window.lm.settings.api.onState((s) => window.states.push(s));
    await window.lm.settings.api.onKeySwallowed((l) => window.labels.push(l));
  });
  return page;
}

const state = (page) => page.evaluate(() => window.lm.settings.api.getState());
const record = (page) => page.evaluate((k) => JSON.parse(localStorage.getItem(k)), RECORD);
const start = (page, request) => page.evaluate((r) => window.lm.settings.api.startLock(r), request);

// Messages between windows do not ride on the clock; poll for them in real time.
async function until(check, what) {
  const end = Date.now() + PATIENCE_MS;
  while (Date.now() < end) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 20));
  }
  assert.fail(`timed out waiting for ${what}`);
}

test('a timed session runs through arming and locked back to idle', async () => {
  const page = await openSim();
  const popups = [];
  page.context().on('page', (p) => popups.push(p));

  const first = await start(page, { durationSecs: 30, armDelayMs: 3000, deviceIds: [], coverScreen: false });
  assert.deepEqual(first, { phase: 'arming', armingMsLeft: 3000, remainingMs: null, totalMs: 30000, keysIgnored: 0, error: null });

  await page.clock.runFor(1000);
  const arming = await page.evaluate(() => window.states.filter((s) => s.phase === 'arming').map((s) => s.armingMsLeft));
  assert.deepEqual(arming, [3000, 2800, 2600, 2400, 2200, 2000]);
  assert.equal(await record(page), null, 'no record while arming');

  await page.clock.runFor(2000);
  const locked = await state(page);
  assert.deepEqual(locked, { phase: 'locked', armingMsLeft: null, remainingMs: 30000, totalMs: 30000, keysIgnored: 0, error: null });
  assert.deepEqual(await record(page), { totalMs: 30000, lockedAt: CLOCK_START + 3000 });
  await until(() => popups.length === 1, 'the cover popup');
  assert.match(popups[0].url(), /\/overlay\.html$/);
  assert.equal(await popups[0].evaluate(() => window.name), 'lumarel-overlay');

  await page.clock.runFor(10000);
  assert.equal((await state(page)).remainingMs, 20000);
  await page.clock.runFor(20000);
  assert.deepEqual(await state(page), { phase: 'idle', armingMsLeft: null, remainingMs: null, totalMs: null, keysIgnored: 0, error: null });
  assert.equal(await record(page), null, 'the record is gone once idle');
  assert.ok(await page.evaluate(() => window.states.every((s) => Object.values(s).every((v) => !Number.isNaN(v)))));
});

test('a lock without a timer publishes nothing while locked and survives a reload', async () => {
  const page = await openSim();
  await start(page, { durationSecs: null, armDelayMs: 400, deviceIds: [], coverScreen: false });
  await page.clock.runFor(400);
  assert.deepEqual(await state(page), { phase: 'locked', armingMsLeft: null, remainingMs: null, totalMs: null, keysIgnored: 0, error: null });
  const published = await page.evaluate(() => window.states.length);
  await page.clock.runFor(60 * 60 * 1000);
  assert.equal(await page.evaluate(() => window.states.length), published);

  await page.reload();
  await page.waitForFunction(() => window.lmReady === true);
  assert.deepEqual(await state(page), { phase: 'locked', armingMsLeft: null, remainingMs: null, totalMs: null, keysIgnored: 0, error: null });
  await page.evaluate(() => window.lm.settings.api.unlock());
  assert.equal((await state(page)).phase, 'idle');
  assert.equal(await record(page), null);
});

test('the record decides the state at load', async () => {
  const now = CLOCK_START;
  const cases = [
    { record: { totalMs: 30000, lockedAt: now - 10000 }, phase: 'locked', remainingMs: 20000 },
    { record: { totalMs: 30000, lockedAt: now - 30000 }, phase: 'idle' },
    { record: { totalMs: 30000, lockedAt: now - 31000 }, phase: 'idle' },
    // A start in the future counts as now: never more time left than the lock is long.
    { record: { totalMs: 30000, lockedAt: now + 600000 }, phase: 'locked', remainingMs: 30000 },
    { record: { totalMs: null, lockedAt: now - 86400000 }, phase: 'locked', remainingMs: null },
    { record: { totalMs: 'x', lockedAt: now }, phase: 'idle' },
    { record: { totalMs: 30000 }, phase: 'idle' },
    { record: [1, 2], phase: 'idle' },
    { text: '{broken', phase: 'idle' },
  ];
  for (const c of cases) {
    const ctx = await h.context();
    const text = c.text ?? JSON.stringify(c.record);
    await ctx.addInitScript(([k, v]) => {
      if (!sessionStorage.getItem('seeded')) {
        localStorage.setItem(k, v);
        sessionStorage.setItem('seeded', '1');
      }
    }, [RECORD, text]);
    const page = await openSim('', { context: ctx });
    const s = await state(page);
    assert.equal(s.phase, c.phase, text);
    if (c.phase === 'locked') {
      assert.equal(s.remainingMs, c.remainingMs, text);
      await page.clock.runFor(200);
      const ticked = await state(page);
      if (c.remainingMs !== null) assert.equal(ticked.remainingMs, c.remainingMs - 200, text);
    }
    await ctx.close();
  }
});

test('the escape chord in one window ends the lock in another', async () => {
  const ctx = await h.context();
  const a = await openSim('', { context: ctx });
  const b = await openSim('', { context: ctx });
  await start(a, { durationSecs: 120, armDelayMs: 0, deviceIds: [], coverScreen: false });
  await ctx.clock.runFor(200);
  await until(async () => (await state(b)).phase === 'locked', 'the second window to follow');

  await b.keyboard.press('Control+Alt+KeyU');
  for (const page of [a, b]) {
    await until(async () => (await state(page)).phase === 'idle', 'idle in both windows');
  }
  assert.equal(await record(a), null);
  // Control and Alt went down first and were swallowed as keys; the chord's U was not.
  assert.deepEqual(await b.evaluate(() => window.labels), ['·', '·']);
  await ctx.clock.runFor(1000);
  assert.equal((await state(a)).phase, 'idle', 'the first window stopped ticking');
});

test('while locked every key is swallowed and labelled, only in its own window', async () => {
  const ctx = await h.context();
  const a = await openSim('', { context: ctx });
  const b = await openSim('', { context: ctx });
  await a.keyboard.press('a');
  await start(a, { durationSecs: null, armDelayMs: 0, deviceIds: [], coverScreen: false });
  await ctx.clock.runFor(200);
  await until(async () => (await state(b)).phase === 'locked', 'the second window to follow');
  await a.evaluate(() => {
    const input = document.createElement('input');
    document.body.append(input);
    input.focus();
  });
  for (const key of ['a', 'Enter', 'Space', 'ArrowLeft', 'Shift+KeyQ', '7', 'Escape']) await a.keyboard.press(key);
  assert.deepEqual(await a.evaluate(() => window.labels), ['A', '⏎', 'space', '·', '·', 'Q', '7', '·']);
  assert.equal(await a.evaluate(() => document.querySelector('input').value), '', 'default actions prevented');
  assert.deepEqual(await b.evaluate(() => window.labels), [], 'labels are not broadcast');
});

test('windows that share a session agree on its timing', async () => {
  const ctx = await h.context();
  const a = await openSim('', { context: ctx });
  await start(a, { durationSecs: 30, armDelayMs: 0, deviceIds: [], coverScreen: false });
  await ctx.clock.runFor(200);
  // B rejoins from the record and ticks on its own.
  const b = await openSim('', { context: ctx });
  assert.equal((await state(b)).phase, 'locked');

  // A new session from A: B keeps ticking, now to A's deadline, never to its old lock start.
  await start(a, { durationSecs: 60, armDelayMs: 3000, deviceIds: [], coverScreen: false });
  await until(async () => (await state(b)).phase === 'arming', 'B to adopt the new session');
  for (let i = 0; i < 200; i++) await ctx.clock.runFor(200);
  for (const page of [a, b]) {
    const states = await page.evaluate(() => window.states);
    for (const s of states) {
      for (const v of Object.values(s)) assert.ok(!Number.isNaN(v), JSON.stringify(s));
      if (s.phase === 'arming') assert.ok(s.armingMsLeft >= 0 && s.armingMsLeft <= 3000, JSON.stringify(s));
      if (s.phase === 'locked' && s.totalMs === 60000) assert.ok(s.remainingMs > 0 && s.remainingMs <= 60000, JSON.stringify(s));
    }
  }
  await until(async () => (await state(b)).phase === 'locked', 'B locked');
  const sa = await state(a);
  const sb = await state(b);
  assert.equal(sa.phase, 'locked');
  assert.equal(sb.totalMs, 60000);
  assert.ok(Math.abs(sa.remainingMs - sb.remainingMs) <= 200, `${sa.remainingMs} vs ${sb.remainingMs}`);
  // 40 s into the new session's 3 s arming and 60 s lock: still locked, with about 23 s left.
  assert.ok(sa.remainingMs > 20000 && sa.remainingMs < 26000, String(sa.remainingMs));
});

test('a blocked popup leaves the lock running', async () => {
  const ctx = await h.context();
  await ctx.addInitScript(() => {
    window.open = () => {
      throw new Error('blocked');
    };
  });
  const page = await openSim('', { context: ctx });
  await start(page, { durationSecs: 30, armDelayMs: 200, deviceIds: [], coverScreen: false });
  await page.clock.runFor(400);
  assert.equal((await state(page)).phase, 'locked');
  assert.deepEqual(await page.evaluate(() => window.states.map((s) => s.phase)), ['arming', 'locked', 'locked']);
});

test('query parameters choose the simulated system', async () => {
  const SAMPLE = [
    { id: 'hid:05ac:0341:0000002b', name: 'Apple Internal Keyboard', kind: 'built-in' },
    { id: 'hid:046d:b36a:00000000', name: 'MX Keys', kind: 'bluetooth' },
  ];
  const ALL = [{ id: 'all', name: 'All keyboards', kind: 'all' }];
  const perms = (platform, accessibility, inputMonitoring, inputDevices, helper, secureInputHolder, allGranted) =>
    ({ platform, accessibility, inputMonitoring, inputDevices, helper, secureInputHolder, allGranted });
  const cases = [
    ['', perms('macos', 'granted', 'granted', 'not-needed', 'ready', null, true), SAMPLE],
    ['?secure=loginwindow', perms('macos', 'granted', 'granted', 'not-needed', 'ready', null, true), SAMPLE],
    ['?helper=missing&secure=loginwindow', perms('macos', 'granted', 'granted', 'not-needed', 'missing', 'loginwindow', false), ALL],
    ['?helper=missing', perms('macos', 'granted', 'granted', 'not-needed', 'missing', null, true), ALL],
    ['?helper=missing&app=denied', perms('macos', 'denied', 'denied', 'not-needed', 'missing', null, false), ALL],
    ['?helper=needs-approval', perms('macos', 'granted', 'granted', 'not-needed', 'needs-approval', null, false), ALL],
    ['?helper=outdated&secure=Terminal', perms('macos', 'granted', 'granted', 'not-needed', 'outdated', 'Terminal', false), ALL],
    ['?platform=linux', perms('linux', 'granted', 'granted', 'granted', 'ready', null, true), SAMPLE],
    ['?platform=linux&helper=missing', perms('linux', 'granted', 'granted', 'granted', 'missing', null, true), ALL],
    ['?platform=linux&helper=missing&app=denied', perms('linux', 'denied', 'denied', 'denied', 'missing', null, false), ALL],
    ['?platform=linux&helper=ready&app=denied', perms('linux', 'denied', 'denied', 'granted', 'ready', null, true), SAMPLE],
    ['?platform=linux&helper=needs-approval&app=denied', perms('linux', 'denied', 'denied', 'denied', 'needs-approval', null, false), ALL],
    ['?platform=linux&helper=outdated&secure=another%20app', perms('linux', 'granted', 'granted', 'granted', 'outdated', 'another app', false), ALL],
    ['?platform=windows&helper=missing', perms('windows', 'not-needed', 'not-needed', 'not-needed', 'not-needed', null, true), SAMPLE],
  ];
  const ctx = await h.context();
  for (const [query, permissions, keyboards] of cases) {
    const page = await openSim(query, { context: ctx });
    const got = await page.evaluate(async () => {
      const { api } = window.lm.settings;
      return { system: await api.refreshSystem(true), permissions: await api.permissions(), keyboards: await api.keyboards() };
    });
    assert.deepEqual(got.system, { permissions, keyboards }, query);
    assert.deepEqual(Object.keys(got.system.permissions), Object.keys(permissions), 'field order');
    assert.deepEqual(got.permissions, permissions, query);
    assert.deepEqual(got.keyboards, keyboards, query);
    await page.close();
  }
});

test('the fixed answers outside the shell', async () => {
  const page = await openSim('?update');
  const got = await page.evaluate(async () => {
    const { api } = window.lm.settings;
    const off = await api.onSystem(() => {});
    return {
      version: await api.version(),
      update: await api.checkForUpdate(),
      detect: await api.getAutoDetect(),
      detectOn: await api.setAutoDetect(true),
      detectAfter: await api.getAutoDetect(),
      prefs: await api.islandPrefs(),
      setPrefs: await api.setIslandPrefs({ width: 400, radius: 12, scale: 1, layer: 'windows' }),
      prefsAfter: await api.islandPrefs(),
      launch: await api.launchInfo(),
      autostart: await api.getAutostart(),
      setAutostart: await api.setAutostart(true),
      layout: await api.panelLayout(),
      previewing: await api.islandPreviewing(),
      quit: await api.quit(),
      off: typeof off,
    };
  });
  assert.deepEqual(got, {
    version: '0.1.0-beta.1',
    update: { version: '0.1.0-beta.2', currentVersion: '0.1.0-beta.1', notes: 'Fixes and improvements.' },
    detect: { enabled: false, supported: true, running: false, needsPermission: false },
    detectOn: { enabled: true, supported: true, running: true, needsPermission: false },
    detectAfter: { enabled: true, supported: true, running: true, needsPermission: false },
    prefs: { width: null, radius: null, scale: null, layer: null },
    setPrefs: undefined,
    prefsAfter: { width: 400, radius: 12, scale: 1, layer: 'windows' },
    launch: { firstRun: false, atLogin: false },
    autostart: false,
    setAutostart: true,
    layout: null,
    previewing: false,
    quit: undefined,
    off: 'function',
  });
  const plain = await openSim('');
  assert.equal(await plain.evaluate(() => window.lm.settings.api.checkForUpdate()), null);
});

test('inside the shell the simulation stays out of the way', async () => {
  const ctx = await h.context({ bridge: { get_state: { phase: 'idle', fromShell: true } } });
  await ctx.addInitScript(([k]) => {
    localStorage.setItem(k, JSON.stringify({ totalMs: null, lockedAt: Date.now() }));
  }, [RECORD]);
  const page = await h.openReady(HARNESS, { context: ctx });
  assert.deepEqual(await state(page), { phase: 'idle', fromShell: true });
  await page.keyboard.press('a');
  await page.clock.runFor(1000);
  assert.deepEqual((await h.calls(page)).map((c) => c.name), ['get_state']);
});
