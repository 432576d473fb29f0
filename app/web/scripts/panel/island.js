// The island card: the look of the status island (width, corners, size, layer) with a live preview.
import { api, ISLAND_LIMITS as LIMITS } from '../settings.js';
import { el, isNumber, isObject, clamp, quiet } from './page.js';
import { platform, subscribe } from './state.js';

const PREVIEW_GAP_MS = 600;
const PREVIEW_REPEAT_MS = 1200;
const NO_ISLAND_PREFS = { width: null, radius: null, scale: null, layer: null };

let islandPrefs = { ...NO_ISLAND_PREFS };
let islandOpen = false;
let shownPlatform = null;

function validIslandPrefs(p) {
  if (!isObject(p)) return { ...NO_ISLAND_PREFS };
  return {
    width: isNumber(p.width) ? p.width : null,
    radius: isNumber(p.radius) ? p.radius : null,
    scale: isNumber(p.scale) ? p.scale : null,
    layer: p.layer === 'everything' || p.layer === 'windows' ? p.layer : null,
  };
}

// Takes up the look the native side keeps.
export function takeIslandPrefs(prefs) {
  islandPrefs = validIslandPrefs(prefs);
}

// The limits and defaults the native islands keep too (island-limits.json).
const ISLAND_DEFAULTS = {
  macos: { width: LIMITS.width.default, radius: LIMITS.radius.default.macos, word: 'Island' },
  windows: { width: LIMITS.width.default, radius: LIMITS.radius.default.windows, word: 'Pill' },
  linux: { width: LIMITS.width.default, radius: LIMITS.radius.default.linux, word: 'Card' },
};
const SIZES = [
  { label: 'Small', scale: 0.9 },
  { label: 'Medium', scale: 1 },
  { label: 'Large', scale: 1.15 },
];
const LAYERS = [
  { label: 'Everything', value: 'everything' },
  { label: 'App windows', value: 'windows' },
];
const RANGES = {
  'isl-width': { key: 'width', min: LIMITS.width.min, max: LIMITS.width.max, step: 10, label: 'Width' },
  'isl-radius': { key: 'radius', min: 0, max: 48, step: 1, label: 'Corner radius' },
};

const islandDefaults = () => ISLAND_DEFAULTS[platform()] ?? ISLAND_DEFAULTS.macos;

function islandValues() {
  const d = islandDefaults();
  const scale = islandPrefs.scale ?? LIMITS.scale.default;
  let size = SIZES[0];
  for (const s of SIZES) if (Math.abs(s.scale - scale) < Math.abs(size.scale - scale)) size = s;
  return {
    width: islandPrefs.width ?? d.width,
    radius: islandPrefs.radius ?? d.radius,
    size,
    layer: islandPrefs.layer ?? 'everything',
  };
}

const summaryText = (v) => `${v.width} px · ${v.radius} px radius · ${v.size.label}`;
// A stored value outside the slider's range still fills the track only to its end.
const fillPercent = (value, r) => clamp(((value - r.min) / (r.max - r.min)) * 100, 0, 100);

function rangeHtml(id, value) {
  const r = RANGES[id];
  return (
    `<div class="app__field"><label class="app__field-label" for="${id}">${r.label}` +
    `<output id="${id}-value" for="${id}">${value} px</output></label>` +
    `<input id="${id}" class="lm-range" type="range" min="${r.min}" max="${r.max}" step="${r.step}" value="${value}"` +
    ` style="--p:${fillPercent(value, r)}%" /></div>`
  );
}

function segHtml(id, label, items, isSelected) {
  return (
    `<div class="app__field"><span class="app__field-label" id="${id}-label">${label}</span>` +
    `<div id="${id}" class="lm-seg" role="radiogroup" aria-labelledby="${id}-label">` +
    items
      .map((item, i) => {
        const on = isSelected(item);
        return `<button id="${id}-${i}" type="button" role="radio" data-index="${i}" aria-checked="${on}">${item.label}</button>`;
      })
      .join('') +
    '</div></div>'
  );
}

