// The Guard page: the owner's protected areas with their live status, the editor that draws
// an area (rectangle or polygon) and motion masks over the camera's current picture and sets
// the weekly schedule and sensitivity, and the recent incidents with their photo, clips and
// USB export. Everything is asked again every 4 s while the page is shown and stops by
// itself once it leaves the page.
import { adoptStyles, el, textOf } from './shell/dom.js';
import { fetchJSON, fetchWithin, startPoll } from './shell/poll.js';
import { dialogHead } from './shell/header.js';
import { confirmAction } from './shell/confirm.js';
import { openUsbExport } from './usb-export.js';

const RefreshEveryMs = 4000;
const RequestLimitMs = 7000;
const FrameEveryMs = 1500;
const FrameLimitMs = 3500;
const CamerasLimitMs = 4000;
// An incident younger than this may still get its original copy.
const OriginalPendingMs = 90000;
const CameraKey = 'korvel-vorn-guard-camera';
const Width = 960;
const Height = 540;
const MinSide = 0.05;
const Days = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
const Modes = [['object', 'Protected object moved or removed'], ['motion', 'Movement inside area']];
const Tools = [['rectangle', 'Area rectangle'], ['polygon', 'Area polygon'], ['mask', 'Motion mask']];

const NewRule = Object.freeze({
  name: '', enabled: true, mode: 'object', start: '23:00', end: '07:00', days: [0, 1, 2, 3, 4, 5, 6],
  threshold: 20, confirmSeconds: 5, cooldownSeconds: 60,
});

const CodecFallback = 'This camera codec needs the compatible preview here. The original high-resolution clip is available for USB export.';

const Sheet = `
.guard-toolbar { display: flex; flex-wrap: wrap; gap: 8px 12px; align-items: center; margin: 4px 0 12px; }
.guard-rules, .guard-incidents { display: grid; grid-template-columns: repeat(auto-fill, minmax(260px, 1fr)); gap: 12px; }
.guard-rule { border: 1px solid var(--line); border-radius: var(--radius, 12px); padding: 12px 14px; background: var(--panel-raised);
  display: grid; gap: 6px; align-content: start; min-width: 0; }
.guard-rule h3 { margin: 0; font-size: 15px; overflow-wrap: anywhere; }
.guard-rule p { margin: 0; }
.guard-rule .guard-rule-status { font-weight: 600; }
.guard-rule[data-enabled="false"] .guard-rule-status { color: var(--muted); }
.guard-rule-actions { display: flex; flex-wrap: wrap; gap: 6px; margin-top: 4px; }
.guard-rule-actions .button, .guard-toolbar .button { padding: 5px 12px; font-size: 13px; }
.guard-heading { margin: 20px 0 8px; font-size: 1rem; }
.guard-incident { padding: 0; border: 1px solid var(--line); border-radius: 10px; background: #0e0f10; color: inherit; font: inherit;
  cursor: pointer; overflow: hidden; text-align: left; }
.guard-incident img { display: block; width: 100%; aspect-ratio: 16 / 9; object-fit: cover; background: #000; }
.guard-incident span { display: block; padding: 2px 10px; font-size: 0.85em; }
.guard-incident span.guard-incident-name { padding-top: 6px; font-weight: 600; font-size: 0.95em; }
.guard-incident span:last-child { padding-bottom: 8px; color: var(--muted); }
/* The picture is as large as the screen's height leaves room for, with the settings beside it,
   so the whole editor fits one screen (the 1280 x 800 kiosk among them). */
.guard-editor { width: min(1260px, 97vw); max-height: 96vh; padding: 14px 18px; }
.guard-editor .dialog-head { margin-bottom: 8px; }
.guard-form { display: grid; grid-template-columns: minmax(0, 1fr) 280px; gap: 10px 18px; align-items: start; }
.guard-picture { display: grid; gap: 8px; min-width: 0; }
.guard-fields { display: grid; gap: 8px; align-content: start; }
.guard-fields label.field { display: flex; flex-direction: column; gap: 3px; font-size: 0.85em; color: var(--muted); }
.guard-fields .guard-pair { display: grid; grid-template-columns: 1fr 1fr; gap: 8px; }
.guard-fields input[type="number"], .guard-fields input[type="text"], .guard-fields select { width: 100%; box-sizing: border-box; }
.guard-fields .dialog-actions { margin-top: 4px; }
.guard-canvas { display: block; width: min(100%, calc((96vh - 190px) * 16 / 9)); aspect-ratio: 16 / 9; background: #000;
  border-radius: 8px; cursor: crosshair; touch-action: none; }
.guard-tools { display: flex; flex-wrap: wrap; gap: 6px 12px; align-items: center; }
.guard-tools .button { padding: 4px 10px; font-size: 13px; }
.guard-tools input[type="text"] { width: 150px; }
.guard-hint { margin: 0; min-height: 1.3em; font-size: 0.9em; }
.guard-days { display: flex; flex-wrap: wrap; gap: 2px 10px; border: 0; padding: 0; margin: 0; }
.guard-days legend { font-size: 0.85em; color: var(--muted); margin-bottom: 3px; padding: 0; }
@media (max-width: 900px) { .guard-form { grid-template-columns: minmax(0, 1fr); } }
.guard-masks { list-style: none; margin: 0; padding: 0; display: flex; flex-wrap: wrap; gap: 6px; }
.guard-masks li { display: flex; gap: 6px; align-items: center; border: 1px solid var(--line); border-radius: 999px; padding: 2px 4px 2px 10px; font-size: 13px; }
.guard-masks .button { padding: 2px 8px; font-size: 12px; }
.guard-masks li.guard-masks-title { border: 0; padding-left: 0; color: var(--muted); }
.guard-incident-dialog { width: min(1000px, 94vw, calc((86vh - 220px) * 16 / 9 + 42px)); }
.guard-stage { position: relative; background: #000; aspect-ratio: 16 / 9; border-radius: 8px; overflow: hidden; }
.guard-stage img, .guard-stage video { position: absolute; inset: 0; width: 100%; height: 100%; object-fit: contain; }
.guard-note { margin: 8px 0 0; }
`;


