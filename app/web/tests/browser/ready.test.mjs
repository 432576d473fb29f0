// Each page tells the shell it is ready (its window may show) only once its real state is drawn,
// with its first view settled; a page whose start-up fails says so too, so that its window shows
// without waiting out the shell's bound. The panel says it again each time it opens.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHarness } from './harness.mjs';
import { answers as panelAnswers, PANEL } from './panel-fixture.mjs';
import { linuxSystem } from './linux-fixture.mjs';
import { arming, locked, BAR } from './island-fixture.mjs';

const h = useHarness();
const READY = 'shell:window|ready';
const linux = linuxSystem({ helper: 'missing', x11: true });

// Runs in the page after the fake bridge: what the page shows when it says it is ready.
function watchReady() {
  const bridge = window.__LM_BRIDGE;
  const invoke = bridge.invoke.bind(bridge);
  window.__lmAtReady = [];
  bridge.invoke = (cmd, args) => {
    if (cmd === 'shell:window|ready') {
      window.__lmAtReady.push({
        text: document.body.innerText.replace(/\s+/g, ' '),
        moving: document
          .getAnimations()
          .filter((a) => a.playState === 'running' && a.effect.getComputedTiming().iterations !== Infinity)
          .map((a) => a.animationName),
        before: window.__lmCalls.map((c) => c.name),
        live: document.getElementById('wl')?.dataset.live ?? null,
      });
    }
    return invoke(cmd, args);
  };
}

async function open(path, { bridge, startup, viewport }) {
  const ctx = await h.context({ bridge, viewport });
  await ctx.addInitScript((values) => Object.assign(window, values), startup ?? {});
  await ctx.addInitScript(watchReady);
  const page = await h.open(path, { context: ctx });
  // Fonts and timers of start-up are on the test clock.
  for (let i = 0; i < 100; i++) {
    if (await page.evaluate(() => window.__lmAtReady.length > 0)) break;
    await page.clock.runFor(100);
  }
  return page;
}
const atReady = (page) => page.evaluate(() => window.__lmAtReady);

const PAGES = [
  {
    name: 'panel',
    path: '/index.html',
    startup: { __LM_SHELL: 'panel', __LM_MATERIAL: 'native', __LM_PLATFORM: 'linux' },
    viewport: PANEL,
    bridge: panelAnswers({ refresh_system: linux }),
    fail: { refresh_system: { reject: 'no system' } },
    // The footer names the keys, from the system's answer; the words of a page still waiting for it
    // do not show.
    shows: ['Lock keyboard', 'Ctrl + Alt + U unlocks'],
    hides: ['Input Monitoring'],
    after: ['get_state', 'refresh_system', 'panel-closing'],
  },
  {
    name: 'tour',
    path: '/welcome.html',
    bridge: { refresh_system: linux, get_autostart: false },
    fail: { refresh_system: { reject: 'no system' } },
    viewport: { width: 520, height: 680 },
    shows: ['Welcome to Lumarel', 'Get started'],
    hides: [],
    after: ['refresh_system', 'system-changed'],
    live: 'true',
  },
  {
    name: 'arming island',
    path: '/island.html',
    startup: { __LM_ISLAND: { platform: 'linux', notch: false, prefs: {} } },
    bridge: { island_previewing: false, get_state: arming(2400) },
    fail: { get_state: { reject: 'no state' } },
    viewport: BAR,
    shows: ['Locking in', '3', 'Cancel'],
    hides: [],
    after: ['get_state', 'key-swallowed'],
  },
  {
    name: 'cover',
    path: '/overlay.html',
    bridge: { permissions: linux.permissions, get_state: locked(120000, 120000) },
    fail: { permissions: { reject: 'no permissions' }, get_state: { reject: 'no state' } },
    viewport: { width: 1280, height: 800 },
    shows: ['Keyboard locked', '2:00', 'Ctrl + Alt + U'],
    hides: ['–:––'],
    after: ['permissions', 'get_state'],
  },
];

for (const p of PAGES) {
  test(`the ${p.name} says it is ready once its real state is drawn, its first view settled`, async () => {
    const page = await open(p.path, p);
    const said = await atReady(page);
    assert.equal(said.length, 1, 'said ready once');
    const [at] = said;
    for (const words of p.shows) assert.ok(at.text.includes(words), `shows "${words}" when ready: ${at.text}`);
    for (const words of p.hides) assert.ok(!at.text.includes(words), `"${words}" when ready`);
    for (const call of p.after) assert.ok(at.before.includes(call), `${call} before ready: ${at.before}`);
    assert.deepEqual(at.moving, [], 'an entrance still under way when the window shows');
    assert.equal(at.live, p.live ?? null);
  });

  test(`the ${p.name} says it is ready when its start-up fails`, async () => {
    const page = await open(p.path, { ...p, bridge: { ...p.bridge, ...p.fail } });
    assert.equal((await atReady(page)).length, 1);
  });
}

test('the panel says it is ready again as it opens, after fitting itself to its new place', async () => {
  const page = await open('/index.html', PAGES[0]);
  assert.equal((await atReady(page)).length, 1);
  const fits = async () => (await h.calls(page)).filter((c) => c.name === 'fit_panel').map((c) => c.args.height);
  const before = await fits();
  // Opened under the tray icon, hidden: the shell says its window waits for the page again, then
  // the caret takes room above the card.
  await page.evaluate(() => {
    window.__LM_AWAITED = 1;
  });
  await h.emit(page, 'panel-caret', { x: 190 });
  await h.emit(page, 'panel-open', null);
  await page.waitForFunction(() => window.__lmAtReady.length === 2);
  const calls = await h.calls(page);
  const names = calls.map((c) => c.name);
  const fitted = names.lastIndexOf('fit_panel');
  assert.ok(fitted > names.indexOf(READY) && fitted < names.lastIndexOf(READY), `fitted before ready: ${names}`);
  assert.equal((await fits()).at(-1), before.at(-1) + 16, 'the caret added to the height');
  assert.deepEqual(
    calls.filter((c) => c.name === READY).map((c) => c.args),
    [{ awaited: 0 }, { awaited: 1 }],
    'each word echoes the waits the page has seen',
  );
});
