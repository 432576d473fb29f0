// The status island page: its views, the start-up values, the prefs, the key trail and the
// browser samples, against the fake bridge and Playwright's clock.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHarness } from './harness.mjs';

const h = useHarness();

const SETTINGS_KEY = 'lumarel.settings.v1';
const IDLE = { phase: 'idle', armingMsLeft: null, remainingMs: null, totalMs: null, keysIgnored: 0, error: null };
const locked = (remainingMs, totalMs, more = {}) => ({ ...IDLE, phase: 'locked', remainingMs, totalMs, ...more });
const arming = (armingMsLeft) => ({ ...IDLE, phase: 'arming', armingMsLeft });
const idle = (keysIgnored, error = null) => ({ ...IDLE, keysIgnored, error });

// The island's window sizes: compact bars, and the tall locked view with and without the notch.
const BAR = { width: 440, height: 40 };
const TALL = { width: 480, height: 160 };
const TALL_NOTCH = { width: 480, height: 172 };

// Opens the island inside the (fake) shell, or as a plain page when `bridge` is null, and waits
// until its start-up has gone as far as it will.
async function openIsland({ island, settings, bridge = {}, query = '', viewport = TALL, waitFor = 'key-swallowed' } = {}) {
  const answers = bridge && { island_previewing: false, get_state: IDLE, ...bridge };
  const ctx = await h.context({ bridge: answers, viewport, colorScheme: 'light' });
  await ctx.addInitScript(
    ([startup, stored, key]) => {
      if (startup) window.__LM_ISLAND = startup;
      if (stored) localStorage.setItem(key, JSON.stringify(stored));
    },
    [island, settings, SETTINGS_KEY],
  );
  const page = await h.open(`/island.html${query}`, { context: ctx });
  if (answers && waitFor) {
    await page.waitForFunction((name) => window.__lmCalls.some((c) => c.kind === 'listen' && c.name === name), waitFor);
  }
  await page.evaluate(() => document.fonts.ready);
  return page;
}

// Everything a test reads back from the page, in one round trip.
function view(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const root = document.documentElement;
    const shown = (e) => !!e && e.checkVisibility();
    return {
      state: $('island').dataset.state,
      caution: $('island').classList.contains('island--caution'),
      time: $('time').textContent,
      ringLabel: $('ring').getAttribute('aria-label'),
      offset: $('arc').style.strokeDashoffset,
      sub: $('sub').textContent,
      subShown: shown($('sub')),
      dataKeys: $('island').dataset.keys ?? null,
      keys: [...$('keys').children].map((k) => ({ text: k.textContent, html: k.innerHTML, cls: k.className })),
      trailHidden: $('keys').hidden,
      armCount: $('arm-count').textContent,
      doneCount: $('done-count').textContent,
      hint: $('hint').textContent,
      platform: root.dataset.platform,
      notch: root.dataset.notch,
      radius: root.style.getPropertyValue('--island-r'),
      scale: root.style.getPropertyValue('--island-scale'),
      shownViews: ['arming', 'locked', 'done'].filter((id) => shown($(id))),
    };
  });
}

test('outside the shell the samples show: done on Linux, arming, and the locked card', async () => {
  const done = await openIsland({ bridge: null, query: '?state=done&platform=linux', viewport: BAR });
  let got = await view(done);
  assert.equal(got.state, 'done');
  assert.deepEqual(got.shownViews, ['done']);
  assert.equal(await done.locator('#done').innerText(), 'Unlocked\n23 keys ignored');
  assert.equal(got.platform, 'linux');
  // The Linux island is drawn in surface-raised of the dark theme.
  const bg = await done.evaluate(() => getComputedStyle(document.getElementById('done')).backgroundColor);
  assert.equal(bg, 'rgb(32, 27, 23)');
  assert.equal(await done.evaluate(() => window.__LM_BRIDGE), undefined, 'outside the shell');
  await h.shot(done, 'island-linux-done');

  const arm = await openIsland({ bridge: null, query: '?state=arming', viewport: BAR });
  got = await view(arm);
  assert.deepEqual([got.state, got.armCount, got.platform, got.notch], ['arming', '3', 'macos', 'true']);

  const lockedSample = await openIsland({ bridge: null, viewport: TALL_NOTCH });
  got = await view(lockedSample);
  assert.deepEqual(
    [got.state, got.time, got.sub, got.keys.map((k) => k.text)],
    ['locked', '1:42', 'Pointer still works', ['J', 'K', 'space']],
  );
  const noNotch = await openIsland({ bridge: null, query: '?notch=0&platform=windows' });
  got = await view(noNotch);
  assert.deepEqual([got.platform, got.notch, got.radius], ['windows', 'false', '24px']);
});

