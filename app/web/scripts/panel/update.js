// The update card: an update on offer, and the answer to "Check for updates".
import { api } from '../settings.js';
import { escapeHtml } from '../html.js';
import { el, isObject, errorText, fillIcons, iconSlot } from './page.js';
import { panel, changed } from './state.js';

const MESSAGE_MS = 4000;

let lastUpdate = null;
let messageTimer = 0;

function validUpdate(u) {
  if (!isObject(u) || u.version == null) return null;
  return { version: String(u.version), currentVersion: String(u.currentVersion ?? '') };
}

export function showUpdate(payload) {
  const update = validUpdate(payload);
  if (!update) return;
  lastUpdate = update;
  clearTimeout(messageTimer);
  const box = el('update');
  box.innerHTML =
    iconSlot('circle-arrow-reload-01', 'lm-perm__icon') +
    '<div class="lm-perm__body"><p class="lm-perm__title">Update available ' +
    `<span class="lm-pill lm-pill--locked">${escapeHtml(update.version)}</span></p>` +
    `<p class="lm-perm__text">You have ${escapeHtml(update.currentVersion)}.</p>` +
    '<div class="app__actions"><button id="install-update" type="button" class="lm-btn lm-btn--primary">Install and restart</button>' +
    '<button id="update-later" type="button" class="lm-btn lm-btn--ghost">Later</button></div></div>';
  fillIcons(box);
  box.hidden = false;
  el('update-later').addEventListener('click', () => {
    box.hidden = true;
  });
  el('install-update').addEventListener('click', installUpdate);
}

function showMessage(text, iconName) {
  const box = el('update');
  box.innerHTML =
    iconSlot(iconName, 'lm-perm__icon') +
    `<div class="lm-perm__body"><p class="lm-perm__text">${escapeHtml(text)}</p></div>`;
  fillIcons(box);
  box.hidden = false;
  clearTimeout(messageTimer);
  messageTimer = setTimeout(() => {
    box.hidden = true;
  }, MESSAGE_MS);
}

async function installUpdate(event) {
  const button = event.currentTarget;
  button.disabled = true;
  button.textContent = 'Installing…';
  try {
    await api.installUpdate();
  } catch (e) {
    panel.lockState = { ...panel.lockState, error: errorText(e) };
    changed('error');
    showUpdate(lastUpdate);
  }
}

export async function checkForUpdate() {
  let update;
  try {
    update = await api.checkForUpdate();
  } catch (e) {
    showMessage(`Couldn't check for updates. ${errorText(e)}`, 'alert-02');
    return;
  }
  if (validUpdate(update)) showUpdate(update);
  else showMessage('Lumarel is up to date.', 'tick-02');
}
