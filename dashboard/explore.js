// Forensic search: words or a reference photo, with optional colour, type, camera and time
// filters, ranked by the appliance; a chosen match plays its clip with the object's path
// drawn over it, and can be cut out as tamper-proof evidence.
import { adoptStyles, el, textOf } from './shell/dom.js';
import { fetchWithin } from './shell/poll.js';
import { dialogHead } from './shell/header.js';

const SearchLimitMs = 30000;
// The appliance re-encodes up to two minutes of video and digests it.
const ExportLimitMs = 200000;
const Colors = ['red', 'white', 'black', 'blue', 'silver', 'green', 'yellow'];
const Types = ['person', 'vehicle', 'bag'];
const Generating = 'Generating watermarked MP4 & SHA-256 hash…';
const Searching = 'Searching…';
const Unreachable = 'Search failed: the appliance did not answer.';
const NoMatches = 'No matching detections.';

const Sheet = `
.fs-form { display: grid; grid-template-columns: repeat(auto-fit, minmax(210px, 1fr)); gap: 10px; align-items: end; }
.fs-form label { display: flex; flex-direction: column; gap: 4px; }
.fs-form .fs-query { grid-column: 1 / -1; }
.fs-drop { grid-column: 1 / -1; border: 2px dashed var(--line, #8886); border-radius: 8px; padding: 12px; text-align: center; cursor: pointer; }
.fs-drop.fs-over { border-color: var(--accent, #3b82f6); }
.fs-drop img { max-height: 80px; display: block; margin: 6px auto 0; }
.fs-actions { grid-column: 1 / -1; display: flex; gap: 10px; align-items: center; }
.fs-results { display: grid; grid-template-columns: repeat(auto-fill, minmax(220px, 1fr)); gap: 10px; margin-top: 12px; padding: 0; list-style: none; }
.fs-card { width: 100%; text-align: left; border: 1px solid var(--line, #8886); border-radius: 8px; padding: 10px; background: none; color: inherit; cursor: pointer; display: flex; flex-direction: column; gap: 2px; }
.fs-card[aria-pressed="true"] { border-color: var(--accent, #3b82f6); outline: 2px solid var(--accent, #3b82f6); }
.fs-score { font-size: 20px; font-weight: 600; }
.fs-player { margin-top: 14px; }
.fs-stage { position: relative; max-width: 720px; background: #000; }
.fs-stage video { display: block; width: 100%; }
.fs-stage canvas { position: absolute; inset: 0; width: 100%; height: 100%; pointer-events: none; }
.fs-export-dialog { width: min(520px, 92vw); }
.fs-export-dialog form { display: flex; flex-direction: column; gap: 10px; }
.fs-export-dialog label { display: flex; flex-direction: column; gap: 4px; }
.fs-digest { font-family: monospace; word-break: break-all; }
`;

// A local date-time input as a UTC ISO 8601 text in whole seconds; "" when empty.
export function utcText(localValue) {
  if (!localValue) return '';
  const t = new Date(localValue);
  return Number.isNaN(t.getTime()) ? '' : t.toISOString().replace(/\.\d{3}Z$/, 'Z');
}

// The similarity as a percentage with one decimal.
export function percent(similarity) {
  return `${(Number(similarity) * 100).toFixed(1)}%`;
}

// Where a trajectory point lies on a canvas of width x height showing a video of
// videoWidth x videoHeight: 1 or less is a fraction of the picture, more is pixels.
export function pointOnCanvas(p, width, height, videoWidth, videoHeight) {
  const x = Number(p.x), y = Number(p.y);
  return {
    x: x <= 1 ? x * width : (videoWidth > 0 ? x * width / videoWidth : x),
    y: y <= 1 ? y * height : (videoHeight > 0 ? y * height / videoHeight : y),
  };
}

// The index of the last point whose time is at or before `time`; -1 before the first.
export function currentPoint(points, time) {
  let at = -1;
  points.forEach((p, i) => { if (Number(p.t) <= time) at = i; });
  return at;
}

function fileDataURL(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result ?? ''));
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(file);
  });
}

const clipURL = (m) => `api/recordings/${encodeURIComponent(m.camera)}/${encodeURIComponent(m.clipName)}`;

async function answerText(response) {
  const text = (await response.text()).trim();
  return text || `HTTP ${response.status}`;
}