export function renderIsland() {
  shownPlatform = platform();
  const d = islandDefaults();
  el('isl-label').textContent = d.word;
  const v = islandValues();
  const box = el('island-box');
  const focused = box.contains(document.activeElement) ? document.activeElement.id : '';
  let html =
    `<button id="isl-toggle" class="app__island-toggle" type="button" aria-expanded="${islandOpen}" aria-controls="isl-body">` +
    '<span class="app__island-text"><span class="app__island-title">Customize</span>' +
    `<span id="isl-summary" class="app__island-summary">${summaryText(v)}</span></span>` +
    '<span class="app__chevron" aria-hidden="true"></span></button>' +
    `<div id="isl-body" class="app__island-body"${islandOpen ? '' : ' hidden'}>` +
    rangeHtml('isl-width', v.width) +
    rangeHtml('isl-radius', v.radius) +
    segHtml('isl-size', 'Size', SIZES, (s) => s === v.size);
  // X keeps the desktop's own bars above every other window, so on Linux both choices hang the
  // card below the top bar, above app windows.
  const layerNote = {
    macos: 'Everything also covers the menu bar.',
    linux: 'Either way the card stays above app windows, below the top bar.',
  }[platform()];
  if (layerNote) {
    html +=
      segHtml('isl-layer', 'Stay on top of', LAYERS, (l) => l.value === v.layer) +
      `<p class="caption app__note">${layerNote}</p>`;
  }
  html +=
    '<div class="app__actions"><button id="isl-preview" type="button" class="lm-btn lm-btn--secondary">Preview</button>' +
    '<button id="isl-reset" type="button" class="lm-btn lm-btn--ghost">Reset</button></div></div>';
  box.innerHTML = html;
  if (focused && el(focused)) el(focused).focus({ preventScroll: true });
}

let pushFrame = 0;
let lastScheduledPreview = -Infinity;
function scheduleIslandPush() {
  if (pushFrame) return;
  pushFrame = requestAnimationFrame(() => {
    pushFrame = 0;
    quiet(api.setIslandPrefs({ ...islandPrefs }));
    const now = Date.now();
    if (now - lastScheduledPreview > PREVIEW_GAP_MS) {
      lastScheduledPreview = now;
      quiet(api.previewIsland());
    }
  });
}

let holdTimer = 0;
let holding = false;
function startHoldPreview() {
  stopHoldPreview(false);
  holding = true;
  quiet(api.previewIsland());
  holdTimer = setInterval(() => quiet(api.previewIsland()), PREVIEW_REPEAT_MS);
}
function stopHoldPreview(sendLast = true) {
  if (!holding) return;
  holding = false;
  clearInterval(holdTimer);
  if (sendLast) quiet(api.previewIsland());
}

export function wireIsland() {
  const box = el('island-box');
  box.addEventListener('input', (e) => {
    const r = RANGES[e.target.id];
    if (!r) return;
    const value = Number(e.target.value);
    e.target.style.setProperty('--p', `${fillPercent(value, r)}%`);
    el(`${e.target.id}-value`).textContent = `${value} px`;
    islandPrefs[r.key] = value;
    scheduleIslandPush();
  });
  box.addEventListener('change', (e) => {
    if (RANGES[e.target.id]) el('isl-summary').textContent = summaryText(islandValues());
  });
  box.addEventListener('pointerdown', (e) => {
    if (RANGES[e.target.id]) startHoldPreview();
  });
  window.addEventListener('pointerup', () => stopHoldPreview());
  window.addEventListener('pointercancel', () => stopHoldPreview());
  window.addEventListener('blur', () => stopHoldPreview());
  box.addEventListener('click', (e) => {
    const button = e.target.closest('button');
    if (!button) return;
    if (button.id === 'isl-toggle') {
      islandOpen = !islandOpen;
      renderIsland();
    } else if (button.id === 'isl-preview') {
      quiet(api.previewIsland());
    } else if (button.id === 'isl-reset') {
      islandPrefs = { ...NO_ISLAND_PREFS };
      renderIsland();
      scheduleIslandPush();
    } else if (button.closest('#isl-size')) {
      islandPrefs.scale = SIZES[Number(button.dataset.index)].scale;
      renderIsland();
      scheduleIslandPush();
    } else if (button.closest('#isl-layer')) {
      islandPrefs.layer = LAYERS[Number(button.dataset.index)].value;
      renderIsland();
      scheduleIslandPush();
    }
  });
}

// The card's heading and defaults follow the platform; it is rebuilt only when that changes, so a
// drag in progress is not cut short.
subscribe('permissions', () => {
  if (platform() !== shownPlatform) renderIsland();
});
