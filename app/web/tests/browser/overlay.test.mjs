// The cover page: countdown, caution, announcements, the key trail and the unlock chord against
// the fake bridge, and its return to the panel page in the browser simulation.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHarness, CLOCK_START } from './harness.mjs';

const h = useHarness();

const SETTINGS_KEY = 'lumarel.settings.v1';
const RECORD_KEY = 'lumarel.sim.v1';
const IDLE = { phase: 'idle', armingMsLeft: null, remainingMs: null, totalMs: null, keysIgnored: 0, error: null };
const locked = (remainingMs, totalMs) => ({ ...IDLE, phase: 'locked', remainingMs, totalMs });
const SCREEN = { width: 1440, height: 900 };

async function openCover({ bridge = {}, settings, record, query = '', colorScheme = 'light', waitFor = 'get_state' } = {}) {
  const answers = bridge && { permissions: { platform: 'macos' }, get_state: locked(120000, 120000), ...bridge };
  const ctx = await h.context({ bridge: answers, viewport: SCREEN, colorScheme });
  await ctx.addInitScript(
    ([stored, settingsKey, lockRecord, recordKey]) => {
      if (stored) localStorage.setItem(settingsKey, JSON.stringify(stored));
      if (lockRecord && !sessionStorage.getItem('lm-test-seeded')) {
        sessionStorage.setItem('lm-test-seeded', '1');
        localStorage.setItem(recordKey, JSON.stringify(lockRecord));
      }
    },
    [settings, SETTINGS_KEY, record, RECORD_KEY],
  );
  const page = await h.open(`/overlay.html${query}`, { context: ctx });
  if (answers && waitFor) {
    await page.waitForFunction((name) => window.__lmCalls.some((c) => c.name === name), waitFor);
  }
  await page.evaluate(() => document.fonts.ready);
  return page;
}

function view(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      caution: $('countdown').classList.contains('lm-overlay__timer--caution'),
      time: $('time').textContent,
      fill: $('bar').style.transform,
      label: $('countdown').getAttribute('aria-label'),
      countdownShown: $('countdown').checkVisibility(),
      foreverShown: $('forever').checkVisibility(),
      keys: [...$('keys').children].map((k) => ({ text: k.textContent, html: k.innerHTML, cls: k.className })),
      opacities: [...$('keys').children].map((k) => getComputedStyle(k).opacity),
      trailShown: $('keys').checkVisibility(),
      escape: [...$('escape-keys').querySelectorAll('kbd')].map((k) => k.textContent),
      hintShown: $('hold-hint').checkVisibility(),
    };
  });
}

const scale = (transform) => Number(/^scaleX\((.*)\)$/.exec(transform)?.[1]);

test('the countdown: caution at 10 s, the fill, and the label announced by buckets', async () => {
  const page = await openCover({ bridge: { get_state: locked(10000, 120000) } });
  let got = await view(page);
  assert.deepEqual([got.caution, got.time, got.label, got.countdownShown, got.foreverShown], [true, '0:10', '0:10 left', true, false]);
  assert.ok(Math.abs(scale(got.fill) - 10000 / 120000) < 1e-5, got.fill);

  await h.emit(page, 'lock-state', locked(10001, 120000));
  got = await view(page);
  assert.deepEqual([got.caution, got.time, got.label], [false, '0:11', '0:11 left']);
  await h.emit(page, 'lock-state', locked(10000, 120000));
  got = await view(page);
  assert.deepEqual([got.caution, got.time, got.label], [true, '0:10', '0:10 left']);

  // Every 10 s outside the caution window (10 001 to 20 000 ms is one bucket), every second inside it.
  const steps = [
    [30000, '0:30', '0:30 left'],
    [25000, '0:25', '0:30 left'],
    [20000, '0:20', '0:20 left'],
    [10001, '0:11', '0:20 left'],
    [9800, '0:10', '0:10 left'],
    [9200, '0:10', '0:10 left'],
    [9000, '0:09', '0:09 left'],
    [0, '0:00', '0:00 left'],
  ];
  for (const [r, time, label] of steps) {
    await h.emit(page, 'lock-state', locked(r, 120000));
    got = await view(page);
    assert.deepEqual([got.time, got.label], [time, label], `remainingMs ${r}`);
  }
});