function openExportDialog(match) {
  const dialog = el('dialog', { class: 'dialog fs-export-dialog' });
  const reason = el('input', { type: 'text', name: 'reason', required: true, maxlength: '500', autocomplete: 'off' });
  const start = el('input', { type: 'number', name: 'start', min: '0', step: 'any', value: '0' });
  const duration = el('input', { type: 'number', name: 'duration', min: '1', max: '120', step: 'any', value: '30' });
  const submit = el('button', { class: 'button', type: 'submit', text: 'Export' });
  const status = el('div', { class: 'fs-export-status', role: 'status' });
  const form = el('form', {},
    el('p', { class: 'muted', text: `${match.camera} · ${match.clipName}` }),
    el('label', {}, 'Export Reason (required)', reason),
    el('label', {}, 'Start (sec)', start),
    el('label', {}, 'Duration (sec, max 120)', duration),
    el('div', { class: 'dialog-actions' }, submit), status);
  dialog.append(dialogHead('Export Tamper-Proof Evidence', dialog), form);
  dialog.addEventListener('close', () => dialog.remove());
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const startSec = Math.max(0, Number(start.value) || 0);
    const durationSec = Math.min(120, Math.max(1, Number(duration.value) || 30));
    start.value = String(startSec);
    duration.value = String(durationSec);
    submit.disabled = true;
    status.replaceChildren(el('p', { class: 'status-line', text: Generating }));
    try {
      const answer = await fetchWithin('api/exports/forensic', ExportLimitMs, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({
          camera: match.camera, clipName: match.clipName, recordedAt: match.occurredAt,
          startSec, durationSec, export_reason: reason.value.trim(),
        }),
      }, async (response) => (response.ok ? { ok: true, data: await response.json() } : { ok: false, text: await answerText(response) }));
      if (!dialog.isConnected) return;
      if (!answer.ok) {
        status.replaceChildren(el('p', { class: 'status-line fs-export-error', text: answer.text }));
      } else {
        status.replaceChildren(
          el('p', {}, 'SHA-256: ', el('span', { class: 'fs-digest', text: textOf(answer.data?.sha256) })),
          el('a', { class: 'button', href: textOf(answer.data?.downloadUrl), download: '', text: 'Download Watermarked MP4' }));
      }
    } catch {
      if (dialog.isConnected) status.replaceChildren(el('p', { class: 'status-line fs-export-error', text: 'The appliance did not answer.' }));
    } finally {
      submit.disabled = false;
    }
  });
  document.body.append(dialog);
  dialog.showModal();
  reason.focus();
  return dialog;
}

function player(target) {
  const video = el('video', { controls: true, playsinline: true, preload: 'metadata' });
  const canvas = el('canvas', { class: 'fs-path', 'aria-hidden': 'true' });
  const title = el('h3', { class: 'fs-player-title' });
  const exportButton = el('button', { class: 'button', type: 'button', text: 'Export Tamper-Proof Evidence' });
  const section = el('section', { class: 'fs-player', hidden: true }, title,
    el('div', { class: 'fs-stage' }, video, canvas), el('div', { class: 'dialog-actions' }, exportButton));
  target.append(section);

  let match = null;
  let frame = 0;
  const draw = () => {
    const points = Array.isArray(match?.trajectory) ? match.trajectory : [];
    const width = canvas.clientWidth, height = canvas.clientHeight;
    if (canvas.width !== width) canvas.width = width;
    if (canvas.height !== height) canvas.height = height;
    const g = canvas.getContext('2d');
    g.clearRect(0, 0, width, height);
    if (!points.length) return;
    const at = points.map((p) => pointOnCanvas(p, width, height, video.videoWidth, video.videoHeight));
    g.lineWidth = 3;
    g.strokeStyle = 'rgba(250, 204, 21, 0.9)';
    g.beginPath();
    at.forEach((p, i) => (i ? g.lineTo(p.x, p.y) : g.moveTo(p.x, p.y)));
    g.stroke();
    const now = currentPoint(points, video.currentTime);
    canvas.dataset.point = String(now);
    if (now >= 0) {
      g.fillStyle = 'rgb(239, 68, 68)';
      g.beginPath();
      g.arc(at[now].x, at[now].y, 7, 0, 2 * Math.PI);
      g.fill();
    }
  };
  const loop = () => {
    draw();
    frame = video.paused || video.ended ? 0 : requestAnimationFrame(loop);
  };
  video.addEventListener('play', () => { if (!frame) frame = requestAnimationFrame(loop); });
  for (const e of ['loadedmetadata', 'seeked', 'pause', 'timeupdate']) video.addEventListener(e, draw);
  exportButton.addEventListener('click', () => { if (match) openExportDialog(match); });

  return {
    show(m) {
      match = m;
      section.hidden = false;
      title.textContent = `${m.camera} · ${m.clipName}`;
      video.src = clipURL(m);
      draw();
    },
    stop() {
      if (frame) cancelAnimationFrame(frame);
      frame = 0;
      video.pause();
      video.removeAttribute('src');
    },
  };
}

