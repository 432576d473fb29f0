// The panel: lock state, lock length and keyboards, setup cards, island look and options, one
// module each under panel/. All lock logic is native; this page sends requests, mirrors the pushed
// state and keeps the preferences, which it pushes to the native side at start, on every change,
// and whenever another window (the tour) has changed them.
import { api } from './settings.js';
import { brandMark, playLaunch } from './sound.js';
import { root, el, panelMode, isObject, quiet } from './panel/page.js';
import { panel, settings, validState, validDetect } from './panel/state.js';
import { sendPrefs, refreshSettings } from './panel/prefs.js';
import { applySystem, thoroughRefresh } from './panel/system.js';
// The cards subscribe to the store as their modules load, and the store runs them in that order:
// the keyboard list first, since it may settle the selection the lock card's footer shows.
import { wireDevices } from './panel/keyboards.js';
import {
  buildDurations,
  renderDurations,
  renderStatus,
  renderError,
  renderFooter,
  showAttention,
  onLockState,
} from './panel/lock.js';
import { buildOptions, renderOptions, renderDetect, refreshOpenAtLogin } from './panel/options.js';
import { wireCards, applyIconHidden } from './panel/setup.js';
import { showUpdate } from './panel/update.js';
import { takeIslandPrefs, renderIsland, wireIsland } from './panel/island.js';
import { applyCaret, applyRoom, setUpFit, panelOpen, fit } from './panel/frame.js';

async function start() {
  el('brand').insertAdjacentHTML('afterbegin', brandMark());
  [panel.version, panel.openAtLogin] = await Promise.all([api.version(), api.getAutostart()]);
  panel.version = String(panel.version ?? '');
  panel.openAtLogin = panel.openAtLogin === true;
  renderDurations();
  renderOptions();

  try {
    takeIslandPrefs(await api.islandPrefs());
  } catch {
    // Defaults stay.
  }
  try {
    panel.detect = validDetect(await api.getAutoDetect()) ?? panel.detect;
  } catch {
    // Default status stays.
  }

  await api.onAutoDetect((payload) => {
    const next = validDetect(payload);
    if (!next) return;
    panel.detect = next;
    renderDetect();
  });
  await api.onUpdateAvailable(showUpdate);
  await api.onSystem(applySystem);

  const [system, current] = await Promise.all([api.refreshSystem(false), api.getState()]);
  panel.lockState = validState(current) ?? panel.lockState;
  applySystem(system);
  renderDurations();
  renderIsland();
  renderDetect();
  renderStatus();
  renderError();
  renderFooter();

  sendPrefs();

  let launch;
  try {
    launch = await api.launchInfo();
  } catch {
    launch = { firstRun: false, atLogin: true };
  }
  if (!launch?.firstRun && !launch?.atLogin && settings.sound) quiet(playLaunch());

  await api.onState(onLockState);

  window.addEventListener('focus', () => {
    refreshSettings();
    if (panel.lockState.phase === 'idle') thoroughRefresh();
  });
  // Another window wrote the storage; a change of anything but the settings compares equal.
  window.addEventListener('storage', refreshSettings);
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') refreshSettings();
  });

  if (panelMode) {
    await api.onPanelCaret(applyCaret);
    await api.onPanelRoom(applyRoom);
    await api.onPanelIconHidden(applyIconHidden);
    let layout = null;
    try {
      layout = await api.panelLayout();
    } catch {
      layout = null;
    }
    if (isObject(layout)) {
      applyCaret(layout.caret);
      applyRoom(layout.room);
      applyIconHidden(layout.iconHidden);
    }
    // The window shows once the page has taken its new place and its settings.
    await api.onPanelOpen(async () => {
      refreshSettings();
      panelOpen();
      fit();
      await refreshOpenAtLogin();
      quiet(api.ready());
    });
    await api.onPanelClosing(() => {
      root.dataset.panel = 'closing';
    });
    setUpFit();
    document.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') quiet(api.hidePanel());
    });
  }
}

buildDurations();
buildOptions();
wireIsland();
el('status').addEventListener('click', showAttention);
wireDevices();
wireCards();

// The window shows once the page is built with its real state (or as far as it got).
start()
  .catch((error) => console.error('panel start-up stopped:', error))
  .finally(() => quiet(api.ready()));
