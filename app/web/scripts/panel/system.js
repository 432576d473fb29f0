// The system as the native side reports it: permissions, helper and keyboards.
import { api } from '../settings.js';
import { isObject } from './page.js';
import { panel, platform, validKeyboards } from './state.js';
import { renderDurations, renderError, renderFooter, renderStatus } from './lock.js';
import { renderDevices } from './keyboards.js';
import { renderPerms } from './setup.js';
import { renderDetect } from './options.js';
import { islandPlatform, renderIsland } from './island.js';

let systemSeen = false;

export function applySystem(system) {
  if (!isObject(system)) return;
  const nextPerms = isObject(system.permissions) ? system.permissions : null;
  const nextKeyboards = validKeyboards(system.keyboards);
  const permsChanged = JSON.stringify(nextPerms) !== JSON.stringify(panel.permissions);
  // The first read always renders the list, or an empty one would never show its row.
  const keyboardsChanged = !systemSeen || JSON.stringify(nextKeyboards) !== JSON.stringify(panel.keyboards);
  systemSeen = true;
  panel.permissions = nextPerms;
  panel.keyboards = nextKeyboards;
  if (permsChanged && panel.permissions?.allGranted && panel.lockState.error) {
    panel.lockState = { ...panel.lockState, error: null };
    renderError();
  }
  if (permsChanged) {
    renderPerms();
    // On Linux whether detection can run at all follows the permissions.
    renderDetect();
    renderDurations();
    renderStatus();
    // The island card's heading and defaults follow the platform; rebuild it only when that
    // changes, so a drag in progress is not cut short.
    if (platform() !== islandPlatform()) renderIsland();
  }
  if (keyboardsChanged) renderDevices();
  if (permsChanged || keyboardsChanged) renderFooter();
}

export async function thoroughRefresh() {
  try {
    applySystem(await api.refreshSystem(true));
  } catch {
    // The next focus or system event tries again.
  }
}
