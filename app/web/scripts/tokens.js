// The design tokens and what is derived from them: the custom properties every page sees and
// the safety timings the scripts read. Pure: no DOM, so node's test runner can load it.

export const TOKENS = {
  name: 'lumarel',
  version: 1,
  color: {
    themes: [
      { id: 'light', name: 'Light' },
      { id: 'dark', name: 'Dark' },
    ],
    tokens: [
      { name: 'surface', value: { light: '#f7f3ed', dark: '#15120f' }, usage: 'window and cover background' },
      { name: 'surface-raised', value: { light: '#fffdf9', dark: '#201b17' }, usage: 'cards, device rows, menus' },
      { name: 'surface-sunken', value: { light: '#ece4d9', dark: '#0d0b09' }, usage: 'tracks: segment trough, switch off, ring track' },
      { name: 'ink', value: { light: '#231c16', dark: '#f1e9e0' }, usage: 'primary text and icons' },
      { name: 'ink-muted', value: { light: '#6b5f53', dark: '#b3a697' }, usage: 'secondary text, captions' },
      { name: 'line', value: { light: '#e8dfd3', dark: '#332b24' }, usage: 'hairline dividers (decorative only)' },
      { name: 'line-strong', value: { light: '#8c7d6e', dark: '#76685a' }, usage: 'borders of controls' },
      { name: 'seal', value: { light: '#b4532a', dark: '#f08a5d' }, usage: 'brand clay and the locked state' },
      { name: 'seal-strong', value: { light: '#8f3f1d', dark: '#f6a77f' }, usage: 'hover and pressed fill of seal controls' },
      { name: 'seal-edge', value: { light: '#7d3618', dark: '#a8532e' }, usage: 'travel edge under the key-shaped Lock button' },
      { name: 'on-seal', value: { light: '#ffffff', dark: '#2b0e02' }, usage: 'text and icons on seal' },
      { name: 'suds', value: { light: '#f8e4d8', dark: '#3a2216' }, usage: 'seal tint: swallowed key cap face, selected row' },
      { name: 'on-suds', value: { light: '#8a3a17', dark: '#ffc1a3' }, usage: 'text on suds' },
      { name: 'caution', value: { light: '#7a5c00', dark: '#e8c14a' }, usage: 'arming and the last 10 seconds of a countdown' },
      { name: 'danger', value: { light: '#a31b2e', dark: '#ff7a8a' }, usage: 'missing permission, failed lock' },
      { name: 'on-danger', value: { light: '#ffffff', dark: '#2b0508' }, usage: 'text on danger' },
      { name: 'attention', value: { light: '#f2b233', dark: '#f5c451' }, usage: 'something needs the user (fill and tint)' },
      { name: 'on-attention', value: { light: '#2e2100', dark: '#2a1d00' }, usage: 'text on attention' },
      { name: 'attention-ink', value: { light: '#7a5200', dark: '#f7cf6b' }, usage: 'amber text on surfaces and attention tints' },
      { name: 'key-face', value: { light: '#fffdf9', dark: '#2a231d' }, usage: 'top of a key cap' },
      { name: 'key-edge', value: { light: '#c9bcac', dark: '#0a0806' }, usage: 'key cap border and its 2 px travel edge' },
      { name: 'material-label', value: { light: 'rgba(0,0,0,0.85)', dark: 'rgba(255,255,255,0.88)' }, usage: 'text on the system material' },
      { name: 'material-label-secondary', value: { light: 'rgba(0,0,0,0.55)', dark: 'rgba(255,255,255,0.58)' }, usage: 'secondary text on the material' },
      { name: 'material-fill', value: { light: 'rgba(0,0,0,0.045)', dark: 'rgba(255,255,255,0.065)' }, usage: 'grouped rows on the material' },
      { name: 'material-fill-strong', value: { light: 'rgba(0,0,0,0.09)', dark: 'rgba(255,255,255,0.13)' }, usage: 'tracks on the material' },
      { name: 'material-control', value: { light: '#ffffff', dark: 'rgba(255,255,255,0.24)' }, usage: 'selected segment, switch knob on the material' },
      { name: 'material-line', value: { light: 'rgba(0,0,0,0.09)', dark: 'rgba(255,255,255,0.09)' }, usage: 'hairlines on the material' },
      { name: 'glass-back-1', value: { light: '#8a7b6c', dark: '#d4c8ba' }, usage: 'glass icon back shape, top (neutral)' },
      { name: 'glass-back-2', value: { light: '#3a2f26', dark: '#7a6d60' }, usage: 'glass icon back shape, bottom (neutral)' },
      { name: 'glass-front-1', value: { light: 'rgba(246,240,233,0.62)', dark: 'rgba(255,255,255,0.30)' }, usage: 'glass icon frosted front, top' },
      { name: 'glass-front-2', value: { light: 'rgba(208,197,186,0.62)', dark: 'rgba(255,255,255,0.12)' }, usage: 'glass icon frosted front, bottom' },
      { name: 'glass-edge', value: '#ffffff', usage: 'glass icon edge highlight' },
      { name: 'glass-clay-1', value: { light: '#f08a5d', dark: '#ffb08a' }, usage: 'clay back shape, top (locked, ready, welcome)' },
      { name: 'glass-clay-2', value: { light: '#9c4220', dark: '#b4532a' }, usage: 'clay back shape, bottom' },
      { name: 'glass-attention-1', value: { light: '#ffd36e', dark: '#ffe08f' }, usage: 'amber back shape, top' },
      { name: 'glass-attention-2', value: { light: '#b07400', dark: '#c48f1e' }, usage: 'amber back shape, bottom' },
      { name: 'glass-on-seal-front-1', value: { light: 'rgba(70,22,6,0.78)', dark: 'rgba(255,255,255,0.72)' }, usage: 'frosted front on a clay fill, top' },
      { name: 'glass-on-seal-front-2', value: { light: 'rgba(70,22,6,0.52)', dark: 'rgba(255,255,255,0.42)' }, usage: 'frosted front on a clay fill, bottom' },
      { name: 'glass-danger-1', value: { light: '#e0566a', dark: '#ff9aa6' }, usage: 'danger back shape, top' },
      { name: 'glass-danger-2', value: { light: '#8f1426', dark: '#c2384b' }, usage: 'danger back shape, bottom' },
      { name: 'focus-ring', value: '{ink}', usage: 'keyboard focus ring: 2 px solid, 2 px offset' },
    ],
  },
  type: {
    families: {
      display: '"Bricolage Grotesque", "Segoe UI", system-ui, sans-serif',
      sans: '"Instrument Sans", "Segoe UI", system-ui, -apple-system, sans-serif',
      mono: '"JetBrains Mono", ui-monospace, "SF Mono", Consolas, monospace',
      ui: '"Onest Variable", Onest, -apple-system, BlinkMacSystemFont, "Segoe UI Variable Text", "Segoe UI", system-ui, Ubuntu, Cantarell, sans-serif',
    },
    fonts: [],
    groups: [
      {
        name: 'Display',
        family: 'display',
        styles: [
          { name: 'title-lg', size: '32px', lineHeight: '36px', weight: 750, letterSpacing: '-0.02em', sample: 'Keyboard locked' },
          { name: 'title', size: '22px', lineHeight: '28px', weight: 700, letterSpacing: '-0.01em', sample: 'Clean your keyboard' },
        ],
      },
      {
        name: 'Text',
        family: 'sans',
        styles: [
          { name: 'body', size: '15px', lineHeight: '22px', weight: 400, sample: 'Every key press is ignored.' },
          { name: 'body-strong', size: '15px', lineHeight: '22px', weight: 600, sample: 'Lock keyboard' },
          { name: 'label', size: '13px', lineHeight: '18px', weight: 500, sample: 'Duration' },
          { name: 'caption', size: '12px', lineHeight: '16px', weight: 400, sample: 'Hold to unlock' },
          { name: 'eyebrow', size: '11px', lineHeight: '14px', weight: 600, letterSpacing: '0.08em', sample: 'KEYBOARDS' },
        ],
      },
      {
        name: 'Mono',
        family: 'mono',
        styles: [
          { name: 'timer', size: '72px', lineHeight: '72px', weight: 600, letterSpacing: '-0.03em', sample: '1:42' },
          { name: 'keycap', size: '13px', lineHeight: '16px', weight: 500, sample: 'space' },
        ],
      },
    ],
  },
  spacing: [
    { name: 'space-1', value: '4px' },
    { name: 'space-2', value: '8px' },
    { name: 'space-3', value: '12px' },
    { name: 'space-4', value: '16px' },
    { name: 'space-6', value: '24px' },
    { name: 'space-8', value: '32px' },
    { name: 'space-12', value: '48px' },
  ],
  radius: [
    { name: 'radius-sm', value: '4px' },
    { name: 'radius-key', value: '7px' },
    { name: 'radius-md', value: '10px' },
    { name: 'radius-lg', value: '16px' },
    { name: 'radius-pill', value: '999px' },
  ],
  shadow: [
    { name: 'key-rest', value: { light: '0 2px 0 #c9bcac', dark: '0 2px 0 #0a0806' } },
    { name: 'key-down', value: 'none' },
    {
      name: 'raised',
      value: {
        light: '0 1px 2px rgba(35,28,22,0.08), 0 8px 24px rgba(35,28,22,0.08)',
        dark: '0 1px 2px rgba(0,0,0,0.5), 0 8px 24px rgba(0,0,0,0.4)',
      },
    },
  ],
  timing: {
    note: 'Safety timings. These are product rules, not decoration: the UI must honour them.',
    tokens: [
      { name: 'arm-delay', value: '3s' },
      { name: 'hold-to-unlock', value: '1500ms' },
      { name: 'caution-window', value: '10s' },
      { name: 'auto-arm-delay', value: '1500ms' },
      { name: 'motion-fast', value: '120ms' },
      { name: 'motion-slow', value: '240ms' },
    ],
  },
};

