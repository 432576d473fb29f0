// The panel page's boxes and panel behaviour, continued: the island card and its previews, other
// platforms, fitting the window, scroll flags, Escape, presentation and the simulated lock flow.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHarness } from './harness.mjs';
import { IDLE, KEYBOARDS, openPanel, invokes, lastInvoke, view, named, countOf, system } from './panel-fixture.mjs';

const h = useHarness();

test('island card: summary, expanding, ranges, sizes, layer, reset and previews', async () => {
  const page = await openPanel(h, { bridge: { get_island_prefs: { width: 700, radius: null, scale: 1.2, layer: 'bogus' } } });
  let v = await view(page);
  assert.equal(v.islandLabel, 'Island');
  // A stored width beyond the slider still shows, and the fill stops at the end.
  assert.equal(v.islandSummary, '700 px · 30 px radius · Large');
  await page.click('#isl-toggle');
  const body = await page.evaluate(() => ({
    expanded: document.getElementById('isl-toggle').getAttribute('aria-expanded'),
    hidden: document.getElementById('isl-body').hidden,
    fill: document.getElementById('isl-width').style.getPropertyValue('--p'),
    layer: [...document.querySelectorAll('#isl-layer button')].map((b) => [b.textContent, b.getAttribute('aria-checked')]),
    focused: document.activeElement.id,
  }));
  assert.deepEqual(body, {
    expanded: 'true',
    hidden: false,
    fill: '100%',
    layer: [['Everything', 'true'], ['App windows', 'false']],
    focused: 'isl-toggle',
  });

  // Two inputs within one frame make one push carrying the latest values, plus one preview.
  await page.evaluate(() => {
    const r = document.getElementById('isl-radius');
    for (const value of ['12', '14']) {
      r.value = value;
      r.dispatchEvent(new Event('input', { bubbles: true }));
    }
  });
  await page.clock.runFor(50);
  let pushes = await named(page, 'set_island_prefs');
  assert.equal(pushes.length, 1);
  assert.deepEqual(pushes[0].args, { prefs: { width: 700, radius: 14, scale: 1.2, layer: null } });
  assert.equal(await countOf(page, 'preview_island'), 1);
  v = await view(page);
  assert.equal(v.islandSummary, '700 px · 30 px radius · Large');
  assert.equal(await page.evaluate(() => document.getElementById('isl-radius-value').textContent), '14 px');
  await page.evaluate(() => document.getElementById('isl-radius').dispatchEvent(new Event('change', { bubbles: true })));
  assert.equal((await view(page)).islandSummary, '700 px · 14 px radius · Large');

  // A second push soon after sends no second preview.
  await page.click('#isl-size-0');
  await page.clock.runFor(50);
  pushes = await named(page, 'set_island_prefs');
  assert.deepEqual(pushes.at(-1).args.prefs.scale, 0.9);
  assert.equal(await countOf(page, 'preview_island'), 1);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'isl-size-0');

  await page.click('#isl-layer-1');
  await page.clock.runFor(700);
  assert.equal((await named(page, 'set_island_prefs')).at(-1).args.prefs.layer, 'windows');

  await page.click('#isl-reset');
  await page.clock.runFor(50);
  assert.deepEqual((await named(page, 'set_island_prefs')).at(-1).args, { prefs: { width: null, radius: null, scale: null, layer: null } });
  assert.equal((await view(page)).islandSummary, '480 px · 30 px radius · Medium');

  // A permission change on the same platform leaves the card (and a drag on it) alone.
  await page.evaluate(() => {
    document.getElementById('isl-width').__mark = true;
  });
  await h.emit(page, 'system-changed', system({ helper: 'missing', allGranted: true }));
  assert.equal(await page.evaluate(() => document.getElementById('isl-width').__mark === true), true);

  const before = await countOf(page, 'preview_island');
  await page.click('#isl-preview');
  assert.equal(await countOf(page, 'preview_island'), before + 1);
});

test('holding a range previews at once, every 1200 ms, and once more on release', async () => {
  const page = await openPanel(h);
  await page.click('#isl-toggle');
  await page.dispatchEvent('#isl-width', 'pointerdown', { bubbles: true });
  assert.equal(await countOf(page, 'preview_island'), 1);
  await page.clock.runFor(2500);
  assert.equal(await countOf(page, 'preview_island'), 3);
  await page.evaluate(() => window.dispatchEvent(new Event('pointerup')));
  assert.equal(await countOf(page, 'preview_island'), 4);
  await page.clock.runFor(3000);
  assert.equal(await countOf(page, 'preview_island'), 4);
  // Losing the window ends a hold as well.
  await page.dispatchEvent('#isl-radius', 'pointerdown', { bubbles: true });
  await page.evaluate(() => window.dispatchEvent(new Event('blur')));
  await page.clock.runFor(3000);
  assert.equal(await countOf(page, 'preview_island'), 6);
});

