// The first-run tour: its steps per platform, the helper set-up, the defaults, the keys, finishing,
// and the browser simulation, against the fake bridge and Playwright's clock.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { PATIENCE_MS, SCREENSHOTS, useHarness } from './harness.mjs';

const h = useHarness();

const SETTINGS_KEY = 'lumarel.settings.v1';
const WINDOW = { width: 520, height: 680 };

function perms(platform, more = {}) {
  const none = { accessibility: 'not-needed', inputMonitoring: 'not-needed', inputDevices: 'not-needed', helper: 'not-needed' };
  const base =
    platform === 'macos'
      ? { ...none, accessibility: 'granted', inputMonitoring: 'granted', helper: 'ready' }
      : platform === 'linux'
        ? { ...none, inputDevices: 'denied' }
        : none;
  return { platform, secureInputHolder: null, allGranted: true, ...base, ...more };
}
const system = (platform, more) => ({ permissions: perms(platform, more), keyboards: [] });
const mac = (helper) => system('macos', { helper, allGranted: helper === 'ready' });

// Names the sounds by the oscillators each one starts in one go (launch 7, tap 1, toggle 4,
// celebrate 13), and counts the audio context's wakes and rests still under way.
function recordSounds() {
  const names = { 7: 'launch', 1: 'tap', 4: 'toggle', 13: 'celebrate' };
  window.__sounds = [];
  window.__audioBusy = 0;
  const Real = window.AudioContext;
  let burst = 0;
  const busy = (p) => {
    window.__audioBusy++;
    p.finally(() => window.__audioBusy--).catch(() => {});
    return p;
  };
  window.AudioContext = class extends Real {
    resume() {
      return busy(super.resume());
    }
    suspend() {
      return busy(super.suspend());
    }
    createOscillator() {
      if (burst++ === 0) {
        queueMicrotask(() => {
          window.__sounds.push(names[burst] ?? `${burst} oscillators`);
          burst = 0;
        });
      }
      return super.createOscillator();
    }
  };
}

async function openTour({ bridge = {}, query = '', settings, viewport = WINDOW, reducedMotion, colorScheme = 'light', init, live = true } = {}) {
  const answers = bridge && { refresh_system: mac('ready'), get_autostart: false, ...bridge };
  const ctx = await h.context({ bridge: answers, viewport, colorScheme, reducedMotion });
  await ctx.addInitScript(recordSounds);
  if (settings) {
    await ctx.addInitScript(([key, value]) => localStorage.setItem(key, JSON.stringify(value)), [SETTINGS_KEY, settings]);
  }
  if (init) await ctx.addInitScript(init);
  const page = await h.open(`/welcome.html${query}`, { context: ctx });
  if (live) await goLive(page);
  return page;
}

// Start-up waits for the fonts (at most 800 ms, on the test clock).
async function goLive(page) {
  for (let i = 0; i < 60; i++) {
    if (await page.evaluate(() => document.getElementById('wl').dataset.live === 'true')) return;
    await page.clock.runFor(100);
  }
  assert.fail('the tour never went live');
}

// The audio context wakes and rests in real time, while the page's timers run on the paused
// clock: moving the clock past the gate's wait before a wake has ended would silence the sound.
async function audioSettled(page) {
  const end = Date.now() + PATIENCE_MS;
  while (await page.evaluate(() => window.__audioBusy > 0)) {
    assert.ok(Date.now() < end, 'the audio context never finished waking or resting');
    await new Promise((r) => setTimeout(r, 20));
  }
}

// Sounds played since the last call (the gate may wait on the clock before a sound starts).
async function sounds(page) {
  await audioSettled(page);
  await page.clock.runFor(300);
  await audioSettled(page);
  return page.evaluate(() => window.__sounds.splice(0));
}

const invokes = async (page) => (await h.calls(page)).filter((c) => c.kind === 'invoke');

