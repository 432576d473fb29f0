// Puts the shared modules on window.lm so the browser tests can call them directly.
import * as settings from '../../scripts/settings.js';
import { escapeHtml, kbdHtml } from '../../scripts/html.js';
import { holdToUnlock } from '../../scripts/hold.js';
import { icon } from '../../scripts/icons.js';
// Named imports: a second namespace import would make the bundler add a runtime chunk.
import { brandMark, playCelebrate, playLaunch, playTap, playToggle } from '../../scripts/sound.js';

window.lm = {
  settings,
  escapeHtml,
  kbdHtml,
  holdToUnlock,
  icon,
  sound: { brandMark, playCelebrate, playLaunch, playTap, playToggle },
};
window.lmReady = true;
