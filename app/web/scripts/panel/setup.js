// The setup cards: the keyboard helper and the permissions a lock needs, and the notices (cleaning
// detection without access, a hidden menu bar icon).
import { api } from '../settings.js';
import { escapeHtml, kbdHtml } from '../html.js';
import { el, quiet, errorText, fillIcons, iconSlot } from './page.js';
import { panel, platform, onLinux, lockNeedsHelper, watchNeedsHelper, subscribe, changed } from './state.js';
import { setDetect } from './options.js';
import { thoroughRefresh } from './system.js';

let iconHidden = false;
let iconNoticeDismissed = false;
let lastNoticesHtml = null;
let lastPermsHtml = null;

function card({ type = '', attention = false, iconName, title, pill, pillClass = '', text, buttons = [], extra = '' }) {
  const classes = ['lm-perm', type ? `lm-perm--${type}` : ''].filter(Boolean).join(' ');
  const buttonsHtml = buttons.length
    ? `<div class="app__actions">${buttons
        .map((b) => `<button type="button" class="lm-btn lm-btn--${b.style}" data-action="${b.action}">${b.text}</button>`)
        .join('')}</div>`
    : '';
  return (
    `<div class="${classes}"${attention ? ' data-attention' : ''}${extra}>` +
    iconSlot(iconName, 'lm-perm__icon') +
    `<div class="lm-perm__body"><p class="lm-perm__title">${title}` +
    (pill ? ` <span class="lm-pill${pillClass ? ` ${pillClass}` : ''}">${pill}</span>` : '') +
    `</p><p class="lm-perm__text">${text}</p>${buttonsHtml}</div></div>`
  );
}

function noticesHtml() {
  let html = '';
  if (panel.detect.supported && panel.detect.enabled && panel.detect.needsPermission) {
    html += attentionCard(
      onLinux()
        ? linuxDetectNotice()
        : {
            title: 'Detect cleaning needs access',
            pill: 'Action needed',
            text: 'Switch on <b>Lumarel</b> in Privacy &amp; Security → Input Monitoring so it can notice a cloth across the keys. Only the timing is counted.',
            buttons: [
              { style: 'attention', action: 'open-helper-settings', text: 'Open Input Monitoring' },
              { style: 'ghost', action: 'detect-off', text: 'Turn off' },
            ],
          },
    );
  }
  // Linux displays have no camera housing to hide the icon behind.
  if (iconHidden && !iconNoticeDismissed && !onLinux()) {
    html += card({
      type: 'attention',
      iconName: 'alert-02',
      title: 'Menu bar icon is hidden',
      text: `Your menu bar is full, so the Lumarel icon sits behind the camera notch. Make room by ${kbdHtml(['⌘'])}-dragging other icons out of the menu bar, or open Lumarel from Spotlight anytime.`,
      buttons: [{ style: 'secondary', action: 'dismiss-icon', text: 'Got it' }],
      extra: ' data-notice-card="icon"',
    });
  }
  return html;
}

// On Linux detection fails to start where only the helper can watch the keys (Wayland; the
// helper card offers it), or while another program holds the keyboard.
function linuxDetectNotice() {
  const helperOnly = watchNeedsHelper(panel.permissions);
  return {
    title: helperOnly ? 'Detect cleaning needs the keyboard helper' : 'Detect cleaning is paused',
    pill: 'Action needed',
    text: helperOnly
      ? 'On Wayland only the keyboard helper can notice a cloth across the keys. Only the timing is counted.'
      : 'Lumarel cannot watch the keys right now: another program holds the keyboard. Only the timing is counted.',
    buttons: [{ style: 'ghost', action: 'detect-off', text: 'Turn off' }],
  };
}

// A card list's box gets its cards, and hides while it has none.
function fillBox(id, html) {
  const box = el(id);
  box.innerHTML = html;
  fillIcons(box);
  box.hidden = html === '';
}

export function renderNotices() {
  const html = noticesHtml();
  if (html !== lastNoticesHtml) {
    lastNoticesHtml = html;
    fillBox('notices', html);
  }
  changed('attention');
}

// A card that waits for the user, with its own title, pill, text and buttons.
function attentionCard({ title, pill, text, buttons }) {
  return card({
    type: 'attention',
    attention: true,
    iconName: 'alert-02',
    title,
    pill,
    pillClass: 'lm-pill--attention',
    text,
    buttons,
  });
}

function blockedCard(title, text, buttons) {
  return card({
    type: 'blocked',
    iconName: 'shield-alert',
    title,
    pill: 'Off',
    pillClass: 'lm-pill--error',
    text,
    buttons: [...buttons, { style: 'ghost', action: 'check-again', text: 'Check again' }],
  });
}

const OPEN_SETTINGS = { style: 'primary', action: 'request-permissions', text: 'Open Settings' };

