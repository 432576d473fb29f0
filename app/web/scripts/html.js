// Text from the native side or the user goes into HTML only through these.

const REFS = { '&': '&#38;', '<': '&#60;', '>': '&#62;', '"': '&#34;', "'": '&#39;' };

export function escapeHtml(text) {
  return String(text ?? '').replace(/[&<>"']/g, (c) => REFS[c]);
}

// Key caps: one `kbd` per key inside an `lm-kbd` span.
export function kbdHtml(keys) {
  return `<span class="lm-kbd">${keys.map((k) => `<kbd>${escapeHtml(k)}</kbd>`).join('')}</span>`;
}
