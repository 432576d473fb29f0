// The browser simulation's Linux system against the snapshot the Linux program sends: X11 (its
// own lock works) or Wayland (app=denied), each helper state, and a program holding the keyboard.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { simulatedSystem } from '../../scripts/sim.js';

const G = 'granted';
const D = 'denied';

// query -> [accessibility, inputMonitoring, inputDevices, helper, secureInputHolder, allGranted, one entry for all keyboards]
const CASES = [
  ['?platform=linux', [G, G, G, 'ready', null, true, false]],
  ['?platform=linux&app=denied', [D, D, G, 'ready', null, true, false]],
  ['?platform=linux&helper=missing', [G, G, G, 'missing', null, true, true]],
  ['?platform=linux&helper=missing&app=denied', [D, D, D, 'missing', null, false, true]],
  ['?platform=linux&helper=outdated', [G, G, G, 'outdated', null, false, true]],
  ['?platform=linux&helper=outdated&app=denied', [D, D, D, 'outdated', null, false, true]],
  ['?platform=linux&helper=needs-approval', [G, G, G, 'needs-approval', null, false, true]],
  ['?platform=linux&helper=needs-approval&app=denied', [D, D, D, 'needs-approval', null, false, true]],
  ['?platform=linux&helper=missing&secure=another%20app', [G, G, G, 'missing', 'another app', false, true]],
  ['?platform=linux&secure=another%20app', [G, G, G, 'ready', null, true, false]],
];

test('the simulated Linux system is the snapshot the Linux program sends', () => {
  for (const [query, [accessibility, inputMonitoring, inputDevices, helper, secureInputHolder, allGranted, onlyAll]] of CASES) {
    const { permissions, keyboards } = simulatedSystem(query);
    assert.deepEqual(
      permissions,
      { platform: 'linux', accessibility, inputMonitoring, inputDevices, helper, secureInputHolder, allGranted },
      query,
    );
    if (onlyAll) assert.deepEqual(keyboards, [{ id: 'all', name: 'All keyboards', kind: 'all' }], query);
    else assert.ok(keyboards.length >= 2 && keyboards.every((k) => k.id !== 'all'), query);
  }
});

test('the simulated macOS system is unchanged by the Linux branch', () => {
  assert.deepEqual(simulatedSystem('?helper=missing&app=denied').permissions, {
    platform: 'macos',
    accessibility: D,
    inputMonitoring: D,
    inputDevices: 'not-needed',
    helper: 'missing',
    secureInputHolder: null,
    allGranted: false,
  });
});
