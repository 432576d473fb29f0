// The status island page, continued: the start-up values and the prefs, and the locked card at
// scale 2 in the window the native side makes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHarness } from './harness.mjs';
import { locked, openIsland, view } from './island-fixture.mjs';

const h = useHarness();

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
    const page = await openIsland(h, { island: c.island });
    const got = await view(page);
    assert.deepEqual([got.platform, got.notch, got.radius, got.scale], c.want, c.name);
  }

  const page = await openIsland(h, { island: { platform: 'macos', notch: true, prefs: null } });
  assert.equal((await view(page)).hint, 'or ⌃⌥U');
  await h.emit(page, 'island-prefs', { width: 600, radius: 8, scale: 2, layer: 'windows' });
  let got = await view(page);
  assert.deepEqual([got.notch, got.radius, got.scale], ['false', '8px', '1.3']);
  await h.emit(page, 'island-prefs', { width: null, radius: null, scale: null, layer: null });
  got = await view(page);
  assert.deepEqual([got.notch, got.radius, got.scale], ['true', '30px', '1']);

  const linux = await openIsland(h, { island: { platform: 'linux', notch: false, prefs: null } });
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
    const page = await openIsland(h, {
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
