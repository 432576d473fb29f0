// Every shared component in its states, for screenshots and style checks.
import { DURATIONS, escapeKeys } from '../../scripts/settings.js';
import { kbdHtml } from '../../scripts/html.js';
import { holdToUnlock } from '../../scripts/hold.js';
import { icon } from '../../scripts/icons.js';
import { brandMark } from '../../scripts/sound.js';

const root = document.getElementById('root');
root.innerHTML = `
  <header class="app__brand">${brandMark()}<h1 class="title">Lumarel</h1></header>
  <div class="lm-row" style="justify-content:flex-start">
    <button class="lm-btn lm-btn--primary lm-btn--lg" id="primary">${icon('square-lock-02')}Lock keyboard</button>
    <button class="lm-btn lm-btn--secondary">${icon('cancel-01')}Cancel</button>
    <button class="lm-btn lm-btn--attention">${icon('alert-02')}Fix</button>
    <button class="lm-btn lm-btn--ghost">Version 1.1.0</button>
    <button class="lm-btn lm-btn--primary" disabled>Disabled</button>
  </div>
  <div class="lm-row" style="justify-content:flex-start">
    <span class="lm-pill">Ready</span>
    <span class="lm-pill lm-pill--locked" id="pill-locked">Locked</span>
    <span class="lm-pill lm-pill--arming">Arming</span>
    <span class="lm-pill lm-pill--error">Failed</span>
    <span class="lm-pill lm-pill--attention">Action needed</span>
  </div>
  <div class="lm-seg" role="radiogroup" id="seg">
    ${DURATIONS.map((d) => `<button role="radio" aria-checked="${d.secs === 120}">${d.label}</button>`).join('')}
  </div>
  <div class="lm-row" style="justify-content:flex-start">
    <button class="lm-switch" role="switch" aria-checked="false"></button>
    <button class="lm-switch" role="switch" aria-checked="true" id="switch-on"></button>
    <input class="lm-range" type="range" style="--p:30%;width:160px" value="30">
    ${kbdHtml(escapeKeys('macos'))} ${kbdHtml(escapeKeys('linux'))}
  </div>
  <div class="lm-devices">
    <button class="lm-device" role="checkbox" aria-checked="true" id="device-on"><span class="lm-device__icon">${icon('laptop')}</span><span><div class="lm-device__name">Apple Internal Keyboard</div><div class="lm-device__line">Built-in</div></span></button>
    <button class="lm-device" role="checkbox" aria-checked="false" id="device-off"><span class="lm-device__icon">${icon('bluetooth')}</span><span><div class="lm-device__name">MX Keys</div><div class="lm-device__line">Bluetooth</div></span></button>
  </div>
  <div class="lm-stack">
    <div class="lm-perm lm-perm--granted"><span class="lm-perm__icon">${icon('shield-check')}</span><div class="lm-perm__body"><div class="lm-perm__title">Keyboard helper <span class="lm-pill lm-pill--locked">Ready</span></div><p class="lm-perm__text">Locks every keyboard.</p></div></div>
    <div class="lm-perm lm-perm--blocked"><span class="lm-perm__icon">${icon('shield-alert')}</span><div class="lm-perm__body"><div class="lm-perm__title">Accessibility</div><p class="lm-perm__text">Needed to lock.</p><div><button class="lm-btn lm-btn--primary">Allow</button></div></div></div>
    <div class="lm-perm lm-perm--attention"><span class="lm-perm__icon">${icon('keyboard')}</span><div class="lm-perm__body"><div class="lm-perm__title">Turn on the helper</div><p class="lm-perm__text">In System Settings.</p><div><button class="lm-btn lm-btn--attention">Open</button></div></div></div>
  </div>
  <div class="lm-row" style="justify-content:flex-start;align-items:flex-start">
    <div class="lm-countdown lm-countdown--sm" role="timer"><svg viewBox="0 0 220 220"><circle class="lm-countdown__track" cx="110" cy="110" r="100"/><circle class="lm-countdown__arc" cx="110" cy="110" r="100" stroke-dasharray="628.3" stroke-dashoffset="200"/></svg><span class="lm-countdown__time">1:42</span></div>
    <div class="lm-keys" style="max-width:420px">
      <span class="lm-key">A</span><span class="lm-key lm-key--swallowed">B</span><span class="lm-key lm-key--wide lm-key--fresh" id="fresh">⏎</span><span class="lm-key lm-key--space lm-key--swallowed">space</span>
    </div>
  </div>
  <div><button class="lm-hold" id="hold"><span id="hold-label">Hold to unlock</span></button></div>
  <div class="lm-stack"><span class="lm-pill" hidden id="hidden-pill">Never shown</span><div class="lm-row" hidden id="hidden-row">Never shown</div></div>
`;
holdToUnlock(document.getElementById('hold'), () => {}, document.getElementById('hold-label'));
window.lmReady = true;
