// The shared module every page loads first: design tokens as custom properties, safety timings,
// the native interface `api`, the page settings and small helpers. Inside the shell `api` calls
// the native side through the page bridge; in a plain browser it answers from the simulation.
import '../styles/settings.css';
import { TOKENS, TOKENS_SOURCE, tokensCss, timingFrom } from './tokens.js';
import { DURATIONS, escapeKeys, formatMs, readSettings, writeSettings } from './common.js';
import { SIM_CHANNEL, SIM_VERSION, createSimulation, simulatedSystem } from './sim.js';
// The islands' width and scale limits and their defaults, which the native side is built from too.
import ISLAND_LIMITS from './island-limits.json';

export { DURATIONS, escapeKeys, formatMs, ISLAND_LIMITS };

export const inShell = typeof window !== 'undefined' && window.__LM_BRIDGE != null;

export function timing(name) {
  return timingFrom(TOKENS, name);
}

const localStore = () => window.localStorage;

export function loadSettings() {
  return readSettings(localStore);
}

export function saveSettings(settings) {
  writeSettings(localStore, settings);
}

// The tokens go first in the head so that the page's own sheets can override a property.
if (typeof document !== 'undefined' && document.head) {
  const style = document.createElement('style');
  style.dataset.source = TOKENS_SOURCE;
  style.textContent = tokensCss(TOKENS);
  document.head.insertBefore(style, document.head.firstChild);
}

// The bridge modules load on first use; a failed load rejects that call and is tried again later.
function lazy(load) {
  let pending = null;
  return () => {
    pending ??= load().catch((err) => {
      pending = null;
      throw err;
    });
    return pending;
  };
}
const core = lazy(() => import('./bridge/core.js'));
const events = lazy(() => import('./bridge/event.js'));
const app = lazy(() => import('./bridge/app.js'));

const invoke = (cmd, args) => core().then((m) => m.invoke(cmd, args));
const listen = (event, handler) => events().then((m) => m.listen(event, handler));

function browserSimulation() {
  let channel = null;
  try {
    if (typeof BroadcastChannel === 'function') channel = new BroadcastChannel(SIM_CHANNEL);
  } catch {
    channel = null;
  }
  const session = createSimulation({
    storage: localStore,
    now: () => Date.now(),
    setInterval: (fn, ms) => window.setInterval(fn, ms),
    clearInterval: (id) => window.clearInterval(id),
    channel,
    openCover: () => window.open('overlay.html', 'lumarel-overlay'),
    keyTarget: window,
  });
  const search = window.location.search;
  const system = simulatedSystem(search);
  const hasUpdate = new URLSearchParams(search).has('update');
  const detect = { enabled: false, supported: true, running: false, needsPermission: false };
  let islandPrefs = { width: null, radius: null, scale: null, layer: null };
  return {
    session,
    system: () => structuredClone(system),
    detect: () => ({ ...detect }),
    setDetect(enabled) {
      detect.enabled = enabled;
      detect.running = enabled;
      return { ...detect };
    },
    islandPrefs: () => ({ ...islandPrefs }),
    setIslandPrefs(prefs) {
      islandPrefs = { ...prefs };
    },
    update: () =>
      hasUpdate
        ? { version: '0.1.0-beta.2', currentVersion: SIM_VERSION, notes: 'Fixes and improvements.' }
        : null,
  };
}

const sim = inShell ? null : browserSimulation();

const done = () => Promise.resolve(undefined);

// The window shows once its page says it has built its content with its real state. The first
// view is shown settled: an entrance that began while the window was hidden would show it blank.
// The word echoes how many times the shell has made the window wait for its page, so that one
// sent before the page learnt of the last wait is not taken for its answer.
function windowReady() {
  for (const animation of document.getAnimations()) {
    if (animation.effect?.getComputedTiming().iterations !== Infinity) animation.finish();
  }
  const awaited = Number.isInteger(window.__LM_AWAITED) ? window.__LM_AWAITED : 0;
  return invoke('shell:window|ready', { awaited });
}
const value = (fn) => new Promise((resolve) => resolve(fn()));
const noListener = () => Promise.resolve(() => {});

