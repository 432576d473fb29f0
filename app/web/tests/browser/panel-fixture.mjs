// Shared pieces of the panel page tests: the usual native answers, opening the page inside the
// fake shell, and reading back what it shows.
export const IDLE = { phase: 'idle', armingMsLeft: null, remainingMs: null, totalMs: null, keysIgnored: 0, error: null };
export const MAC_READY = {
  platform: 'macos',
  accessibility: 'granted',
  inputMonitoring: 'granted',
  inputDevices: 'not-needed',
  helper: 'ready',
  secureInputHolder: null,
  allGranted: true,
};
export const KEYBOARDS = [
  { id: 'kb-1', name: 'Apple Internal Keyboard', kind: 'built-in' },
  { id: 'kb-2', name: 'MX Keys', kind: 'bluetooth' },
];
export const PANEL = { width: 380, height: 560 };

export function answers(bridge = {}) {
  return {
    'shell:app|version': '1.2.3',
    get_autostart: false,
    get_island_prefs: { width: null, radius: null, scale: null, layer: null },
    get_auto_detect: { enabled: false, supported: true, running: false, needsPermission: false },
    refresh_system: { permissions: MAC_READY, keyboards: KEYBOARDS },
    get_state: IDLE,
    launch_info: { firstRun: false, atLogin: true },
    panel_layout: null,
    ...bridge,
  };
}

// Opens the panel inside the (fake) shell and waits until start-up has registered `waitFor`.
// `query` defaults to panel mode; `startup` sets the shell's start-up values.
export async function openPanel(h, { bridge, settings, query = '?shell=panel', viewport = PANEL, waitFor, startup, colorScheme = 'light', reducedMotion } = {}) {
  const panel = /shell=panel/.test(query) || startup?.shell === 'panel';
  const ctx = await h.context({ bridge: answers(bridge), viewport, colorScheme, reducedMotion });
  await ctx.addInitScript(
    ([stored, values]) => {
      if (stored) localStorage.setItem('lumarel.settings.v1', JSON.stringify(stored));
      if (values?.shell) window.__LM_SHELL = values.shell;
      if (values?.material) window.__LM_MATERIAL = values.material;
      if (values?.platform) window.__LM_PLATFORM = values.platform;
    },
    [settings ?? null, startup ?? null],
  );
  const page = await h.open(`/index.html${query}`, { context: ctx });
  const last = waitFor ?? (panel ? 'panel-closing' : 'lock-state');
  await page.waitForFunction((name) => window.__lmCalls.some((c) => c.kind === 'listen' && c.name === name), last);
  await page.evaluate(() => document.fonts.ready);
  return page;
}

export async function invokes(page) {
  return (await page.evaluate(() => window.__lmCalls.slice())).filter((c) => c.kind === 'invoke');
}

export async function lastInvoke(page, name) {
  await page.waitForFunction((n) => window.__lmCalls.some((c) => c.name === n), name);
  return (await invokes(page)).filter((c) => c.name === name).at(-1).args;
}

export function waitListen(page, name) {
  return page.waitForFunction((n) => window.__lmCalls.some((c) => c.kind === 'listen' && c.name === n), name);
}

export function view(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const text = (e) => (e ? e.textContent.replace(/\s+/g, ' ').trim() : undefined);
    return {
      pill: text($('status')),
      pillClass: $('status').className,
      pillDisabled: $('status').disabled,
      pillTitle: $('status').title,
      brandMark: !!$('brand').querySelector('svg.lm-mark'),
      durations: [...$('durations').children].map((b) => ({ text: b.textContent, checked: b.getAttribute('aria-checked'), tab: b.tabIndex })),
      durNote: text($('dur-note')),
      durNoteHidden: $('dur-note').hidden,
      durNoteKeys: $('dur-note').querySelectorAll('.lm-kbd kbd').length,
      devices: [...$('devices').querySelectorAll('[data-id]')].map((b) => ({
        id: b.dataset.id,
        checked: b.getAttribute('aria-checked'),
        name: b.querySelector('.lm-device__name').textContent,
        line: b.querySelector('.lm-device__line').textContent,
      })),
      deviceText: $('devices').textContent.trim(),
      lockDisabled: $('lock')?.disabled,
      why: $('why')?.textContent,
      footerText: text($('footer')),
      swap: $('footer').hasAttribute('data-swap'),
      version: $('check-updates')?.textContent,
      armSecs: $('arm-secs')?.textContent,
      arcOffset: document.getElementById('arm-arc')?.getAttribute('stroke-dashoffset'),
      error: $('error').querySelector('span:last-child')?.textContent,
      errorHidden: $('error').hidden,
      toast: text($('toast')),
      toastHidden: $('toast').hidden,
      focused: document.activeElement?.id,
      focusedText: document.activeElement?.textContent,
      options: Object.fromEntries(['set-cover', 'set-keys', 'set-sound', 'set-login'].map((id) => [id, $(id).getAttribute('aria-checked')])),
      permsHidden: $('perms').hidden,
      cards: [...$('perms').querySelectorAll('.lm-perm')].map((c) => ({
        cls: c.className,
        attention: c.hasAttribute('data-attention'),
        title: c.querySelector('.lm-perm__title').firstChild.textContent.trim(),
        pill: c.querySelector('.lm-perm__title .lm-pill')?.textContent,
        text: c.querySelector('.lm-perm__text').textContent,
        buttons: [...c.querySelectorAll('button')].map((b) => b.textContent),
      })),
      notices: [...$('notices').querySelectorAll('.lm-perm')].map((c) => ({
        title: c.querySelector('.lm-perm__title').firstChild.textContent.trim(),
        text: c.querySelector('.lm-perm__text').textContent,
        attention: c.hasAttribute('data-attention'),
        buttons: [...c.querySelectorAll('button')].map((b) => b.textContent),
      })),
      noticesHidden: $('notices').hidden,
      update: text($('update')),
      updateHidden: $('update').hidden,
      islandLabel: $('isl-label').textContent,
      islandSummary: $('isl-summary')?.textContent,
      detect: $('set-detect').getAttribute('aria-checked'),
      detectDisabled: $('set-detect').disabled,
      detectFlagShown: !$('detect-flag').hidden,
      detectNote: $('detect-note').textContent,
      detectNoteHidden: $('detect-note').hidden,
    };
  });
}

// The calls of one command so far, how many, and a wait until there are at least n.
export const named = async (page, name) => (await invokes(page)).filter((c) => c.name === name);
export const countOf = async (page, name) => (await named(page, name)).length;
export const waitCount = (page, name, n) =>
  page.waitForFunction(([c, k]) => window.__lmCalls.filter((x) => x.name === c).length >= k, [name, n]);
// A system report: the ready macOS permissions with some changed.
export const system = (perms, keyboards = KEYBOARDS) => ({ permissions: { ...MAC_READY, ...perms }, keyboards });
