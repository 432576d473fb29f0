// The panel as the Linux program drives it: fed the snapshot it sends for every helper state, it
// shows Ctrl + Alt + U, offers the keyboard helper where the session needs it, and uses no macOS
// words.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHarness } from './harness.mjs';
import { IDLE, KEYBOARDS, LOCKED, ROWS, SETTINGS_KEY, assertLinuxWords, linuxSystem, rowName } from './linux-fixture.mjs';
import { openPanel as openWith } from './panel-fixture.mjs';

const h = useHarness();

async function openPanel(system, { detect, settings } = {}) {
  const ctx = await h.context({
    viewport: { width: 380, height: 560 },
    bridge: {
      'shell:app|version': '1.2.3',
      get_autostart: false,
      get_island_prefs: { width: null, radius: null, scale: null, layer: null },
      get_auto_detect: detect ?? { enabled: false, supported: true, running: false, needsPermission: false },
      refresh_system: system,
      get_state: IDLE,
      launch_info: { firstRun: false, atLogin: true },
      panel_layout: null,
    },
  });
  await ctx.addInitScript(([key, stored]) => localStorage.setItem(key, JSON.stringify(stored)), [SETTINGS_KEY, settings ?? { deviceIds: [KEYBOARDS[0].id] }]);
  const page = await h.open('/index.html?shell=panel', { context: ctx });
  await page.waitForFunction(() => window.__lmCalls.some((c) => c.kind === 'listen' && c.name === 'panel-closing'));
  return page;
}

function panelView(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const text = (e) => (e ? e.textContent.replace(/\s+/g, ' ').trim() : undefined);
    const cardsIn = (box) =>
      [...$(box).querySelectorAll('.lm-perm')].map((c) => [
        c.querySelector('.lm-perm__title').firstChild.textContent.trim(),
        c.querySelector('.lm-perm__title .lm-pill')?.textContent,
        [...c.querySelectorAll('button')].map((b) => b.textContent),
      ]);
    return {
      why: $('why')?.textContent ?? null,
      lockDisabled: $('lock')?.disabled,
      footer: text($('footer')),
      caption: $('footer').querySelector('.caption')?.textContent,
      footerKeys: [...$('footer').querySelectorAll('kbd')].map((k) => k.textContent),
      cards: cardsIn('perms'),
      notices: cardsIn('notices').map(([title, , buttons]) => [title, buttons]),
      detectDisabled: $('set-detect').disabled,
      detectNote: $('detect-note').hidden ? null : $('detect-note').textContent,
      detectFlag: $('detect-flag').hidden ? null : $('detect-flag').textContent,
      islandSummary: $('isl-summary')?.textContent,
      layer: !!$('isl-layer'),
    };
  });
}

test('the panel on Linux: reasons, helper cards, detection and Ctrl + Alt + U in every state', async () => {
  for (const row of ROWS) {
    const name = rowName(row);
    const system = linuxSystem(row);
    // Detection switched on: where only the helper could watch the keys it failed to start.
    const failed = row.notice !== null;
    const page = await openPanel(system, { detect: { enabled: true, supported: true, running: !failed, needsPermission: failed } });
    await h.emit(page, 'panel-icon-hidden', true);
    const v = await panelView(page);
    assert.equal(v.why, row.why, name);
    assert.equal(v.lockDisabled, row.why !== null, name);
    if (row.why === null) assert.equal(v.caption, 'Locks after 3 s · Ctrl + Alt + U unlocks', name);
    assert.deepEqual(v.cards, row.cards, name);
    assert.deepEqual(v.notices, row.notice ? [row.notice] : [], name);
    assert.equal(v.detectFlag, row.notice ? 'Needs the keyboard helper' : null, name);
    assert.equal(v.islandSummary, '480 px · 16 px radius · Medium', name);
    assert.equal(v.layer, true, `${name}: the layer control stays`);
    await assertLinuxWords(page, `panel, ${name}`);
    if (row.helper === 'missing' && !row.x11) await h.shot(page, 'linux-panel-wayland');

    await h.emit(page, 'lock-state', LOCKED);
    const locked = await panelView(page);
    assert.equal(locked.footer, 'Locked. Unlock from the bar at the top or press CtrlAltU', name);
    assert.deepEqual(locked.footerKeys, ['Ctrl', 'Alt', 'U'], name);
    await assertLinuxWords(page, `locked panel, ${name}`);
    await page.context().close();
  }
});

