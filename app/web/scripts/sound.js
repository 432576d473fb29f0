// Interface sounds, synthesised with Web Audio, and the brand mark. Every sound first passes the
// gate: the page settings are read anew, and with sound off no audio context is ever made.
import { loadSettings } from './settings.js';

const NOTE = { C5: 523.25, E5: 659.25, G5: 783.99, C6: 1046.5 };
const FLOOR = 0.0001;
const RESUME_WAIT_MS = 250;
// How long the reverb rings on after the last voice has stopped (its impulse's length).
const TAIL_MS = 1600;

let graph = null;
let resumeArmed = false;

function noiseBuffer(ctx, seconds, channels) {
  const length = Math.floor(ctx.sampleRate * seconds);
  const buffer = ctx.createBuffer(channels, length, ctx.sampleRate);
  for (let c = 0; c < channels; c++) {
    const data = buffer.getChannelData(c);
    for (let i = 0; i < length; i++) data[i] = Math.random() * 2 - 1;
  }
  return buffer;
}

function impulse(ctx) {
  const buffer = noiseBuffer(ctx, 1.6, 2);
  const n = buffer.length;
  for (let c = 0; c < 2; c++) {
    const data = buffer.getChannelData(c);
    for (let i = 0; i < n; i++) data[i] *= (1 - i / n) ** 3;
  }
  return buffer;
}

function buildGraph() {
  const Context = window.AudioContext || window.webkitAudioContext;
  if (!Context) return null;
  const ctx = new Context({ latencyHint: 'interactive' });
  const master = ctx.createGain();
  master.gain.value = 0.9;
  master.connect(ctx.destination);
  const bus = ctx.createGain();
  bus.gain.value = 1;
  bus.connect(master);
  const reverb = ctx.createConvolver();
  reverb.buffer = impulse(ctx);
  const wet = ctx.createGain();
  wet.gain.value = 0.2;
  bus.connect(reverb);
  reverb.connect(wet);
  wet.connect(master);
  return { ctx, bus, noise: noiseBuffer(ctx, 1.5, 1), voices: 0, quiet: null, suspending: null };
}

// A running context keeps the browser's audio threads busy even in silence, so it is suspended
// once the last voice and the reverb's tail have ended; the next sound resumes it.
function rest(g) {
  clearTimeout(g.quiet);
  g.quiet = setTimeout(() => {
    g.quiet = null;
    if (g.voices > 0 || g.ctx.state !== 'running') return;
    g.suspending = g.ctx
      .suspend()
      .catch(() => {})
      .finally(() => {
        g.suspending = null;
      });
  }, TAIL_MS);
}

// Resumes the context; should nothing come to play, it rests again.
function wake(g) {
  return g.ctx.resume().then(() => {
    if (g.voices === 0) rest(g);
  });
}

// Counts a started source as sounding until it ends.
function voice(g, source) {
  g.voices += 1;
  clearTimeout(g.quiet);
  g.quiet = null;
  source.addEventListener('ended', () => {
    g.voices -= 1;
    if (g.voices === 0) rest(g);
  });
}

// One pending resume at a time, on the next press of a pointer or a key anywhere in the page.
function armResume(g) {
  if (resumeArmed) return;
  resumeArmed = true;
  const resume = () => {
    window.removeEventListener('pointerdown', resume, true);
    window.removeEventListener('keydown', resume, true);
    resumeArmed = false;
    // The press lets later sounds start.
    wake(g).catch(() => {});
  };
  window.addEventListener('pointerdown', resume, true);
  window.addEventListener('keydown', resume, true);
}

async function gate() {
  if (loadSettings().sound === false) return null;
  if (!graph) {
    try {
      graph = buildGraph();
    } catch {
      graph = null;
    }
    if (!graph) return null;
  }
  const { ctx } = graph;
  // A sound is coming: no rest now, and a suspension under way would silence it.
  clearTimeout(graph.quiet);
  graph.quiet = null;
  if (graph.suspending) await graph.suspending;
  if (ctx.state !== 'running') {
    let timer;
    const g = graph;
    const resumed = Promise.resolve()
      .then(() => wake(g))
      .catch(() => {});
    await Promise.race([resumed, new Promise((r) => (timer = setTimeout(r, RESUME_WAIT_MS)))]);
    clearTimeout(timer);
  }
  if (ctx.state === 'running') return graph;
  armResume(graph);
  return null;
}

function envelope(param, t, peak, rise, end) {
  param.setValueAtTime(FLOOR, t);
  param.exponentialRampToValueAtTime(peak, rise);
  param.exponentialRampToValueAtTime(FLOOR, end);
}

