// The recordings library: filters by camera, day and time, clips newest first as a list
// grouped by day or as thumbnails nine at a time, a player with the product's mark over the
// picture (HEVC clips through compatible playback), and the clip length setting.
import { el } from './shell/dom.js';
import { fetchJSON, fetchWithin } from './shell/poll.js';
import { HlsModule, HlsType } from './live-video.js';
import { openUsbExport } from './usb-export.js';

const CamerasLimitMs = 4000;
const ListLimitMs = 5000;
const CodecLimitMs = 4000;
const SettingsLimitMs = 5000;
const SaveLimitMs = 45000;
const ThumbsPerPage = 9;
export const ViewKey = 'korvel-vorn-recording-view';
export const CompatibleHlsConfig = Object.freeze({
  enableWorker: false,
  maxBufferLength: 12,
  maxMaxBufferLength: 18,
  backBufferLength: 6,
  fragLoadingTimeOut: 35000,
  manifestLoadingTimeOut: 10000,
});
const Loading = 'Loading recordings…';
const Lengths = [[10, '10 minutes'], [20, '20 minutes'], [30, '30 minutes'], [60, '1 hour']];

const Sheet = `
.rec-filters { display: flex; flex-wrap: wrap; gap: 10px; align-items: end; margin-bottom: 10px; }
.rec-filters label { display: flex; flex-direction: column; gap: 3px; font-size: 0.85em; color: var(--muted, #aaa); }
.rec-views { display: flex; gap: 6px; margin-left: auto; }
.rec-views button[aria-pressed="true"] { border-color: var(--accent, #a5e8ce); color: var(--accent, #a5e8ce); }
.rec-message { margin: 8px 0; }
.rec-day { margin: 14px 0 6px; font-size: 0.95rem; }
.rec-list { list-style: none; margin: 0; padding: 0; display: flex; flex-direction: column; gap: 4px; }
.rec-item { width: 100%; text-align: left; padding: 7px 10px; border: 1px solid var(--line, #333); border-radius: 8px;
  background: var(--panel, #222); color: inherit; font: inherit; cursor: pointer; }
.rec-item[aria-current="true"] { border-color: var(--accent, #a5e8ce); }
.rec-thumbs { display: grid; grid-template-columns: repeat(3, minmax(0, 1fr)); gap: 10px; }
.rec-thumb { padding: 0; border: 1px solid var(--line, #333); border-radius: 8px; background: #0e0f10; color: inherit;
  font: inherit; cursor: pointer; overflow: hidden; text-align: left; }
.rec-thumb img { display: block; width: 100%; aspect-ratio: 16 / 9; object-fit: cover; }
/* The sample's picture is the mosaic's Front Door quarter, the view the sample clip plays. */
.rec-thumb img.rec-sample-picture { object-view-box: inset(0 50% 50% 0); }
.rec-thumb .rec-thumb-missing { display: flex; align-items: center; justify-content: center; aspect-ratio: 16 / 9; color: var(--muted, #aaa); }
.rec-thumb span.rec-caption { display: block; padding: 5px 8px; font-size: 0.85em; }
.rec-pager { display: flex; gap: 10px; align-items: center; margin-top: 10px; }
/* Title, picture and buttons fit one screen under the sticky top bar (the 1280 x 800 kiosk
   among them): the picture is as wide as the height left over allows. */
.rec-player { margin: 12px 0; width: min(100%, 960px, calc((100vh - 200px) * 16 / 9)); scroll-margin-top: 56px; }
.rec-player-title { margin: 0 0 8px; font-size: 1rem; }
.rec-player-message:empty { display: none; }
.rec-stage:fullscreen { border-radius: 0; }
.rec-stage { position: relative; background: #000; aspect-ratio: 16 / 9; border-radius: var(--radius, 10px); overflow: hidden; }
.rec-stage video { position: absolute; inset: 0; width: 100%; height: 100%; object-fit: contain; }
/* The mark keeps to the middle of the top edge, clear of the name and clock cameras draw in the corners. */
.rec-stage img.rec-mark { position: absolute; top: 8px; left: 50%; transform: translateX(-50%); width: 28px; height: 28px; opacity: 0.85; pointer-events: none; }
.rec-actions { display: flex; flex-wrap: wrap; gap: 8px; margin-top: 8px; align-items: center; }
.rec-actions .button { padding: 5px 12px; font-size: 13px; }
.rec-settings { margin-top: 18px; }
`;

