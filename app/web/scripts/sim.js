// The browser simulation of the native side, used only outside the shell: a lock session shared
// by same-origin windows (broadcast channel plus a local-storage record), a system chosen by
// query parameters, and the key listener with the escape chord.

export const SIM_RECORD_KEY = 'lumarel.sim.v1';
export const SIM_CHANNEL = 'lumarel-sim';
export const SIM_VERSION = '0.1.0-beta.1';
const TICK_MS = 200;

const SAMPLE_KEYBOARDS = [
  { id: 'hid:05ac:0341:0000002b', name: 'Apple Internal Keyboard', kind: 'built-in' },
  { id: 'hid:046d:b36a:00000000', name: 'MX Keys', kind: 'bluetooth' },
];
const ALL_KEYBOARDS = { id: 'all', name: 'All keyboards', kind: 'all' };

// Permissions and keyboards as the native side would report them, from the page's query string.
export function simulatedSystem(search) {
  const q = new URLSearchParams(search);
  const platform = q.get('platform') || 'macos';
  const helper = q.get('helper') || 'ready';
  const secure = q.get('secure') || null;
  const app = q.get('app') === 'denied' ? 'denied' : 'granted';
  let permissions;
  if (platform === 'macos') {
    permissions = {
      platform,
      accessibility: app,
      inputMonitoring: app,
      inputDevices: 'not-needed',
      helper,
      secureInputHolder: helper === 'ready' ? null : secure,
      allGranted: helper === 'ready' || (helper === 'missing' && !secure && app === 'granted'),
    };
  } else if (platform === 'linux') {
    // As the Linux program reports it: accessibility and inputMonitoring say whether the
    // program's own X11 lock works in this session (app=denied stands for a Wayland session),
    // inputDevices whether the session can lock at all (that lock, or a ready helper).
    const canLock = app === 'granted' || helper === 'ready';
    permissions = {
      platform,
      accessibility: app,
      inputMonitoring: app,
      inputDevices: canLock ? 'granted' : 'denied',
      helper,
      secureInputHolder: helper === 'ready' ? null : secure,
      allGranted: helper === 'ready' || (helper === 'missing' && !secure && canLock),
    };
  } else {
    permissions = {
      platform,
      accessibility: 'not-needed',
      inputMonitoring: 'not-needed',
      inputDevices: 'not-needed',
      helper: 'not-needed',
      secureInputHolder: null,
      allGranted: true,
    };
  }
  const helperPlatform = platform === 'macos' || platform === 'linux';
  const keyboards =
    helper === 'ready' || !helperPlatform
      ? SAMPLE_KEYBOARDS.map((k) => ({ ...k }))
      : [{ ...ALL_KEYBOARDS }];
  return { permissions, keyboards };
}

// The label of a swallowed key as the native side would send it.
export function keyLabel(event) {
  if (event.code === 'Space' || event.key === ' ') return 'space';
  if (event.key === 'Enter') return '⏎';
  if (typeof event.key === 'string' && [...event.key].length === 1) return event.key.toUpperCase();
  return '·';
}

function idleState(keysIgnored = 0) {
  return { phase: 'idle', armingMsLeft: null, remainingMs: null, totalMs: null, keysIgnored, error: null };
}

const finite = (v) => typeof v === 'number' && Number.isFinite(v);