test('a locked state draws the ring, the time and the line', async () => {
  const cases = [
    {
      name: '9 s of 30 s is in the caution window',
      state: locked(9000, 30000),
      want: { caution: true, time: '0:09', sub: 'Unlocking soon', ringLabel: '0:09 left', offset: '219.94' },
    },
    {
      name: '10 001 ms is just outside it',
      state: locked(10001, 30000),
      want: { caution: false, time: '0:11', sub: 'Pointer still works', ringLabel: '0:11 left', offset: '209.46' },
    },
    {
      name: 'no timer',
      state: locked(null, null),
      want: { caution: false, time: '∞', sub: 'No timer', ringLabel: 'No timer', offset: '0' },
    },
    {
      name: 'a total of zero empties the ring instead of dividing by it',
      state: locked(0, 0),
      want: { caution: true, time: '0:00', sub: 'Unlocking soon', ringLabel: '0:00 left', offset: '314.2' },
    },
    {
      name: 'more left than the total keeps the ring full',
      state: locked(40000, 30000),
      want: { caution: false, time: '0:40', sub: 'Pointer still works', ringLabel: '0:40 left', offset: '0' },
    },
  ];
  const page = await openIsland({ bridge: { get_state: locked(102000, 120000) } });
  let got = await view(page);
  assert.deepEqual([got.state, got.time, got.offset], ['locked', '1:42', '47.13'], 'the get_state answer is drawn');
  for (const c of cases) {
    await h.emit(page, 'lock-state', c.state);
    got = await view(page);
    const picked = Object.fromEntries(Object.keys(c.want).map((k) => [k, got[k]]));
    assert.deepEqual(picked, c.want, c.name);
  }
  const windows = await openIsland({ island: { platform: 'windows', notch: false, prefs: null }, bridge: { get_state: locked(9000, 30000) } });
  got = await view(windows);
  assert.equal(got.sub, '0:09 left · Ctrl + Alt + U');
  const ring = await windows.evaluate(() => ({
    time: document.getElementById('time').checkVisibility(),
    icon: document.getElementById('ring-icon').checkVisibility(),
    hint: document.getElementById('hint').checkVisibility(),
  }));
  assert.deepEqual(ring, { time: false, icon: true, hint: false }, 'on Windows the ring shows the lock icon instead');
});

test('start-up inside the shell: the query, then the four listeners in order', async () => {
  const page = await openIsland({ bridge: { get_state: arming(2400) } });
  const calls = (await h.calls(page)).map((c) => `${c.kind} ${c.name}`);
  assert.deepEqual(calls, [
    'invoke island_previewing',
    'invoke get_state',
    'listen island-prefs',
    'listen island-preview',
    'listen lock-state',
    'listen key-swallowed',
  ]);
  assert.equal((await view(page)).state, 'arming');

  const preview = await openIsland({ bridge: { island_previewing: true, get_state: arming(2400) } });
  const got = await view(preview);
  assert.deepEqual([got.state, got.time, got.keys.map((k) => k.text)], ['locked', '1:42', ['J', 'K', 'space']]);
  assert.ok(!(await h.calls(preview)).some((c) => c.name === 'get_state'), 'a previewing island does not ask for the state');

  // Without a fallback, a failed query leaves the island empty and listening to nothing.
  const failed = await openIsland({ bridge: { island_previewing: { reject: 'no window' } }, waitFor: null });
  await failed.waitForFunction(() => window.__lmCalls.length > 0);
  assert.equal((await view(failed)).state, 'none');
  assert.ok(!(await h.calls(failed)).some((c) => c.kind === 'listen'));
  assert.deepEqual(failed.lmErrors ?? [], []);
});

test('arming counts whole seconds up, at least 1, and a click on the bar cancels', async () => {
  const page = await openIsland({ viewport: BAR });
  for (const [left, count] of [[3000, '3'], [2400, '3'], [2001, '3'], [2000, '2'], [200, '1'], [0, '1'], [null, '1']]) {
    await h.emit(page, 'lock-state', arming(left));
    assert.equal((await view(page)).armCount, count, `armingMsLeft ${left}`);
  }
  assert.deepEqual((await view(page)).shownViews, ['arming']);
  await page.click('#arming');
  const unlocks = (await h.calls(page)).filter((c) => c.name === 'unlock');
  assert.deepEqual(unlocks, [{ kind: 'invoke', name: 'unlock', args: {} }]);
});