// ---------- texts and geometry ----------

const listOf = (v) => (Array.isArray(v) ? v.filter((x) => x && typeof x === 'object') : []);
const messageOf = (r) => textOf(r?.data?.message);

export function statusLine(answer) {
  const cloud = textOf(answer?.cloud);
  return `Schedule uses Vorn OS time · ${textOf(answer?.timezone)}${cloud ? ` · ${cloud}` : ''}`;
}

export function ruleStatus(rule, runtime) {
  const status = textOf(runtime?.[rule.id]?.status);
  if (status) return status;
  return rule.enabled ? 'Waiting for schedule' : 'Disabled';
}

export function ruleLine(rule) {
  return `${rule.camera} · ${rule.start}–${rule.end} · ${rule.mode === 'object' ? 'Protected object' : 'Area motion'}`;
}

// The rectangle that holds `points`, clamped to the frame.
export function boundingZone(points) {
  const xs = points.map((p) => p.x);
  const ys = points.map((p) => p.y);
  const x = Math.max(0, Math.min(...xs));
  const y = Math.max(0, Math.min(...ys));
  return { x, y, w: Math.min(1, Math.max(...xs)) - x, h: Math.min(1, Math.max(...ys)) - y };
}

// The editor's reasons not to send the rule, in the order the owner meets them.
export function editorProblem(zone, days, pictureLoaded) {
  if (!(zone.w >= MinSide && zone.h >= MinSide)) return 'Draw a larger protected area.';
  if (days.length === 0) return 'Choose at least one day.';
  if (!pictureLoaded) return 'Wait for the camera preview before saving.';
  return '';
}

