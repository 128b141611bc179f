// The live camera panel: one tile per camera of GET /api/cameras (asked every 2 s), each
// with its still frames, its status line and recording indicator, live video for
// direct-video cameras, and a dialog for one camera. The overview's camera figures are
// filled from the same list. Everything stops by itself once the panel leaves the page.
import { el } from './shell/dom.js';
import { fetchJSON, fetchWithin, startPoll } from './shell/poll.js';
import { attachLiveVideo } from './live-video.js';
import { createLayouts } from './live-layouts.js';
import { cameraDeviceLine, cameraTitle } from './shell/format.js';

const ListEveryMs = 2000;
const ListLimitMs = 3000;
const FrameLimitMs = 3500;
const FrameFloorMs = 50;
const FrameEvery = { opened: 350, featured: 400, grid: 500 };
const MainRetryMs = 15000;
const IdleCheckMs = 250;
export const HighDetailKey = 'korvel-vorn-live-high-detail';
export const GuardCameraKey = 'korvel-vorn-guard-camera';

const Sheet = `
.live-toolbar { display: flex; flex-wrap: wrap; gap: 8px 16px; align-items: center; margin-bottom: 10px; }
.live-toolbar label { white-space: nowrap; }
.live-toolbar .button { padding: 5px 12px; font-size: 13px; }
.live-group + .live-group { margin-top: 18px; }
.live-group > h3 { margin: 0 0 8px; font-size: 1rem; }
/* The picture keeps 16:9 and the caption sits on a bar below it, never over the camera's own
   time stamp and name. */
.live-tile { position: relative; display: flex; flex-direction: column; border: 1px solid var(--line, #333);
  border-radius: var(--radius, 10px); background: #0e0f10; overflow: hidden; color: #fff; }
.live-picture { position: relative; display: block; width: 100%; aspect-ratio: 16 / 9; padding: 0; border: 0; background: transparent;
  color: inherit; font: inherit; cursor: pointer; }
.live-tile .tile-caption { position: static; flex-direction: row; align-items: baseline; gap: 8px; padding: 4px 10px;
  min-height: 28px; background: var(--panel-raised, #27292a); color: var(--text, #f5f3ed); white-space: nowrap; overflow: hidden; }
.live-tile .tile-caption > * { overflow: hidden; text-overflow: ellipsis; }
.live-name { flex: none; max-width: 60%; }
.live-picture:disabled { cursor: default; }
.live-picture img.live-frame, .live-picture video { position: absolute; inset: 0; width: 100%; height: 100%; object-fit: contain; }
.live-picture video { visibility: hidden; }
.live-picture video[data-playing] { visibility: visible; }
.live-tile[data-online="false"] img.live-frame, .live-tile[data-online="false"] video { visibility: hidden; }
/* Cameras draw their name and clock in the corners; the middle of the top edge is left to the mark. */
.live-mark { position: absolute; top: 6px; left: 50%; transform: translateX(-50%); width: 20px; height: 20px; opacity: 0.8; }
.live-rec { position: absolute; top: 8px; right: 10px; font-weight: 800; }
.live-rec[data-state="recording"] { color: #34d399; }
.live-rec[data-state="not-recording"] { color: #f87171; }
.live-guard { position: absolute; top: 36px; right: 8px; padding: 1px 7px; border-radius: 10px; background: #b91c1c;
  color: #fff; font-size: 12px; font-weight: 700; text-decoration: none; }
.live-tile .tile-caption { display: flex; pointer-events: none; }
.live-status { font-weight: 400; font-size: 0.85em; opacity: 0.9; }
/* The picture is as wide as the screen's height leaves room for, so the title, the picture and
   the buttons all fit (1280 x 800 kiosks among them). */
.live-dialog { width: min(1100px, 94vw, calc((86vh - 150px) * 16 / 9 + 42px)); }
.live-dialog > h2 { margin: 0 0 10px; }
.live-dialog .live-picture { position: relative; aspect-ratio: 16 / 9; cursor: default; background: #000; }
.live-dialog-actions { display: flex; gap: 10px; justify-content: flex-end; margin-top: 12px; }
`;

