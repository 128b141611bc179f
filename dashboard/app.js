// The dashboard shell: the frame, fragment routing, the health poll with its reload on a
// new build, the pairing set-up check, the dashboard-ready report, the clock, the theme
// and the header indicators. Screens are separate modules loaded when they are shown.
import { el, icon } from './shell/dom.js';
import { fetchJSON, fetchWithin, startPoll } from './shell/poll.js';
import { Screens, SetupScreen, StartupKey, resolveScreen, screenByKey } from './shell/routing.js';
import {
  applianceClockText, headerMetrics, healthRows, statusText, versionButtonText, versionLine,
} from './shell/format.js';
import {
  readPrefs, resolveTheme, rememberTheme, savePrefs, themeButtonLabel, themeStatus,
} from './shell/theme.js';
import { PanelFailure, builders, introFor, paintHealthList } from './shell/screens.js';
import {
  AlertBell, DiskGraph, GuardBadge, NetworkIndicators, UpdateToast, WeatherButton, addressSummary, dialogHead,
} from './shell/header.js';
import { IdleKiosk } from './shell/idle.js';

// The maker's web address, shown by the idle kiosk's brand link.
const MakerAddress = 'korvel.example';
const HealthEveryMs = 5000;
const moduleBase = new URL('./', import.meta.url);
const byId = (id) => document.getElementById(id);

const storage = {
  get(key) {
    try { return localStorage.getItem(key); } catch { return null; }
  },
  set(key, value) {
    try { localStorage.setItem(key, value); return true; } catch { return false; }
  },
};

const state = {
  health: null,
  connected: false,
  resolved: false,
  preview: false,
  buildId: '',
  release: 0,
  setupRequired: false,
  setupComplete: false,
  readyReported: false,
  clock: null, // { unixMs, offsetSeconds, receivedAt } with receivedAt on the page's monotonic clock
  reloading: false,
  rendered: false,
  generation: 0,
  closers: [],
  updateCheck: null,
  pendingUpdateCheck: false,
  weather: null,
  themePrefs: readPrefs(safeLocalStorage()),
  theme: 'dark',
};

function safeLocalStorage() {
  try { return window.localStorage; } catch { return null; }
}

const main = byId('main');
const nav = byId('nav');
const network = new NetworkIndicators({ openIPv4: () => openIPv4() });
const weather = new WeatherButton({ onWeather: (w) => { state.weather = w; applyTheme(); } });
const alerts = new AlertBell();
const guard = new GuardBadge({ wanted: () => state.connected && !state.preview });
// Preview mode has no updater, so its stream is asked for only on an appliance.
const updateToast = new UpdateToast(byId('ota-toast'));
const disks = new DiskGraph();

// ---------- frame ----------

function buildNavigation() {
  nav.replaceChildren(...Screens.map((s) => el('a', { class: 'nav-link', href: `#${s.key}`, dataset: { screen: s.key } },
    icon(s.icon), el('span', { text: s.title }))));
}

// ---------- rendering ----------

function render({ focus = false, screen } = {}) {
  state.rendered = true;
  state.generation += 1;
  const generation = state.generation;
  for (const close of state.closers.splice(0)) {
    try { close(); } catch { /* a broken stop function must not keep the next screen out */ }
  }
  state.updateCheck = null;

  const key = screen ?? resolveScreen(location.hash, { setupRequired: state.setupRequired, startup: storage.get(StartupKey) });
  const info = key === SetupScreen.key ? SetupScreen : screenByKey(key);
  nav.hidden = state.setupRequired;
  for (const link of nav.querySelectorAll('a')) {
    if (link.dataset.screen === key) link.setAttribute('aria-current', 'page');
    else link.removeAttribute('aria-current');
  }
  byId('breadcrumb').textContent = `Home / ${info.title}`;
  document.body.dataset.screen = key;
  main.replaceChildren(el('h1', { class: 'screen-title', text: info.title }), el('p', { class: 'intro', text: introFor(key) }));
  builders[key](screenContext(generation));
  refreshHealthFields();
  if (focus) main.focus({ preventScroll: true });
}