export function incidentNote(event, now = Date.now()) {
  if (event.originalReady) return 'Original camera resolution saved. Playback preview uses less bandwidth.';
  if (now - Date.parse(event.at) < OriginalPendingMs) return 'Preparing high-resolution capture. Reopen this incident shortly.';
  return 'Original high-resolution video is unavailable for this earlier incident. The preview is available.';
}

const eventURL = (id, suffix = '') => `api/guard/events/${encodeURIComponent(id)}${suffix}`;
const localTime = (at) => new Date(at).toLocaleString([], {
  year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit', second: '2-digit',
});
const round = (v) => Math.round(v * 10000) / 10000;

// ---------- the page ----------

export function showGuard(container, preview) {
  if (preview) {
    container.append(el('p', { class: 'placeholder', text: 'Guard setup is available on Vorn OS.' }));
    return () => {};
  }
  adoptStyles('guard', Sheet);
  const status = el('p', { class: 'status-line guard-status', role: 'status', text: 'Loading Guard…' });
  const message = el('p', { class: 'status-line guard-message', role: 'alert' });
  const rules = el('div', { class: 'guard-rules' });
  const incidents = el('div', { class: 'guard-incidents' });
  const incidentLine = el('p', { class: 'status-line guard-incident-line muted', role: 'status' });
  const cloud = el('button', { class: 'button ghost', type: 'button', text: 'Cloud notifications', onclick: () => openCloud(message) });
  const add = el('button', { class: 'button', type: 'button', text: 'Add protected area', onclick: () => openEditor(null) });
  container.append(
    status,
    el('div', { class: 'guard-toolbar' }, add, cloud, el('a', { class: 'button ghost', href: '#ai', text: 'Open AI workspace' })),
    message,
    rules,
    el('h3', { class: 'guard-heading', text: 'Recent incidents' }),
    incidentLine,
    incidents);

  let rulesSeen = '';
  let eventsSeen = '';
  let busy = false;
  const dialogs = new Set();

  function drawRules(answer) {
    const seen = JSON.stringify([answer.rules, answer.runtime]);
    if (seen === rulesSeen) return;
    rulesSeen = seen;
    const current = listOf(answer.rules);
    if (current.length === 0) {
      rules.replaceChildren(el('p', { class: 'muted', text: 'No protected areas yet.' }));
      return;
    }
    rules.replaceChildren(...current.map((rule) => el('article', {
      class: 'guard-rule', dataset: { rule: rule.id, enabled: String(rule.enabled === true) },
    },
    el('h3', { text: rule.name }),
    el('p', { class: 'muted', text: ruleLine(rule) }),
    el('p', { class: 'guard-rule-status', text: ruleStatus(rule, answer.runtime) }),
    el('div', { class: 'guard-rule-actions' },
      el('button', { class: 'button ghost', type: 'button', text: 'Edit area / schedule', onclick: () => openEditor(rule) }),
      el('button', { class: 'button ghost', type: 'button', text: rule.enabled ? 'Disable' : 'Enable',
        onclick: () => change(`api/guard/rules/${encodeURIComponent(rule.id)}`, 'PUT', { ...rule, enabled: !rule.enabled }) }),
      el('button', { class: 'button ghost danger', type: 'button', text: 'Remove', onclick: () => remove(rule) })))));
  }

  function drawIncidents(r) {
    if (!r.ok || !Array.isArray(r.data?.events)) {
      eventsSeen = '';
      incidentLine.textContent = messageOf(r) || 'Incidents are unavailable. Retrying…';
      return;
    }
    const seen = JSON.stringify(r.data.events);
    if (seen === eventsSeen && incidentLine.textContent === '') return;
    eventsSeen = seen;
    const events = listOf(r.data.events).filter((e) => typeof e.id === 'string');
    incidentLine.textContent = '';
    if (events.length === 0) {
      incidents.replaceChildren(el('p', { class: 'muted', text: 'No incidents yet.' }));
      return;
    }
    incidents.replaceChildren(...events.map((event) => el('button', {
      class: 'guard-incident', type: 'button', dataset: { incident: event.id }, onclick: () => openIncident(event),
    },
    el('img', { src: eventURL(event.id, '/photo?view=thumbnail'), alt: '', loading: 'lazy' }),
    el('span', { class: 'guard-incident-name', text: textOf(event.name) }),
    el('span', { text: localTime(event.at) }),
    el('span', { text: textOf(event.camera) }))));
  }

  async function refresh(signal) {
    const init = { cache: 'no-store', signal };
    const [rulesAnswer, eventsAnswer] = await Promise.all([
      fetchJSON('api/guard/rules', RequestLimitMs, init).catch(() => null),
      fetchJSON('api/guard/events', RequestLimitMs, init).catch(() => null),
    ]);
    if (signal.aborted) return;
    if (rulesAnswer?.ok && rulesAnswer.data && typeof rulesAnswer.data === 'object') {
      status.textContent = statusLine(rulesAnswer.data);
      drawRules(rulesAnswer.data);
    } else {
      status.textContent = messageOf(rulesAnswer) || 'Guard status is unavailable. Retrying…';
    }
    drawIncidents(eventsAnswer ?? { ok: false });
  }

  const stopPoll = startPoll(refresh, { every: RefreshEveryMs, element: status });
  const refreshNow = () => refresh(new AbortController().signal).catch(() => {});

  // A change of a rule from its card: the server's sentence when it refuses.
  async function change(url, method, body) {
    if (busy) return;
    busy = true;
    message.textContent = '';
    try {
      const r = await fetchJSON(url, RequestLimitMs, {
        method, cache: 'no-store',
        headers: body ? { 'Content-Type': 'application/json' } : undefined,
        body: body ? JSON.stringify(withoutId(body)) : undefined,
      });
      if (!r.ok) message.textContent = messageOf(r) || 'Guard could not be saved.';
    } catch {
      message.textContent = 'No answer from Vorn OS. Check the Guard areas before retrying.';
    }
    busy = false;
    rulesSeen = '';
    await refreshNow();
  }

  async function remove(rule) {
    if (!await confirmAction('Remove Guard area', `Remove "${rule.name}"? Its past incidents stay.`, 'Remove', { danger: true })) return;
    await change(`api/guard/rules/${encodeURIComponent(rule.id)}`, 'DELETE');
  }

  function track(dialog) {
    dialogs.add(dialog);
    dialog.addEventListener('close', () => { dialogs.delete(dialog); dialog.remove(); });
    document.body.append(dialog);
    dialog.showModal();
  }

  function openEditor(rule) {
    track(buildEditor(rule, { onSaved: () => { rulesSeen = ''; refreshNow(); } }));
  }

  function openIncident(event) {
    track(buildIncident(event));
  }

  return () => {
    stopPoll();
    for (const d of [...dialogs]) d.close();
  };
}

