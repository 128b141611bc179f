// The live wall's layout controller: the layout kept on the appliance (GET/PUT
// /api/live/layout) and in this browser, camera order, grids and the focus view, the
// slideshow, the jump to a fresh Guard alert, arranging, full screen and the sponsored tiles.
import { el } from './shell/dom.js';
import { fetchJSON, fetchWithin } from './shell/poll.js';
import { GuardLatestEvent } from './shell/header.js';

export const LayoutKey = 'korvel-vorn-overview-layout';
export const Modes = ['auto', '2', '3', '4', 'focus', 'birdseye'];
export const Intervals = [5, 10, 20, 30];
const ModeLabels = [
  ['auto', 'Auto grid'], ['birdseye', 'Birdseye Smart Grid'], ['2', '2 columns'], ['3', '3 columns'],
  ['4', '4 columns'], ['focus', 'One large + small cameras'],
];
const LayoutLimitMs = 3500;
const SlideCheckMs = 1000;
const AlertHoldMs = 20000;
const AlertFreshMs = 30000;
const AdsLimitMs = 4000;
const AdsEveryMs = 5 * 60 * 1000;
const NotInOrder = 999;
const PartnerNetwork = 'Korvel Partner Network';
const MakerAddress = 'korvel.example';

const Sheet = `
.layout-bar { display: flex; flex-wrap: wrap; gap: 10px; align-items: center; }
.layout-note { margin: 0 0 8px; min-height: 1.2em; font-weight: 600; }
/* Every layout fits the screen: the wall is never wider than the rows it has let the 16:9
   pictures (and their caption bars) be within the room below the top bar. */
.layout-wall { position: relative; --wall-room: calc(100vh - 120px); --wall-gap: 12px; --tile-bar: 30px; }
.live-grid[data-layout-mode] {
  --row: calc((var(--wall-room) - (var(--layout-rows, 1) - 1) * var(--wall-gap)) / var(--layout-rows, 1));
  gap: var(--wall-gap);
  grid-template-columns: repeat(var(--layout-columns, 1), minmax(0, 1fr));
  width: min(100%, calc((var(--row) - var(--tile-bar)) * 16 / 9 * var(--layout-columns, 1) + (var(--layout-columns, 1) - 1) * var(--wall-gap)));
  margin-inline: auto;
}
.live-grid.layout-focus { display: grid; grid-template-columns: minmax(0, 1fr); width: 100%; }
.layout-large { display: grid; gap: var(--wall-gap); grid-template-columns: minmax(0, 1fr); justify-items: center; }
.layout-large > * { width: min(100%, calc((var(--wall-room) - var(--strip-room, 0px) - var(--tile-bar)) * 16 / 9)); }
.live-grid.layout-focus[data-strip] { --strip-room: calc(150px + var(--wall-gap)); }
.layout-strip { display: grid; grid-template-columns: repeat(auto-fill, minmax(180px, 1fr)); gap: var(--wall-gap); max-height: 150px; overflow: hidden; }
/* Full screen is the video alone: no toolbar, notes, captions or badges, and the wall fills it. */
.layout-wall:fullscreen { background: #000; padding: 8px; overflow: hidden; display: grid; align-content: center;
  --wall-room: calc(100vh - 16px); --wall-gap: 6px; --tile-bar: 0px; }
.layout-wall:fullscreen > :not(.live-grid):not(.layout-brand),
.layout-wall:fullscreen .tile-caption, .layout-wall:fullscreen .live-rec, .layout-wall:fullscreen .live-guard,
.layout-wall:fullscreen .live-mark { display: none !important; }
.layout-wall:fullscreen .live-tile { border: 0; border-radius: 0; }
.layout-wall:fullscreen .layout-strip { max-height: calc(150px - 30px); }
.layout-brand { display: none; position: absolute; right: 18px; bottom: 12px; color: #fff; opacity: 0.8; font-weight: 700; }
.layout-wall:fullscreen .layout-brand { display: block; }
.ad-tile { display: flex; flex-direction: column; gap: 6px; justify-content: center; padding: 12px; aspect-ratio: 16 / 9;
  border: 2px solid var(--ad-accent, #64748b); border-radius: var(--radius, 10px); background: #111827; color: #fff; cursor: pointer; overflow: hidden; }
.ad-tile img.ad-picture { max-height: 40%; object-fit: contain; }
.ad-badge { align-self: flex-start; padding: 1px 7px; border-radius: 8px; background: var(--ad-accent, #64748b); color: #000; font-size: 12px; font-weight: 700; }
.ad-body { display: flex; gap: 10px; align-items: center; }
.ad-text { flex: 1; min-width: 0; }
.ad-text p { margin: 2px 0 0; font-size: 0.85em; opacity: 0.9; }
.ad-text strong, .ad-cta { display: block; }
.ad-cta { font-weight: 700; margin-top: 4px; }
`;