function adoptSheet() {
  if (document.adoptedStyleSheets.some((s) => s.vornLive)) return;
  const sheet = new CSSStyleSheet();
  sheet.replaceSync(Sheet);
  sheet.vornLive = true;
  document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
}

// ---------- texts ----------

export function isRecording(camera) {
  return camera.recording === true && camera.storageBlocked !== true;
}

export function statusText(camera) {
  let text = camera.videoLost ? 'No video' : camera.online ? 'Live' : 'Waiting for feed';
  if (camera.videoLost) text += ' · Recording paused automatically';
  else if (camera.storageBlocked) text += ' · Recording paused by storage';
  else if (isRecording(camera)) text += ' · Recording';
  return text;
}

export function summaryTexts(cameras) {
  const online = cameras.filter((c) => c.online).length;
  const recording = cameras.filter(isRecording).length;
  const paused = cameras.filter((c) => c.storageBlocked || c.videoLost).length;
  return {
    count: cameras.length ? `${online}/${cameras.length} online` : 'No active feeds',
    recording: recording || paused ? `${recording} recording · ${paused} paused` : 'No confirmed recording',
  };
}

// Cameras by device. A device the grouping knows only as "IP camera" is headed by its
// cameras' own names, so two stand-alone cameras never share a heading.
export function groupCameras(cameras) {
  const groups = new Map();
  for (const c of cameras) {
    const id = c.deviceId || `camera:${c.name}`;
    if (!groups.has(id)) groups.set(id, { id, device: cameraDeviceLine({ deviceName: c.deviceName }), cameras: [] });
    groups.get(id).cameras.push(c);
  }
  return [...groups.values()].map(({ id, device, cameras: list }) => ({
    id, cameras: list, name: device || list.map(cameraTitle).join(' · '),
  }));
}

function validList(data) {
  return Array.isArray(data) && data.every((c) => c && typeof c === 'object' && typeof c.name === 'string' && c.name !== '');
}

function frameURL(name, view) {
  return `api/cameras/${encodeURIComponent(name)}/frame?view=${view}`;
}

function readFlag(key) {
  try { return localStorage.getItem(key) === '1'; } catch { return false; }
}

function writeFlag(key, on) {
  try { localStorage.setItem(key, on ? '1' : '0'); } catch { /* the choice lasts for this page only */ }
}

function guardCount(name) {
  const counts = window.vornGuardCounts;
  const n = counts && typeof counts === 'object' ? Number(counts[name]) : 0;
  return Number.isFinite(n) && n > 0 ? Math.floor(n) : 0;
}

// ---------- still frames ----------

// Keeps `img` showing the camera's newest frame while `wanted()` says so: each fetch has
// 3.5 s, the next one starts the interval after the previous one started (never sooner
// than 50 ms after it ended), and a failed fetch keeps the last picture.
function frameLoop(img, { name, view, every, wanted, alive }) {
  let timer = null;
  let stopped = false;
  let controller = null;
  let shown = null;
  const stop = () => {
    stopped = true;
    clearTimeout(timer);
    controller?.abort();
    if (shown) URL.revokeObjectURL(shown);
    shown = null;
  };
  const tick = async () => {
    timer = null;
    if (stopped) return;
    if (!alive()) { stop(); return; }
    if (!wanted()) { timer = setTimeout(tick, IdleCheckMs); return; }
    const started = performance.now();
    controller = new AbortController();
    try {
      const blob = await fetchWithin(frameURL(name, view()), FrameLimitMs, { cache: 'no-store', signal: controller.signal },
        async (r) => (r.ok ? r.blob() : null));
      if (blob && !stopped) {
        const url = URL.createObjectURL(blob);
        const old = shown;
        shown = url;
        img.src = url;
        if (old) setTimeout(() => URL.revokeObjectURL(old), 1000);
      }
    } catch {
      // The last picture stays.
    }
    controller = null;
    if (stopped) return;
    const took = performance.now() - started;
    timer = setTimeout(tick, Math.max(FrameFloorMs, every() - took));
  };
  timer = setTimeout(tick, 0);
  return stop;
}

// ---------- tiles ----------

