// The main style sheet in Chromium: component states, the hidden attribute, reduced motion and
// both themes. Screenshots of the gallery are for people to look at.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHarness } from './harness.mjs';

const GALLERY = '/tests/pages/gallery.html';
const h = useHarness();

async function gallery(options = {}) {
  const page = await h.openReady(GALLERY, { viewport: { width: 820, height: 1100 }, ...options });
  await page.evaluate(() => document.fonts.ready);
  return page;
}

const css = (page, selector, props, pseudo) =>
  page.evaluate(
    ([sel, list, pse]) => {
      const style = getComputedStyle(document.querySelector(sel), pse);
      return Object.fromEntries(list.map((p) => [p, style.getPropertyValue(p)]));
    },
    [selector, props, pseudo ?? null],
  );

test('an element with the hidden attribute is never displayed, whatever its class', async () => {
  const page = await gallery();
  assert.equal((await css(page, '#hidden-pill', ['display'])).display, 'none');
  assert.equal((await css(page, '#hidden-row', ['display'])).display, 'none');
});

test('the checked segment is raised and semibold, its neighbours muted', async () => {
  const page = await gallery();
  const checked = await css(page, '#seg [aria-checked="true"]', ['background-color', 'font-weight', 'color']);
  const other = await css(page, '#seg [aria-checked="false"]', ['background-color', 'font-weight', 'color']);
  assert.deepEqual(checked, { 'background-color': 'rgb(255, 253, 249)', 'font-weight': '600', color: 'rgb(35, 28, 22)' });
  assert.deepEqual(other, { 'background-color': 'rgba(0, 0, 0, 0)', 'font-weight': '500', color: 'rgb(107, 95, 83)' });
});

test('a checked device row has the suds background and a seal icon tile', async () => {
  const page = await gallery();
  assert.equal((await css(page, '#device-on', ['background-color']))['background-color'], 'rgb(248, 228, 216)');
  assert.equal((await css(page, '#device-on .lm-device__icon', ['background-color']))['background-color'], 'rgb(180, 83, 42)');
  assert.equal((await css(page, '#device-off .lm-device__icon', ['background-color']))['background-color'], 'rgb(236, 228, 217)');
  assert.equal((await css(page, '#switch-on', ['background-color']))['background-color'], 'rgb(180, 83, 42)');
});

test('pill dots breathe and keys drop in, unless the system reduces motion', async () => {
  const moving = await gallery();
  assert.equal((await css(moving, '#pill-locked', ['animation-name'], '::before'))['animation-name'], 'lm-breathe');
  assert.equal((await css(moving, '#fresh', ['animation-name']))['animation-name'], 'lm-key-in');
  const still = await gallery({ reducedMotion: 'reduce' });
  assert.equal((await css(still, '#pill-locked', ['animation-name'], '::before'))['animation-name'], 'none');
  assert.equal((await css(still, '#fresh', ['animation-name']))['animation-name'], 'none');
  assert.equal((await css(still, '#primary', ['transition-duration']))['transition-duration'], '0s');
  assert.equal((await css(still, '#switch-on', ['transition-duration'], '::after'))['transition-duration'], '0s');
});

test('the hold control fills with seal as it is held, and keyboard focus draws the ring', async () => {
  const page = await gallery();
  const box = await page.locator('#hold').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.clock.runFor(750);
  // Colour transitions run on the compositor's time, not the test clock: settle them.
  await page.evaluate(() => document.getElementById('hold').getAnimations().forEach((a) => a.finish()));
  const held = await css(page, '#hold', ['color']);
  const layer = await page.evaluate(() => getComputedStyle(document.getElementById('hold'), '::before').transform);
  assert.equal(held.color, 'rgb(255, 255, 255)');
  const scale = Number(/^matrix\(([^,]+),/.exec(layer)[1]);
  assert.ok(scale > 0.45 && scale <= 0.5, layer);
  await h.shot(page, 'hold-half');
  await page.mouse.up();

  await page.evaluate(() => document.activeElement.blur());
  await page.keyboard.press('Tab');
  const focus = await page.evaluate(() => {
    const s = getComputedStyle(document.activeElement);
    return [document.activeElement.id, s.outlineStyle, s.outlineWidth, s.outlineOffset, s.outlineColor];
  });
  assert.deepEqual(focus, ['primary', 'solid', '2px', '2px', 'rgb(35, 28, 22)']);
});

test('the gallery in both themes (screenshots)', async () => {
  for (const colorScheme of ['light', 'dark']) {
    const page = await gallery({ colorScheme });
    const body = await css(page, 'body', ['background-color', 'font-family']);
    assert.equal(body['background-color'], colorScheme === 'light' ? 'rgb(247, 243, 237)' : 'rgb(21, 18, 15)');
    assert.match(body['font-family'], /^"Instrument Sans Variable"/);
    await h.shot(page, `gallery-${colorScheme}`);
  }
});