function adoptSheet() {
  if (document.adoptedStyleSheets.some((s) => s.vornLayouts)) return;
  const sheet = new CSSStyleSheet();
  sheet.replaceSync(Sheet);
  sheet.vornLayouts = true;
  document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
}

// ---------- the layout record ----------

export function defaultLayout() {
  return { mode: 'auto', order: [], selected: '', seconds: 10, sliding: false, alerts: true };
}

// Only valid values are taken from a stored layout; alerts stay on unless stored false.
export function cleanLayout(raw) {
  const out = defaultLayout();
  if (!raw || typeof raw !== 'object') return out;
  if (Modes.includes(raw.mode)) out.mode = raw.mode;
  if (Intervals.includes(raw.seconds)) out.seconds = raw.seconds;
  if (Array.isArray(raw.order)) out.order = raw.order.filter((n) => typeof n === 'string');
  if (typeof raw.selected === 'string') out.selected = raw.selected;
  if (typeof raw.sliding === 'boolean') out.sliding = raw.sliding;
  out.alerts = raw.alerts !== false;
  return out;
}

export function readStoredLayout() {
  try {
    const text = localStorage.getItem(LayoutKey);
    return text ? cleanLayout(JSON.parse(text)) : null;
  } catch {
    return null;
  }
}

function storeLayout(layout) {
  try { localStorage.setItem(LayoutKey, JSON.stringify(layout)); } catch { /* kept for this page only */ }
}

// The server's layout wins when it says something: a mode with an order, a mode other
// than "auto", or no layout of this browser's to offer instead.
export function takesServerLayout(server, stored) {
  if (!server || typeof server.mode !== 'string' || server.mode === '') return false;
  return (Array.isArray(server.order) && server.order.length > 0) || server.mode !== 'auto' || !stored;
}

const collator = new Intl.Collator(undefined, { numeric: true });

// Cameras by their place in `order` (the rest after, as if at 999), then by name.
export function orderCameras(cameras, order = []) {
  const at = (name) => {
    const i = order.indexOf(name);
    return i < 0 ? NotInOrder : i;
  };
  return [...cameras].sort((a, b) => (at(a.name) - at(b.name)) || collator.compare(a.name, b.name));
}

// ---------- sponsored tiles ----------

const validAccent = (c) => typeof c === 'string' && /^#[0-9a-fA-F]{6}$/.test(c);

export function adRotationMs(seconds) {
  const s = Number(seconds);
  if (!Number.isFinite(s) || s <= 0) return 15000;
  return Math.max(5, s) * 1000;
}

function adCard(ad, banner) {
  const qrSize = banner ? 62 : 76;
  const qr = el('img', { class: 'ad-qr', alt: 'Scan ad QR', width: qrSize, height: qrSize,
    src: `api/ads/qr?id=${encodeURIComponent(ad.id)}` });
  const card = el('article', { class: `ad-tile ${banner ? 'ad-banner' : 'ad-block'}`, dataset: { ad: ad.id } },
    ad.imageUrl ? el('img', { class: 'ad-picture', alt: '', src: `api/ads/image?id=${encodeURIComponent(ad.id)}` }) : null,
    el('span', { class: 'ad-badge', text: ad.badgeText || 'Sponsored' }),
    el('div', { class: 'ad-body' },
      el('div', { class: 'ad-text' },
        el('strong', { text: ad.headline || ad.title || PartnerNetwork }),
        ad.description ? el('p', { text: ad.description }) : null,
        el('span', { class: 'ad-cta', text: ad.ctaText || 'Scan QR' })),
      qr));
  if (validAccent(ad.accentColor)) card.style.setProperty('--ad-accent', ad.accentColor);
  card.addEventListener('click', () => {
    fetch('api/ads/click', { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ id: ad.id }) }).then((r) => r.text()).catch(() => {});
  });
  return card;
}

