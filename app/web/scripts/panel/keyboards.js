// The keyboards card: which keyboards a lock takes.
import { escapeHtml } from '../html.js';
import { el, fillIcons, iconSlot } from './page.js';
import { panel, settings, effectiveSelection, subscribe, changed } from './state.js';
import { pushPrefs } from './prefs.js';

const KIND = {
  'built-in': { icon: 'laptop', label: 'Built-in' },
  usb: { icon: 'usb', label: 'USB' },
  bluetooth: { icon: 'bluetooth', label: 'Bluetooth' },
  other: { icon: 'keyboard', label: 'Keyboard' },
  all: { icon: 'keyboard', label: 'All keyboards' },
};
const kindOf = (k) => KIND[k.kind] ?? KIND.other;

function staticRow(name, line) {
  return (
    `<div class="lm-device lm-device--static">${iconSlot('keyboard', 'lm-device__icon')}` +
    `<span class="lm-device__text"><span class="lm-device__name">${name}</span>` +
    `<span class="lm-device__line">${line}</span></span></div>`
  );
}

export function renderDevices() {
  const list = el('devices');
  if (panel.keyboards.length === 0) {
    list.innerHTML = staticRow('No keyboards found', 'Plug one in, or check input access.');
  } else if (panel.keyboards.length === 1 && panel.keyboards[0].kind === 'all') {
    list.innerHTML = staticRow('All keyboards', 'Built-in and external, locked together');
  } else {
    if (effectiveSelection().length === 0 && !panel.keyboards.some((k) => k.kind === 'all')) {
      const builtIn = panel.keyboards.filter((k) => k.kind === 'built-in').map((k) => k.id);
      settings.deviceIds = builtIn.length ? builtIn : [panel.keyboards[0].id];
      pushPrefs('deviceIds');
    }
    const selected = new Set(effectiveSelection());
    list.innerHTML = panel.keyboards
      .map((k) => {
        const on = selected.has(k.id);
        const kind = kindOf(k);
        return (
          `<button type="button" class="lm-device" role="checkbox" aria-checked="${on}" data-id="${escapeHtml(k.id)}">` +
          iconSlot(kind.icon, 'lm-device__icon') +
          `<span class="lm-device__text"><span class="lm-device__name">${escapeHtml(k.name)}</span>` +
          `<span class="lm-device__line">${on ? kind.label : `${kind.label} · stays on`}</span></span>` +
          `<span class="lm-switch" aria-hidden="true" aria-checked="${on}"></span></button>`
        );
      })
      .join('');
  }
  fillIcons(list);
}

function toggleDevice(id) {
  const selection = effectiveSelection();
  settings.deviceIds = selection.includes(id) ? selection.filter((x) => x !== id) : [...selection, id];
  pushPrefs('deviceIds');
  renderDevices();
  changed('selection');
  el('devices').querySelector(`[data-id="${CSS.escape(id)}"]`)?.focus({ preventScroll: true });
}

export function wireDevices() {
  el('devices').addEventListener('click', (e) => {
    const row = e.target.closest('button[data-id]');
    if (row) toggleDevice(row.dataset.id);
  });
}

subscribe(['settings', 'keyboards'], renderDevices);
