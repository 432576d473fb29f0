// The panel under the menu bar icon: caret, room, fitting, scroll flags and its presentation.
import { api } from '../settings.js';
import { root, app, body, isNumber, isObject, quiet } from './page.js';

const DEFAULT_ROOM = 900;

let lastHeight = 0;

export function applyCaret(caret) {
  const x = isNumber(caret) ? caret : isObject(caret) && isNumber(caret.x) ? caret.x : null;
  if (x === null) {
    delete root.dataset.caret;
    return;
  }
  root.style.setProperty('--caret-x', `${x}px`);
  root.dataset.caret = 'top';
}

export function applyRoom(room) {
  if (!isNumber(room)) return;
  root.style.setProperty('--panel-room', `${Math.floor(room)}px`);
  window.dispatchEvent(new Event('lm-panel-room'));
}

function updateScrollFlags() {
  app.toggleAttribute('data-scrolled', body.scrollTop > 2);
  app.toggleAttribute('data-more-below', body.scrollHeight - body.clientHeight - body.scrollTop > 2);
}

// Also called when the panel opens: a hidden page gets no resize callbacks.
export function fit() {
  updateScrollFlags();
  const content = app.offsetHeight - body.clientHeight + body.scrollHeight;
  const given = parseFloat(getComputedStyle(root).getPropertyValue('--panel-room'));
  const room = isNumber(given) && given !== 0 ? given : DEFAULT_ROOM;
  const card = Math.min(content - 1, room - 26);
  root.style.setProperty('--panel-card', `${card}px`);
  const margins = getComputedStyle(app);
  const height = Math.ceil(parseFloat(margins.marginTop) + card + parseFloat(margins.marginBottom));
  if (height !== lastHeight) {
    lastHeight = height;
    quiet(api.fitPanel(height));
  }
}

export function setUpFit() {
  body.addEventListener('scroll', updateScrollFlags, { passive: true });
  window.addEventListener('lm-panel-room', fit);
  const observer = new ResizeObserver(() => fit());
  observer.observe(app);
  observer.observe(body);
  for (const child of body.children) observer.observe(child);
  fit();
}

export function panelOpen() {
  delete root.dataset.panel;
  void root.offsetWidth;
  root.dataset.panel = 'opening';
}

body.addEventListener('animationend', (e) => {
  if (e.target === body && root.dataset.panel === 'opening') delete root.dataset.panel;
});