function view(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const active = document.querySelector('.wl__step[data-state="active"]');
    const next = $('next');
    return {
      steps: [...document.querySelectorAll('.wl__step')].map((s) => `${s.dataset.step}:${s.dataset.state}${s.getAttribute('aria-hidden') === 'true' ? ':hidden' : ''}`),
      step: active?.dataset.step ?? null,
      title: active?.querySelector('.wl__title')?.textContent ?? null,
      next: next.textContent,
      nextClass: next.className,
      nextDisabled: next.disabled,
      back: $('back').hidden,
      dots: $('dots').getAttribute('aria-label'),
      dotState: [...$('dots').children].map((d) => (d.dataset.on === 'true' ? 'on' : d.dataset.done === 'true' ? 'done' : '-')),
      focus: document.activeElement?.classList.contains('wl__title') ? `title:${document.activeElement.closest('section').dataset.step}` : document.activeElement?.id || document.activeElement?.tagName,
      toast: $('toast').hidden ? null : $('toast').textContent.trim(),
    };
  });
}

function setup(page) {
  return page.evaluate(() => {
    const list = document.getElementById('setup-list');
    return {
      heading: document.getElementById('setup-title').textContent,
      text: document.getElementById('setup-text').textContent,
      ready: list.dataset.ready,
      tasks: [...list.children].map((row) => ({
        key: row.dataset.key,
        state: row.dataset.state,
        title: row.querySelector('.wl__task-title').textContent,
        text: row.querySelector('.wl__task-text').textContent,
        action: [...row.querySelectorAll('.wl__task-action button')].map((b) => `${b.textContent}${b.disabled ? ' (disabled)' : ''}|${b.className}`),
      })),
    };
  });
}

async function next(page, times = 1) {
  for (let i = 0; i < times; i++) {
    await page.click('#next');
    await page.clock.runFor(100);
  }
}

const storedSettings = (page) => page.evaluate((key) => JSON.parse(localStorage.getItem(key)), SETTINGS_KEY);

test('start-up asks for the system and open at login, listens, goes live, says it is ready and sounds', async () => {
  const page = await openTour();
  assert.deepEqual((await h.calls(page)).map(({ kind, name, args }) => ({ kind, name, args })), [
    { kind: 'invoke', name: 'refresh_system', args: { thorough: false } },
    { kind: 'invoke', name: 'get_autostart', args: {} },
    { kind: 'listen', name: 'system-changed', args: undefined },
    { kind: 'invoke', name: 'shell:window|ready', args: { awaited: 0 } },
  ]);
  const got = await view(page);
  assert.deepEqual(got.steps, ['intro:active', 'exits:after:hidden', 'setup:after:hidden', 'defaults:after:hidden', 'done:after:hidden']);
  assert.deepEqual(
    [got.title, got.next, got.nextClass, got.back, got.dots, got.dotState, got.focus],
    ['Welcome to Lumarel', 'Get started', 'lm-btn wl__next lm-btn--primary', true, 'Step 1 of 5', ['on', '-', '-', '-', '-'], 'title:intro'],
  );
  assert.deepEqual(await sounds(page), ['launch']);
  assert.equal(await page.locator('.wl__intro-art .wl__mark').count(), 1);
  assert.deepEqual(
    await page.evaluate(() => document.getAnimations().map((a) => a.animationName).filter((n) => /^wl-(land|ring|nudge)$/.test(n)).sort()),
    ['wl-land', 'wl-nudge', 'wl-ring', 'wl-ring'],
    'going live starts the intro',
  );
  assert.equal(await page.locator('.wl__ring').count(), 2);
  // Back is hidden but keeps its place, so the dots stay where they are.
  const box = await page.locator('#back').boundingBox();
  assert.ok(box && box.width >= 128, 'Back keeps its space');
  assert.deepEqual(page.lmErrors ?? [], []);
});