export function showExplore(container) {
  adoptStyles('explore', Sheet);
  const query = el('input', { type: 'search', name: 'query', placeholder: 'red pickup, person with black bag', maxlength: '500', autocomplete: 'off' });
  const color = el('select', { name: 'color' }, el('option', { value: '', text: 'All colours' }),
    ...Colors.map((c) => el('option', { value: c, text: c })));
  const type = el('select', { name: 'type' }, el('option', { value: '', text: 'All types' }),
    ...Types.map((t) => el('option', { value: t, text: t })));
  // Camera names are at most 48 characters.
  const camera = el('input', { type: 'text', name: 'camera', placeholder: 'Any camera', maxlength: '48', autocomplete: 'off' });
  const from = el('input', { type: 'datetime-local', name: 'from', step: '1' });
  const to = el('input', { type: 'datetime-local', name: 'to', step: '1' });
  const photo = el('input', { type: 'file', name: 'photo', accept: 'image/jpeg,image/png', class: 'visually-hidden' });
  const dropText = el('span', { text: 'Drop a reference photo (JPEG or PNG) or click to choose one' });
  const preview = el('img', { alt: '', hidden: true });
  const clearPhoto = el('button', { class: 'button ghost', type: 'button', text: 'Remove photo', hidden: true });
  const drop = el('label', { class: 'fs-drop' }, photo, dropText, preview);
  const submit = el('button', { class: 'button', type: 'submit', text: 'Search' });
  const count = el('p', { class: 'fs-count', role: 'status' });
  const form = el('form', { class: 'fs-form' },
    el('label', { class: 'fs-query' }, 'Describe what to find', query),
    el('label', {}, 'Colour', color), el('label', {}, 'Type', type), el('label', {}, 'Camera', camera),
    el('label', {}, 'From', from), el('label', {}, 'To', to),
    drop, el('div', { class: 'fs-actions' }, submit, clearPhoto));
  const results = el('ul', { class: 'fs-results', 'aria-label': 'Matches' });
  container.append(form, count, results);
  const play = player(container);

  let image = '';
  const usePhoto = async (file) => {
    if (!file) return;
    if (!/^image\/(jpeg|png)$/.test(file.type)) {
      dropText.textContent = 'Choose a JPEG or PNG photo.';
      return;
    }
    image = await fileDataURL(file);
    // The page's policy admits blob: pictures, not data: ones.
    if (preview.src) URL.revokeObjectURL(preview.src);
    preview.src = URL.createObjectURL(file);
    preview.hidden = false;
    clearPhoto.hidden = false;
    dropText.textContent = file.name;
  };
  photo.addEventListener('change', () => usePhoto(photo.files?.[0]));
  drop.addEventListener('dragover', (e) => { e.preventDefault(); drop.classList.add('fs-over'); });
  drop.addEventListener('dragleave', () => drop.classList.remove('fs-over'));
  drop.addEventListener('drop', (e) => {
    e.preventDefault();
    drop.classList.remove('fs-over');
    usePhoto(e.dataTransfer?.files?.[0]);
  });
  clearPhoto.addEventListener('click', () => {
    image = '';
    photo.value = '';
    preview.hidden = true;
    if (preview.src) URL.revokeObjectURL(preview.src);
    preview.removeAttribute('src');
    clearPhoto.hidden = true;
    dropText.textContent = 'Drop a reference photo (JPEG or PNG) or click to choose one';
  });

  const showMatches = (matches) => {
    count.textContent = matches.length ? `${matches.length} ${matches.length === 1 ? 'match' : 'matches'}` : NoMatches;
    results.replaceChildren(...matches.map((m) => {
      const when = m.occurredAt && !Number.isNaN(new Date(m.occurredAt).getTime()) ? new Date(m.occurredAt).toLocaleString() : textOf(m.occurredAt);
      const card = el('button', { class: 'fs-card', type: 'button', 'aria-pressed': 'false' },
        el('span', { class: 'fs-score', text: percent(m.similarity) }),
        el('strong', { class: 'fs-camera', text: textOf(m.camera) }),
        el('span', { class: 'fs-kind', text: `${textOf(m.dominantColor)} · ${textOf(m.objectType)}` }),
        el('span', { class: 'fs-when muted', text: when }),
        el('span', { class: 'fs-clip muted', text: textOf(m.clipName) }));
      card.addEventListener('click', () => {
        for (const c of results.querySelectorAll('.fs-card')) c.setAttribute('aria-pressed', String(c === card));
        play.show(m);
      });
      return el('li', {}, card);
    }));
  };

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const body = { query: query.value };
    if (image) body.imageBase64 = image;
    if (color.value) body.color = color.value;
    if (type.value) body.objectType = type.value;
    if (camera.value.trim()) body.camera = camera.value.trim();
    if (utcText(from.value)) body.from = utcText(from.value);
    if (utcText(to.value)) body.to = utcText(to.value);
    submit.disabled = true;
    count.textContent = Searching;
    try {
      const answer = await fetchWithin('api/search/semantic', SearchLimitMs, {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
      }, async (response) => (response.ok ? { ok: true, data: await response.json() } : { ok: false, text: await answerText(response) }));
      if (!container.isConnected) return;
      if (!answer.ok) {
        count.textContent = answer.text;
        results.replaceChildren();
        return;
      }
      showMatches(Array.isArray(answer.data?.matches) ? answer.data.matches : []);
    } catch {
      if (container.isConnected) count.textContent = Unreachable;
    } finally {
      submit.disabled = false;
    }
  });

  return () => play.stop();
}
