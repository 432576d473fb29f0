// Hold to unlock: the completion runs only after the pointer has stayed on the button for the
// whole hold time, so a cloth brushing the trackpad cannot unlock. Pointer input only.
import { timing } from './settings.js';

const HOLD_MS = timing('hold-to-unlock');

export function holdToUnlock(button, onDone, label) {
  let start = 0;
  let frame = 0;
  let holding = false;

  const isDone = () => button.dataset.done === 'true';
  const setProgress = (p) => button.style.setProperty('--lm-progress', String(p));

  function step(now) {
    frame = 0;
    if (!holding) return;
    // The first frame's time can precede the press by a fraction of a frame.
    const progress = Math.min(1, Math.max(0, (now - start) / HOLD_MS));
    setProgress(progress);
    if (progress < 1) {
      frame = requestAnimationFrame(step);
      return;
    }
    holding = false;
    button.dataset.done = 'true';
    if (label) label.textContent = 'Unlocking';
    onDone();
  }

  function cancel() {
    if (isDone()) return;
    if (frame) cancelAnimationFrame(frame);
    frame = 0;
    holding = false;
    button.dataset.holding = 'false';
    setProgress(0);
  }

  button.addEventListener('pointerdown', (event) => {
    if (isDone() || holding || !event.isPrimary) return;
    try {
      button.setPointerCapture(event.pointerId);
    } catch {
      // Capture is a nicety; the position check below still guards the hold.
    }
    holding = true;
    button.dataset.holding = 'true';
    start = performance.now();
    frame = requestAnimationFrame(step);
  });

  // While the pointer is captured the browser sends no leave, so moving off is checked here.
  button.addEventListener('pointermove', (event) => {
    if (!holding) return;
    const r = button.getBoundingClientRect();
    const inside =
      event.clientX >= r.left && event.clientX <= r.right && event.clientY >= r.top && event.clientY <= r.bottom;
    if (!inside) cancel();
  });

  for (const type of ['pointerup', 'pointercancel', 'pointerleave', 'lostpointercapture']) {
    button.addEventListener(type, cancel);
  }
}