test('macOS with the helper missing: install, approval and readiness drive the set-up step', async () => {
  const page = await openTour({ bridge: { refresh_system: mac('missing') } });
  await next(page);
  let got = await view(page);
  assert.equal(got.step, 'exits');
  assert.deepEqual(
    await page.$$eval('.wl__rows li', (rows) => rows.map((r) => r.textContent.trim())),
    ['Hold the unlock button for 1.5 seconds', 'Press ⌃⌥U', 'Wait for the timer to finish'],
  );
  assert.deepEqual(await page.$$eval('.wl__rows .lm-kbd kbd', (k) => k.map((e) => e.textContent)), ['⌃', '⌥', 'U']);
  assert.equal(await page.$$eval('.wl__demo-key', (k) => k.map((e) => e.textContent).join('')), 'LUMARE');

  await next(page);
  got = await view(page);
  assert.deepEqual([got.step, got.next, got.nextClass, got.dots], ['setup', 'Skip for now', 'lm-btn wl__next lm-btn--secondary', 'Step 3 of 5']);
  assert.deepEqual(await setup(page), {
    heading: 'Set up the keyboard lock',
    text: 'Lumarel needs this once so the lock works everywhere. Nothing you type is recorded.',
    ready: 'false',
    tasks: [
      { key: 'install', state: 'active', title: 'Install the keyboard helper', text: 'Asks for your Mac password once.', action: ['Install|lm-btn lm-btn--primary'] },
      { key: 'allow', state: 'todo', title: 'Allow it in Input Monitoring', text: 'Switch on Lumarel Keyboard Helper. Lumarel notices on its own.', action: [] },
    ],
  });
  await sounds(page);

  // The password prompt is open while install_helper is pending.
  await page.evaluate(() => {
    const real = window.__LM_BRIDGE.invoke;
    window.__release = null;
    window.__LM_BRIDGE.invoke = (cmd, args) =>
      cmd === 'install_helper' ? real(cmd, args).then((v) => new Promise((r) => { window.__release = () => r(v); })) : real(cmd, args);
  });
  await h.answer(page, 'refresh_system', mac('needs-approval'));
  await page.click('#setup-list [data-action="install"]');
  assert.deepEqual((await setup(page)).tasks[0].action, ['Waiting for password… (disabled)|lm-btn lm-btn--primary']);
  await page.evaluate(() => window.__release());
  await page.waitForFunction(() => document.querySelector('[data-key="install"]').dataset.state === 'done');
  assert.deepEqual((await invokes(page)).slice(-2), [
    { kind: 'invoke', name: 'install_helper', args: {} },
    { kind: 'invoke', name: 'refresh_system', args: { thorough: true } },
  ]);
  let s = await setup(page);
  assert.deepEqual(s.tasks.map((t) => [t.key, t.state, t.text, t.action]), [
    ['install', 'done', 'Installed.', []],
    ['allow', 'active', 'Switch on Lumarel Keyboard Helper. Lumarel notices on its own.', ['Open settings|lm-btn lm-btn--primary']],
  ]);
  assert.equal((await view(page)).next, 'Skip for now');
  assert.deepEqual(await sounds(page), ['toggle']);

  await page.click('#setup-list [data-action="open-settings"]');
  assert.deepEqual((await invokes(page)).at(-1), { kind: 'invoke', name: 'open_helper_settings', args: {} });

  await h.emit(page, 'system-changed', mac('ready'));
  s = await setup(page);
  assert.deepEqual(
    [s.heading, s.text, s.ready, s.tasks.map((t) => `${t.key}:${t.state}:${t.text}`)],
    ['The keyboard lock is ready', 'Nothing you type is recorded. You can change this later from the panel.', 'true', ['install:done:Installed.', 'allow:done:Allowed.']],
  );
  got = await view(page);
  assert.deepEqual([got.next, got.nextClass], ['Continue', 'lm-btn wl__next lm-btn--primary']);
  assert.deepEqual(await sounds(page), ['celebrate']);
  await h.shot(page, 'welcome-setup-ready');
  assert.deepEqual(page.lmErrors ?? [], []);
});

