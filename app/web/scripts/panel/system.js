// The system as the native side reports it: permissions, helper and keyboards.
import { api } from '../settings.js';
import { isObject } from './page.js';
import { panel, validKeyboards, changed } from './state.js';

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
    changed('error');
  }
  const parts = [];
  if (permsChanged) parts.push('permissions');
  if (keyboardsChanged) parts.push('keyboards');
  changed(...parts);
}

export async function thoroughRefresh() {
  try {
    applySystem(await api.refreshSystem(true));
  } catch {
    // The next focus or system event tries again.
  }
}
