// The sounds' audio context in Chromium: once a sound has rung out the context rests
// (suspended), since a running one keeps the browser's audio threads busy in silence, and the
// next sound wakes it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { PATIENCE_MS, useHarness } from './harness.mjs';

const h = useHarness();

// As in WebKitGTK, a page's audio may start only after a press in the page: until then a context
// stays suspended and its resume waits. (Headless Chromium lets any page play.)
function audioWaitsForAPress() {
  const Real = window.AudioContext;
  const resume = Real.prototype.resume;
  let pressed = false;
  const waiting = [];
  const onPress = (e) => {
    if (!e.isTrusted) return;
    pressed = true;
    for (const go of waiting.splice(0)) go();
  };
  window.addEventListener('keydown', onPress, true);
  window.addEventListener('pointerdown', onPress, true);
  Real.prototype.resume = function () {
    if (pressed) return resume.call(this);
    return new Promise((done) => waiting.push(() => done(resume.call(this))));
  };
  window.AudioContext = class extends Real {
    constructor(options) {
      super(options);
      if (!pressed) this.suspend();
    }
  };
}

// Keeps the page's audio contexts and counts the oscillators the sounds make.
function recordAudio() {
  window.contexts = [];
  window.oscillators = 0;
  const Real = window.AudioContext;
  window.AudioContext = class extends Real {
    constructor(options) {
      super(options);
      window.contexts.push(this);
    }
    createOscillator() {
      window.oscillators++;
      return super.createOscillator();
    }
  };
}

const audio = (page) =>
  page.evaluate(() => ({ contexts: window.contexts.length, state: window.contexts[0]?.state, oscillators: window.oscillators }));

// The audio clock runs in real time and the page's timers on Playwright's paused clock: the page's
// time is moved on while the state is awaited.
async function until(page, state, { tick = 0 } = {}) {
  const end = Date.now() + PATIENCE_MS;
  for (;;) {
    const now = await audio(page);
    if (now.state === state) return now;
    assert.ok(Date.now() < end, `the context stayed ${now.state}, never ${state}`);
    if (tick) await page.clock.runFor(tick);
    await new Promise((r) => setTimeout(r, 20));
  }
}

async function play(page, name) {
  await page.evaluate((n) => {
    window.played = window.lm.sound[n]();
  }, name);
}

test('a context rests once its sound has rung out, and each later sound wakes it and plays', async () => {
  const ctx = await h.context();
  await ctx.addInitScript(recordAudio);
  const page = await h.openReady('/tests/pages/harness.html', { context: ctx });
  for (const round of [1, 2, 3]) {
    await play(page, 'playToggle');
    await page.evaluate(() => window.played);
    const playing = await audio(page);
    assert.deepEqual(playing, { contexts: 1, state: 'running', oscillators: 4 * round }, `sound ${round}`);
    assert.deepEqual(await until(page, 'suspended', { tick: 200 }), { ...playing, state: 'suspended' });
  }
  assert.deepEqual((page.lmErrors || []).map(String), []);
});

test('a press that lets a skipped sound\'s context run leaves it resting when nothing plays', async () => {
  const ctx = await h.context();
  await ctx.addInitScript(audioWaitsForAPress);
  await ctx.addInitScript(recordAudio);
  const page = await h.openReady('/tests/pages/harness.html', { context: ctx });

  // No press yet: the launch sound cannot start and is skipped; a press lets the context run.
  await play(page, 'playLaunch');
  await page.clock.runFor(300);
  await page.evaluate(() => window.played);
  assert.deepEqual(await audio(page), { contexts: 1, state: 'suspended', oscillators: 0 });
  await page.keyboard.press('Shift');
  await until(page, 'running');
  await until(page, 'suspended', { tick: 200 });

  // Later sounds still play, and the context rests after each.
  for (const round of [1, 2]) {
    await play(page, 'playLaunch');
    await page.evaluate(() => window.played);
    assert.deepEqual(await audio(page), { contexts: 1, state: 'running', oscillators: 7 * round }, `sound ${round}`);
    await until(page, 'suspended', { tick: 200 });
  }
  assert.deepEqual((page.lmErrors || []).map(String), []);
});