test('other platforms: island heading and defaults, key caps, cards and locked caption', async () => {
  const LINUX = { platform: 'linux', accessibility: 'denied', inputMonitoring: 'denied', inputDevices: 'denied', helper: 'missing', secureInputHolder: null, allGranted: false };
  const linux = await openPanel(h, { bridge: { refresh_system: { permissions: LINUX, keyboards: KEYBOARDS } }, settings: { durationSecs: null } });
  let v = await view(linux);
  assert.equal(v.islandLabel, 'Card');
  assert.equal(v.islandSummary, '480 px · 16 px radius · Medium');
  assert.deepEqual(v.cards.map((c) => [c.title, c.pill, c.buttons]), [['Keyboard helper', 'Needed', ['Install helper']]]);
  assert.equal(v.cards[0].text, 'On Wayland the keyboard can only be locked by the keyboard helper. Installing it asks for your password once.');
  assert.equal(v.durNote, 'Stays locked until you hold the on-screen button or press CtrlAltU.');
  assert.notEqual(await linux.evaluate(() => document.getElementById('isl-layer')), null);
  await h.emit(linux, 'lock-state', { ...IDLE, phase: 'locked', totalMs: null });
  assert.equal((await view(linux)).footerText, 'Locked. Unlock from the bar at the top or press CtrlAltU');

  const WINDOWS = { platform: 'windows', accessibility: 'not-needed', inputMonitoring: 'not-needed', inputDevices: 'not-needed', helper: 'not-needed', secureInputHolder: null, allGranted: true };
  const win = await openPanel(h, { bridge: { refresh_system: { permissions: WINDOWS, keyboards: KEYBOARDS } } });
  v = await view(win);
  assert.equal(v.islandLabel, 'Pill');
  assert.equal(v.islandSummary, '480 px · 24 px radius · Medium');
  assert.equal(v.permsHidden, true);
  assert.match(v.footerText, /Locks after 3 s · Ctrl \+ Alt \+ U unlocks/);
});

// Reads what the fit left on the page.
const fitState = (page) =>
  page.evaluate(() => ({
    card: document.documentElement.style.getPropertyValue('--panel-card'),
    room: document.documentElement.style.getPropertyValue('--panel-room'),
    height: document.getElementById('app').getBoundingClientRect().height,
    sent: window.__lmCalls.filter((c) => c.name === 'fit_panel').map((c) => c.args.height),
  }));

test('fitting the panel to its room and content', async () => {
  const page = await openPanel(h, { bridge: { panel_layout: { caret: null, room: 500, iconHidden: false } } });
  await h.settle(page);
  let f = await fitState(page);
  assert.equal(f.room, '500px');
  assert.equal(f.card, '474px');
  assert.equal(f.height, 474);
  assert.equal(f.sent.at(-1), 494);

  await h.emit(page, 'panel-room', 640.7);
  await page.waitForFunction(() => window.__lmCalls.filter((c) => c.name === 'fit_panel').at(-1).args.height === 634);
  f = await fitState(page);
  assert.equal(f.room, '640px');
  assert.equal(f.card, '614px');

  // Plenty of room: the card is its content, and growing content sends a new height.
  await h.emit(page, 'panel-room', 2000);
  await page.waitForFunction(() => parseFloat(document.documentElement.style.getPropertyValue('--panel-card')) < 1974);
  const roomy = await fitState(page);
  const content = parseFloat(roomy.card);
  assert.equal(roomy.sent.at(-1), Math.ceil(content + 20));
  await page.click('#isl-toggle');
  await page.waitForFunction((c) => parseFloat(document.documentElement.style.getPropertyValue('--panel-card')) > c + 50, content);
  await page.waitForFunction((c) => window.__lmCalls.filter((x) => x.name === 'fit_panel').at(-1).args.height > c + 70, content);

  // Native material with a caret: no side margins, 16 px on top for the caret.
  const native = await openPanel(h, {
    query: '',
    startup: { shell: 'panel', material: 'native' },
    bridge: { panel_layout: { caret: 190.5, room: 500, iconHidden: false } },
  });
  const n = await fitState(native);
  const root = await native.evaluate(() => ({
    caret: document.documentElement.dataset.caret,
    x: document.documentElement.style.getPropertyValue('--caret-x'),
    material: document.documentElement.dataset.material,
    preview: document.documentElement.dataset.materialPreview ?? null,
  }));
  assert.deepEqual(root, { caret: 'top', x: '190.5px', material: 'native', preview: null });
  assert.equal(n.card, '474px');
  assert.equal(n.sent.at(-1), 490);
  // A placement without a caret: the caret, then the room, as the native side sends them.
  await h.emit(native, 'panel-caret', null);
  await h.emit(native, 'panel-room', 500);
  await native.waitForFunction(() => window.__lmCalls.filter((c) => c.name === 'fit_panel').at(-1).args.height === 474);
  assert.equal(await native.evaluate(() => document.documentElement.dataset.caret ?? null), null);
});