// One method per command or event: inside the shell the call, outside the simulated answer.
const both = (shell, browser) => (inShell ? shell : browser);

export const api = {
  getState: both(() => invoke('get_state', {}), () => value(() => sim.session.get())),
  refreshSystem: both((thorough) => invoke('refresh_system', { thorough }), () => value(() => sim.system())),
  onSystem: both((h) => listen('system-changed', h), noListener),
  permissions: both(() => invoke('permissions', {}), () => value(() => sim.system().permissions)),
  requestPermissions: both(() => invoke('request_permissions', {}), done),
  installHelper: both(() => invoke('install_helper', {}), done),
  uninstallHelper: both(() => invoke('uninstall_helper', {}), done),
  openHelperSettings: both(() => invoke('open_helper_settings', {}), done),
  requestHelperAccess: both(() => invoke('request_helper_access', {}), done),
  keyboards: both(() => invoke('list_keyboards', {}), () => value(() => sim.system().keyboards)),
  startLock: both((request) => invoke('start_lock', { ...request }), (request) => value(() => sim.session.start(request))),
  unlock: both(() => invoke('unlock', {}), () => value(() => sim.session.unlock())),
  setPrefs: both((deviceIds, coverScreen, durationSecs) => invoke('set_prefs', { deviceIds, coverScreen, durationSecs }), done),
  getAutoDetect: both(() => invoke('get_auto_detect', {}), () => value(() => sim.detect())),
  setAutoDetect: both((enabled) => invoke('set_auto_detect', { enabled }), (enabled) => value(() => sim.setDetect(enabled))),
  onAutoDetect: both((h) => listen('auto-detect', h), noListener),
  fitPanel: both((height) => invoke('fit_panel', { height }), done),
  hidePanel: both(() => invoke('hide_panel', {}), done),
  onPanelCaret: both((h) => listen('panel-caret', h), noListener),
  panelLayout: both(() => invoke('panel_layout', {}), () => Promise.resolve(null)),
  onPanelIconHidden: both((h) => listen('panel-icon-hidden', h), noListener),
  onPanelRoom: both((h) => listen('panel-room', h), noListener),
  onPanelOpen: both((h) => listen('panel-open', h), noListener),
  onPanelClosing: both((h) => listen('panel-closing', h), noListener),
  quit: both(() => invoke('quit_app', {}), done),
  islandPrefs: both(() => invoke('get_island_prefs', {}), () => value(() => sim.islandPrefs())),
  setIslandPrefs: both((prefs) => invoke('set_island_prefs', { prefs }), (prefs) => value(() => sim.setIslandPrefs(prefs))),
  islandPreviewing: both(() => invoke('island_previewing', {}), () => Promise.resolve(false)),
  previewIsland: both(() => invoke('preview_island', {}), done),
  onIslandPrefs: both((h) => listen('island-prefs', h), noListener),
  onIslandPreview: both((h) => listen('island-preview', h), noListener),
  launchInfo: both(() => invoke('launch_info', {}), () => Promise.resolve({ firstRun: false, atLogin: false })),
  finishWelcome: both(() => invoke('finish_welcome', {}), done),
  version: both(() => app().then((m) => m.getVersion()), () => Promise.resolve(SIM_VERSION)),
  checkForUpdate: both(() => invoke('check_for_update', {}), () => value(() => sim.update())),
  installUpdate: both(() => invoke('install_update', {}), done),
  onUpdateAvailable: both((h) => listen('update-available', h), noListener),
  getAutostart: both(() => invoke('get_autostart', {}), () => Promise.resolve(false)),
  setAutostart: both((enabled) => invoke('set_autostart', { enabled }), (enabled) => Promise.resolve(enabled)),
  onState: both((h) => listen('lock-state', h), (h) => value(() => sim.session.onState(h))),
  onKeySwallowed: both((h) => listen('key-swallowed', (p) => h(p?.label)), (h) => value(() => sim.session.onKey(h))),
  ready: both(windowReady, done),
};