class Tile {
  constructor(panel, camera) {
    this.panel = panel;
    this.camera = camera;
    this.name = camera.name;
    this.visible = false;
    this.available = true;
    this.gridPlayer = null;
    this.mainPlayer = null;
    this.gridVideoFailed = false;
    this.mainBlockedUntil = 0;

    this.frame = el('img', { class: 'live-frame', alt: '' });
    this.gridVideo = el('video', { muted: true, playsinline: true, 'aria-hidden': 'true' });
    this.mainVideo = el('video', { muted: true, playsinline: true, 'aria-hidden': 'true' });
    this.rec = el('span', { class: 'live-rec', dataset: { state: 'unknown' }, text: '–' });
    this.picture = el('button', { class: 'live-picture', type: 'button', 'aria-label': this.name },
      this.frame, this.gridVideo, this.mainVideo,
      el('img', { class: 'live-mark', src: 'assets/vorn-mark.png', alt: '' }), this.rec);
    this.picture.addEventListener('click', () => { if (this.camera.online && this.available) panel.open(this); });
    this.guard = el('a', { class: 'live-guard', href: '#guard', hidden: true });
    this.title = el('strong', { class: 'live-name', text: this.name });
    this.channel = el('span', { class: 'live-channel', hidden: true });
    this.status = el('span', { class: 'live-status', text: '' });
    this.node = el('article', { class: 'live-tile', dataset: { camera: this.name } },
      this.picture, this.guard, el('div', { class: 'tile-caption' }, this.title, this.channel, this.status));
    this.stopFrames = frameLoop(this.frame, {
      name: this.name,
      view: () => (this.camera.directVideo || !this.featured() ? 'grid' : 'main'),
      every: () => (this.featured() ? FrameEvery.featured : FrameEvery.grid),
      wanted: () => this.showing() && !this.videoPlaying(),
      alive: () => this.node.isConnected || !this.panel.started,
    });
    this.update(camera);
    this.paintGuard();
  }

  // High detail features every tile; the focus layouts feature the large one.
  featured() { return this.panel.highDetail || this.panel.layouts?.featuredName() === this.name; }

  showing() { return this.visible && this.available && this.camera.online && !document.hidden; }

  videoPlaying() { return this.gridVideo.dataset.playing !== undefined || this.mainVideo.dataset.playing !== undefined; }

  update(camera) {
    this.camera = camera;
    this.available = true;
    this.node.dataset.online = String(camera.online === true);
    if (camera.widescreen) this.node.dataset.widescreen = '';
    else delete this.node.dataset.widescreen;
    this.picture.disabled = camera.online !== true;
    this.status.textContent = statusText(camera);
    const recording = isRecording(camera);
    this.rec.dataset.state = recording ? 'recording' : 'not-recording';
    this.rec.textContent = recording ? '✓' : '✗';
    this.rec.title = recording ? 'Recording' : 'Not recording';
    const channel = Number(camera.channel) > 0 ? `Channel ${camera.channel}` : '';
    this.channel.textContent = channel;
    this.channel.hidden = channel === '';
    this.syncVideo();
  }

  // After a failed list. Live video keeps playing through one failed list; from the second
  // in a row on the tile stops asking for pictures.
  unavailable(failures) {
    this.available = failures < 2;
    this.status.textContent = 'Unavailable';
    this.rec.dataset.state = 'unknown';
    this.rec.textContent = '–';
    this.rec.title = 'Recording unknown';
    this.picture.disabled = true;
    this.syncVideo();
  }

  paintGuard() {
    const n = guardCount(this.name);
    this.guard.hidden = n === 0;
    this.guard.textContent = n ? `🔔 ${n}` : '';
    this.guard.setAttribute('aria-label', `${n} Guard incidents`);
  }

  setVisible(visible) {
    this.visible = visible;
    this.syncVideo();
  }

