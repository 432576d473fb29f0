// The shared module in Chromium: the token sheet, the native interface against the fake bridge,
// the bridge modules loaded on first use, and the font faces of the main style sheet.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHarness } from './harness.mjs';

const HARNESS = '/tests/pages/harness.html';
const h = useHarness();

const openHarness = (options) => h.openReady(HARNESS, options);

test('the settings module exports exactly its names, the island limits among them', async () => {
  const page = await openHarness();
  const names = await page.evaluate(() => Object.keys(window.lm.settings).sort());
  assert.deepEqual(names, [
    'DURATIONS', 'ISLAND_LIMITS', 'api', 'escapeKeys', 'formatMs', 'inShell', 'loadSettings', 'saveSettings',
    'timing',
  ]);
  assert.equal(await page.evaluate(() => window.lm.settings.inShell), false);
});

test("the tokens' style element is the head's first child, before the page sheets", async () => {
  const page = await openHarness();
  const head = await page.evaluate(() => {
    const first = document.head.firstElementChild;
    return {
      first: first.tagName,
      firstNode: document.head.firstChild === first,
      source: first.dataset.source,
      sheets: [...document.head.querySelectorAll('style, link[rel=stylesheet]')].map((e) => e.tagName),
      surfaceRule: first.textContent.includes('--surface: #f7f3ed;'),
    };
  });
  assert.deepEqual(head, {
    first: 'STYLE',
    firstNode: true,
    source: 'design-system/project/tokens.json',
    sheets: ['STYLE', 'LINK'],
    surfaceRule: true,
  });
});

test('theme values follow the system appearance unless data-theme fixes one', async () => {
  const cases = [
    { colorScheme: 'light', theme: null, surface: '#f7f3ed', scheme: 'normal' },
    { colorScheme: 'dark', theme: null, surface: '#15120f', scheme: 'dark' },
    { colorScheme: 'light', theme: 'dark', surface: '#15120f', scheme: 'dark' },
    { colorScheme: 'dark', theme: 'light', surface: '#f7f3ed', scheme: 'normal' },
    { colorScheme: 'dark', theme: 'dark', surface: '#15120f', scheme: 'dark' },
  ];
  for (const c of cases) {
    const page = await openHarness({ colorScheme: c.colorScheme });
    const got = await page.evaluate((theme) => {
      if (theme) document.documentElement.dataset.theme = theme;
      const style = getComputedStyle(document.documentElement);
      return {
        surface: style.getPropertyValue('--surface').trim(),
        seal: style.getPropertyValue('--seal').trim(),
        focus: style.getPropertyValue('--focus-ring').trim(),
        ink: style.getPropertyValue('--ink').trim(),
        scheme: style.colorScheme,
        body: getComputedStyle(document.body).backgroundColor,
      };
    }, c.theme);
    assert.equal(got.surface, c.surface, JSON.stringify(c));
    assert.equal(got.scheme, c.scheme, JSON.stringify(c));
    assert.equal(got.focus, got.ink, 'focus-ring follows ink');
    assert.equal(got.ink, c.surface === '#f7f3ed' ? '#231c16' : '#f1e9e0');
    assert.equal(got.body, c.surface === '#f7f3ed' ? 'rgb(247, 243, 237)' : 'rgb(21, 18, 15)');
    await page.context().close();
  }
});

