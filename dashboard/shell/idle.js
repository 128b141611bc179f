// Idle kiosk mode: a camera wall left alone for a while drops the dashboard chrome and
// gives the whole screen to the cameras. Any input brings the chrome back.
import { cutFragment } from './routing.js';

export const IdleDelayMs = 8000;
const WallFragments = new Set(['', 'overview', 'live', 'cameras']);
const ActivityEvents = ['mousemove', 'mousedown', 'keydown', 'touchstart', 'wheel'];

export class IdleKiosk {
  constructor(root = document.documentElement, delay = IdleDelayMs) {
    this.root = root;
    this.delay = delay;
    this.timer = null;
  }

  start() {
    const activity = () => this.activity();
    for (const name of ActivityEvents) window.addEventListener(name, activity, { capture: true, passive: true });
    window.addEventListener('hashchange', activity);
    this.arm();
  }

  get idle() {
    return this.root.classList.contains('idle-kiosk');
  }

  activity() {
    if (this.idle) this.root.classList.remove('idle-kiosk');
    this.arm();
  }

  arm() {
    clearTimeout(this.timer);
    this.timer = setTimeout(() => this.check(), this.delay);
  }

  // Conditions are looked at when the quiet time is up; when they do not hold, wait again.
  check() {
    if (this.eligible()) this.root.classList.add('idle-kiosk');
    else this.arm();
  }

  eligible() {
    return WallFragments.has(cutFragment(location.hash)) &&
      document.visibilityState === 'visible' &&
      document.querySelector('dialog[open]') === null &&
      document.querySelector('#main [data-camera-grid]') !== null;
  }
}