function withoutId(rule) {
  const { id, ...rest } = rule;
  return rest;
}

async function openCloud(message) {
  try {
    const m = await import(new URL('cloud-link.js', import.meta.url).href);
    m.openCloudOnPhone();
  } catch {
    message.textContent = 'Cloud notifications are not available in this build yet.';
  }
}

// ---------- the editor ----------

function numberField(label, value, min, max, unit) {
  const input = el('input', { type: 'number', min, max, step: 1, value: String(value), required: true });
  return { input, field: el('label', { class: 'field' }, `${label}${unit ? ` (${unit})` : ''}`, input) };
}

function buildEditor(rule, { onSaved }) {
  const editing = rule !== null;
  const base = editing ? rule : NewRule;
  const dialog = el('dialog', { class: 'dialog guard-editor' });
  const title = editing ? `Edit ${rule.name}` : 'Add protected area';

  const camera = el('select', { 'aria-label': 'Camera', required: true });
  const name = el('input', { type: 'text', maxlength: 80, value: base.name, 'aria-label': 'Area name', required: true });
  const canvas = el('canvas', { class: 'guard-canvas', width: Width, height: Height, 'aria-label': 'Camera picture with the protected area' });
  const tool = el('select', { 'aria-label': 'Draw' }, Tools.map(([value, text]) => el('option', { value, text })));
  const whole = el('button', { class: 'button ghost', type: 'button', text: 'Use whole image' });
  const clear = el('button', { class: 'button ghost', type: 'button', text: 'Clear points' });
  const maskName = el('input', { type: 'text', maxlength: 80, placeholder: 'Motion Mask', 'aria-label': 'Mask name', hidden: true });
  const saveMask = el('button', { class: 'button ghost', type: 'button', text: 'Save mask', hidden: true });
  const masksList = el('ul', { class: 'guard-masks', 'aria-label': 'Motion masks', hidden: true });
  const mode = el('select', { 'aria-label': 'Trigger' }, Modes.map(([value, text]) => el('option', { value, text })));
  mode.value = base.mode === 'motion' ? 'motion' : 'object';
  const from = el('input', { type: 'time', value: base.start.padStart(5, '0'), 'aria-label': 'From', required: true });
  const until = el('input', { type: 'time', value: base.end.padStart(5, '0'), 'aria-label': 'Until', required: true });
  const dayBoxes = Days.map((text, i) => el('input', { type: 'checkbox', value: String(i), checked: base.days.includes(i) }));
  const threshold = numberField('Sensitivity threshold', base.threshold, 5, 80, '% of area');
  const confirm = numberField('Confirm for', base.confirmSeconds, 2, 30, 's');
  const cooldown = numberField('Minimum alert gap', base.cooldownSeconds, 30, 3600, 's');
  const enabled = el('input', { type: 'checkbox', checked: base.enabled });
  const status = el('p', { class: 'status-line guard-editor-status', role: 'status' });
  const hint = el('p', { class: 'guard-hint muted', role: 'status' });
  const save = el('button', { class: 'button', type: 'submit', text: 'Save protected area' });

  const form = el('form', { class: 'guard-form', novalidate: true },
    el('div', { class: 'guard-picture' },
      el('div', { class: 'guard-tools' }, el('label', {}, 'Draw ', tool), whole, clear, maskName, saveMask),
      canvas, hint, masksList),
    el('div', { class: 'guard-fields' },
      el('label', { class: 'field' }, 'Camera', camera),
      el('label', { class: 'field' }, 'Area name', name),
      el('label', { class: 'field' }, 'Trigger', mode),
      el('div', { class: 'guard-pair' }, el('label', { class: 'field' }, 'From', from), el('label', { class: 'field' }, 'Until', until)),
      el('fieldset', { class: 'guard-days' }, el('legend', { text: 'Days the schedule starts' }),
        dayBoxes.map((box, i) => el('label', { class: 'choice' }, box, ` ${Days[i]}`))),
      threshold.field, confirm.field, cooldown.field,
      el('label', { class: 'switch' }, enabled, ' Enable Guard'),
      el('div', { class: 'dialog-actions' }, save),
      status));
  dialog.append(dialogHead(title, dialog), form);

  let zone = editing ? { x: rule.zone.x, y: rule.zone.y, w: rule.zone.w, h: rule.zone.h } : { x: 0.1, y: 0.1, w: 0.8, h: 0.8 };
  let points = editing && Array.isArray(rule.zone.points) && rule.zone.points.length >= 3 ? rule.zone.points.map((p) => ({ ...p })) : [];
  let maskPoints = [];
  let masks = [];
  let picture = null;  // the newest frame of the chosen camera, as a bitmap
  let drag = null;
  let saving = false;

  // ----- drawing -----

  const ctx = canvas.getContext('2d');
  const drawShape = (shape, closed) => {
    ctx.beginPath();
    shape.forEach((p, i) => (i ? ctx.lineTo(p.x * Width, p.y * Height) : ctx.moveTo(p.x * Width, p.y * Height)));
    if (closed) ctx.closePath();
  };
  function paint() {
    ctx.clearRect(0, 0, Width, Height);
    if (picture) ctx.drawImage(picture, 0, 0, Width, Height);
    else {
      ctx.fillStyle = '#111';
      ctx.fillRect(0, 0, Width, Height);
      ctx.fillStyle = '#aaa';
      ctx.font = '20px sans-serif';
      ctx.textAlign = 'center';
      ctx.fillText('Waiting for the camera picture…', Width / 2, Height / 2);
    }
    // A dark line under a bright one shows on any picture.
    const outline = (colour) => {
      ctx.lineWidth = 6;
      ctx.strokeStyle = 'rgba(0, 0, 0, 0.75)';
      ctx.stroke();
      ctx.lineWidth = 3;
      ctx.strokeStyle = colour;
      ctx.stroke();
    };
    const area = () => {
      if (points.length) drawShape(points, points.length >= 3);
      else {
        ctx.beginPath();
        ctx.rect(zone.x * Width, zone.y * Height, zone.w * Width, zone.h * Height);
      }
    };
    // Outside the area the picture is dimmed.
    if (points.length === 0 || points.length >= 3) {
      area();
      ctx.rect(Width, 0, -Width, Height);
      ctx.fillStyle = 'rgba(0, 0, 0, 0.45)';
      ctx.fill('evenodd');
    }
    for (const m of masks) {
      drawShape(m.points, true);
      ctx.fillStyle = 'rgba(40, 40, 40, 0.75)';
      ctx.fill();
      outline('#d4d4d4');
    }
    if (maskPoints.length) {
      drawShape(maskPoints, maskPoints.length >= 3);
      outline('#fbbf24');
    }
    area();
    outline('#34d399');
    const handles = (list, colour) => {
      for (const p of list) {
        ctx.fillStyle = '#000';
        ctx.fillRect(p.x * Width - 6, p.y * Height - 6, 12, 12);
        ctx.fillStyle = colour;
        ctx.fillRect(p.x * Width - 4, p.y * Height - 4, 8, 8);
      }
    };
    handles(points, '#34d399');
    handles(maskPoints, '#fbbf24');
  }

  const at = (e) => {
    const box = canvas.getBoundingClientRect();
    return {
      x: round(Math.min(1, Math.max(0, (e.clientX - box.left) / box.width))),
      y: round(Math.min(1, Math.max(0, (e.clientY - box.top) / box.height))),
    };
  };
  canvas.addEventListener('pointerdown', (e) => {
    const p = at(e);
    if (tool.value === 'rectangle') {
      drag = p;
      points = [];
      zone = { x: p.x, y: p.y, w: 0, h: 0 };
      canvas.setPointerCapture?.(e.pointerId);
    } else if (tool.value === 'polygon') {
      points.push(p);
      if (points.length >= 3) zone = boundingZone(points);
    } else {
      maskPoints.push(p);
    }
    paint();
  });
  canvas.addEventListener('pointermove', (e) => {
    if (!drag) return;
    const p = at(e);
    zone = { x: Math.min(drag.x, p.x), y: Math.min(drag.y, p.y), w: round(Math.abs(p.x - drag.x)), h: round(Math.abs(p.y - drag.y)) };
    paint();
  });
  const endDrag = () => { drag = null; };
  canvas.addEventListener('pointerup', endDrag);
  canvas.addEventListener('pointercancel', endDrag);

  const showTool = () => {
    const masking = tool.value === 'mask';
    maskName.hidden = !masking;
    saveMask.hidden = !masking;
    hint.textContent = tool.value === 'polygon' ? 'Click the corners of the area on the picture.'
      : masking ? 'Click the corners of a part of the picture that Guard should ignore, then save the mask.'
        : 'Drag over the picture to draw the protected area.';
  };
  tool.addEventListener('change', showTool);
  whole.addEventListener('click', () => {
    zone = { x: 0, y: 0, w: 1, h: 1 };
    points = [];
    paint();
  });
  clear.addEventListener('click', () => {
    if (tool.value === 'mask') maskPoints = [];
    else points = [];
    paint();
  });

  // ----- masks of the chosen camera -----

  function drawMasks() {
    masksList.hidden = masks.length === 0;
    masksList.replaceChildren(el('li', { class: 'guard-masks-title', text: 'Motion masks' }), ...masks.map((m) => el('li', { dataset: { mask: m.id } }, textOf(m.name),
      el('button', { class: 'button ghost', type: 'button', text: 'Remove', 'aria-label': `Remove ${textOf(m.name)}`,
        onclick: () => removeMask(m) }))));
    paint();
  }
  async function loadMasks() {
    try {
      const r = await fetchJSON('api/guard/masks', RequestLimitMs, { cache: 'no-store' });
      if (!r.ok) { hint.textContent = messageOf(r) || 'Motion masks are unavailable.'; return; }
      masks = listOf(r.data?.masks).filter((m) => m.camera === camera.value && Array.isArray(m.points));
      drawMasks();
    } catch { /* the masks stay as drawn; asked again with the next camera choice */ }
  }
  saveMask.addEventListener('click', async () => {
    try {
      const r = await fetchJSON('api/guard/masks', RequestLimitMs, {
        method: 'POST', cache: 'no-store', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ camera: camera.value, name: maskName.value, points: maskPoints }),
      });
      if (!r.ok) { hint.textContent = messageOf(r) || 'Could not save motion mask.'; return; }
      maskPoints = [];
      maskName.value = '';
      hint.textContent = 'Motion mask saved.';
      await loadMasks();
    } catch {
      hint.textContent = 'Could not save motion mask.';
    }
  });
  async function removeMask(mask) {
    try {
      const r = await fetchJSON(`api/guard/masks/${encodeURIComponent(mask.id)}`, RequestLimitMs, { method: 'DELETE', cache: 'no-store' });
      hint.textContent = r.ok ? 'Motion mask removed.' : messageOf(r) || 'Motion mask not found.';
    } catch {
      hint.textContent = 'No answer from Vorn OS. Check the masks before retrying.';
    }
    await loadMasks();
  }

  // ----- the camera picture -----

  async function frame(signal) {
    const name = camera.value;
    if (!name) return;
    for (const view of ['grid', 'main']) {
      try {
        const blob = await fetchWithin(`api/cameras/${encodeURIComponent(name)}/frame?view=${view}`, FrameLimitMs,
          { cache: 'no-store', signal }, (r) => (r.ok ? r.blob() : null));
        if (!blob) continue;
        const bitmap = await createImageBitmap(blob);
        if (camera.value !== name) return;
        picture?.close?.();
        picture = bitmap;
        canvas.dataset.loaded = 'true';
        paint();
        return;
      } catch {
        if (signal.aborted) return;
      }
    }
  }
  const stopFrames = startPoll(frame, { every: FrameEveryMs, element: canvas });
  camera.addEventListener('change', () => {
    picture = null;
    delete canvas.dataset.loaded;
    maskPoints = [];
    paint();
    loadMasks();
  });

  fetchJSON('api/cameras', CamerasLimitMs, { cache: 'no-store' }).then((r) => {
    const names = listOf(r.data).map((c) => c.name).filter((n) => typeof n === 'string');
    let wanted = editing ? rule.camera : '';
    if (!editing) {
      try { wanted = sessionStorage.getItem(CameraKey) ?? ''; } catch { wanted = ''; }
    }
    if (wanted && !names.includes(wanted)) names.unshift(wanted);
    camera.replaceChildren(...names.map((n) => el('option', { value: n, text: n })));
    if (wanted) camera.value = wanted;
    if (!r.ok) status.textContent = 'Camera list unavailable. Reopen the editor to retry.';
    loadMasks();
  }).catch(() => { status.textContent = 'Camera list unavailable. Reopen the editor to retry.'; });

  // ----- saving -----

  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    if (saving) return;
    const days = dayBoxes.filter((b) => b.checked).map((b) => Number(b.value));
    const problem = editorProblem(zone, days, Boolean(picture));
    if (problem) { status.textContent = problem; return; }
    const body = {
      camera: camera.value,
      name: name.value,
      enabled: enabled.checked,
      mode: mode.value,
      zone: { x: round(zone.x), y: round(zone.y), w: round(zone.w), h: round(zone.h), ...(points.length >= 3 ? { points } : {}) },
      start: from.value,
      end: until.value,
      days,
      threshold: Number(threshold.input.value),
      confirmSeconds: Number(confirm.input.value),
      cooldownSeconds: Number(cooldown.input.value),
      ...(editing && Array.isArray(rule.targetClasses) ? { targetClasses: rule.targetClasses } : {}),
      ...(editing && rule.retentionDays ? { retentionDays: rule.retentionDays } : {}),
    };
    saving = true;
    save.disabled = true;
    status.textContent = 'Saving…';
    try {
      const url = editing ? `api/guard/rules/${encodeURIComponent(rule.id)}` : 'api/guard/rules';
      const r = await fetchJSON(url, RequestLimitMs, {
        method: editing ? 'PUT' : 'POST', cache: 'no-store',
        headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
      });
      if (r.ok) {
        dialog.close();
        onSaved();
      } else {
        status.textContent = messageOf(r) || 'Guard could not be saved.';
      }
    } catch {
      status.textContent = 'No answer from Vorn OS. Check the Guard areas before retrying.';
    }
    saving = false;
    save.disabled = false;
  });

  dialog.addEventListener('close', () => { stopFrames(); picture?.close?.(); });
  showTool();
  paint();
  return dialog;
}