// (method, arguments) -> (command, payload) inside the shell.
const API_TABLE = [
  ['getState', [], 'get_state', {}],
  ['refreshSystem', [true], 'refresh_system', { thorough: true }],
  ['permissions', [], 'permissions', {}],
  ['requestPermissions', [], 'request_permissions', {}],
  ['installHelper', [], 'install_helper', {}],
  ['uninstallHelper', [], 'uninstall_helper', {}],
  ['openHelperSettings', [], 'open_helper_settings', {}],
  ['requestHelperAccess', [], 'request_helper_access', {}],
  ['keyboards', [], 'list_keyboards', {}],
  [
    'startLock',
    [{ durationSecs: null, armDelayMs: 3000, deviceIds: ['all'], coverScreen: true }],
    'start_lock',
    { durationSecs: null, armDelayMs: 3000, deviceIds: ['all'], coverScreen: true },
  ],
  ['unlock', [], 'unlock', {}],
  ['setPrefs', [['hid:046d:b36a:00000000'], false, 300], 'set_prefs', { deviceIds: ['hid:046d:b36a:00000000'], coverScreen: false, durationSecs: 300 }],
  ['setPrefs', [[], true, null], 'set_prefs', { deviceIds: [], coverScreen: true, durationSecs: null }],
  ['getAutoDetect', [], 'get_auto_detect', {}],
  ['setAutoDetect', [true], 'set_auto_detect', { enabled: true }],
  ['fitPanel', [412.5], 'fit_panel', { height: 412.5 }],
  ['hidePanel', [], 'hide_panel', {}],
  ['panelLayout', [], 'panel_layout', {}],
  ['quit', [], 'quit_app', {}],
  ['islandPrefs', [], 'get_island_prefs', {}],
  ['setIslandPrefs', [{ width: 380, radius: null, scale: 1.1, layer: 'windows' }], 'set_island_prefs', { prefs: { width: 380, radius: null, scale: 1.1, layer: 'windows' } }],
  ['islandPreviewing', [], 'island_previewing', {}],
  ['previewIsland', [], 'preview_island', {}],
  ['launchInfo', [], 'launch_info', {}],
  ['finishWelcome', [], 'finish_welcome', {}],
  ['version', [], 'shell:app|version', {}],
  ['checkForUpdate', [], 'check_for_update', {}],
  ['installUpdate', [], 'install_update', {}],
  ['getAutostart', [], 'get_autostart', {}],
  ['setAutostart', [false], 'set_autostart', { enabled: false }],
];

const EVENT_TABLE = [
  ['onSystem', 'system-changed'],
  ['onAutoDetect', 'auto-detect'],
  ['onPanelCaret', 'panel-caret'],
  ['onPanelIconHidden', 'panel-icon-hidden'],
  ['onPanelRoom', 'panel-room'],
  ['onPanelOpen', 'panel-open'],
  ['onPanelClosing', 'panel-closing'],
  ['onIslandPrefs', 'island-prefs'],
  ['onIslandPreview', 'island-preview'],
  ['onUpdateAvailable', 'update-available'],
  ['onState', 'lock-state'],
  ['onKeySwallowed', 'key-swallowed'],
];

test('each api method sends its command and payload and returns the answer', async () => {
  const answers = Object.fromEntries(API_TABLE.map(([, , cmd]) => [cmd, { answer: cmd }]));
  const page = await openHarness({ bridge: answers });
  assert.equal(await page.evaluate(() => window.lm.settings.inShell), true);
  const results = await page.evaluate(async (table) => {
    const out = [];
    for (const [method, args] of table) out.push(await window.lm.settings.api[method](...args));
    return out;
  }, API_TABLE);
  assert.deepEqual(results, API_TABLE.map(([, , cmd]) => ({ answer: cmd })));
  const calls = await h.calls(page);
  assert.deepEqual(calls, API_TABLE.map(([, , name, args]) => ({ kind: 'invoke', name, args })));
});

test('startLock sends a copy of the request, and a failing command rejects with its text', async () => {
  const page = await openHarness({ bridge: { start_lock: { reject: 'A lock is already running' } } });
  const got = await page.evaluate(async () => {
    const request = { durationSecs: 30, armDelayMs: 3000, deviceIds: ['all'], coverScreen: false };
    try {
      await window.lm.settings.api.startLock(request);
      return 'resolved';
    } catch (err) {
      return { err, untouched: Object.keys(request).length };
    }
  });
  assert.deepEqual(got, { err: 'A lock is already running', untouched: 4 });
});

test('every on… method listens to its event and hands over the payload', async () => {
  const page = await openHarness({ bridge: {} });
  await page.evaluate(async (table) => {
    window.got = [];
    for (const [method] of table) {
      await window.lm.settings.api[method]((payload) => window.got.push([method, payload]));
    }
  }, EVENT_TABLE);
  const calls = await h.calls(page);
  assert.deepEqual(calls.map((c) => [c.kind, c.name]), EVENT_TABLE.map(([, e]) => ['listen', e]));

  await h.emit(page, 'lock-state', { phase: 'locked', remainingMs: 1000 });
  await h.emit(page, 'key-swallowed', { label: 'space' });
  await h.emit(page, 'panel-room', 512);
  await h.emit(page, 'island-preview', null);
  assert.deepEqual(await page.evaluate(() => window.got), [
    ['onState', { phase: 'locked', remainingMs: 1000 }],
    ['onKeySwallowed', 'space'],
    ['onPanelRoom', 512],
    ['onIslandPreview', null],
  ]);
});