function screenContext(generation) {
  const alive = () => generation === state.generation;
  const fail = (target, text, keep) => {
    if (!alive()) return;
    const box = target.body ?? target;
    const line = target.body ? el('p', { class: 'panel-error', text }) : document.createTextNode(text);
    if (keep) box.append(line);
    else box.replaceChildren(line);
  };
  const importModule = (name) => import(new URL(name, moduleBase).href);
  return {
    preview: state.preview,
    setupRequired: state.setupRequired,
    main,
    storage,
    section(title, className) {
      const body = el('div', { class: 'section-body' });
      const section = el('section', { class: `panel ${className}` }, el('h2', { text: title }), body);
      section.body = body;
      main.append(section);
      return section;
    },
    onClose(fn) {
      if (typeof fn !== 'function') return;
      if (alive()) state.closers.push(fn);
      else fn();
    },
    async load(target, name, use, failure = PanelFailure, { keep = false } = {}) {
      let mod;
      try { mod = await importModule(name); } catch { fail(target, failure, keep); return; }
      if (!alive()) return;
      try { await use(mod); } catch { fail(target, failure, keep); }
    },
    async loadAll(target, names, use, failure = PanelFailure) {
      let mods;
      try { mods = await Promise.all(names.map(importModule)); } catch { fail(target, failure, false); return; }
      if (!alive()) return;
      try { await use(mods); } catch { fail(target, failure, false); }
    },
    drawAppearance: (container) => drawAppearance(container),
    openIPv4: () => openIPv4(),
    watchAddress(line) {
      const paint = (answer) => { line.textContent = answer === undefined ? 'Reading network status…' : addressSummary(answer); };
      paint(network.answer);
      this.onClose(network.onChange(paint));
      network.refresh();
    },
    setUpdateCheck(check) {
      if (!alive() || typeof check !== 'function') return;
      state.updateCheck = check;
      if (state.pendingUpdateCheck) {
        state.pendingUpdateCheck = false;
        check();
      }
    },
    openSample: (name, index) => openSample(name, index),
  };
}

async function openIPv4() {
  try {
    const m = await import(new URL('ipv4.js', moduleBase).href);
    m.openIPSettings(() => network.refresh());
  } catch {
    location.hash = '#network';
  }
}

function openSample(name, index) {
  const dialog = el('dialog', { class: 'dialog sample-dialog' });
  dialog.append(dialogHead(`${name} · Sample`, dialog),
    el('div', { class: `sample-view sample-${index}` }, el('span', { class: 'sample-mark', text: 'SAMPLE' })));
  dialog.addEventListener('close', () => dialog.remove());
  document.body.append(dialog);
  dialog.showModal();
}

// ---------- health ----------