// ---------- an incident ----------

function buildIncident(event) {
  const dialog = el('dialog', { class: 'dialog guard-incident-dialog' });
  const photo = el('img', { src: eventURL(event.id, '/photo'), alt: `Guard incident photo · ${textOf(event.name)}` });
  const video = el('video', { controls: true, playsinline: true, preload: 'metadata', hidden: true });
  const note = el('p', { class: 'guard-note muted', role: 'status', text: incidentNote(event) });
  const actions = el('div', { class: 'dialog-actions' },
    el('button', { class: 'button ghost', type: 'button', text: 'Export photo to USB',
      onclick: () => openUsbExport({ exportURL: eventURL(event.id, '/export'), format: 'jpg' }) }));
  if (event.clipReady) {
    const original = event.originalReady === true;
    let fellBack = false;
    const play = el('button', { class: 'button', type: 'button', text: original ? 'Play high-resolution clip' : 'Play preview' });
    const fallBack = () => {
      if (!original || fellBack) return;
      fellBack = true;
      video.src = eventURL(event.id, '/clip');
      video.play().catch(() => {});
      note.textContent = CodecFallback;
      play.textContent = 'Play preview';
    };
    // A picture the browser cannot decode ends in an error, or in a video with no picture.
    video.addEventListener('error', fallBack);
    video.addEventListener('loadedmetadata', () => { if (video.videoWidth === 0) fallBack(); });
    play.addEventListener('click', () => {
      photo.hidden = true;
      video.hidden = false;
      if (!video.src) video.src = eventURL(event.id, original ? '/original' : '/clip');
      video.play().catch(() => {});
    });
    actions.append(play);
  }
  actions.append(el('button', { class: 'button ghost', type: 'button', text: 'Export original video to USB', disabled: event.originalReady !== true,
    onclick: () => openUsbExport({ exportURL: eventURL(event.id, '/export'), format: 'mp4' }) }));
  dialog.append(
    dialogHead(`${textOf(event.name)} · ${textOf(event.camera)}`, dialog),
    el('p', { class: 'muted', text: localTime(event.at) }),
    el('div', { class: 'guard-stage' }, photo, video),
    note,
    actions);
  dialog.addEventListener('close', () => { video.pause(); video.removeAttribute('src'); video.load(); });
  return dialog;
}
