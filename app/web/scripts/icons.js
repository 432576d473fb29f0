// The glass icons: fourteen two-layer icons drawn for Lumarel. A back shape in a vertical
// gradient, cut away where the front lies; under the front a blurred copy of the back, clipped to
// the front; the front in a translucent gradient; an edge highlight on top. The five colours are
// custom properties the style sheet sets per context.

// [back shapes, front shapes, back fill rule]; 24 by 24.
const SHAPES = {
  Bolt: ['<circle cx="12" cy="12" r="10"/>', '<path d="M13.6 2.8 5.8 13.6h5.3L9.9 21.2l8.3-11.3h-5.4z"/>'],
  CircleCheck: ['<circle cx="12" cy="12" r="10"/>', '<path d="m6.2 12.6 1.9-1.9 2.6 2.6 5.3-5.3 1.9 1.9-7.2 7.2z"/>'],
  Connect: [
    '<rect x="6" y="8.5" width="12" height="9.5" rx="2.5"/><rect x="10.4" y="16" width="3.2" height="6.5" rx="1.2"/>',
    '<rect x="8.2" y="2" width="2.6" height="9" rx="1.1"/><rect x="13.2" y="2" width="2.6" height="9" rx="1.1"/>',
  ],
  DeleteX: [
    '<rect x="2" y="2" width="20" height="20" rx="6.5"/>',
    '<rect x="10.6" y="5" width="2.8" height="14" rx="1.4" transform="rotate(45 12 12)"/><rect x="10.6" y="5" width="2.8" height="14" rx="1.4" transform="rotate(-45 12 12)"/>',
  ],
  EyeClosed: [
    '<path d="M1.8 12C4.4 7.3 7.9 5 12 5s7.6 2.3 10.2 7c-2.6 4.7-6.1 7-10.2 7S4.4 16.7 1.8 12z"/><rect x="5.4" y="15.6" width="2.2" height="5" rx="1.1" transform="rotate(28 6.5 18.1)"/><rect x="10.9" y="17" width="2.2" height="5.4" rx="1.1"/><rect x="16.4" y="15.6" width="2.2" height="5" rx="1.1" transform="rotate(-28 17.5 18.1)"/>',
    '<path d="M1.8 12C4.4 7.3 7.9 5 12 5s7.6 2.3 10.2 7c-2.8 2.2-6.2 3.4-10.2 3.4S4.6 14.2 1.8 12z"/>',
  ],
  Feather: [
    '<path d="M20.6 2.6C13.8 2.4 6.4 6.5 5.2 15.2l-.6 4.3 4.2-.9c8.7-1.8 12.5-8.6 11.8-16z"/>',
    '<rect x="9.2" y="5.8" width="2.2" height="19" rx="1.1" transform="rotate(42 10.3 15.3)"/>',
  ],
  Key: [
    '<g transform="rotate(45 8 8)"><rect x="11" y="6.6" width="12.5" height="2.8" rx="1.2"/><rect x="17.6" y="8" width="2.4" height="4.8" rx=".9"/><rect x="20.8" y="8" width="2.4" height="3.6" rx=".9"/></g>',
    '<circle cx="8" cy="8" r="6"/>',
  ],
  Keyboard: [
    '<rect x="1.5" y="5" width="21" height="14" rx="3.2"/>',
    '<rect x="4.5" y="8" width="3" height="2.6" rx=".8"/><rect x="8.5" y="8" width="3" height="2.6" rx=".8"/><rect x="12.5" y="8" width="3" height="2.6" rx=".8"/><rect x="16.5" y="8" width="3" height="2.6" rx=".8"/><rect x="6.5" y="11.6" width="3" height="2.6" rx=".8"/><rect x="10.5" y="11.6" width="3" height="2.6" rx=".8"/><rect x="14.5" y="11.6" width="3" height="2.6" rx=".8"/><rect x="7" y="15.2" width="10" height="2.2" rx=".8"/>',
  ],
  Laptop: [
    '<path d="M1 16.5h22l-1.4 3.4a1.8 1.8 0 0 1-1.7 1.1H4.1a1.8 1.8 0 0 1-1.7-1.1z"/>',
    '<rect x="3.8" y="3" width="16.4" height="12.5" rx="2.2"/>',
  ],
  Lock: [
    '<path d="M6.6 11V8.4a5.4 5.4 0 0 1 10.8 0V11h-2.6V8.4a2.8 2.8 0 0 0-5.6 0V11z"/>',
    '<rect x="3.8" y="9.6" width="16.4" height="12.4" rx="3.4"/>',
  ],
  Refresh: [
    '<path fill-rule="evenodd" d="M12 2a10 10 0 1 1 0 20 10 10 0 0 1 0-20zm0 3.4a6.6 6.6 0 1 0 0 13.2 6.6 6.6 0 0 0 0-13.2z"/>',
    '<path d="M9.6.6 17.4 4.7l-7.8 4.2z"/>',
  ],
  Signal: [
    '<rect x="2.5" y="14" width="4.4" height="7.5" rx="1.6"/><rect x="9.8" y="9" width="4.4" height="12.5" rx="1.6"/><rect x="17.1" y="3" width="4.4" height="18.5" rx="1.6"/>',
    '<circle cx="7.6" cy="9" r="5.2"/>',
  ],
  Sparkle: [
    '<path d="M11 1.5c.5 4.8 2.6 7 7.5 7.5-4.9.5-7 2.7-7.5 7.5-.5-4.8-2.6-7-7.5-7.5 4.9-.5 7-2.7 7.5-7.5z"/>',
    '<path d="M18 12.5c.3 3 1.6 4.2 4.5 4.5-2.9.3-4.2 1.5-4.5 4.5-.3-3-1.6-4.2-4.5-4.5 2.9-.3 4.2-1.5 4.5-4.5z"/>',
  ],
  TriangleWarning: [
    '<path d="M12 2.4c.7 0 1.4.4 1.8 1l8.5 14.9a2.1 2.1 0 0 1-1.8 3.1h-17a2.1 2.1 0 0 1-1.8-3.1L10.2 3.4c.4-.6 1.1-1 1.8-1z"/>',
    '<rect x="10.6" y="7.6" width="2.8" height="7.6" rx="1.4"/><circle cx="12" cy="18" r="1.7"/>',
  ],
};