  // Direct-video cameras play their live playlist while shown: the grid stream always,
  // the main stream for a featured tile once it plays (the grid one stays until then).
  syncVideo() {
    const want = this.camera.directVideo === true && this.showing();
    if (!want) {
      this.stopVideo();
      return;
    }
    if (!this.gridPlayer && !this.gridVideoFailed) {
      this.gridPlayer = this.play(this.gridVideo, 'grid.m3u8', () => {
        this.gridPlayer = null;
        this.gridVideoFailed = true;
      });
    }
    const wantMain = this.featured() && performance.now() >= this.mainBlockedUntil;
    if (wantMain && !this.mainPlayer) {
      this.mainPlayer = this.play(this.mainVideo, 'main.m3u8', () => {
        this.mainPlayer = null;
        this.mainBlockedUntil = performance.now() + MainRetryMs;
      }, () => {
        // The main view plays: the grid stream is no longer needed.
        this.gridPlayer?.();
        this.gridPlayer = null;
        delete this.gridVideo.dataset.playing;
      });
    } else if (!wantMain && this.mainPlayer) {
      this.mainPlayer();
      this.mainPlayer = null;
      delete this.mainVideo.dataset.playing;
    }
  }

  play(video, playlist, failed, started = () => {}) {
    return attachLiveVideo(video, {
      camera: this.name,
      playlist,
      onPlaying: () => {
        video.dataset.playing = '';
        started();
      },
      onFailure: () => {
        delete video.dataset.playing;
        failed();
        this.syncVideo();
      },
    });
  }

  stopVideo() {
    this.gridPlayer?.();
    this.mainPlayer?.();
    this.gridPlayer = this.mainPlayer = null;
    delete this.gridVideo.dataset.playing;
    delete this.mainVideo.dataset.playing;
    // A tile that comes back into view tries its video again.
    this.gridVideoFailed = false;
  }

  remove() {
    this.stopFrames();
    this.stopVideo();
    this.node.remove();
  }
}

// ---------- the one-camera dialog ----------

function openCamera(panel, tile) {
  const camera = tile.camera;
  const img = el('img', { class: 'live-frame', alt: '' });
  const video = el('video', { muted: true, playsinline: true, 'aria-hidden': 'true' });
  const picture = el('div', { class: 'live-picture' }, img, video);
  const guard = el('button', { class: 'button', type: 'button', text: 'Set up Guard' });
  const back = el('button', { class: 'button', type: 'button', text: 'Back to cameras' });
  const dialog = el('dialog', { class: 'dialog live-dialog', 'aria-label': camera.name },
    el('h2', { text: camera.name }), picture, el('div', { class: 'live-dialog-actions' }, guard, back));
  let stopVideo = null;
  let open = true;
  const stopFrames = frameLoop(img, {
    name: camera.name,
    view: () => (camera.directVideo ? 'grid' : 'main'),
    every: () => FrameEvery.opened,
    wanted: () => !document.hidden && video.dataset.playing === undefined,
    alive: () => open,
  });
  if (camera.directVideo) {
    stopVideo = attachLiveVideo(video, {
      camera: camera.name,
      playlist: 'main.m3u8',
      onPlaying: () => { video.dataset.playing = ''; },
      onFailure: () => { delete video.dataset.playing; },
    });
  }
  guard.addEventListener('click', () => {
    try { sessionStorage.setItem(GuardCameraKey, camera.name); } catch { /* the Guard page asks again */ }
    dialog.close();
    location.hash = '#guard';
  });
  back.addEventListener('click', () => dialog.close());
  dialog.addEventListener('close', () => {
    open = false;
    stopFrames();
    stopVideo?.();
    dialog.remove();
    panel.dialog = null;
  });
  document.body.append(dialog);
  panel.dialog = dialog;
  dialog.showModal();
}

// ---------- the panel ----------