test('idle after a lock shows the done bar; a cancelled arming or a failure changes nothing', async () => {
  const page = await openIsland({ viewport: BAR });
  await h.emit(page, 'lock-state', arming(1000));
  await h.emit(page, 'lock-state', idle(0));
  assert.equal((await view(page)).state, 'arming', 'cancelled while arming');

  for (const [n, text] of [[1, '1 key ignored'], [0, '0 keys ignored'], [23, '23 keys ignored']]) {
    await h.emit(page, 'lock-state', locked(5000, 30000));
    await h.emit(page, 'lock-state', idle(n));
    const got = await view(page);
    assert.deepEqual([got.state, got.doneCount], ['done', text]);
  }

  const failed = await openIsland({ viewport: BAR });
  await h.emit(failed, 'lock-state', locked(5000, 30000));
  await h.emit(failed, 'lock-state', idle(4, 'The keyboard could not be taken'));
  assert.equal((await view(failed)).state, 'locked');
});

test('the key trail keeps four caps, widens long labels and empties 2400 ms after the last key', async () => {
  const page = await openIsland({ bridge: { get_state: locked(60000, 120000) } });
  assert.equal((await view(page)).subShown, true);
  for (const label of ['A', 'space', '⏎', 'Esc', '<b>x</b>']) await h.emit(page, 'key-swallowed', { label });
  let got = await view(page);
  assert.equal(got.dataKeys, 'true');
  assert.equal(got.subShown, false, 'the trail takes the place of the line');
  assert.deepEqual(
    got.keys.map((k) => [k.text, k.cls]),
    [
      ['space', 'lm-key lm-key--swallowed lm-key--fresh lm-key--wide'],
      ['⏎', 'lm-key lm-key--swallowed lm-key--fresh'],
      ['Esc', 'lm-key lm-key--swallowed lm-key--fresh lm-key--wide'],
      ['<b>x</b>', 'lm-key lm-key--swallowed lm-key--fresh lm-key--wide'],
    ],
  );
  assert.equal(got.keys[3].html, '&lt;b&gt;x&lt;/b&gt;', 'labels go in as text');

  await page.clock.runFor(600);
  got = await view(page);
  assert.deepEqual(got.keys.map((k) => k.cls), [
    'lm-key lm-key--wide', 'lm-key', 'lm-key lm-key--wide', 'lm-key lm-key--wide',
  ]);

  // Each key restarts the 2400 ms: measured from the last one.
  await page.clock.runFor(1400);
  await h.emit(page, 'key-swallowed', { label: 'Z' });
  await page.clock.runFor(2399);
  got = await view(page);
  assert.deepEqual([got.dataKeys, got.keys.length], ['true', 4]);
  await page.clock.runFor(1);
  got = await view(page);
  assert.deepEqual([got.dataKeys, got.keys, got.subShown], [null, [], true]);
});

test('no caps with showKeys off or on Windows', async () => {
  const cases = [
    { name: 'showKeys off', settings: { showKeys: false }, island: { platform: 'macos', notch: true, prefs: null } },
    { name: 'Windows', settings: null, island: { platform: 'windows', notch: false, prefs: null } },
  ];
  for (const c of cases) {
    const page = await openIsland({ settings: c.settings, island: c.island, bridge: { get_state: locked(60000, 120000) } });
    await h.emit(page, 'key-swallowed', { label: 'A' });
    await h.emit(page, 'island-preview', null);
    const got = await view(page);
    assert.deepEqual([got.trailHidden, got.keys, got.dataKeys, got.subShown], [true, [], null, true], c.name);
  }
});

