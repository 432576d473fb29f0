// The status island page: the browser samples, the locked view, the start-up listeners and the
// arming and idle views, against the fake bridge and Playwright's clock.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHarness } from './harness.mjs';
import { locked, arming, idle, BAR, TALL_NOTCH, openIsland, view } from './island-fixture.mjs';

const h = useHarness();

test('outside the shell the samples show: done on Linux, arming, and the locked card', async () => {
  const done = await openIsland(h, { bridge: null, query: '?state=done&platform=linux', viewport: BAR });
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

  const arm = await openIsland(h, { bridge: null, query: '?state=arming', viewport: BAR });
  got = await view(arm);
  assert.deepEqual([got.state, got.armCount, got.platform, got.notch], ['arming', '3', 'macos', 'true']);

  const lockedSample = await openIsland(h, { bridge: null, viewport: TALL_NOTCH });
  got = await view(lockedSample);
  assert.deepEqual(
    [got.state, got.time, got.sub, got.keys.map((k) => k.text)],
    ['locked', '1:42', 'Pointer still works', ['J', 'K', 'space']],
  );
  const noNotch = await openIsland(h, { bridge: null, query: '?notch=0&platform=windows' });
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
  const page = await openIsland(h, { bridge: { get_state: locked(102000, 120000) } });
  let got = await view(page);
  assert.deepEqual([got.state, got.time, got.offset], ['locked', '1:42', '47.13'], 'the get_state answer is drawn');
  for (const c of cases) {
    await h.emit(page, 'lock-state', c.state);
    got = await view(page);
    const picked = Object.fromEntries(Object.keys(c.want).map((k) => [k, got[k]]));
    assert.deepEqual(picked, c.want, c.name);
  }
  const windows = await openIsland(h, { island: { platform: 'windows', notch: false, prefs: null }, bridge: { get_state: locked(9000, 30000) } });
  got = await view(windows);
  assert.equal(got.sub, '0:09 left · Ctrl + Alt + U');
  const ring = await windows.evaluate(() => ({
    time: document.getElementById('time').checkVisibility(),
    icon: document.getElementById('ring-icon').checkVisibility(),
    hint: document.getElementById('hint').checkVisibility(),
  }));
  assert.deepEqual(ring, { time: false, icon: true, hint: false }, 'on Windows the ring shows the lock icon instead');
});

test('start-up inside the shell: the query, then the four listeners in order, then ready', async () => {
  const page = await openIsland(h, { bridge: { get_state: arming(2400) }, waitFor: null });
  await page.waitForFunction(() => window.__lmCalls.some((c) => c.name === 'shell:window|ready'));
  const calls = (await h.calls(page)).map((c) => `${c.kind} ${c.name}`);
  assert.deepEqual(calls, [
    'invoke island_previewing',
    'invoke get_state',
    'listen island-prefs',
    'listen island-preview',
    'listen lock-state',
    'listen key-swallowed',
    'invoke shell:window|ready',
  ]);
  assert.equal((await view(page)).state, 'arming');

  const preview = await openIsland(h, { bridge: { island_previewing: true, get_state: arming(2400) } });
  const got = await view(preview);
  assert.deepEqual([got.state, got.time, got.keys.map((k) => k.text)], ['locked', '1:42', ['J', 'K', 'space']]);
  assert.ok(!(await h.calls(preview)).some((c) => c.name === 'get_state'), 'a previewing island does not ask for the state');

  // Without a fallback, a failed query leaves the island empty and listening to nothing.
  const failed = await openIsland(h, { bridge: { island_previewing: { reject: 'no window' } }, waitFor: null });
  await failed.waitForFunction(() => window.__lmCalls.length > 0);
  assert.equal((await view(failed)).state, 'none');
  assert.ok(!(await h.calls(failed)).some((c) => c.kind === 'listen'));
  assert.deepEqual(failed.lmErrors ?? [], []);
});

test('arming counts whole seconds up, at least 1, and a click on the bar cancels', async () => {
  const page = await openIsland(h, { viewport: BAR });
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
  const page = await openIsland(h, { viewport: BAR });
  await h.emit(page, 'lock-state', arming(1000));
  await h.emit(page, 'lock-state', idle(0));
  assert.equal((await view(page)).state, 'arming', 'cancelled while arming');

  for (const [n, text] of [[1, '1 key ignored'], [0, '0 keys ignored'], [23, '23 keys ignored']]) {
    await h.emit(page, 'lock-state', locked(5000, 30000));
    await h.emit(page, 'lock-state', idle(n));
    const got = await view(page);
    assert.deepEqual([got.state, got.doneCount], ['done', text]);
  }

  const failed = await openIsland(h, { viewport: BAR });
  await h.emit(failed, 'lock-state', locked(5000, 30000));
  await h.emit(failed, 'lock-state', idle(4, 'The keyboard could not be taken'));
  assert.equal((await view(failed)).state, 'locked');
});