function adoptSheet() {
  if (document.adoptedStyleSheets.some((s) => s.vornRecordings)) return;
  const sheet = new CSSStyleSheet();
  sheet.replaceSync(Sheet);
  sheet.vornRecordings = true;
  document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
}

export function clipURL(clip, suffix = '') {
  return `api/recordings/${encodeURIComponent(clip.camera)}/${encodeURIComponent(clip.name)}${suffix}`;
}

// "Saved 14:05" or "Around 14:05" in local time, after the camera.
export function clipLabel(clip) {
  const time = new Date(clip.at).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: '2-digit' });
  return `${clip.camera} · ${clip.timeKind === 'saved' ? 'Saved ' : 'Around '}${time}`;
}

function dayHeading(clip) {
  return new Date(clip.at).toLocaleDateString([], { weekday: 'long', year: 'numeric', month: 'long', day: 'numeric' });
}

// The listing's time range for a day and optional times ("HH:MM"), as UTC ISO texts;
// null without a day, { error } for a range that is empty.
export function timeRange(date, from, to) {
  if (!date) return null;
  const start = new Date(`${date}T${from || '00:00'}`);
  let end;
  if (to) {
    end = new Date(`${date}T${to}`);
    end.setMinutes(end.getMinutes() + 1);
  } else {
    end = new Date(`${date}T00:00`);
    end.setDate(end.getDate() + 1);
  }
  if (!(start < end)) return { error: 'Choose a valid date and a To time at or after From.' };
  return { from: start.toISOString(), until: end.toISOString() };
}

function sampleClips() {
  const now = Date.now();
  return [1, 2].map((minutes) => ({
    camera: 'Front Door',
    name: `sample-${minutes}.mp4`,
    at: new Date(now - minutes * 60000).toISOString(),
    timeKind: 'estimated-start',
    bytes: 0,
    sample: true,
  }));
}