test('install failures: the error in a toast, a cancelled prompt silent, and a fresh button to try again', async () => {
  const cases = [
    { helper: 'missing', reject: 'boom <b>&</b>', toast: "Couldn't install the keyboard helper. Boom <b>&</b>", button: 'Install', title: 'Install the keyboard helper' },
    { helper: 'missing', reject: 'The administrator prompt was cancelled', toast: null, button: 'Install', title: 'Install the keyboard helper' },
    { helper: 'missing', reject: 'Polkit is missing', toast: "Couldn't install the keyboard helper. Polkit is missing", button: 'Install', title: 'Install the keyboard helper' },
    { helper: 'outdated', reject: 'helper copy failed', toast: "Couldn't install the keyboard helper. Helper copy failed", button: 'Update', title: 'Update the keyboard helper' },
  ];
  for (const c of cases) {
    const page = await openTour({ bridge: { refresh_system: mac(c.helper), install_helper: { reject: c.reject } } });
    await next(page, 2);
    assert.equal((await setup(page)).tasks[0].title, c.title, c.reject);
    await page.click('#setup-list [data-action="install"]');
    await page.waitForFunction(() => window.__lmCalls.filter((x) => x.name === 'refresh_system').length === 2);
    await page.clock.runFor(50);
    const got = await view(page);
    assert.equal(got.toast, c.toast, c.reject);
    // Text from the native side lands as text, never as markup.
    assert.equal(await page.locator('#toast b').count(), 0);
    assert.deepEqual((await setup(page)).tasks[0].action, [`${c.button}|lm-btn lm-btn--primary`], c.reject);
    if (c.toast) {
      await page.clock.runFor(5100);
      assert.equal((await view(page)).toast, null, 'the toast hides after 5 s');
    }
  }
});

test('entering the set-up step when all is ready plays no celebration', async () => {
  const page = await openTour();
  await next(page, 2);
  await sounds(page);
  const s = await setup(page);
  assert.deepEqual([s.heading, s.ready, s.tasks.map((t) => t.state)], ['The keyboard lock is ready', 'true', ['done', 'done']]);
  assert.deepEqual(await view(page).then((v) => [v.next, v.nextClass]), ['Continue', 'lm-btn wl__next lm-btn--primary']);
  // A system change that changes nothing plays nothing either.
  await h.emit(page, 'system-changed', mac('ready'));
  assert.deepEqual(await sounds(page), []);
  // A focus refresh asks for a thorough refresh.
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await page.clock.runFor(10);
  assert.deepEqual((await invokes(page)).at(-1), { kind: 'invoke', name: 'refresh_system', args: { thorough: true } });
});

test('Windows: four steps, no set-up, and the tray at the bottom of the done picture', async () => {
  const page = await openTour({ bridge: { refresh_system: system('windows') } });
  let got = await view(page);
  assert.deepEqual(got.steps.map((s) => s.split(':')[0]), ['intro', 'exits', 'defaults', 'done']);
  assert.equal(got.dots, 'Step 1 of 4');
  await next(page);
  assert.deepEqual(await page.$$eval('.wl__rows .lm-kbd kbd', (k) => k.map((e) => e.textContent)), ['Ctrl', 'Alt', 'U']);
  await next(page);
  assert.equal((await view(page)).step, 'defaults');
  assert.equal(await page.textContent('[data-key="autostart"] .wl__switch-line'), 'Start quietly in the system tray');
  await next(page);
  got = await view(page);
  assert.deepEqual([got.step, got.title, got.next, got.dotState], ['done', 'Lumarel lives in your system tray', 'Open Lumarel', ['done', 'done', 'done', 'on']]);
  assert.equal(
    await page.textContent('[data-step="done"] .wl__text'),
    "Click the icon to open it, or right-click to lock in one step. If you don't see it, try the ^ arrow.",
  );
  await h.settle(page);
  const geo = await page.evaluate(() => {
    const r = (sel) => document.querySelector(`[data-step="done"] ${sel}`).getBoundingClientRect();
    return { art: r('.wl__done-art'), bar: r('.wl__bar'), mini: r('.wl__mini') };
  });
  assert.equal(geo.bar.height, 36);
  assert.equal(Math.round(geo.bar.bottom), Math.round(geo.art.bottom), 'the bar sits at the bottom');
  assert.ok(geo.mini.bottom <= geo.bar.top, 'the mini panel opens upwards');
  // A focus change never refreshes where there is no set-up.
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await page.clock.runFor(10);
  assert.equal((await invokes(page)).filter((c) => c.name === 'refresh_system').length, 1);
});