test('scroll flags, Escape, opening and closing', async () => {
  const page = await openPanel(h, { bridge: { panel_layout: { caret: null, room: 400, iconHidden: false } } });
  await h.settle(page);
  const flags = () =>
    page.evaluate(() => ({
      scrolled: document.getElementById('app').hasAttribute('data-scrolled'),
      more: document.getElementById('app').hasAttribute('data-more-below'),
    }));
  assert.deepEqual(await flags(), { scrolled: false, more: true });
  await page.evaluate(() => {
    const b = document.getElementById('body');
    b.scrollTop = b.scrollHeight;
    b.dispatchEvent(new Event('scroll'));
  });
  assert.deepEqual(await flags(), { scrolled: true, more: false });

  await page.keyboard.press('Escape');
  assert.deepEqual(await lastInvoke(page, 'hide_panel'), {});

  // Read in the same task as the event: the flag ends with an animation on real time, which a
  // busy machine could let finish between two round trips.
  const emitAndRead = (name) =>
    page.evaluate((e) => {
      window.__LM_BRIDGE.__dispatch(e, null);
      return document.documentElement.dataset.panel;
    }, name);
  assert.equal(await emitAndRead('panel-open'), 'opening');
  await page.waitForFunction(() => document.documentElement.dataset.panel === undefined);
  assert.equal(await emitAndRead('panel-closing'), 'closing');
  assert.equal(await emitAndRead('panel-open'), 'opening');

  // Window mode: Escape does nothing and nothing is fitted.
  const win = await openPanel(h, { query: '' });
  await win.keyboard.press('Escape');
  const names = (await invokes(win)).map((c) => c.name);
  assert.equal(names.includes('hide_panel') || names.includes('fit_panel') || names.includes('panel_layout'), false);
});

test('material preview from the query and the card look', async () => {
  const page = await openPanel(h, { query: '?shell=panel&material=native', viewport: { width: 380, height: 700 } });
  const root = await page.evaluate(() => ({ ...document.documentElement.dataset }));
  assert.equal(root.material, 'native');
  assert.equal(root.materialPreview, 'true');
  await h.settle(page);
  await h.shot(page, 'panel-material-preview');
  const plain = await openPanel(h, { viewport: { width: 380, height: 700 } });
  await plain.click('#isl-toggle');
  await plain.evaluate(() => document.getElementById('isl-toggle').scrollIntoView());
  await h.settle(plain);
  await h.shot(plain, 'panel-island-card');
  const look = await plain.evaluate(() => {
    const s = getComputedStyle(document.getElementById('app'));
    return { radius: s.borderRadius, margin: s.marginTop, shadow: s.boxShadow, body: getComputedStyle(document.body).backgroundColor };
  });
  assert.equal(look.radius, '12px');
  assert.equal(look.margin, '10px');
  assert.match(look.shadow, /0px 1px 2px/);
  assert.equal(look.body, 'rgba(0, 0, 0, 0)');
});

test('the lock flow in the browser simulation', async () => {
  const page = await h.open('/index.html', { viewport: { width: 800, height: 700 } });
  await page.waitForSelector('#lock:not([disabled])');
  await page.click('#lock');
  await page.waitForSelector('#cancel');
  await page.clock.runFor(1000);
  assert.equal((await view(page)).pill, 'Locking in 2 s');
  await page.clock.runFor(2400);
  await page.waitForFunction(() => document.getElementById('status').textContent === 'Locked');
  assert.equal((await view(page)).footerText, 'Locked. Unlock from the island or press ⌃⌥U');
  await page.keyboard.press('Control+Alt+KeyU');
  await page.waitForFunction(() => document.getElementById('status').textContent === 'Unlocked');
  assert.equal((await view(page)).toast, 'Keyboard unlocked');
  // Cancel during arming goes straight back to idle.
  await page.click('#lock');
  await page.click('#cancel');
  await page.waitForSelector('#lock');
  assert.equal((await view(page)).pill, 'Unlocked');
  assert.deepEqual(page.lmErrors ?? [], []);
});