test('unsubscribing removes the handler and sends unlisten', async () => {
  const page = await openHarness({ bridge: {} });
  await page.evaluate(async () => {
    window.labels = [];
    window.off = await window.lm.settings.api.onKeySwallowed((label) => window.labels.push(label));
  });
  await h.emit(page, 'key-swallowed', { label: 'A' });
  await page.evaluate(() => window.off());
  await h.emit(page, 'key-swallowed', { label: 'B' });
  await page.evaluate(() => window.off());
  assert.deepEqual(await page.evaluate(() => window.labels), ['A']);
  const calls = await h.calls(page);
  assert.deepEqual(calls, [
    { kind: 'listen', name: 'key-swallowed', id: 1 },
    { kind: 'unlisten', name: 'key-swallowed', id: 1 },
  ]);
});

test('a bridge module that fails to load rejects that call; a later call loads it again', async () => {
  const ctx = await h.context({ bridge: { get_state: { phase: 'idle' } } });
  await ctx.route(/\/assets\/(core|event)-[^/]+\.js$/, (route) => route.abort());
  const page = await h.openReady(HARNESS, { context: ctx });
  const first = await page.evaluate(async () => {
    const out = [];
    for (const call of [() => window.lm.settings.api.getState(), () => window.lm.settings.api.onState(() => {})]) {
      try {
        await call();
        out.push('resolved');
      } catch (err) {
        out.push(err instanceof Error ? 'rejected' : String(err));
      }
    }
    return out;
  });
  assert.deepEqual(first, ['rejected', 'rejected']);
  assert.deepEqual(await h.calls(page), [], 'nothing reached the bridge');

  await ctx.unrouteAll();
  const second = await page.evaluate(() => window.lm.settings.api.getState());
  assert.deepEqual(second, { phase: 'idle' });
});

test('the bridge modules are loaded only on first use', async () => {
  const ctx = await h.context({ bridge: {} });
  const loaded = [];
  ctx.on('request', (r) => {
    const m = /\/assets\/(core|event|app)-[^/]+\.js$/.exec(r.url());
    if (m) loaded.push(m[1]);
  });
  const page = await h.openReady(HARNESS, { context: ctx });
  assert.deepEqual(loaded, []);
  await page.evaluate(() => window.lm.settings.api.version());
  await page.evaluate(() => window.lm.settings.api.getState());
  await page.evaluate(() => window.lm.settings.api.getState());
  assert.deepEqual(loaded, ['app', 'core']);
});

test('every font of the main style sheet loads', async () => {
  const page = await openHarness();
  const urls = await page.evaluate(() => {
    const out = [];
    for (const sheet of document.styleSheets) {
      for (const rule of sheet.cssRules) {
        if (rule instanceof CSSFontFaceRule) {
          const src = rule.style.getPropertyValue('src');
          for (const m of src.matchAll(/url\("?([^")]+)"?\)/g)) out.push(new URL(m[1], sheet.href || location.href).href);
        }
      }
    }
    return out;
  });
  assert.ok(urls.length >= 30, `font urls: ${urls.length}`);
  const families = await page.evaluate(() => {
    const out = new Set();
    for (const sheet of document.styleSheets) {
      for (const rule of sheet.cssRules) if (rule instanceof CSSFontFaceRule) out.add(rule.style.getPropertyValue('font-family').replaceAll(/["']/g, ''));
    }
    return [...out].sort();
  });
  assert.deepEqual(families, ['Bricolage Grotesque Variable', 'Instrument Sans Variable', 'JetBrains Mono', 'Onest Variable']);
  // Through FontFace, so font-src of the page policy applies as it does to the sheet itself.
  const failed = await page.evaluate(async (list) => {
    const bad = [];
    for (const [i, url] of list.entries()) {
      try {
        await new FontFace(`probe-${i}`, `url("${url}")`).load();
      } catch (err) {
        bad.push(`${url.slice(0, 80)} ${err}`);
      }
    }
    return bad;
  }, urls);
  assert.deepEqual(failed, []);
  const faces = await page.evaluate(async () => {
    const loaded = [];
    for (const spec of ['400 16px "Instrument Sans Variable"', '700 16px "Bricolage Grotesque Variable"', '500 16px "Onest Variable"', '600 16px "JetBrains Mono"']) {
      const got = await document.fonts.load(spec, 'Lumarel 0:42');
      loaded.push(got.length > 0 && got.every((f) => f.status === 'loaded'));
    }
    return loaded;
  });
  assert.deepEqual(faces, [true, true, true, true]);
});