test('keys: arrows and Enter move between steps, but Enter on a button only presses it', async () => {
  const page = await openTour();
  const at = async () => (await view(page)).step;
  await page.keyboard.press('ArrowRight');
  assert.equal(await at(), 'exits');
  await page.clock.runFor(100);
  assert.equal((await view(page)).focus, 'title:exits', 'the title takes the focus 60 ms later');
  await page.keyboard.press('Enter');
  assert.equal(await at(), 'setup');
  await page.keyboard.press('ArrowLeft');
  assert.equal(await at(), 'exits');
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('ArrowLeft');
  assert.equal(await at(), 'intro', 'Back stops at the first step');
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowRight');
  assert.equal(await at(), 'setup');
  await page.focus('#back');
  await page.keyboard.press('Enter');
  assert.equal(await at(), 'exits', 'Enter on Back goes back and does not also advance');
  await page.focus('#next');
  await page.keyboard.press('ArrowRight');
  assert.equal(await at(), 'exits', 'arrows on a button are left to the button');
});

test('defaults: durations, the two switches, their keys, and no set_prefs ever', async () => {
  const page = await openTour({ settings: { durationSecs: 60, sound: true, coverScreen: true } });
  await next(page, 3);
  assert.equal((await view(page)).step, 'defaults');
  await sounds(page);
  const durations = () =>
    page.$$eval('#w-durations button', (b) => b.map((e) => `${e.textContent}${e.getAttribute('aria-checked') === 'true' ? '*' : ''}${e.tabIndex === 0 ? '^' : ''}`));
  assert.deepEqual(await durations(), ['30 s', '1 min*^', '2 min', '5 min', 'Never']);
  assert.deepEqual(await page.$$eval('#w-switches li', (r) => r.map((e) => `${e.dataset.key}:${e.querySelector('[role="switch"]').getAttribute('aria-checked')}:${e.textContent.trim()}`)), [
    'autostart:false:Open at loginStart quietly in the menu bar',
    'sound:true:Launch soundA soft sound when Lumarel opens',
  ]);

  await page.click('#w-durations button:nth-child(5)');
  assert.deepEqual(await durations(), ['30 s', '1 min', '2 min', '5 min', 'Never*^']);
  assert.equal((await storedSettings(page)).durationSecs, null);
  assert.deepEqual(await sounds(page), ['tap']);

  await page.keyboard.press('ArrowRight');
  assert.deepEqual(await durations(), ['30 s*^', '1 min', '2 min', '5 min', 'Never'], 'wraps to the first');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), '30 s');
  await page.keyboard.press('ArrowLeft');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Never');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowUp');
  assert.deepEqual(await durations(), ['30 s', '1 min', '2 min', '5 min', 'Never*^'], 'up and down do nothing');
  assert.equal((await view(page)).step, 'defaults');

  // The label toggles its switch too.
  await page.click('[data-key="sound"] .wl__switch-label');
  assert.equal(await page.getAttribute('#sw-sound', 'aria-checked'), 'false');
  assert.equal((await storedSettings(page)).sound, false);
  await page.click('#sw-sound');
  assert.equal(await page.getAttribute('#sw-sound', 'aria-checked'), 'true');
  assert.deepEqual(await sounds(page), ['toggle']);

  await page.click('#sw-autostart');
  await page.waitForFunction(() => document.getElementById('sw-autostart').getAttribute('aria-checked') === 'true');
  assert.deepEqual((await invokes(page)).at(-1), { kind: 'invoke', name: 'set_autostart', args: { enabled: true } });
  assert.deepEqual(await sounds(page), ['toggle']);
  await h.answer(page, 'set_autostart', { reject: 'no login items' });
  await page.click('#sw-autostart');
  await page.waitForFunction(() => !document.getElementById('toast').hidden);
  assert.deepEqual((await invokes(page)).at(-1), { kind: 'invoke', name: 'set_autostart', args: { enabled: false } });
  assert.equal((await view(page)).toast, "Couldn't change Open at login. Try again from the panel.");
  assert.equal(await page.getAttribute('#sw-autostart', 'aria-checked'), 'true', 'the switch keeps its state');

  const stored = await storedSettings(page);
  assert.deepEqual([stored.durationSecs, stored.sound, stored.coverScreen], [null, true, true]);
  assert.ok(!(await h.calls(page)).some((c) => c.name === 'set_prefs'));
  await h.shot(page, 'welcome-defaults');
});