const stop = (offset, prop, fallback, opacity) =>
  `<stop offset="${offset}" style="stop-color:var(${prop},${fallback})${opacity === undefined ? '' : `;stop-opacity:${opacity}`}"/>`;

function glassSvg(name, [back, front]) {
  return (
    `<!-- ${name}: Lumarel glass icon -->\n` +
    '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" width="24" height="24" fill="none">' +
    '<defs>' +
    '<linearGradient id="__UID__back" x1="12" y1="1" x2="12" y2="23" gradientUnits="userSpaceOnUse">' +
    stop(0, '--lm-glass-back-1', '#8a7b6c') + stop(1, '--lm-glass-back-2', '#3a2f26') +
    '</linearGradient>' +
    '<linearGradient id="__UID__front" x1="12" y1="1" x2="12" y2="23" gradientUnits="userSpaceOnUse">' +
    stop(0, '--lm-glass-front-1', 'rgba(246,240,233,0.62)') + stop(1, '--lm-glass-front-2', 'rgba(208,197,186,0.62)') +
    '</linearGradient>' +
    '<linearGradient id="__UID__edge" x1="12" y1="1" x2="12" y2="16" gradientUnits="userSpaceOnUse">' +
    stop(0, '--lm-glass-edge', '#ffffff', 0.9) + stop(1, '--lm-glass-edge', '#ffffff', 0) +
    '</linearGradient>' +
    `<mask id="__UID__cut" maskUnits="userSpaceOnUse" x="-2" y="-2" width="28" height="28"><rect x="-2" y="-2" width="28" height="28" fill="#fff"/><g fill="#000">${front}</g></mask>` +
    `<clipPath id="__UID__clip">${front}</clipPath>` +
    '<filter id="__UID__blur" x="-4" y="-4" width="32" height="32" filterUnits="userSpaceOnUse"><feGaussianBlur stdDeviation="2"/></filter>' +
    '</defs>' +
    `<g fill="url(#__UID__back)" mask="url(#__UID__cut)">${back}</g>` +
    `<g clip-path="url(#__UID__clip)"><g fill="url(#__UID__back)" filter="url(#__UID__blur)">${back}</g></g>` +
    `<g fill="url(#__UID__front)">${front}</g>` +
    `<g fill="none" stroke="url(#__UID__edge)" stroke-width=".6">${front}</g>` +
    '</svg>\n'
  );
}

// File base name -> SVG text without its leading comment.
const ICONS = Object.fromEntries(
  Object.entries(SHAPES).map(([name, shapes]) => [name, glassSvg(name, shapes).replace(/^<!--[\s\S]*?-->\s*/, '')]),
);

// The names the pages use.
const PAGE_ICONS = {
  'square-lock-02': 'Lock',
  'square-unlock-02': 'Key',
  keyboard: 'Keyboard',
  laptop: 'Laptop',
  usb: 'Connect',
  bluetooth: 'Signal',
  'shield-check': 'CircleCheck',
  'shield-alert': 'TriangleWarning',
  'alert-02': 'TriangleWarning',
  'circle-arrow-reload-01': 'Refresh',
  'cancel-01': 'DeleteX',
  'tick-02': 'CircleCheck',
  sparkles: 'Sparkle',
  'brush-cleaning': 'Feather',
  'moon-02': 'EyeClosed',
  'login-03': 'Bolt',
};

let copies = 0;

// The icon as SVG text with ids of its own, ready to insert into HTML.
export function icon(name) {
  const file = Object.hasOwn(PAGE_ICONS, name) ? PAGE_ICONS[name] : undefined;
  const svg = file === undefined ? undefined : ICONS[file];
  if (svg === undefined) throw new Error(`Missing icon ${name} (${file})`);
  const prefix = `lm${(copies++).toString(36)}-`;
  return svg
    .replaceAll('__UID__', prefix)
    .replace('<svg', '<svg class="lm-glass" aria-hidden="true" focusable="false"');
}