async function pollHealth() {
  let answer = null;
  try {
    const r = await fetchJSON('api/health', 3000, { cache: 'no-store' });
    if (r.status === 200 && r.data && typeof r.data === 'object' && !Array.isArray(r.data)) answer = r.data;
  } catch {
    answer = null;
  }
  const wasPreview = state.preview;
  const wasSetupRequired = state.setupRequired;
  let setupJustCompleted = false;

  if (!answer) {
    state.connected = false;
  } else {
    state.health = answer;
    if (Number.isFinite(answer.clockUnixMs)) {
      state.clock = {
        unixMs: answer.clockUnixMs,
        offsetSeconds: Number.isFinite(answer.clockOffsetSeconds) ? answer.clockOffsetSeconds : 0,
        receivedAt: performance.now(),
      };
      drawClock();
    }
    state.connected = true;
    state.preview = answer.mode === 'preview';

    if (!state.preview) {
      const build = typeof answer.buildId === 'string' ? answer.buildId : '';
      const release = Number.isFinite(answer.backendRelease) ? answer.backendRelease : 0;
      const newBuild = state.buildId !== '' && build !== '' && build !== state.buildId;
      const newRelease = state.release !== 0 && release !== 0 && release !== state.release;
      if (newBuild || newRelease) {
        state.reloading = true;
        location.reload();
        return;
      }
      if (build) state.buildId = build;
      if (release) state.release = release;
    }

    if (!state.preview && !state.setupComplete) {
      try {
        const r = await fetchJSON('api/pairing/setup', 2500, { cache: 'no-store' });
        if (r.status === 200 && typeof r.data?.registered === 'boolean') {
          state.setupRequired = !r.data.registered;
          state.setupComplete = r.data.registered;
          setupJustCompleted = wasSetupRequired && r.data.registered;
        } else if (r.status === 404) {
          // Started without its LAN side: no phone can pair, so there is no set-up to force
          // and nothing to ask again (the Devices screen says why pairing is unavailable).
          state.setupComplete = true;
        }
      } catch {
        // Asked again on the next poll.
      }
    }
  }
  state.resolved = true;
  if (state.connected && !state.preview) {
    guard.start();
    updateToast.start();
  }

  if (setupJustCompleted) {
    // Show the screen the owner asked for, and leave no set-up fragment behind.
    const screen = resolveScreen(location.hash, { setupRequired: false, startup: storage.get(StartupKey) });
    history.replaceState(null, '', location.pathname + location.search);
    render({ screen });
  } else if (!state.rendered || state.preview !== wasPreview || state.setupRequired !== wasSetupRequired) {
    render();
  } else {
    refreshHealthFields();
  }

  if (state.connected && !state.preview && !state.readyReported && !Number.isFinite(answer?.dashboardBootSeconds)) {
    try {
      const status = await fetchWithin('api/health/dashboard-ready', 3000, { method: 'POST', cache: 'no-store' }, (r) => r.status);
      // 405: this process does not mark, so there is nothing to report to.
      if ((status >= 200 && status < 300) || status === 405) state.readyReported = true;
    } catch {
      // Retried on the next poll.
    }
  }
}

function refreshHealthFields() {
  const h = state.health;
  const status = statusText(state.connected, state.resolved);
  for (const node of document.querySelectorAll('[data-health="status"]')) node.textContent = status;
  byId('status-dot').dataset.state = state.connected ? 'online' : state.resolved ? 'offline' : 'connecting';
  byId('preview-badge').hidden = !state.preview;
  paintHealthList(healthRows(h, state.connected));

  const line = byId('version-line');
  line.textContent = versionLine(h, state.preview);
  line.title = h?.buildId ? `Running agent ${h.buildId}` : '';
  const version = byId('version-button');
  version.textContent = versionButtonText(h, state.preview);
  version.disabled = !state.connected || state.preview || state.setupRequired;
  byId('header-metrics').textContent = headerMetrics(h, state.connected);
}

function onVersionButton() {
  if (state.updateCheck) {
    state.updateCheck();
    return;
  }
  state.pendingUpdateCheck = true;
  location.hash = '#settings';
}

// ---------- clock ----------

function drawClock() {
  const clock = byId('clock');
  const locale = navigator.language || undefined;
  clock.textContent = state.clock
    ? applianceClockText(state.clock, performance.now(), locale)
    : new Date().toLocaleTimeString(locale, { hour: '2-digit', minute: '2-digit', second: '2-digit' });
}

// ---------- theme ----------

function applyTheme() {
  const resolved = resolveTheme(state.themePrefs, new Date(), state.weather);
  state.theme = resolved.theme;
  document.documentElement.dataset.theme = resolved.theme;
  rememberTheme(safeLocalStorage(), resolved.theme);
  byId('theme-button').textContent = themeButtonLabel(resolved.theme);
  const status = byId('theme-status');
  if (status && !status.dataset.error) status.textContent = themeStatus(state.themePrefs, resolved);
  const light = byId('theme-light');
  if (light) light.checked = state.themePrefs.manualTheme === 'light';
}

function changePrefs(change) {
  state.themePrefs = { ...state.themePrefs, ...change };
  const saved = savePrefs(safeLocalStorage(), state.themePrefs);
  const status = byId('theme-status');
  if (status) {
    if (saved) delete status.dataset.error;
    else {
      status.dataset.error = '1';
      status.textContent = 'This browser could not save the theme.';
    }
  }
  applyTheme();
}