test('finishing stores the choices, fades the page and then sends finish_welcome', async () => {
  const page = await openTour({ bridge: { get_autostart: true } });
  await next(page, 3);
  await page.click('#w-durations button:nth-child(4)');
  assert.equal(await page.getAttribute('#sw-autostart', 'aria-checked'), 'true');
  // Meanwhile the panel changes the keyboards and the cover: finishing must not undo that.
  await page.evaluate((key) => {
    const s = JSON.parse(localStorage.getItem(key));
    localStorage.setItem(key, JSON.stringify({ ...s, deviceIds: ['hid:1'], coverScreen: true }));
  }, SETTINGS_KEY);
  await next(page);
  assert.equal((await view(page)).title, 'Lumarel lives in your menu bar');
  assert.equal(await page.textContent('[data-step="done"] .wl__text'), 'Click the icon to open it, or right-click to lock in one step.');
  await sounds(page);
  await h.shot(page, 'welcome-done');

  await page.keyboard.press('Enter');
  const got = await view(page);
  assert.equal(got.nextDisabled, true);
  assert.equal(await page.getAttribute('#wl', 'data-leaving'), 'true');
  assert.ok(!(await h.calls(page)).some((c) => c.name === 'finish_welcome'), 'not before the fade');
  await page.clock.runFor(250);
  assert.deepEqual((await invokes(page)).at(-1), { kind: 'invoke', name: 'finish_welcome', args: {} });
  assert.deepEqual(await sounds(page), ['celebrate']);
  await page.keyboard.press('Enter');
  await page.click('#next', { force: true });
  await page.clock.runFor(500);
  assert.equal((await h.calls(page)).filter((c) => c.name === 'finish_welcome').length, 1, 'sent once');
  const stored = await storedSettings(page);
  assert.deepEqual([stored.durationSecs, stored.deviceIds, stored.coverScreen, stored.sound], [300, ['hid:1'], true, true]);
  assert.ok(!(await h.calls(page)).some((c) => c.name === 'set_prefs'));
});

test('a failed refresh at start leaves only the footer; a failed finish brings the page back', async () => {
  const blank = await openTour({ bridge: { refresh_system: { reject: 'no system' } }, live: false });
  await blank.waitForFunction(() => window.__lmCalls.length >= 2);
  await blank.clock.runFor(2000);
  assert.equal(await blank.locator('.wl__step').count(), 0);
  assert.ok(await blank.isVisible('#next'));
  assert.ok(!(await h.calls(blank)).some((c) => c.kind === 'listen'));
  await blank.click('#next');
  await blank.keyboard.press('ArrowRight');
  assert.deepEqual(blank.lmErrors ?? [], []);

  const page = await openTour({ bridge: { refresh_system: system('windows'), finish_welcome: { reject: 'window gone' } } });
  await next(page, 3);
  await page.click('#next');
  await page.clock.runFor(300);
  assert.equal(await page.getAttribute('#wl', 'data-leaving'), null);
  assert.equal((await view(page)).nextDisabled, false);
});

test('the drag strip moves the window through the shell', async () => {
  const page = await openTour();
  const strip = await page.locator('.wl__drag').boundingBox();
  assert.equal(strip.height, 44);
  assert.equal(strip.width, WINDOW.width);
  await page.mouse.move(200, 20);
  await page.mouse.down();
  await page.mouse.up();
  assert.deepEqual((await invokes(page)).at(-1), { kind: 'invoke', name: 'shell:window|start_dragging', args: {} });
  assert.equal(await page.evaluate(() => document.elementFromPoint(200, 20).className), 'wl__drag', 'above everything else');
});

