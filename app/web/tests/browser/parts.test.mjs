// Shared page parts in Chromium: hold to unlock on Playwright's clock, the sound gate, the icon
// set and the brand mark.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHarness } from './harness.mjs';

const HARNESS = '/tests/pages/harness.html';
const h = useHarness();

const openHarness = (options) => h.openReady(HARNESS, options);

async function holdPage() {
  const page = await openHarness();
  await page.evaluate(() => {
    document.body.insertAdjacentHTML(
      'beforeend',
      '<div style="padding:80px"><button class="lm-hold" id="hold"><span id="label">Hold to unlock</span></button></div>',
    );
    window.unlocks = 0;
    window.lm.holdToUnlock(document.getElementById('hold'), () => window.unlocks++, document.getElementById('label'));
  });
  const box = await page.locator('#hold').boundingBox();
  return { page, x: box.x + box.width / 2, y: box.y + box.height / 2, box };
}

const holdState = (page) =>
  page.evaluate(() => {
    const b = document.getElementById('hold');
    return {
      holding: b.dataset.holding ?? null,
      done: b.dataset.done ?? null,
      progress: Number(b.style.getPropertyValue('--lm-progress') || 0),
      label: document.getElementById('label').textContent,
      unlocks: window.unlocks,
    };
  });

test('a hold shorter than 1500 ms does nothing; the next hold starts from zero', async () => {
  const { page, x, y } = await holdPage();
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.clock.runFor(750);
  const half = await holdState(page);
  assert.equal(half.holding, 'true');
  assert.ok(half.progress > 0.45 && half.progress <= 0.5, String(half.progress));
  await page.clock.runFor(749);
  await page.mouse.up();
  assert.deepEqual(await holdState(page), { holding: 'false', done: null, progress: 0, label: 'Hold to unlock', unlocks: 0 });

  await page.mouse.down();
  await page.clock.runFor(1499);
  const almost = await holdState(page);
  assert.ok(almost.progress < 1 && almost.done === null && almost.unlocks === 0, JSON.stringify(almost));
  // The fill follows animation frames: the hold completes on the first frame at 1500 ms or later.
  await page.clock.runFor(17);
  assert.deepEqual(await holdState(page), { holding: 'true', done: 'true', progress: 1, label: 'Unlocking', unlocks: 1 });
  await page.mouse.up();

  await page.mouse.down();
  await page.clock.runFor(3000);
  await page.mouse.up();
  assert.deepEqual(await holdState(page), { holding: 'true', done: 'true', progress: 1, label: 'Unlocking', unlocks: 1 }, 'done stays done');
});

test('moving off the button cancels the hold although the pointer is captured', async () => {
  const { page, x, y, box } = await holdPage();
  await page.mouse.move(x, y);
  await page.mouse.down();
  assert.equal(await page.evaluate(() => document.getElementById('hold').hasPointerCapture(1)), true);
  await page.clock.runFor(600);
  await page.mouse.move(x + box.width / 4, y);
  await page.clock.runFor(100);
  assert.equal((await holdState(page)).holding, 'true', 'moving inside keeps the hold');
  await page.mouse.move(box.x + box.width + 30, y);
  assert.deepEqual(await holdState(page), { holding: 'false', done: null, progress: 0, label: 'Hold to unlock', unlocks: 0 });
  await page.clock.runFor(2000);
  await page.mouse.up();
  assert.equal((await holdState(page)).unlocks, 0);
});

test('a frame stamped before the press never gives a negative progress', async () => {
  const { page, x, y } = await holdPage();
  await page.evaluate(() => {
    // Browsers stamp a frame with its start, which can lie a little before the press.
    window.progressSeen = [];
    const real = window.requestAnimationFrame.bind(window);
    window.requestAnimationFrame = (cb) => real(() => {
      cb(performance.now() - 40);
      window.progressSeen.push(Number(document.getElementById('hold').style.getPropertyValue('--lm-progress')));
    });
  });
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.clock.runFor(100);
  const seen = await page.evaluate(() => window.progressSeen);
  assert.ok(seen.length > 0);
  assert.ok(seen.every((p) => p >= 0 && p <= 1), JSON.stringify(seen));
  assert.equal(seen[0], 0);
  await page.mouse.up();
});

test('the keyboard cannot unlock', async () => {
  const { page } = await holdPage();
  await page.locator('#hold').focus();
  await page.keyboard.down('Enter');
  await page.keyboard.down('Space');
  await page.clock.runFor(3000);
  await page.keyboard.up('Space');
  await page.keyboard.up('Enter');
  assert.deepEqual(await holdState(page), { holding: null, done: null, progress: 0, label: 'Hold to unlock', unlocks: 0 });
});

// Counts audio contexts the page builds.
function countAudioContexts() {
  window.audioContexts = [];
  const Real = window.AudioContext;
  window.oscillators = 0;
  window.AudioContext = class extends Real {
    constructor(options) {
      super(options);
      window.audioContexts.push(options);
    }
    createOscillator() {
      window.oscillators++;
      return super.createOscillator();
    }
  };
}

async function playAll(page) {
  await page.evaluate(() => {
    const { sound } = window.lm;
    window.played = Promise.all([sound.playLaunch(), sound.playTap(), sound.playToggle(), sound.playCelebrate()]);
  });
  await page.clock.runFor(300);
  return page.evaluate(() => window.played.then((r) => r));
}