function drawAppearance(container) {
  const prefs = state.themePrefs;
  const light = el('input', { type: 'checkbox', id: 'theme-light', checked: prefs.manualTheme === 'light' });
  light.addEventListener('change', () => changePrefs({ manualTheme: light.checked ? 'light' : 'dark' }));
  const modes = [['manual', 'Manual'], ['day_night', 'Auto · Day / Night'], ['schedule', 'Auto · Time Schedule']];
  const times = el('div', { class: 'theme-times', hidden: prefs.mode !== 'schedule' });
  const lightStart = el('input', { type: 'time', id: 'theme-light-start', value: prefs.lightStart });
  const darkStart = el('input', { type: 'time', id: 'theme-dark-start', value: prefs.darkStart });
  lightStart.addEventListener('change', () => changePrefs({ lightStart: lightStart.value }));
  darkStart.addEventListener('change', () => changePrefs({ darkStart: darkStart.value }));
  times.append(el('label', {}, 'Light from ', lightStart), el('label', {}, 'Dark from ', darkStart));
  const modeChoices = el('fieldset', { class: 'theme-modes' }, el('legend', { text: 'Theme mode' }),
    modes.map(([value, text]) => {
      const input = el('input', { type: 'radio', name: 'theme-mode', value, checked: prefs.mode === value });
      input.addEventListener('change', () => {
        if (!input.checked) return;
        times.hidden = value !== 'schedule';
        changePrefs({ mode: value });
      });
      return el('label', { class: 'choice' }, input, ` ${text}`);
    }));
  container.append(
    el('label', { class: 'switch' }, light, ' Light theme'),
    modeChoices,
    times,
    el('p', { class: 'status-line', id: 'theme-status', role: 'status' }));
  applyTheme();
}

// ---------- focus ----------

// A closed dialog gives the focus back to what had it before; when that element is gone
// (redrawn or removed meanwhile) the focus goes to the main area instead of the page body.
function keepFocusAfterDialogs() {
  let outside = null;
  document.addEventListener('focusin', (event) => {
    if (!(event.target instanceof Element) || !event.target.closest('dialog')) outside = event.target;
  });
  // `close` does not bubble, so it is caught on its way down.
  document.addEventListener('close', (event) => {
    if (!(event.target instanceof HTMLDialogElement)) return;
    setTimeout(() => {
      const now = document.activeElement;
      if ((now && now !== document.body) || document.querySelector('dialog[open]')) return;
      if (outside instanceof HTMLElement && outside.isConnected) outside.focus({ preventScroll: true });
      else main.focus({ preventScroll: true });
    }, 0);
  }, true);
}

// ---------- start ----------

function start() {
  buildNavigation();
  byId('maker-address').textContent = MakerAddress.toUpperCase();
  byId('skip-link').addEventListener('click', (event) => {
    event.preventDefault();
    main.focus();
  });
  byId('version-button').addEventListener('click', onVersionButton);
  byId('theme-button').addEventListener('click', () => {
    changePrefs({ mode: 'manual', manualTheme: state.theme === 'light' ? 'dark' : 'light' });
  });
  window.addEventListener('hashchange', () => render({ focus: true }));
  keepFocusAfterDialogs();

  applyTheme();
  setInterval(applyTheme, 30000);
  drawClock();
  setInterval(drawClock, 1000);

  startPoll(async () => {
    await pollHealth();
    // A reload is under way; a further poll would only race it.
    return state.reloading ? 2147483647 : HealthEveryMs;
  }, { every: HealthEveryMs });
  network.start();
  weather.start();
  alerts.start();
  disks.start();
  new IdleKiosk().start();

  import(new URL('disk-activity.js', moduleBase).href).then((m) => m.watchHeaderDisks()).catch(() => {});
  import(new URL('reboot.js', moduleBase).href).then((m) => m.watchReboot()).catch(() => {});
}

start();
