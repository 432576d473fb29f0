// The page's elements, its mode and the small helpers every card uses.
import { icon } from '../icons.js';

export const root = document.documentElement;
export const el = (id) => document.getElementById(id);
export const app = el('app');
export const body = el('body');
export const query = new URLSearchParams(location.search);

// Modes, decided once.
const shell =
  typeof window.__LM_SHELL === 'string' && window.__LM_SHELL
    ? window.__LM_SHELL
    : query.get('shell') === 'panel'
      ? 'panel'
      : 'window';
export const panelMode = shell === 'panel';
root.dataset.shell = shell;
if (typeof window.__LM_MATERIAL === 'string' && window.__LM_MATERIAL) {
  root.dataset.material = window.__LM_MATERIAL;
} else if (query.get('material') === 'native') {
  root.dataset.material = 'native';
  root.dataset.materialPreview = 'true';
}

export const isNumber = (v) => typeof v === 'number' && Number.isFinite(v);
export const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
export const clamp = (v, low, high) => Math.min(high, Math.max(low, v));
export const quiet = (promise) => Promise.resolve(promise).catch(() => {});
export const errorText = (e) => (typeof e === 'string' ? e : e instanceof Error ? e.message : String(e ?? ''));
export const reducedMotion = () => window.matchMedia('(prefers-reduced-motion: reduce)').matches;

// Fill the `data-icon` placeholders inside `scope`. Icons carry fresh ids on every copy, so HTML
// that is compared with its previous version holds only the placeholders.
export function fillIcons(scope) {
  for (const span of scope.querySelectorAll('[data-icon]')) {
    if (!span.firstChild) span.innerHTML = icon(span.dataset.icon);
  }
}
export const iconSlot = (name, className = '') =>
  `<span${className ? ` class="${className}"` : ''} data-icon="${name}" aria-hidden="true"></span>`;