test('with sound off no audio context is ever built', async () => {
  const ctx = await h.context();
  await ctx.addInitScript(countAudioContexts);
  await ctx.addInitScript(() => localStorage.setItem('lumarel.settings.v1', JSON.stringify({ sound: false })));
  const page = await openHarness({ context: ctx });
  assert.deepEqual(await playAll(page), [undefined, undefined, undefined, undefined]);
  await page.mouse.click(5, 5);
  await page.keyboard.press('a');
  assert.deepEqual(await page.evaluate(() => window.audioContexts), []);
});

test('with sound on one graph serves every sound, and the gate reads the settings each time', async () => {
  const ctx = await h.context();
  await ctx.addInitScript(countAudioContexts);
  const page = await openHarness({ context: ctx });
  await playAll(page);
  await playAll(page);
  assert.deepEqual(await page.evaluate(() => window.audioContexts), [{ latencyHint: 'interactive' }]);
  // Launch 7 oscillators, tap 1, toggle 4, celebrate 13; twice.
  assert.equal(await page.evaluate(() => window.oscillators), 50);
  await page.evaluate(() => window.lm.settings.saveSettings({ ...window.lm.settings.loadSettings(), sound: false }));
  await playAll(page);
  assert.equal(await page.evaluate(() => window.oscillators), 50, 'switched off between two sounds');
  const errors = page.lmErrors || [];
  assert.deepEqual(errors.map(String), []);
});

test('icon gives each copy its own ids and the lm-glass class', async () => {
  const page = await openHarness();
  const got = await page.evaluate(() => {
    const a = window.lm.icon('square-lock-02');
    const b = window.lm.icon('square-lock-02');
    return { a, b };
  });
  assert.match(got.a, /^<svg class="lm-glass" aria-hidden="true" focusable="false" /);
  assert.ok(!got.a.includes('__UID__') && !got.a.includes('<!--'));
  const prefixes = (svg) => [...new Set([...svg.matchAll(/id="(lm[0-9a-z]+-)/g)].map((m) => m[1]))];
  assert.deepEqual(prefixes(got.a), ['lm0-']);
  assert.deepEqual(prefixes(got.b), ['lm1-']);
  assert.equal(got.a.replaceAll('lm0-', 'lmX-'), got.b.replaceAll('lm1-', 'lmX-'));
  assert.equal(got.a.match(/url\(#lm0-[a-z]+\)/g).length > 4, true);

  const errors = await page.evaluate(() =>
    ['nope', 'constructor', '__proto__'].map((name) => {
      try {
        window.lm.icon(name);
        return 'no error';
      } catch (err) {
        return err.message;
      }
    }),
  );
  assert.deepEqual(errors, ['Missing icon nope (undefined)', 'Missing icon constructor (undefined)', 'Missing icon __proto__ (undefined)']);
});

const PAGE_ICONS = [
  'square-lock-02', 'square-unlock-02', 'keyboard', 'laptop', 'usb', 'bluetooth', 'shield-check', 'shield-alert',
  'alert-02', 'circle-arrow-reload-01', 'cancel-01', 'tick-02', 'sparkles', 'brush-cleaning', 'moon-02', 'login-03',
];

test('every page icon draws, with unique ids and colours from the custom properties', async () => {
  const page = await openHarness({ viewport: { width: 720, height: 200 } });
  const got = await page.evaluate((names) => {
    const root = document.getElementById('root');
    root.style.cssText = 'display:flex;flex-wrap:wrap;gap:12px;padding:16px';
    root.innerHTML =
      names.map((n) => `<span class="probe" style="width:40px;height:40px;display:inline-flex">${window.lm.icon(n)}</span>`).join('') +
      `<span id="red" style="--lm-glass-back-1: rgb(255, 0, 0)">${window.lm.icon('keyboard')}</span>`;
    for (const svg of root.querySelectorAll('svg')) svg.setAttribute('width', '40'), svg.setAttribute('height', '40');
    const ids = [...root.querySelectorAll('[id]')].map((e) => e.id);
    const stop = (sel) => getComputedStyle(root.querySelector(sel)).stopColor;
    return {
      svgs: root.querySelectorAll('svg.lm-glass').length,
      unique: new Set(ids).size === ids.length,
      sizes: [...root.querySelectorAll('svg')].map((s) => s.getBBox().width > 10 && s.getBBox().height > 10),
      neutral: stop('.probe svg linearGradient stop'),
      red: stop('#red svg linearGradient stop'),
    };
  }, PAGE_ICONS);
  assert.equal(got.svgs, PAGE_ICONS.length + 1);
  assert.ok(got.unique);
  assert.ok(got.sizes.every(Boolean));
  assert.equal(got.neutral, 'rgb(138, 123, 108)', 'root colours: glass-back-1 of the light theme');
  assert.equal(got.red, 'rgb(255, 0, 0)');
  await h.shot(page, 'icons');
});

test('the brand mark: three filled paths in fixed colours', async () => {
  const page = await openHarness();
  const got = await page.evaluate(() => {
    const root = document.getElementById('root');
    root.innerHTML = window.lm.sound.brandMark() + window.lm.sound.brandMark('app__mark');
    const [a, b] = root.querySelectorAll('svg');
    return {
      classes: [a.getAttribute('class'), b.getAttribute('class')],
      viewBox: a.getAttribute('viewBox'),
      hidden: a.getAttribute('aria-hidden'),
      focusable: a.getAttribute('focusable'),
      fills: [...a.querySelectorAll('path')].map((p) => p.getAttribute('fill')),
    };
  });
  assert.deepEqual(got, {
    classes: ['lm-mark', 'app__mark'],
    viewBox: '110 118 1038 1038',
    hidden: 'true',
    focusable: 'false',
    fills: ['#b4532a', '#fff6ee', '#fff6ee'],
  });
});