test('start-up values and prefs: notch, radius and a scale held to what the window is sized for', async () => {
  const cases = [
    { name: 'defaults on a notched Mac', island: { platform: 'macos', notch: true, prefs: null }, want: ['macos', 'true', '30px', '1'] },
    { name: 'layer windows turns the notch off', island: { platform: 'macos', notch: true, prefs: { layer: 'windows' } }, want: ['macos', 'false', '30px', '1'] },
    { name: 'no notch stays off', island: { platform: 'macos', notch: false, prefs: { layer: 'everything' } }, want: ['macos', 'false', '30px', '1'] },
    { name: 'scale 2 is clamped', island: { platform: 'linux', notch: false, prefs: { scale: 2, radius: 12 } }, want: ['linux', 'false', '12px', '1.3'] },
    { name: 'scale too small, radius negative', island: { platform: 'windows', notch: false, prefs: { scale: 0.1, radius: -8 } }, want: ['windows', 'false', '0px', '0.85'] },
    { name: 'unknown platform', island: { platform: 'beos', notch: false, prefs: { scale: 1.1, radius: null } }, want: ['beos', 'false', '24px', '1.1'] },
  ];
  for (const c of cases) {
    const page = await openIsland({ island: c.island });
    const got = await view(page);
    assert.deepEqual([got.platform, got.notch, got.radius, got.scale], c.want, c.name);
  }

  const page = await openIsland({ island: { platform: 'macos', notch: true, prefs: null } });
  assert.equal((await view(page)).hint, 'or ⌃⌥U');
  await h.emit(page, 'island-prefs', { width: 600, radius: 8, scale: 2, layer: 'windows' });
  let got = await view(page);
  assert.deepEqual([got.notch, got.radius, got.scale], ['false', '8px', '1.3']);
  await h.emit(page, 'island-prefs', { width: null, radius: null, scale: null, layer: null });
  got = await view(page);
  assert.deepEqual([got.notch, got.radius, got.scale], ['true', '30px', '1']);

  const linux = await openIsland({ island: { platform: 'linux', notch: false, prefs: null } });
  assert.equal((await view(linux)).hint, 'or Ctrl + Alt + U');
});

test('at scale 2 the locked card still fits the window the native side makes', async () => {
  // The native side sizes the tall island with the scale held to 1.3: 191 high, 203 with a notch.
  const cases = [
    { platform: 'macos', notch: true, viewport: { width: 480, height: 203 } },
    { platform: 'macos', notch: false, viewport: { width: 480, height: 191 } },
    { platform: 'linux', notch: false, viewport: { width: 480, height: 191 } },
    { platform: 'windows', notch: false, viewport: { width: 480, height: 191 } },
  ];
  for (const c of cases) {
    const page = await openIsland({
      island: { platform: c.platform, notch: c.notch, prefs: { scale: 2 } },
      bridge: { get_state: locked(9000, 30000) },
      viewport: c.viewport,
    });
    const overflow = await page.evaluate(() => {
      // Measured at rest, not while the view drops in.
      for (const animation of document.getAnimations()) animation.finish();
      const out = [];
      for (const id of ['locked', 'ring', 'sub', 'hold']) {
        const r = document.getElementById(id).getBoundingClientRect();
        if (r.bottom > innerHeight + 0.5 || r.right > innerWidth + 0.5 || r.left < -0.5 || r.top < -0.5) {
          out.push(`${id} ${JSON.stringify(r)}`);
        }
      }
      return out;
    });
    assert.deepEqual(overflow, [], `${c.platform} notch ${c.notch}`);
    await h.shot(page, `island-${c.platform}${c.notch ? '-notch' : ''}-scale-2`);
  }
});

test('holding the button for the hold time unlocks', async () => {
  const page = await openIsland({ bridge: { get_state: locked(60000, 120000) } });
  const box = await page.locator('#hold').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.clock.runFor(1600);
  await page.mouse.up();
  const unlocks = (await h.calls(page)).filter((c) => c.name === 'unlock');
  assert.equal(unlocks.length, 1);
  assert.equal(await page.locator('#hold-label').textContent(), 'Unlocking');
});

test('screenshots of each view at its window size', async () => {
  const platforms = [
    { platform: 'macos', notch: true, tall: TALL_NOTCH },
    { platform: 'windows', notch: false, tall: TALL },
    { platform: 'linux', notch: false, tall: TALL },
  ];
  for (const p of platforms) {
    const island = { platform: p.platform, notch: p.notch, prefs: null };
    const bar = await openIsland({ island, bridge: { get_state: arming(2400) }, viewport: BAR });
    await h.shot(bar, `island-${p.platform}-arming`);
    await h.emit(bar, 'lock-state', locked(4000, 30000));
    await h.emit(bar, 'lock-state', idle(23));
    await h.shot(bar, `island-${p.platform}-done`);

    const tall = await openIsland({ island, bridge: { get_state: locked(102000, 120000) }, viewport: p.tall });
    await h.shot(tall, `island-${p.platform}-locked`);
    for (const label of ['J', 'K', 'space']) await h.emit(tall, 'key-swallowed', { label });
    await tall.clock.runFor(600);
    await h.shot(tall, `island-${p.platform}-keys`);
    await h.emit(tall, 'lock-state', locked(9000, 30000));
    await tall.clock.runFor(2400);
    await h.shot(tall, `island-${p.platform}-caution`);
    await h.emit(tall, 'lock-state', locked(null, null));
    await h.shot(tall, `island-${p.platform}-no-timer`);
  }
});