export function showRecordings(container, preview = false) {
  adoptSheet();
  let closed = false;
  let listAbort = null;
  let clips = [];
  let cursor = '';
  let selected = -1;
  let thumbPage = 0;
  let stopPlayer = () => {};
  let view = localStorage.getItem(ViewKey) === 'thumbnails' ? 'thumbnails' : 'list';
  let answered = false;  // the list in view came from an answer (or the preview's samples)

  const camera = el('select', { 'aria-label': 'Camera' }, el('option', { value: '', text: 'All cameras' }));
  const date = el('input', { type: 'date', 'aria-label': 'Date' });
  const fromTime = el('input', { type: 'time', 'aria-label': 'From', disabled: true });
  const toTime = el('input', { type: 'time', 'aria-label': 'To', disabled: true });
  const listButton = el('button', { type: 'button', class: 'button ghost', text: 'List', onclick: () => setView('list') });
  const thumbsButton = el('button', { type: 'button', class: 'button ghost', text: 'Thumbnails', onclick: () => setView('thumbnails') });
  const filters = el('div', { class: 'rec-filters' },
    el('label', {}, 'Camera', camera), el('label', {}, 'Date', date),
    el('label', {}, 'From', fromTime), el('label', {}, 'To', toTime),
    el('div', { class: 'rec-views' }, listButton, thumbsButton));
  const message = el('p', { class: 'rec-message muted', role: 'status' });
  const results = el('div', { class: 'rec-results' });
  const more = el('button', { type: 'button', class: 'button ghost rec-more', text: 'Load older clips', hidden: true, onclick: () => loadPage(true) });

  const video = el('video', { controls: true, playsinline: true, preload: 'metadata' });
  const mark = el('img', { class: 'rec-mark', src: 'assets/vorn-mark.png', alt: '' });
  const playerTitle = el('h3', { class: 'rec-player-title' });
  const playerMessage = el('p', { class: 'rec-player-message muted', role: 'status' });
  const newer = el('button', { type: 'button', class: 'button ghost', text: 'Newer clip', onclick: () => select(selected - 1) });
  const older = el('button', { type: 'button', class: 'button ghost', text: 'Older clip' });
  const full = el('button', { type: 'button', class: 'button ghost', text: 'Full screen', onclick: () => stage.requestFullscreen?.().catch(() => {}) });
  const download = el('a', { class: 'button rec-download', text: 'Download clip' });
  const clipToUsb = el('button', { type: 'button', class: 'button ghost rec-usb-clip', text: 'Export clip to USB', hidden: preview,
    onclick: () => openUsbExport({ exportURL: clipURL(clips[selected], '/export'), format: 'mp4' }) });
  const photoToUsb = el('button', { type: 'button', class: 'button ghost rec-usb-photo', text: 'Save photo to USB', hidden: preview, disabled: true,
    onclick: () => {
      video.pause();
      const at = video.ended ? Math.max(0, video.duration - 0.1) : video.currentTime;
      openUsbExport({ exportURL: clipURL(clips[selected], '/export'), format: 'jpg', offset: at });
    } });
  // A photo needs a frame on screen: none before the first one or while seeking.
  const framePresent = () => { photoToUsb.disabled = video.readyState < 2 || video.seeking; };
  for (const e of ['loadeddata', 'seeking', 'seeked', 'emptied', 'timeupdate', 'canplay']) video.addEventListener(e, framePresent);
  const stage = el('div', { class: 'rec-stage' }, video, mark);
  const player = el('section', { class: 'rec-player', hidden: true }, playerTitle, stage, playerMessage,
    el('div', { class: 'rec-actions' }, newer, older, full, download, clipToUsb, photoToUsb));

  const settings = buildSettings(preview);
  container.append(filters, message, player, results, more, settings.element);

  const filtersChosen = () => Boolean(camera.value || date.value);

  function setView(next) {
    view = next;
    localStorage.setItem(ViewKey, next);
    listButton.setAttribute('aria-pressed', String(next === 'list'));
    thumbsButton.setAttribute('aria-pressed', String(next === 'thumbnails'));
    render();
  }

  function query(after) {
    const params = new URLSearchParams();
    if (camera.value) params.set('camera', camera.value);
    const range = timeRange(date.value, fromTime.value, toTime.value);
    if (range?.error) return range;
    if (range) {
      params.set('from', range.from);
      params.set('until', range.until);
    }
    if (after) params.set('after', after);
    const text = params.toString();
    return { url: `api/recordings${text ? `?${text}` : ''}` };
  }

  async function loadPage(older = false) {
    if (preview) {
      clips = sampleClips();
      cursor = '';
      answered = true;
      render();
      return;
    }
    const q = query(older ? cursor : '');
    if (q.error) {
      message.textContent = q.error;
      clips = [];
      cursor = '';
      answered = true;
      render(false);
      return;
    }
    listAbort?.abort();
    const controller = new AbortController();
    listAbort = controller;
    try {
      const answer = await fetchWithin(q.url, ListLimitMs, { cache: 'no-store', signal: controller.signal }, async (r) => ({
        status: r.status, after: r.headers.get('X-Vorn-Recording-After') ?? '', data: r.ok ? await r.json() : null,
      }));
      if (closed || controller !== listAbort) return;
      if (answer.status === 503) throw new Error('Recordings unavailable. Check Recording storage.');
      if (!Array.isArray(answer.data)) throw new Error('Recordings could not be loaded. Try again.');
      clips = older ? clips.concat(answer.data) : answer.data;
      cursor = answer.after;
      answered = true;
      message.textContent = '';
      render();
    } catch (err) {
      if (closed || controller !== listAbort || err?.name === 'AbortError') return;
      message.textContent = err instanceof Error && err.message.startsWith('Recordings') ? err.message
        : 'Recordings could not be loaded. Try again.';
      if (!older) { clips = []; cursor = ''; answered = true; render(false); }
    }
  }

  function render(showEmpty = true) {
    results.replaceChildren();
    more.hidden = true;
    if (!answered) {
      message.textContent = Loading;
      return;
    }
    if (message.textContent === Loading) message.textContent = '';
    if (clips.length === 0) {
      if (showEmpty && !message.textContent) {
        message.textContent = filtersChosen() ? 'No recordings match these filters.' : 'No completed recordings yet.';
      }
      return;
    }
    if (view === 'list') renderList();
    else renderThumbs();
  }

  function renderList() {
    let day = '';
    let list = null;
    clips.forEach((clip, i) => {
      const heading = dayHeading(clip);
      if (heading !== day) {
        day = heading;
        list = el('ul', { class: 'rec-list' });
        results.append(el('h3', { class: 'rec-day', text: heading }), list);
      }
      list.append(el('li', {}, el('button', {
        type: 'button', class: 'rec-item', text: clipLabel(clip), 'aria-current': String(i === selected),
        dataset: { index: String(i) }, onclick: () => select(i),
      })));
    });
    more.hidden = !cursor;
  }

  function renderThumbs() {
    const pages = Math.max(1, Math.ceil(clips.length / ThumbsPerPage));
    thumbPage = Math.min(thumbPage, pages - 1);
    const start = thumbPage * ThumbsPerPage;
    const grid = el('div', { class: 'rec-thumbs' });
    clips.slice(start, start + ThumbsPerPage).forEach((clip, k) => {
      const i = start + k;
      const picture = el('img', {
        loading: 'lazy', width: '320', height: '180', alt: clipLabel(clip),
        src: clip.sample ? 'assets/sample-cameras.jpg' : clipURL(clip, '/thumbnail'),
        class: clip.sample ? 'rec-sample-picture' : null,
      });
      const button = el('button', { type: 'button', class: 'rec-thumb', dataset: { index: String(i) }, onclick: () => select(i) },
        picture, el('span', { class: 'rec-caption', text: clipLabel(clip) }));
      picture.addEventListener('error', () => picture.replaceWith(el('span', { class: 'rec-thumb-missing', text: 'Preview unavailable' })), { once: true });
      grid.append(button);
    });
    const hasNext = start + ThumbsPerPage < clips.length || Boolean(cursor);
    const previous = el('button', { type: 'button', class: 'button ghost', text: 'Previous', disabled: thumbPage === 0, onclick: () => { thumbPage -= 1; render(); } });
    const next = el('button', {
      type: 'button', class: 'button ghost', text: 'Next', disabled: !hasNext,
      onclick: async () => {
        if ((thumbPage + 2) * ThumbsPerPage > clips.length && cursor) await loadPage(true);
        if ((thumbPage + 1) * ThumbsPerPage < clips.length) thumbPage += 1;
        render();
      },
    });
    results.append(grid, el('div', { class: 'rec-pager' }, previous, el('span', { class: 'muted', text: `Page ${thumbPage + 1}` }), next));
  }

  function resetVideo() {
    stopPlayer();
    stopPlayer = () => {};
    video.pause();
    video.removeAttribute('src');
    video.load();
  }

  function select(i) {
    if (i < 0 || i >= clips.length) return;
    selected = i;
    const clip = clips[i];
    resetVideo();
    player.hidden = false;
    playerTitle.textContent = clipLabel(clip);
    playerMessage.textContent = '';
    newer.disabled = i === 0;
    older.disabled = i === clips.length - 1 && !cursor;
    download.href = clip.sample ? 'assets/sample-recording.mp4' : clipURL(clip);
    download.download = `${clip.camera}-${clip.name}`;
    for (const item of results.querySelectorAll('.rec-item')) item.setAttribute('aria-current', String(Number(item.dataset.index) === i));
    if (i === clips.length - 1 && cursor) older.onclick = async () => { await loadPage(true); select(i + 1); };
    else older.onclick = () => select(selected + 1);
    let failedOnce = false;
    const onError = async () => {
      if (failedOnce || selected !== i || clip.sample) return;
      failedOnce = true;
      const codec = await fetchJSON(clipURL(clip, '/codec'), CodecLimitMs, { cache: 'no-store' })
        .then((r) => (r.ok && typeof r.data?.codec === 'string' ? r.data.codec : ''))
        .catch(() => '');
      if (closed || selected !== i) return;
      if (codec === 'hevc') {
        playCompatible(clip, i);
        return;
      }
      playerMessage.textContent = `This recording could not be played. Video codec ${codec === 'h264' ? 'H.264' : codec || 'unknown'}`;
    };
    video.addEventListener('error', onError);
    stopPlayer = () => video.removeEventListener('error', onError);
    video.src = clip.sample ? 'assets/sample-recording.mp4' : clipURL(clip);
    video.play().catch(() => {});
    player.scrollIntoView({ block: 'start', behavior: 'instant' });
  }

  function playCompatible(clip, i) {
    resetVideo();
    playerMessage.textContent = 'Starting compatible playback…';
    const playlist = clipURL(clip, '/playback/index.m3u8');
    let hls = null;
    let done = false;
    const fail = (text) => {
      if (done || selected !== i) return;
      done = true;
      hls?.destroy();
      hls = null;
      video.removeAttribute('src');
      video.load();
      playerMessage.textContent = text;
    };
    const onPlaying = () => { if (selected === i) playerMessage.textContent = ''; };
    video.addEventListener('playing', onPlaying);
    stopPlayer = () => {
      done = true;
      video.removeEventListener('playing', onPlaying);
      hls?.destroy();
      hls = null;
    };
    if (video.canPlayType(HlsType)) {
      const onError = () => fail('Compatible playback could not complete. Select the clip to retry.');
      video.addEventListener('error', onError, { once: true });
      const previous = stopPlayer;
      stopPlayer = () => { previous(); video.removeEventListener('error', onError); };
      video.src = playlist;
      video.play().catch(() => {});
      return;
    }
    loadHls().then((Hls) => {
      if (done || selected !== i) return;
      if (!Hls?.isSupported?.()) {
        fail('This recording could not be played in compatible mode.');
        return;
      }
      hls = new Hls({ ...CompatibleHlsConfig });
      hls.on(Hls.Events.MANIFEST_PARSED, () => video.play().catch(() => {}));
      hls.on(Hls.Events.ERROR, (_event, data) => {
        if (data?.fatal) fail('Compatible playback could not complete. Select the clip to retry.');
      });
      hls.loadSource(playlist);
      hls.attachMedia(video);
    }).catch(() => fail('This recording could not be played in compatible mode.'));
  }

  const changed = () => {
    fromTime.disabled = toTime.disabled = !date.value;
    message.textContent = '';
    answered = false;
    selected = -1;
    thumbPage = 0;
    player.hidden = true;
    resetVideo();
    render();
    loadPage(false);
  };
  for (const input of [camera, date, fromTime, toTime]) input.addEventListener('change', changed);

  if (preview) {
    camera.append(el('option', { value: 'Front Door', text: 'Front Door' }));
  } else {
    fetchJSON('api/recordings/cameras', CamerasLimitMs, { cache: 'no-store' }).then((r) => {
      if (closed || !Array.isArray(r.data)) return;
      for (const name of r.data) if (typeof name === 'string') camera.append(el('option', { value: name, text: name }));
    }).catch(() => {});
  }
  setView(view);
  loadPage(false);

  return () => {
    closed = true;
    listAbort?.abort();
    settings.close();
    resetVideo();
  };
}