function helperCard(helper) {
  const title = 'Keyboard helper';
  if (helper === 'ready') {
    return card({
      type: 'granted',
      iconName: 'shield-check',
      title,
      pill: 'Ready',
      pillClass: 'lm-pill--locked',
      text: 'Locks the keyboard hardware, so no app can get in the way.',
    });
  }
  if (helper === 'needs-approval' && onLinux()) {
    return attentionCard({
      title,
      pill: 'Action needed',
      text: 'The helper runs but cannot read the keyboards. Check that this system has input devices under <code>/dev/input</code>.',
      buttons: [{ style: 'ghost', action: 'check-again', text: 'Check again' }],
    });
  }
  if (helper !== 'outdated' && lockNeedsHelper(panel.permissions)) {
    return attentionCard({
      title,
      pill: 'Needed',
      text: 'On Wayland the keyboard can only be locked by the keyboard helper. Installing it asks for your password once.',
      buttons: [{ style: 'attention', action: 'install-helper', text: 'Install helper' }],
    });
  }
  if (helper === 'needs-approval') {
    return attentionCard({
      title,
      pill: 'Action needed',
      text: 'Switch on <b>Lumarel Keyboard Helper</b> in Input Monitoring. Lumarel notices on its own.',
      buttons: [
        { style: 'attention', action: 'open-helper-settings', text: 'Open Input Monitoring' },
        { style: 'ghost', action: 'ask-again', text: 'Ask again' },
      ],
    });
  }
  if (helper === 'outdated') {
    return attentionCard({
      title,
      pill: 'Update needed',
      text: 'This helper is from an older Lumarel. Updating asks for your password.',
      buttons: [{ style: 'attention', action: 'install-helper', text: 'Update helper' }],
    });
  }
  return card({
    iconName: 'keyboard',
    title,
    pill: 'Not installed',
    text: onLinux()
      ? 'Locks the keyboards themselves, so a lock works even while another program holds the keyboard, and can lock one keyboard alone. Asks for your password once.'
      : 'Locks the keyboard hardware, so it works with password fields open and can lock the built-in keyboard alone. Asks for your password once.',
    buttons: [{ style: 'primary', action: 'install-helper', text: 'Install helper' }],
  });
}

function permsHtml() {
  const p = panel.permissions;
  const mac = platform() === 'macos';
  if (!p) return '';
  // Linux has the helper too wherever the native side reports one (installable with polkit). A
  // session that can lock only through it (Wayland) finds it in the helper card.
  const helperHere = mac || (onLinux() && p.helper !== 'not-needed');
  if (p.allGranted && !p.secureInputHolder && (!helperHere || p.helper === 'ready')) return '';
  let html = helperHere ? helperCard(p.helper) : '';
  if (p.secureInputHolder && onLinux()) {
    html += card({
      type: 'blocked',
      iconName: 'alert-02',
      title: 'Keyboard in use',
      pill: 'Held',
      pillClass: 'lm-pill--error',
      text: `<b>${escapeHtml(p.secureInputHolder)}</b> holds the keyboard, as a screen locker or a password prompt does. Close it, or install the keyboard helper.`,
    });
  } else if (p.secureInputHolder) {
    const text =
      p.secureInputHolder === 'loginwindow'
        ? 'macOS is stuck in secure keyboard entry, which hides key presses. Lock the screen (⌃⌘Q) and log back in, or install the keyboard helper.'
        : `<b>${escapeHtml(p.secureInputHolder)}</b> has secure keyboard entry on, usually from a focused password field. Close it or switch it off.`;
    html += card({
      type: 'blocked',
      iconName: 'alert-02',
      title: 'Secure keyboard entry',
      pill: 'On',
      pillClass: 'lm-pill--error',
      text,
    });
  }
  if (mac && p.helper !== 'ready') {
    if (p.accessibility === 'denied') {
      html += blockedCard('Accessibility', 'Lets Lumarel block key presses. Privacy &amp; Security → Accessibility.', [OPEN_SETTINGS]);
    }
    if (p.inputMonitoring === 'denied') {
      html += blockedCard('Input Monitoring', 'Lets Lumarel see key presses to drop them. Nothing is recorded.', [OPEN_SETTINGS]);
    }
  }
  return html;
}

export function renderPerms() {
  const html = permsHtml();
  if (html === lastPermsHtml) return;
  lastPermsHtml = html;
  fillBox('perms', html);
  changed('attention');
}

async function installHelper(button) {
  button.disabled = true;
  button.textContent = 'Waiting for password…';
  lastPermsHtml = null;
  try {
    await api.installHelper();
    panel.lockState = { ...panel.lockState, error: null };
  } catch (e) {
    const text = errorText(e);
    if (!text.includes('cancelled')) panel.lockState = { ...panel.lockState, error: `Couldn't install the keyboard helper: ${text}` };
  }
  changed('error');
  await thoroughRefresh();
  lastPermsHtml = null;
  renderPerms();
}

async function cardAction(button) {
  const action = button.dataset.action;
  const inPerms = button.closest('#perms') !== null;
  switch (action) {
    case 'install-helper':
      return installHelper(button);
    case 'request-permissions':
      await quiet(api.requestPermissions());
      break;
    case 'open-helper-settings':
      await quiet(api.openHelperSettings());
      break;
    case 'ask-again':
      await quiet(api.requestHelperAccess());
      break;
    case 'check-again':
      break;
    case 'detect-off':
      await setDetect(false);
      return undefined;
    case 'dismiss-icon':
      iconNoticeDismissed = true;
      renderNotices();
      return undefined;
    default:
      return undefined;
  }
  if (inPerms) await thoroughRefresh();
  return undefined;
}

export function applyIconHidden(hidden) {
  iconHidden = hidden === true;
  renderNotices();
}

export function wireCards() {
  for (const id of ['perms', 'notices']) {
    el(id).addEventListener('click', (e) => {
      const button = e.target.closest('button[data-action]');
      if (button) cardAction(button);
    });
  }
}

// The notices follow the detection switch; the setup card follows the permissions.
subscribe('detect', renderNotices);
subscribe('permissions', renderPerms);