test('fills are held within 0 and 1, and a total of zero gives an empty bar, not NaN', async () => {
  const page = await openCover();
  for (const [r, total, want] of [[120000, 120000, 1], [60000, 120000, 0.5], [200000, 120000, 1], [0, 0, 0], [5000, 0, 0], [-5, 1000, 0]]) {
    await h.emit(page, 'lock-state', locked(r, total));
    const got = await view(page);
    assert.equal(scale(got.fill), want, `${r} of ${total}`);
    assert.ok(!got.time.includes('NaN') && !got.label.includes('NaN'));
  }
});

test('a lock without a timer hides the countdown and never touches its label', async () => {
  const page = await openCover({ bridge: { get_state: locked(null, null) } });
  await h.emit(page, 'lock-state', locked(null, null));
  await h.emit(page, 'lock-state', { ...IDLE, phase: 'arming', armingMsLeft: 1000 });
  const got = await view(page);
  assert.deepEqual(
    [got.countdownShown, got.foreverShown, got.label, got.time],
    [false, true, 'Time left', '–:––'],
  );
  assert.equal(await page.locator('#forever').textContent(), "Unlock when you're done");
  await h.shot(page, 'overlay-light-no-timer');
});

test('the trail keeps six keys, fading by age; labels are text and the wide rule holds', async () => {
  const page = await openCover({ bridge: { get_state: locked(60000, 120000) } });
  for (const label of ['A', 'space', '⌫', 'Esc', '⏎', '<i>x</i>', 'B']) await h.emit(page, 'key-swallowed', { label });
  let got = await view(page);
  assert.deepEqual(got.keys.map((k) => [k.text, k.cls]), [
    ['space', 'lm-key lm-key--fresh lm-key--space'],
    ['⌫', 'lm-key lm-key--fresh'],
    ['Esc', 'lm-key lm-key--fresh lm-key--wide'],
    ['⏎', 'lm-key lm-key--fresh'],
    ['<i>x</i>', 'lm-key lm-key--fresh lm-key--wide'],
    ['B', 'lm-key lm-key--fresh'],
  ]);
  assert.equal(got.keys[4].html, '&lt;i&gt;x&lt;/i&gt;');
  await h.shot(page, 'overlay-light-keys-fresh');

  await page.clock.runFor(700);
  got = await view(page);
  assert.ok(got.keys.every((k) => !k.cls.includes('lm-key--fresh')));
  assert.deepEqual(got.opacities, ['0.16', '0.24', '0.36', '0.52', '0.72', '1']);
  // The cover's trail is not cleared by time.
  await page.clock.runFor(60000);
  assert.equal((await view(page)).keys.length, 6);
});

test('with showKeys off the trail stays hidden and empty', async () => {
  const page = await openCover({ settings: { showKeys: false } });
  for (const label of ['A', 'B']) await h.emit(page, 'key-swallowed', { label });
  const got = await view(page);
  assert.deepEqual([got.trailShown, got.keys], [false, []]);
});

