// The status island page, continued: the key trail, the hold to unlock and the screenshots of
// each view, against the fake bridge and Playwright's clock.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHarness } from './harness.mjs';
import { locked, arming, idle, BAR, TALL, TALL_NOTCH, openIsland, view } from './island-fixture.mjs';

const h = useHarness();

test('the key trail keeps four caps, widens long labels and empties 2400 ms after the last key', async () => {
  const page = await openIsland(h, { bridge: { get_state: locked(60000, 120000) } });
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
    const page = await openIsland(h, { settings: c.settings, island: c.island, bridge: { get_state: locked(60000, 120000) } });
    await h.emit(page, 'key-swallowed', { label: 'A' });
    await h.emit(page, 'island-preview', null);
    const got = await view(page);
    assert.deepEqual([got.trailHidden, got.keys, got.dataKeys, got.subShown], [true, [], null, true], c.name);
  }
});

test('holding the button for the hold time unlocks', async () => {
  const page = await openIsland(h, { bridge: { get_state: locked(60000, 120000) } });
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
    const bar = await openIsland(h, { island, bridge: { get_state: arming(2400) }, viewport: BAR });
    await h.shot(bar, `island-${p.platform}-arming`);
    await h.emit(bar, 'lock-state', locked(4000, 30000));
    await h.emit(bar, 'lock-state', idle(23));
    await h.shot(bar, `island-${p.platform}-done`);

    const tall = await openIsland(h, { island, bridge: { get_state: locked(102000, 120000) }, viewport: p.tall });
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