export const TOKENS_SOURCE = 'design-system/project/tokens.json';

// Two of the stacks name the variable font first, the family the style sheet registers.
const FAMILY_PREFIX = {
  display: '"Bricolage Grotesque Variable",',
  sans: '"Instrument Sans Variable",',
};
const FAMILY_ORDER = ['display', 'sans', 'mono', 'ui'];

// The value of a token for one theme; "{name}" becomes a reference to that custom property.
export function tokenValue(value, themeId, defaultThemeId) {
  let v = value;
  if (v !== null && typeof v === 'object') {
    v = Object.prototype.hasOwnProperty.call(v, themeId) ? v[themeId] : v[defaultThemeId];
  }
  const ref = /^\{(.+)\}$/.exec(v);
  return ref ? `var(--${ref[1]})` : v;
}

function declarations(list, themeId, defaultThemeId) {
  return list.map((t) => `  --${t.name}: ${tokenValue(t.value, themeId, defaultThemeId)};\n`).join('');
}

// The text of the tokens' style element: up to five blocks, one empty line between them.
export function tokensCss(tokens = TOKENS) {
  const themes = tokens.color.themes;
  const def = themes[0].id;
  const attr = (id) => `[data-theme="${id}"]`;
  const themed = [...tokens.color.tokens, ...tokens.shadow];
  const blocks = [];

  blocks.push(`:root, ${attr(def)} {\n${declarations(themed, def, def)}}\n`);
  for (const theme of themes.slice(1)) {
    blocks.push(`${attr(theme.id)} {\n${declarations(themed, theme.id, def)}  color-scheme: dark;\n}\n`);
  }
  if (themes.some((t) => t.id === 'dark')) {
    blocks.push(
      '@media (prefers-color-scheme: dark) {\n' +
        `:root:not(${attr(def)}) {\n${declarations(themed, 'dark', def)}  color-scheme: dark;\n}\n}\n`,
    );
  }
  const fonts = FAMILY_ORDER.map((key) => {
    const prefix = FAMILY_PREFIX[key] ? `${FAMILY_PREFIX[key]} ` : '';
    return `  --font-${key}: ${prefix}${tokens.type.families[key]};\n`;
  }).join('');
  const plain = [...tokens.spacing, ...tokens.radius, ...tokens.timing.tokens];
  blocks.push(`:root {\n${declarations(plain, def, def)}${fonts}}\n`);

  const styles = tokens.type.groups.flatMap((group) =>
    group.styles.map((s) => {
      const spacing = s.letterSpacing ? ` letter-spacing: ${s.letterSpacing};` : '';
      return (
        `.${s.name} { font-family: var(--font-${group.family}); font-size: ${s.size};` +
        ` line-height: ${s.lineHeight}; font-weight: ${s.weight};${spacing} }\n`
      );
    }),
  );
  blocks.push(styles.join(''));
  return blocks.join('\n');
}

// A safety timing in milliseconds: "1500ms" is 1500, "3s" is 3000.
export function timingFrom(tokens, name) {
  const token = tokens.timing.tokens.find((t) => t.name === name);
  if (!token || typeof token.value !== 'string') {
    throw new Error(`Unknown timing token ${name}`);
  }
  const value = token.value.trim();
  const number = parseFloat(value);
  return value.endsWith('ms') ? number : number * 1000;
}