function click(g, t, level) {
  const { ctx, bus, noise } = g;
  const src = ctx.createBufferSource();
  src.buffer = noise;
  const band = ctx.createBiquadFilter();
  band.type = 'bandpass';
  band.frequency.value = 2400;
  band.Q.value = 1.1;
  const noiseGain = ctx.createGain();
  envelope(noiseGain.gain, t, level, t + 0.002, t + 0.045);
  src.connect(band).connect(noiseGain).connect(bus);
  src.start(t, Math.random() * 0.5, 0.06);
  voice(g, src);

  const body = ctx.createOscillator();
  body.type = 'sine';
  body.frequency.setValueAtTime(200, t);
  body.frequency.exponentialRampToValueAtTime(85, t + 0.07);
  const bodyGain = ctx.createGain();
  envelope(bodyGain.gain, t, level * 0.55, t + 0.004, t + 0.09);
  body.connect(bodyGain).connect(bus);
  body.start(t);
  body.stop(t + 0.1);
  voice(g, body);
}

function tone(g, t, freq, peak, length) {
  const { ctx, bus } = g;
  const env = ctx.createGain();
  envelope(env.gain, t, peak, t + 0.012, t + length);
  const low = ctx.createBiquadFilter();
  low.type = 'lowpass';
  low.frequency.value = 4200;
  env.connect(low).connect(bus);
  for (const [ratio, gain] of [[1, 1], [2.01, 0.22], [3, 0.06]]) {
    const osc = ctx.createOscillator();
    osc.type = 'sine';
    osc.frequency.value = freq * ratio;
    const partial = ctx.createGain();
    partial.gain.value = gain;
    osc.connect(partial).connect(env);
    osc.start(t);
    osc.stop(t + length + 0.05);
    voice(g, osc);
  }
}

function swish(g, t, length, peak) {
  const { ctx, bus, noise } = g;
  const src = ctx.createBufferSource();
  src.buffer = noise;
  const high = ctx.createBiquadFilter();
  high.type = 'highpass';
  high.frequency.value = 1800;
  const band = ctx.createBiquadFilter();
  band.type = 'bandpass';
  band.Q.value = 0.55;
  band.frequency.setValueAtTime(3600, t);
  band.frequency.exponentialRampToValueAtTime(5200, t + length);
  const gain = ctx.createGain();
  envelope(gain.gain, t, peak, t + length * 0.4, t + length);
  src.connect(high).connect(band).connect(gain).connect(bus);
  src.start(t, 0, length + 0.05);
  voice(g, src);
}

async function play(lead, score) {
  const g = await gate();
  if (!g) return;
  score(g, g.ctx.currentTime + lead);
}

export const playLaunch = () =>
  play(0.03, (g, t) => {
    click(g, t, 0.32);
    tone(g, t + 0.11, NOTE.C5, 0.15, 1.1);
    tone(g, t + 0.23, NOTE.G5, 0.12, 1.3);
    swish(g, t + 0.12, 0.9, 0.045);
  });

export const playTap = () => play(0.01, (g, t) => click(g, t, 0.2));

export const playToggle = () =>
  play(0.01, (g, t) => {
    click(g, t, 0.14);
    tone(g, t + 0.04, NOTE.G5, 0.06, 0.35);
  });

export const playCelebrate = () =>
  play(0.02, (g, t) => {
    click(g, t, 0.2);
    tone(g, t + 0.08, NOTE.C5, 0.11, 1.4);
    tone(g, t + 0.15, NOTE.E5, 0.1, 1.5);
    tone(g, t + 0.22, NOTE.G5, 0.1, 1.6);
    tone(g, t + 0.34, NOTE.C6, 0.06, 1.8);
  });

// A four-pointed sparkle whose sides curve in towards its centre.
function sparkle(cx, cy, r) {
  const k = r * 0.16;
  return (
    `M${cx} ${cy - r}Q${cx + k} ${cy - k} ${cx + r} ${cy}Q${cx + k} ${cy + k} ${cx} ${cy + r}` +
    `Q${cx - k} ${cy + k} ${cx - r} ${cy}Q${cx - k} ${cy - k} ${cx} ${cy - r}Z`
  );
}

const CLAY = '#b4532a';
const CREAM = '#fff6ee';

// The brand mark: a clay tile, a cloth sweeping across its lower half, two sparkles. Fixed
// colours: it does not follow the theme.
export function brandMark(className = 'lm-mark') {
  return (
    `<svg class="${className}" viewBox="110 118 1038 1038" aria-hidden="true" focusable="false" xmlns="http://www.w3.org/2000/svg">` +
    `<path fill="${CLAY}" d="M350 118h558c133 0 240 107 240 240v558c0 133-107 240-240 240H350c-133 0-240-107-240-240V358c0-133 107-240 240-240z"/>` +
    `<path fill="${CREAM}" d="M236 838c118-92 262-104 392-126 128-22 246-66 350-166 26 62 30 132 0 200-62 142-214 208-372 232-126 19-258 10-370-58-24-24-24-62 0-82z"/>` +
    `<path fill="${CREAM}" d="${sparkle(820, 392, 168)}${sparkle(1000, 574, 76)}"/>` +
    '</svg>'
  );
}
