// Puts the shared modules on window.lm so the browser tests can call them directly.
import * as settings from '../../scripts/settings.js';
import { escapeHtml, kbdHtml } from '../../scripts/html.js';

window.lm = { settings, escapeHtml, kbdHtml };
window.lmReady = true;