// env: { storage(), now(), setInterval, clearInterval, channel (or null), openCover(),
//        keyTarget (or null) }
export function createSimulation(env) {
  let state = idleState();
  // The session's timing. Windows that adopt a state from the channel adopt its timing as well,
  // so every ticker counts down to the same deadline.
  let deadline = null;
  let lockedAt = null;
  let ticker = null;
  const stateListeners = new Set();
  const keyListeners = new Set();

  const removeRecord = () => {
    try {
      env.storage().removeItem(SIM_RECORD_KEY);
    } catch {
      // Storage unavailable: there is no record to remove.
    }
  };
  const writeRecord = (record) => {
    try {
      env.storage().setItem(SIM_RECORD_KEY, JSON.stringify(record));
    } catch {
      // Storage unavailable: other windows simply cannot rejoin.
    }
  };
  const post = (message) => {
    try {
      env.channel?.postMessage(message);
    } catch {
      // A closed channel leaves the session to this window.
    }
  };

  function publish(next, broadcast = true) {
    if (next.phase !== 'locked') removeRecord();
    state = next;
    for (const handler of [...stateListeners]) {
      try {
        handler({ ...state });
      } catch (err) {
        console.error(err);
      }
    }
    if (broadcast) post({ type: 'state', state: { ...state }, timing: { deadline, lockedAt } });
  }

  function stopTicker() {
    if (ticker !== null) env.clearInterval(ticker);
    ticker = null;
  }
  function startTicker() {
    stopTicker();
    ticker = env.setInterval(tick, TICK_MS);
  }

  function tick() {
    const now = env.now();
    if (state.phase === 'arming' && deadline !== null) {
      if (now >= deadline) {
        lockedAt = now;
        writeRecord({ totalMs: state.totalMs, lockedAt });
        publish({ ...state, phase: 'locked', armingMsLeft: null, remainingMs: state.totalMs });
        try {
          env.openCover();
        } catch {
          // A blocked popup leaves the lock running without its cover.
        }
      } else {
        publish({ ...state, armingMsLeft: deadline - now });
      }
    } else if (state.phase === 'locked' && finite(state.totalMs) && lockedAt !== null) {
      const left = state.totalMs - (now - lockedAt);
      if (left <= 0) finish();
      else publish({ ...state, remainingMs: left });
    }
    // Idle, a lock without a timer, or a lock whose start this window does not know: nothing.
  }

  function finish() {
    stopTicker();
    deadline = null;
    lockedAt = null;
    publish(idleState(state.keysIgnored));
  }

  function start(request = {}) {
    const armDelayMs = finite(request.armDelayMs) ? Math.max(0, request.armDelayMs) : 0;
    deadline = env.now() + armDelayMs;
    lockedAt = null;
    const totalMs = request.durationSecs == null ? null : request.durationSecs * 1000;
    publish({ phase: 'arming', armingMsLeft: armDelayMs, remainingMs: null, totalMs, keysIgnored: 0, error: null });
    startTicker();
    return { ...state };
  }

  function unlock() {
    post({ type: 'unlock' });
    finish();
  }

  function onMessage(message) {
    if (!message || typeof message !== 'object') return;
    if (message.type === 'state' && message.state && typeof message.state === 'object') {
      const timing = message.timing || {};
      deadline = finite(timing.deadline) ? timing.deadline : null;
      lockedAt = finite(timing.lockedAt) ? timing.lockedAt : null;
      if (message.state.phase === 'idle') stopTicker();
      publish({ ...message.state }, false);
    } else if (message.type === 'unlock') {
      finish();
    }
  }

  function onKeyDown(event) {
    if (state.phase !== 'locked') return;
    event.preventDefault();
    if (event.ctrlKey && event.altKey && event.code === 'KeyU') {
      unlock();
      return;
    }
    const label = keyLabel(event);
    for (const handler of [...keyListeners]) {
      try {
        handler(label);
      } catch (err) {
        console.error(err);
      }
    }
  }

  // Rejoin a lock that another window (or this one before a reload) took.
  function restore() {
    let record;
    try {
      record = JSON.parse(env.storage().getItem(SIM_RECORD_KEY));
    } catch {
      return;
    }
    if (!record || typeof record !== 'object') return;
    const { totalMs } = record;
    if (!(totalMs === null || (finite(totalMs) && totalMs > 0)) || !finite(record.lockedAt)) return;
    const now = env.now();
    // A start in the future (clock change, hand-edited record) counts as now.
    const start = Math.min(record.lockedAt, now);
    if (totalMs !== null && now - start >= totalMs) return;
    lockedAt = start;
    state = {
      phase: 'locked',
      armingMsLeft: null,
      remainingMs: totalMs === null ? null : totalMs - (now - start),
      totalMs,
      keysIgnored: 0,
      error: null,
    };
    startTicker();
  }

  env.channel?.addEventListener('message', (e) => onMessage(e.data));
  env.keyTarget?.addEventListener('keydown', onKeyDown);
  restore();

  return {
    get: () => ({ ...state }),
    start,
    unlock,
    onState(handler) {
      stateListeners.add(handler);
      return () => stateListeners.delete(handler);
    },
    onKey(handler) {
      keyListeners.add(handler);
      return () => keyListeners.delete(handler);
    },
  };
}
