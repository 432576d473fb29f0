// Browser test harness: the built front end served on 127.0.0.1 (port 0), Debian's Chromium
// driven by playwright-core, a fake page bridge and Playwright's clock.
//
// Use from a node:test file (tests/browser/*.test.mjs; ctest runs each one):
//
//   import { test } from 'node:test';
//   import assert from 'node:assert/strict';
//   import { useHarness } from './harness.mjs';
//
//   const h = useHarness();                 // started before the file's tests, closed after them
//
//   test('island shows the locked view', async () => {
//     const page = await h.open('/island.html?state=locked', {
//       bridge: { get_state: { phase: 'locked', ... }, permissions: { reject: 'boom' } },
//       colorScheme: 'dark',
//       viewport: { width: 420, height: 180 },
//     });
//     await h.emit(page, 'lock-state', { phase: 'idle', ... });
//     await page.clock.runFor(2400);                              // every timer is on the clock
//     assert.deepEqual(await h.calls(page), [{ kind: 'invoke', name: 'get_state', args: {} }, ...]);
//     await h.shot(page, 'island-locked');                        // for people, never asserted
//   });
//
// open() options:
//   bridge      null/absent: no bridge, the page runs its browser simulation (inShell false).
//               An object: a fake `window.__LM_BRIDGE` is injected before any page script. Keys are
//               command names ("get_state", "shell:app|version", ...); a value is the result, or
//               { reject: "error text" } to fail the call. Unknown commands resolve with null.
//   clock       the fake clock's time at load (ms since the epoch, default CLOCK_START); false =
//               no fake clock. The clock stands still until the test moves it with
//               page.clock.runFor(ms) (fires timers and animation frames on the way).
//   colorScheme 'light' | 'dark', reducedMotion 'reduce' | 'no-preference', viewport.
//   context     reuse a context made by h.context() (to share storage between pages/popups).
// CSS animations and transitions run on the compositor's real time, not on the test clock:
// before measuring geometry or colours, call h.settle(page) (finishes every finite animation) or
// open the page with reducedMotion: 'reduce'.
// Recorded calls, in order: { kind: 'invoke', name, args } | { kind: 'listen', name, id } |
// { kind: 'unlisten', name, id }. h.answer(page, cmd, value) changes one answer later on.
// By default the harness serves LUMAREL_WEB_TEST_DIST (the test build, shipped pages plus
// /tests/pages/harness.html); useHarness({ root }) serves another folder.
import { createServer } from 'node:http';
import { mkdirSync, readFileSync, statSync } from 'node:fs';
import { extname, join, normalize, resolve, sep } from 'node:path';
import { after, afterEach, before } from 'node:test';
import { chromium } from 'playwright-core';

const here = import.meta.dirname;
export const TEST_DIST = process.env.LUMAREL_WEB_TEST_DIST || resolve(here, '../../dist-test');
export const DIST = process.env.LUMAREL_WEB_DIST || resolve(here, '../../dist');
export const SCREENSHOTS = process.env.LUMAREL_SCREENSHOT_DIR || resolve(here, '../../screenshots');
export const CLOCK_START = Date.UTC(2026, 0, 1, 9, 0, 0);

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.woff2': 'font/woff2',
  '.woff': 'font/woff',
  '.svg': 'image/svg+xml',
  '.json': 'application/json',
  '.png': 'image/png',
};

// The same policy the shell sends with its pages, so a page that needs more fails here too.
const POLICY =
  "default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self' data:; img-src 'self' data:";

export function serve(root) {
  const base = resolve(root);
  const server = createServer((req, res) => {
    let path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    if (path.endsWith('/')) path += 'index.html';
    const file = normalize(join(base, path));
    let ok = file.startsWith(base + sep);
    try {
      ok = ok && statSync(file).isFile();
    } catch {
      ok = false;
    }
    if (!ok) {
      res.writeHead(404, { 'content-type': 'text/plain' }).end('not found');
      return;
    }
    const type = TYPES[extname(file)] || 'application/octet-stream';
    const headers = { 'content-type': type, 'cache-control': 'no-store' };
    if (type.startsWith('text/html')) headers['content-security-policy'] = POLICY;
    res.writeHead(200, headers).end(readFileSync(file));
  });
  return new Promise((resolveServer) => {
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolveServer({
        url: `http://127.0.0.1:${port}`,
        close: () => new Promise((r) => server.close(() => r())),
      });
    });
  });
}

export function launch() {
  return chromium.launch({
    executablePath: process.env.LUMAREL_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      // Any page may play: left to itself, Chromium at times (on a loaded machine) starts a
      // page's audio suspended until a press, and the page's sounds never come.
      '--autoplay-policy=no-user-gesture-required',
    ],
  });
}