let hlsModule = null;
function loadHls() {
  hlsModule ??= import(HlsModule).then((m) => m.default ?? m.Hls).catch((err) => { hlsModule = null; throw err; });
  return hlsModule;
}

function buildSettings(preview) {
  let closed = false;
  const length = el('select', { 'aria-label': 'Clip duration', disabled: true },
    Lengths.map(([value, text]) => el('option', { value: String(value), text })));
  const status = el('p', { class: 'muted rec-settings-status', role: 'status' });
  const element = el('details', { class: 'rec-settings' }, el('summary', { text: 'Recording settings' }),
    el('label', {}, 'Clip duration ', length), status);

  const read = async () => {
    if (preview) return 10;
    const r = await fetchJSON('api/recordings/settings', SettingsLimitMs, { cache: 'no-store' });
    if (!r.ok || !Number.isInteger(r.data?.minutes)) throw new Error('unavailable');
    return r.data.minutes;
  };
  const show = async () => {
    try {
      const minutes = await read();
      if (closed) return;
      length.value = String(minutes);
      length.disabled = false;
    } catch {
      if (!closed) status.textContent = 'Recording settings are unavailable.';
    }
  };
  length.addEventListener('change', async () => {
    const minutes = Number(length.value);
    if (preview) {
      status.textContent = 'Sample recording settings saved.';
      return;
    }
    length.disabled = true;
    status.textContent = 'Saving…';
    try {
      const r = await fetchJSON('api/recordings/settings', SaveLimitMs, {
        method: 'PUT', cache: 'no-store', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ minutes }),
      });
      if (closed) return;
      const saved = await read().catch(() => null);
      if (closed) return;
      if (saved !== minutes) status.textContent = 'The duration was not applied. Try saving again.';
      else status.textContent = (typeof r.data?.message === 'string' && r.data.message) || 'Clip duration saved.';
      if (saved !== null) length.value = String(saved);
    } catch {
      if (!closed) status.textContent = 'The duration was not applied. Try saving again.';
    } finally {
      if (!closed) length.disabled = false;
    }
  });
  show();
  return { element, close: () => { closed = true; } };
}
