// What the Linux program sends the pages, for every helper state on an X11 session (its own
// lock works) and on Wayland (only the helper can lock), and the words a Linux user must not meet.
import assert from 'node:assert/strict';

export const SETTINGS_KEY = 'lumarel.settings.v1';
export const IDLE = { phase: 'idle', armingMsLeft: null, remainingMs: null, totalMs: null, keysIgnored: 0, error: null };
export const LOCKED = { ...IDLE, phase: 'locked', remainingMs: 90000, totalMs: 120000 };
export const KEYBOARDS = [
  { id: 'evdev:0001:0001:isa0060/serio0/input0', name: 'AT Translated Set 2 keyboard', kind: 'built-in' },
  { id: 'evdev:046d:c52b:usb-0000:00:14.0-2/input0', name: 'Logitech K120', kind: 'usb' },
];
const ALL = [{ id: 'all', name: 'All keyboards', kind: 'all' }];

// What the Linux program reports: accessibility and inputMonitoring follow its own X11 lock,
// inputDevices whether the session can lock at all, allGranted as the library computes it.
export function linuxSystem({ helper, x11, holder = null }) {
  const own = x11 ? 'granted' : 'denied';
  const canLock = x11 || helper === 'ready';
  return {
    permissions: {
      platform: 'linux',
      accessibility: own,
      inputMonitoring: own,
      inputDevices: canLock ? 'granted' : 'denied',
      helper,
      secureInputHolder: helper === 'ready' ? null : holder,
      allGranted: helper === 'ready' || (helper === 'missing' && canLock && !holder),
    },
    keyboards: helper === 'ready' ? KEYBOARDS : ALL,
  };
}

// Words a Linux user must not meet.
const FOREIGN = [/\bMac\b/, /macOS/, /⌥/, /⌘/, /⌃/, /Input Monitoring/, /System Settings/, /Privacy/, /Accessibility/, /secure keyboard entry/i, /Spotlight/, /menu bar/i, /\bOption\b/, /usermod/, /input group/i];

// Every text of the page, hidden parts and labels included.
const pageWords = (page) =>
  page.evaluate(() => {
    const attrs = [...document.querySelectorAll('[title], [aria-label], [placeholder]')].flatMap((e) =>
      ['title', 'aria-label', 'placeholder'].map((a) => e.getAttribute(a) ?? ''),
    );
    return [document.title, document.body.textContent, ...attrs].join('\n');
  });

export async function assertLinuxWords(page, where) {
  const words = await pageWords(page);
  for (const foreign of FOREIGN) assert.doesNotMatch(words, foreign, `${where}: ${foreign}`);
}

// One row per helper state and session. why: the lock's reason (null: it can lock); cards: the
// permission cards; tour: the setup step (ready, its buttons); notice: what a detection that
// failed to start says (null: it runs).
const INSTALL = ['Install helper'];
export const ROWS = [
  { helper: 'ready', x11: true, why: null, cards: [], tour: { ready: true, buttons: [] }, notice: null },
  { helper: 'ready', x11: false, why: null, cards: [], tour: { ready: true, buttons: [] }, notice: null },
  { helper: 'missing', x11: true, why: null, cards: [['Keyboard helper', 'Not installed', INSTALL]], tour: { ready: true, buttons: [] }, notice: null },
  {
    helper: 'missing',
    x11: false,
    why: 'Install the keyboard helper to lock',
    cards: [['Keyboard helper', 'Needed', INSTALL]],
    tour: { ready: false, buttons: INSTALL },
    notice: ['Detect cleaning needs the keyboard helper', ['Turn off']],
  },
  { helper: 'outdated', x11: true, why: 'Update the keyboard helper to lock', cards: [['Keyboard helper', 'Update needed', ['Update helper']]], tour: { ready: false, buttons: ['Update helper'] }, notice: null },
  {
    helper: 'outdated',
    x11: false,
    why: 'Update the keyboard helper to lock',
    cards: [['Keyboard helper', 'Update needed', ['Update helper']]],
    tour: { ready: false, buttons: ['Update helper'] },
    notice: ['Detect cleaning needs the keyboard helper', ['Turn off']],
  },
  { helper: 'needs-approval', x11: true, why: 'The keyboard helper cannot read the keyboards', cards: [['Keyboard helper', 'Action needed', ['Check again']]], tour: { ready: false, buttons: [] }, notice: null },
  {
    helper: 'needs-approval',
    x11: false,
    why: 'The keyboard helper cannot read the keyboards',
    cards: [['Keyboard helper', 'Action needed', ['Check again']]],
    tour: { ready: false, buttons: [] },
    notice: ['Detect cleaning needs the keyboard helper', ['Turn off']],
  },
  {
    helper: 'missing',
    x11: true,
    holder: 'another app',
    why: 'another app holds the keyboard',
    cards: [
      ['Keyboard helper', 'Not installed', INSTALL],
      ['Keyboard in use', 'Held', []],
    ],
    tour: { ready: true, buttons: [] },
    notice: null,
  },
];
export const rowName = (row) => `${row.helper} on ${row.x11 ? 'X11' : 'Wayland'}${row.holder ? `, held by ${row.holder}` : ''}`;