// The automatic grid's columns for `count` cameras: 1, 2, 2×2, 3×3 and so on; with
// sponsored tiles to show, one cell more is always left for them.
export function autoColumns(count, withAds = false) {
  const cells = count + (withAds && count > 0 ? 1 : 0);
  return Math.max(1, Math.ceil(Math.sqrt(cells)));
}

// Tiles for the empty cells of a grid's last row: the first at `counter`, then the next ones.
export function gridAdCount(cameraCount, columns) {
  if (columns <= 1 || cameraCount === 0) return 0;
  const rest = cameraCount % columns;
  return rest === 0 ? 0 : columns - rest;
}

// ---------- the controller ----------

// `wall` is the grid the live panel fills; `bar` receives the toolbar. `onChange` is called
// after every change of what is featured. `guard` is the seam for Guard's latest event:
// subscribe(fn) gets { camera, name, at } objects (at in ms) and returns an unsubscribe;
// by default it listens for GuardLatestEvent on the document.
export function createLayouts({ bar, wall, note, onChange = () => {}, guard }) {
  adoptSheet();
  let layout = readStoredLayout() ?? defaultLayout();
  let cameras = [];
  let nodeOf = () => null;
  let lastSlide = Date.now();
  let holdUntil = 0;
  let feed = { enabled: false, rotationSeconds: 15, blockAds: [], bannerAds: [] };
  let rotation = 0;
  let stopped = false;

  const frame = wall.parentElement;
  frame.classList.add('layout-wall');
  const brand = el('span', { class: 'layout-brand', text: `Korvel Vorn · ${MakerAddress}` });
  frame.append(brand);

  // ----- toolbar -----
  const mode = el('select', { 'aria-label': 'Layout' },
    ModeLabels.map(([value, label]) => el('option', { value, text: label })));
  const seconds = el('select', { 'aria-label': 'Slideshow interval' },
    Intervals.map((s) => el('option', { value: String(s), text: `${s} sec` })));
  const sliding = el('input', { type: 'checkbox' });
  const alerts = el('input', { type: 'checkbox' });
  const arrange = el('button', { class: 'button', type: 'button', text: 'Arrange cameras' });
  const full = el('button', { class: 'button', type: 'button', text: 'Full screen' });
  bar.append(el('div', { class: 'layout-bar' }, mode, seconds,
    el('label', { class: 'switch' }, sliding, ' Slideshow'),
    el('label', { class: 'switch' }, alerts, ' Focus on Guard alert'), arrange, full));

  const paintBar = () => {
    mode.value = layout.mode;
    seconds.value = String(layout.seconds);
    sliding.checked = layout.sliding;
    alerts.checked = layout.alerts;
  };

  const send = () => {
    fetchWithin('api/live/layout', LayoutLimitMs, {
      method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(layout),
    }, (r) => r.text()).catch(() => {});
  };
  const change = (patch) => {
    layout = { ...layout, ...patch };
    storeLayout(layout);
    send();
    paintBar();
    render();
  };

  mode.addEventListener('change', () => change({ mode: mode.value, sliding: mode.value === 'focus' ? layout.sliding : false }));
  seconds.addEventListener('change', () => change({ seconds: Number(seconds.value) }));
  sliding.addEventListener('change', () => {
    lastSlide = Date.now();
    change(sliding.checked ? { sliding: true, mode: 'focus' } : { sliding: false });
  });
  alerts.addEventListener('change', () => change({ alerts: alerts.checked }));
  arrange.addEventListener('click', () => openArrange());
  full.addEventListener('click', async () => {
    try {
      if (!frame.requestFullscreen) throw new Error('no full screen');
      await frame.requestFullscreen();
    } catch {
      note.textContent = 'Full screen is unavailable in this window.';
    }
  });

  // ----- placing -----
  const ordered = () => orderCameras(cameras, layout.order);
  const selectedName = () => {
    const list = ordered();
    if (list.some((c) => c.name === layout.selected)) return layout.selected;
    return list[0]?.name ?? '';
  };
  const isFocus = () => layout.mode === 'focus' || layout.mode === 'birdseye';
  const adsShown = () => feed.enabled && !document.documentElement.classList.contains('idle-kiosk')
    && (feed.blockAds.length > 0 || feed.bannerAds.length > 0);
  const pick = (list, k) => list[((k % list.length) + list.length) % list.length];


  function render() {
    if (stopped) return;
    const list = ordered();
    const nodes = list.map((c) => nodeOf(c.name)).filter(Boolean);
    wall.dataset.layoutMode = layout.mode;
    if (!isFocus()) {
      wall.classList.remove('layout-focus');
      delete wall.dataset.strip;
      const withAds = adsShown() && feed.blockAds.length > 0;
      const columns = layout.mode === 'auto' ? autoColumns(nodes.length, withAds) : Number(layout.mode);
      const extra = [];
      if (withAds) {
        const n = layout.mode === 'auto' && nodes.length > 0
          ? Math.ceil((nodes.length + 1) / columns) * columns - nodes.length
          : gridAdCount(nodes.length, columns);
        for (let i = 0; i < n; i += 1) extra.push(adCard(pick(feed.blockAds, rotation + i), false));
      }
      // CSSOM custom properties, which the content policy allows.
      wall.style.setProperty('--layout-columns', String(columns));
      wall.style.setProperty('--layout-rows', String(Math.max(1, Math.ceil((nodes.length + extra.length) / columns))));
      wall.replaceChildren(...nodes, ...extra);
      onChange();
      return;
    }
    wall.classList.add('layout-focus');
    const chosen = selectedName();
    const large = el('div', { class: 'layout-large' });
    const strip = el('div', { class: 'layout-strip' });
    for (const c of list) {
      const node = nodeOf(c.name);
      if (!node) continue;
      if (c.name === chosen) large.append(node);
      else strip.append(node);
    }
    if (adsShown()) {
      if (strip.childElementCount > 0 && feed.blockAds.length > 0) strip.append(adCard(pick(feed.blockAds, rotation), false));
      if (strip.querySelectorAll('.live-tile').length <= 2 && feed.bannerAds.length > 0) large.append(adCard(pick(feed.bannerAds, rotation), true));
    }
    if (strip.childElementCount) wall.dataset.strip = '1';
    else delete wall.dataset.strip;
    wall.replaceChildren(large, ...(strip.childElementCount ? [strip] : []));
    onChange();
  }

  // A click on a small camera in "focus" features it instead of opening it.
  wall.addEventListener('click', (event) => {
    if (layout.mode !== 'focus') return;
    const tile = event.target.closest?.('.layout-strip .live-tile');
    if (!tile) return;
    event.preventDefault();
    event.stopPropagation();
    change({ selected: tile.dataset.camera });
  }, true);

  // ----- arranging -----
  function openArrange() {
    const list = el('ol', { class: 'layout-arrange' });
    const dialog = el('dialog', { class: 'dialog', 'aria-label': 'Arrange cameras' },
      el('h2', { text: 'Arrange cameras' }), list,
      el('div', { class: 'live-dialog-actions' }, el('button', { class: 'button', type: 'button', text: 'Done', onclick: () => dialog.close() })));
    const paint = () => {
      const names = ordered().map((c) => c.name);
      list.replaceChildren(...names.map((name, i) => el('li', { dataset: { camera: name } }, name, ' ',
        el('button', { class: 'button', type: 'button', text: '↑', 'aria-label': `Move ${name} up`, disabled: i === 0,
          onclick: () => move(names, i, -1) }),
        el('button', { class: 'button', type: 'button', text: '↓', 'aria-label': `Move ${name} down`,
          disabled: i === names.length - 1, onclick: () => move(names, i, 1) }))));
    };
    const move = (names, i, by) => {
      const next = [...names];
      [next[i], next[i + by]] = [next[i + by], next[i]];
      change({ order: next });
      paint();
    };
    dialog.addEventListener('close', () => dialog.remove());
    paint();
    document.body.append(dialog);
    dialog.showModal();
  }

  // ----- slideshow and Guard alerts -----
  const slide = setInterval(() => {
    const online = ordered().filter((c) => c.online === true);
    const now = Date.now();
    if (!layout.sliding || document.hidden || now < holdUntil || online.length <= 1) {
      if (!layout.sliding) lastSlide = now;
      return;
    }
    if (now - lastSlide < layout.seconds * 1000) return;
    lastSlide = now;
    const at = online.findIndex((c) => c.name === selectedName());
    const next = online[(at + 1) % online.length];
    layout = { ...layout, selected: next.name };
    storeLayout(layout);
    note.textContent = `Slideshow · ${next.name}`;
    render();
  }, SlideCheckMs);

  const unsubscribe = (guard ?? documentGuard).subscribe((event) => {
    if (!layout.alerts || !event || typeof event.camera !== 'string') return;
    if (Date.now() - Number(event.at) > AlertFreshMs) return;
    if (!cameras.some((c) => c.name === event.camera)) return;
    holdUntil = Date.now() + AlertHoldMs;
    layout = { ...layout, mode: 'focus', selected: event.camera };
    storeLayout(layout);
    paintBar();
    note.textContent = `Guard alert · ${event.name ?? event.camera}`;
    render();
  });

  // ----- sponsored tiles -----
  const askAds = async () => {
    try {
      const r = await fetchJSON('api/ads', AdsLimitMs, { cache: 'no-store' });
      if (r.status === 200 && r.data && typeof r.data === 'object') {
        feed = {
          enabled: r.data.enabled === true,
          rotationSeconds: r.data.rotationSeconds,
          blockAds: Array.isArray(r.data.blockAds) ? r.data.blockAds : [],
          bannerAds: Array.isArray(r.data.bannerAds) ? r.data.bannerAds : [],
        };
        render();
      }
    } catch { /* the last feed stays */ }
  };
  const adsPoll = setInterval(askAds, AdsEveryMs);
  let rotate = null;
  const scheduleRotation = () => {
    rotate = setTimeout(() => {
      if (stopped) return;
      if (feed.enabled) {
        rotation += 1;
        render();
      }
      scheduleRotation();
    }, adRotationMs(feed.rotationSeconds));
  };
  scheduleRotation();
  askAds();

  // ----- the start -----
  paintBar();
  (async () => {
    const stored = readStoredLayout();
    try {
      const r = await fetchJSON('api/live/layout', LayoutLimitMs, { cache: 'no-store' });
      if (r.status === 200 && takesServerLayout(r.data, stored)) {
        layout = cleanLayout(r.data);
        storeLayout(layout);
        paintBar();
        render();
        return;
      }
    } catch { /* the browser's own layout stays */ }
    if (stored) send();
  })();

  return {
    // The cameras of the wall in their order; `node(name)` gives a camera's tile.
    place(list, node) {
      cameras = list;
      nodeOf = node;
      render();
    },
    // The camera shown large, or '' outside the focus layouts.
    featuredName() { return isFocus() ? selectedName() : ''; },
    layout() { return { ...layout }; },
    stop() {
      stopped = true;
      clearInterval(slide);
      clearInterval(adsPoll);
      clearTimeout(rotate);
      unsubscribe();
      brand.remove();
    },
  };
}

// Guard's latest event arrives as the shell's GuardLatestEvent on the document.
export { GuardLatestEvent };
const documentGuard = {
  subscribe(fn) {
    let last = null;
    const on = (e) => {
      const key = JSON.stringify(e.detail ?? null);
      if (key === last) return;
      last = key;
      fn(e.detail);
    };
    document.addEventListener(GuardLatestEvent, on);
    return () => document.removeEventListener(GuardLatestEvent, on);
  },
};
