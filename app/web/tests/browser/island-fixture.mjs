// Shared pieces of the status island page tests: the states the native side sends, the
// island's window sizes, opening the page inside the (fake) shell and reading back what it shows.
export const SETTINGS_KEY = 'lumarel.settings.v1';
export const IDLE = { phase: 'idle', armingMsLeft: null, remainingMs: null, totalMs: null, keysIgnored: 0, error: null };
export const locked = (remainingMs, totalMs, more = {}) => ({ ...IDLE, phase: 'locked', remainingMs, totalMs, ...more });
export const arming = (armingMsLeft) => ({ ...IDLE, phase: 'arming', armingMsLeft });
export const idle = (keysIgnored, error = null) => ({ ...IDLE, keysIgnored, error });

// The island's window sizes: compact bars, and the tall locked view with and without the notch.
export const BAR = { width: 440, height: 40 };
export const TALL = { width: 480, height: 160 };
export const TALL_NOTCH = { width: 480, height: 172 };

// Opens the island inside the (fake) shell, or as a plain page when `bridge` is null, and waits
// until its start-up has gone as far as it will.
export async function openIsland(h, { island, settings, bridge = {}, query = '', viewport = TALL, waitFor = 'key-swallowed' } = {}) {
  const answers = bridge && { island_previewing: false, get_state: IDLE, ...bridge };
  const ctx = await h.context({ bridge: answers, viewport, colorScheme: 'light' });
  await ctx.addInitScript(
    ([startup, stored, key]) => {
      if (startup) window.__LM_ISLAND = startup;
      if (stored) localStorage.setItem(key, JSON.stringify(stored));
    },
    [island, settings, SETTINGS_KEY],
  );
  const page = await h.open(`/island.html${query}`, { context: ctx });
  if (answers && waitFor) {
    await page.waitForFunction((name) => window.__lmCalls.some((c) => c.kind === 'listen' && c.name === name), waitFor);
  }
  await page.evaluate(() => document.fonts.ready);
  return page;
}

// Everything a test reads back from the page, in one round trip.
export function view(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const root = document.documentElement;
    const shown = (e) => !!e && e.checkVisibility();
    return {
      state: $('island').dataset.state,
      caution: $('island').classList.contains('island--caution'),
      time: $('time').textContent,
      ringLabel: $('ring').getAttribute('aria-label'),
      offset: $('arc').style.strokeDashoffset,
      sub: $('sub').textContent,
      subShown: shown($('sub')),
      dataKeys: $('island').dataset.keys ?? null,
      keys: [...$('keys').children].map((k) => ({ text: k.textContent, html: k.innerHTML, cls: k.className })),
      trailHidden: $('keys').hidden,
      armCount: $('arm-count').textContent,
      doneCount: $('done-count').textContent,
      hint: $('hint').textContent,
      platform: root.dataset.platform,
      notch: root.dataset.notch,
      radius: root.style.getPropertyValue('--island-r'),
      scale: root.style.getPropertyValue('--island-scale'),
      shownViews: ['arming', 'locked', 'done'].filter((id) => shown($(id))),
    };
  });
}