export function showLive(container, countElement, statusElement, options = {}) {
  adoptSheet();
  const grouped = options.grouped === true;
  const panel = {
    started: false,
    highDetail: !grouped && readFlag(HighDetailKey),
    layouts: null,
    tiles: new Map(),
    dialog: null,
    open(tile) { if (!this.dialog) openCamera(this, tile); },
  };
  const line = el('p', { class: 'status-line live-summary', role: 'status', text: 'Reading cameras…' });
  const wall = el('div', { class: grouped ? 'live-groups' : 'camera-grid live-grid', dataset: { cameraGrid: 'live' } });
  const toolbar = el('div', { class: 'toolbar live-toolbar' });
  if (!grouped) {
    const detail = el('input', { type: 'checkbox', checked: panel.highDetail });
    detail.addEventListener('change', () => {
      panel.highDetail = detail.checked;
      writeFlag(HighDetailKey, detail.checked);
      for (const tile of panel.tiles.values()) tile.syncVideo();
    });
    toolbar.append(el('label', { class: 'switch' }, detail, ' High detail'));
  }
  container.append(...(toolbar.childElementCount ? [toolbar] : []), line, wall);
  if (options.layouts && !grouped) {
    const note = el('p', { class: 'layout-note', role: 'status' });
    line.after(note);
    panel.layouts = createLayouts({
      bar: toolbar, wall, note, guard: options.guard,
      onChange: () => { for (const tile of panel.tiles.values()) tile.syncVideo(); },
    });
  }

  const seen = new IntersectionObserver((entries) => {
    for (const entry of entries) panel.tiles.get(entry.target.dataset.camera)?.setVisible(entry.isIntersecting);
  });
  const onVisibility = () => { for (const tile of panel.tiles.values()) tile.syncVideo(); };
  const onGuard = () => { for (const tile of panel.tiles.values()) tile.paintGuard(); };
  document.addEventListener('visibilitychange', onVisibility);
  document.addEventListener('vorn-guard-counts', onGuard);

  const setFigures = (count, recording) => {
    if (countElement) countElement.textContent = count;
    if (statusElement) statusElement.textContent = recording;
  };

  const place = (cameras) => {
    const wanted = new Set(cameras.map((c) => c.name));
    for (const [name, tile] of panel.tiles) {
      if (wanted.has(name)) continue;
      seen.unobserve(tile.node);
      tile.remove();
      panel.tiles.delete(name);
    }
    for (const camera of cameras) {
      const tile = panel.tiles.get(camera.name);
      if (tile) tile.update(camera);
      else {
        const made = new Tile(panel, camera);
        panel.tiles.set(camera.name, made);
        seen.observe(made.node);
      }
    }
    if (panel.layouts) {
      panel.layouts.place(cameras, (name) => panel.tiles.get(name)?.node);
      return;
    }
    if (!grouped) {
      wall.replaceChildren(...cameras.map((c) => panel.tiles.get(c.name).node));
      return;
    }
    wall.replaceChildren(...groupCameras(cameras).map((g) => el('section', { class: 'live-group', dataset: { device: g.id } },
      el('h3', { text: g.name }),
      el('div', { class: 'camera-grid', dataset: { cameraGrid: 'live' } }, g.cameras.map((c) => panel.tiles.get(c.name).node)))));
  };

  let failures = 0;  // failed lists in a row
  const stopPoll = startPoll(async (signal) => {
    let answer = null;
    try {
      const r = await fetchJSON('api/cameras', ListLimitMs, { cache: 'no-store', signal });
      if (r.status === 200 && validList(r.data)) answer = r.data;
    } catch {
      answer = null;
    }
    if (!container.isConnected && panel.started) return ListEveryMs;
    panel.started = true;
    failures = answer ? 0 : failures + 1;
    if (!answer) {
      for (const tile of panel.tiles.values()) tile.unavailable(failures);
      line.textContent = 'Camera status unavailable. Retrying…';
      setFigures('—', '—');
      return ListEveryMs;
    }
    place(answer);
    const texts = summaryTexts(answer);
    line.textContent = `${texts.count} · ${texts.recording}`;
    setFigures(texts.count, texts.recording);
    return ListEveryMs;
  }, { every: ListEveryMs, element: container });

  const stop = () => {
    stopPoll();
    seen.disconnect();
    document.removeEventListener('visibilitychange', onVisibility);
    document.removeEventListener('vorn-guard-counts', onGuard);
    for (const tile of panel.tiles.values()) tile.remove();
    panel.tiles.clear();
    panel.dialog?.close();
    panel.layouts?.stop();
  };
  // The shell replaces the screen without telling the module: notice the panel leaving.
  const watch = setInterval(() => {
    if (panel.started && !container.isConnected) {
      clearInterval(watch);
      stop();
    }
  }, 1000);
  return () => {
    clearInterval(watch);
    stop();
  };
}