test('listeners come before the queries, so a failed permissions query leaves a live cover', async () => {
  const page = await openCover({ bridge: { permissions: { platform: 'linux' } }, waitFor: 'shell:window|ready' });
  assert.deepEqual((await h.calls(page)).map((c) => `${c.kind} ${c.name}`), [
    'listen lock-state',
    'listen key-swallowed',
    'invoke permissions',
    'invoke get_state',
    'invoke shell:window|ready',
  ]);
  assert.deepEqual((await view(page)).escape, ['Ctrl', 'Alt', 'U']);
  // The caps read as plain text on the cover: off macOS joined as the panel and islands write them.
  const linuxHint = await page.locator('#hold-hint').textContent();
  assert.equal(linuxHint.replace(/\s+/g, ' ').trim(), 'or press Ctrl + Alt + U');
  const mac = await openCover();
  let got = await view(mac);
  assert.deepEqual([got.escape, got.hintShown], [['⌃', '⌥', 'U'], true]);
  const hint = await mac.locator('#hold-hint').textContent();
  assert.equal(hint.replace(/\s+/g, ' ').trim(), 'or press ⌃⌥U');

  const failed = await openCover({ bridge: { permissions: { reject: 'no permissions' }, get_state: locked(30000, 120000) } });
  got = await view(failed);
  assert.deepEqual([got.time, got.escape, got.hintShown], ['0:30', [], false], 'no guessed chord');
  await h.emit(failed, 'lock-state', locked(29800, 120000));
  await h.emit(failed, 'key-swallowed', { label: 'Q' });
  got = await view(failed);
  assert.deepEqual([got.time, got.keys.map((k) => k.text)], ['0:30', ['Q']]);
  await h.emit(failed, 'lock-state', locked(9000, 120000));
  assert.equal((await view(failed)).time, '0:09');
});

test('holding the button unlocks; an idle state inside the shell stays on the cover', async () => {
  const page = await openCover();
  const box = await page.locator('#hold').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.clock.runFor(1600);
  await page.mouse.up();
  assert.equal((await h.calls(page)).filter((c) => c.name === 'unlock').length, 1);
  await h.emit(page, 'lock-state', IDLE);
  assert.match(page.url(), /\/overlay\.html$/);
});

test('in the simulation the cover follows the lock and turns into the panel page when it ends', async () => {
  const cases = [
    { name: 'the timer runs out', end: (page) => page.clock.runFor(4000) },
    {
      name: 'the unlock chord',
      end: async (page) => {
        await page.keyboard.down('Control');
        await page.keyboard.down('Alt');
        await page.keyboard.press('KeyU');
        await page.keyboard.up('Alt');
        await page.keyboard.up('Control');
      },
    },
  ];
  for (const c of cases) {
    const page = await openCover({
      bridge: null,
      query: '?platform=linux',
      record: { totalMs: 5000, lockedAt: CLOCK_START - 2000 },
    });
    await page.waitForFunction(() => document.querySelectorAll('#escape-keys kbd').length === 3);
    let got = await view(page);
    assert.deepEqual([got.time, got.caution, got.escape], ['0:03', true, ['Ctrl', 'Alt', 'U']], c.name);
    await page.keyboard.press('KeyJ');
    assert.deepEqual((await view(page)).keys.map((k) => k.text), ['J']);
    await page.clock.runFor(400);
    got = await view(page);
    assert.equal(got.time, '0:03');

    const panel = page.waitForURL(/\/index\.html$/);
    await c.end(page);
    await panel;
  }
});

test('a cover opened after the simulated lock has ended goes straight to the panel page', async () => {
  const ctx = await h.context({ viewport: SCREEN });
  const page = await ctx.newPage();
  const panel = page.waitForURL(/\/index\.html$/);
  await page.goto('/overlay.html');
  await panel;
});

test('screenshots at a screen size, light and dark', async () => {
  for (const colorScheme of ['light', 'dark']) {
    const page = await openCover({ bridge: { get_state: locked(102000, 120000) }, colorScheme });
    await h.shot(page, `overlay-${colorScheme}-timed`);
    for (const label of ['J', 'K', 'L', 'space', '⏎', 'A']) await h.emit(page, 'key-swallowed', { label });
    await page.clock.runFor(700);
    await h.emit(page, 'lock-state', locked(8000, 120000));
    await h.shot(page, `overlay-${colorScheme}-caution-keys`);
    await h.emit(page, 'lock-state', locked(null, null));
    await h.shot(page, `overlay-${colorScheme}-no-timer`);
  }
});
