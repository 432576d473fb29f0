// The keyboard helper's card on Linux, where the helper is installed through polkit and kept
// running by systemd: shown by the helper state the native side reports, hidden where it has none.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHarness } from './harness.mjs';
import { KEYBOARDS, openPanel, view } from './panel-fixture.mjs';

const h = useHarness();

const LINUX = { platform: 'linux', accessibility: 'not-needed', inputMonitoring: 'not-needed', inputDevices: 'not-needed', secureInputHolder: null };

const ROWS = [
  { helper: 'missing', allGranted: true, cards: [['Keyboard helper', 'Not installed', ['Install helper']]] },
  { helper: 'outdated', allGranted: false, cards: [['Keyboard helper', 'Update needed', ['Update helper']]] },
  { helper: 'needs-approval', allGranted: false, cards: [['Keyboard helper', 'Action needed', ['Check again']]] },
  { helper: 'ready', allGranted: true, cards: [] },
  { helper: 'not-needed', allGranted: true, cards: [] },
];

test('the helper card on Linux follows the helper state', async () => {
  for (const row of ROWS) {
    const permissions = { ...LINUX, helper: row.helper, allGranted: row.allGranted };
    const page = await openPanel(h, { bridge: { refresh_system: { permissions, keyboards: KEYBOARDS } } });
    const v = await view(page);
    assert.deepEqual(v.cards.map((c) => [c.title, c.pill, c.buttons]), row.cards, row.helper);
    if (row.helper === 'needs-approval') {
      assert.doesNotMatch(v.cards[0].text, /Input Monitoring/, 'no macOS setting is named on Linux');
    }
    await page.context().close();
  }
});