// Runs in the page before any of its scripts.
function installFakeBridge(answers) {
  const calls = [];
  const handlers = new Map();
  let nextId = 1;
  window.__lmCalls = calls;
  window.__lmAnswers = answers;
  const copy = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  window.__LM_BRIDGE = {
    invoke(cmd, args) {
      calls.push({ kind: 'invoke', name: cmd, args: copy(args) });
      const answer = Object.prototype.hasOwnProperty.call(window.__lmAnswers, cmd)
        ? window.__lmAnswers[cmd]
        : null;
      if (answer && typeof answer === 'object' && 'reject' in answer && Object.keys(answer).length === 1) {
        return Promise.reject(answer.reject);
      }
      return Promise.resolve(copy(answer));
    },
    listen(event, handler) {
      const id = nextId++;
      handlers.set(id, { event, handler });
      calls.push({ kind: 'listen', name: event, id });
      return Promise.resolve(id);
    },
    unlisten(event, id) {
      handlers.delete(id);
      calls.push({ kind: 'unlisten', name: event, id });
      return Promise.resolve(null);
    },
    __dispatch(event, payload) {
      let delivered = 0;
      for (const { event: name, handler } of [...handlers.values()]) {
        if (name === event) {
          handler(copy(payload));
          delivered++;
        }
      }
      return delivered;
    },
  };
}

// The harness of one test file: one browser, started before its tests and closed after them;
// the pages and contexts a test opened are closed when it ends, so that a long file does not
// keep every earlier test's pages running. Its methods are those of the started harness,
// reached once the file's tests run.
export function useHarness(options) {
  let started;
  before(async () => {
    started = await startHarness(options);
  });
  afterEach(() => started?.closeContexts());
  after(() => started?.close());
  return new Proxy({}, { get: (_, key) => started[key] });
}

// How long one wait for a page's state may last. Generous: a wait ends as soon as the state is
// there, and only a test about to fail waits this long, so a busy machine slows it but does not
// fail it.
export const PATIENCE_MS = 120_000;

export async function startHarness({ root = TEST_DIST } = {}) {
  const server = await serve(root);
  const browser = await launch();
  const contexts = [];

  async function context({ colorScheme = 'light', reducedMotion = 'no-preference', viewport, clock = CLOCK_START, bridge } = {}) {
    const ctx = await browser.newContext({
      colorScheme,
      reducedMotion,
      viewport: viewport || { width: 800, height: 600 },
      baseURL: server.url,
    });
    ctx.setDefaultTimeout(PATIENCE_MS);
    contexts.push(ctx);
    if (clock !== false) {
      // Paused from the start: time moves only when a test moves it.
      await ctx.clock.install({ time: clock - 1000 });
      await ctx.clock.pauseAt(clock);
    }
    if (bridge) await ctx.addInitScript(installFakeBridge, bridge);
    return ctx;
  }

  return {
    url: server.url,
    browser,
    context,
    async open(path, options = {}) {
      const ctx = options.context || (await context(options));
      const page = await ctx.newPage();
      page.on('pageerror', (err) => {
        page.lmErrors = [...(page.lmErrors || []), err];
      });
      await page.goto(path, { waitUntil: 'load' });
      return page;
    },
    // A page of the shared module, opened and waited for until its bridge modules are in.
    async openReady(path, options = {}) {
      const page = await this.open(path, options);
      await page.waitForFunction(() => window.lmReady === true);
      return page;
    },
    emit: (page, event, payload = null) =>
      page.evaluate(([e, p]) => window.__LM_BRIDGE.__dispatch(e, p), [event, payload]),
    calls: (page) => page.evaluate(() => window.__lmCalls.slice()),
    settle: (page) =>
      page.evaluate(() => {
        for (const a of document.getAnimations()) {
          try {
            a.finish();
          } catch {
            // An endless animation (a breathing dot) cannot finish; it moves nothing that matters.
          }
        }
      }),
    answer: (page, cmd, value) => page.evaluate(([c, v]) => { window.__lmAnswers[c] = v; }, [cmd, value]),
    async shot(page, name) {
      mkdirSync(SCREENSHOTS, { recursive: true });
      await page.screenshot({ path: join(SCREENSHOTS, `${name}.png`), animations: 'disabled' });
    },
    async closeContexts() {
      const open = contexts.splice(0);
      for (const ctx of open) await ctx.close().catch(() => {});
    },
    async close() {
      await this.closeContexts();
      await browser.close().catch(() => {});
      await server.close();
    },
  };
}