test('the panel on Linux: detection is unavailable on Wayland until the helper is ready', async () => {
  const off = { enabled: false, supported: true, running: false, needsPermission: false };
  const cases = [
    { system: linuxSystem({ helper: 'missing', x11: false }), disabled: true, note: 'Not available on Wayland without the keyboard helper.' },
    { system: linuxSystem({ helper: 'outdated', x11: false }), disabled: true, note: 'Not available on Wayland without the keyboard helper.' },
    { system: linuxSystem({ helper: 'ready', x11: false }), disabled: false, note: 'Locks on its own when many keys are pressed at once, like a cloth wiping across them.' },
    { system: linuxSystem({ helper: 'missing', x11: true }), disabled: false, note: 'Locks on its own when many keys are pressed at once, like a cloth wiping across them.' },
  ];
  for (const c of cases) {
    const name = `${c.system.permissions.helper}, inputMonitoring ${c.system.permissions.inputMonitoring}`;
    const page = await openPanel(c.system, { detect: off });
    const v = await panelView(page);
    assert.deepEqual([v.detectDisabled, v.detectNote], [c.disabled, c.note], name);
    await page.context().close();
  }

  // On X11 a watch that failed to start is paused, not sent to the helper.
  const held = await openPanel(linuxSystem({ helper: 'missing', x11: true, holder: 'another app' }), {
    detect: { enabled: true, supported: true, running: false, needsPermission: true },
  });
  const hv = await panelView(held);
  assert.deepEqual([hv.notices, hv.detectFlag, hv.detectDisabled], [[['Detect cleaning is paused', ['Turn off']]], 'Paused', false]);
  await assertLinuxWords(held, 'paused detection');
  await held.context().close();

  // Installing the helper makes detection available without reopening the panel.
  const page = await openPanel(linuxSystem({ helper: 'missing', x11: false }), { detect: off });
  await h.emit(page, 'system-changed', linuxSystem({ helper: 'ready', x11: false }));
  const v = await panelView(page);
  assert.deepEqual([v.detectDisabled, v.why, v.cards], [false, null, []]);
  await page.context().close();
});

test('the panel on Wayland installs the helper from its card, through the password prompt', async () => {
  const page = await openPanel(linuxSystem({ helper: 'missing', x11: false }));
  await h.answer(page, 'refresh_system', linuxSystem({ helper: 'ready', x11: false }));
  await page.click('#perms [data-action="install-helper"]');
  await page.waitForFunction(() => window.__lmCalls.some((c) => c.name === 'install_helper'));
  await page.waitForFunction(() => document.getElementById('perms').hidden);
  const v = await panelView(page);
  assert.deepEqual([v.why, v.cards], [null, []]);
  assert.equal(v.caption, 'Locks after 3 s · Ctrl + Alt + U unlocks');
  const refreshes = (await h.calls(page)).filter((c) => c.name === 'refresh_system').map((c) => c.args.thorough);
  assert.equal(refreshes.at(-1), true, 'a thorough refresh follows the install');
  await page.context().close();
});

test('the panel on Linux names Ctrl + Alt + U from its first paint, before any system read answers', async () => {
  // The read never answers: what shows is what the page drew from its start-up values alone.
  const page = await openWith(h, {
    startup: { shell: 'panel', material: 'native', platform: 'linux' },
    query: '',
    bridge: { refresh_system: { reject: 'not yet' } },
    settings: { durationSecs: null },
    waitFor: 'system-changed',
  });
  await page.waitForFunction(() => window.__lmCalls.some((c) => c.name === 'refresh_system'));
  const note = await page.evaluate(() => ({
    text: document.getElementById('dur-note').textContent,
    keys: [...document.querySelectorAll('#dur-note kbd')].map((k) => k.textContent),
  }));
  assert.deepEqual(note, { text: 'Stays locked until you hold the on-screen button or press CtrlAltU.', keys: ['Ctrl', 'Alt', 'U'] });
  await page.context().close();
});

test('the island card on Linux says what the layer does there: either way below the top bar', async () => {
  const page = await openPanel(linuxSystem({ helper: 'missing', x11: true }));
  await page.click('#isl-toggle');
  const card = await page.evaluate(() => ({
    layers: [...document.querySelectorAll('#isl-layer button')].map((b) => b.textContent),
    note: document.getElementById('isl-layer').closest('.app__field').nextElementSibling.textContent,
  }));
  // X keeps the desktop's bars above every other window: no layer covers the top bar.
  assert.deepEqual(card, {
    layers: ['Everything', 'App windows'],
    note: 'Either way the card stays above app windows, below the top bar.',
  });
  await page.click('#isl-layer-1');
  await page.clock.runFor(100); // the push waits for an animation frame
  assert.ok((await h.calls(page)).some((c) => c.name === 'set_island_prefs' && c.args.prefs.layer === 'windows'));
  const after = await page.evaluate(() => document.getElementById('isl-layer').closest('.app__field').nextElementSibling.textContent);
  assert.equal(after, card.note, 'the note does not change with the choice');
  await assertLinuxWords(page, 'island card');
  await page.context().close();
});