test('steps slide and fade; with reduced motion they only fade and nothing points or rings', async () => {
  const page = await openTour();
  await next(page);
  const style = (sel) => page.$eval(sel, (e) => {
    const cs = getComputedStyle(e);
    return { transition: cs.transitionProperty + ' ' + cs.transitionDuration, display: cs.display, opacity: cs.opacity, transform: cs.transform };
  });
  assert.equal((await style('[data-step="intro"]')).transition, 'opacity, transform, visibility 0.26s, 0.46s, 0s');
  assert.deepEqual(await view(page).then((v) => v.steps), ['intro:before:hidden', 'exits:active', 'setup:after:hidden', 'defaults:after:hidden', 'done:after:hidden']);
  await h.settle(page);
  assert.equal((await style('[data-step="intro"]')).transform, 'matrix(1, 0, 0, 1, -32, 0)');
  assert.equal((await style('[data-step="setup"]')).transform, 'matrix(1, 0, 0, 1, 32, 0)');
  assert.notEqual((await style('[data-step="exits"] .wl__demo-key')).display, 'none');
  assert.ok(await page.evaluate(() => document.getAnimations().some((a) => a.animationName === 'wl-fill')), 'the demo pill runs');
  await next(page);
  // The parts of a step rise in turn, the list rows 80 ms apart.
  const rises = await page.evaluate(() =>
    document.getAnimations()
      .filter((a) => a.animationName === 'wl-rise' && a.effect.target.closest('[data-step="setup"]'))
      .map((a) => `${a.effect.target.className || a.effect.target.tagName}@${a.effect.getTiming().delay}`)
      .sort(),
  );
  assert.deepEqual(rises, ['wl__art wl__setup-art@90', 'wl__task@330', 'wl__task@410', 'wl__text@230', 'wl__title@160']);

  const calm = await openTour({ reducedMotion: 'reduce' });
  const calmStyle = (sel) => calm.$eval(sel, (e) => {
    const cs = getComputedStyle(e);
    return { transition: cs.transitionProperty + ' ' + cs.transitionDuration, display: cs.display, opacity: cs.opacity, transform: cs.transform };
  });
  assert.equal((await calmStyle('[data-step="exits"]')).transition, 'opacity, visibility 0.16s, 0s');
  assert.equal((await calmStyle('[data-step="exits"]')).transform, 'none');
  assert.equal((await calmStyle('.wl__ring')).display, 'none');
  assert.equal((await calmStyle('[data-step="exits"] .wl__pointer')).display, 'none');
  assert.equal((await calmStyle('.wl__mark-wrap')).opacity, '1');
  assert.equal((await calmStyle('.wl__mini')).opacity, '1');
  assert.deepEqual(await calm.evaluate(() => document.getAnimations().map((a) => a.animationName).filter(Boolean)), []);
});

test('in a plain browser the tour runs on the simulation', async () => {
  const page = await openTour({ bridge: null, query: '?helper=missing' });
  assert.equal(await page.evaluate(() => window.__LM_BRIDGE), undefined);
  assert.equal((await view(page)).dots, 'Step 1 of 5');
  await next(page, 2);
  await page.click('#setup-list [data-action="install"]');
  await page.clock.runFor(50);
  // The simulated helper stays missing, so the button comes back.
  assert.deepEqual((await setup(page)).tasks[0].action, ['Install|lm-btn lm-btn--primary']);
  await page.mouse.move(100, 10);
  await page.mouse.down();
  await page.mouse.up();
  await next(page, 2);
  await page.click('#next');
  await page.clock.runFor(300);
  assert.equal(await page.getAttribute('#wl', 'data-leaving'), 'true');

  const linux = await openTour({ bridge: null, query: '?platform=linux&helper=missing' });
  await next(linux, 2);
  const s = await setup(linux);
  assert.deepEqual([s.heading, s.tasks.map((t) => t.state)], ['The keyboard lock is ready', ['done']]);
  assert.deepEqual([...(page.lmErrors ?? []), ...(linux.lmErrors ?? [])], []);
});

test('screenshots of every step at the window size', async () => {
  for (const [name, options] of [
    ['mac', { bridge: { refresh_system: mac('missing') } }],
    ['windows-dark', { bridge: { refresh_system: system('windows') }, colorScheme: 'dark' }],
  ]) {
    const page = await openTour(options);
    const count = await page.locator('.wl__step').count();
    for (let i = 0; i < count; i++) {
      await page.clock.runFor(600);
      await h.settle(page);
      const step = (await view(page)).step;
      await h.shot(page, `welcome-${name}-${i + 1}-${step}`);
      if (step === 'exits' || step === 'done') {
        // Halfway through the demo's loop, for a look at the pointer and the fill.
        await page.evaluate(() => {
          for (const a of document.getAnimations()) {
            a.pause();
            a.currentTime = 3200;
          }
        });
        await page.screenshot({ path: join(SCREENSHOTS, `welcome-${name}-${i + 1}-${step}-demo.png`) });
      }
      if (i < count - 1) await next(page);
    }
  }
});
