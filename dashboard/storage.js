// The Storage page: one card per attached disk and per storage role, the storage pool
// graph, disk names and the live refresh on disk events; and the overview's storage figure.
import { el, row } from './shell/dom.js';
import { fetchJSON, startPoll } from './shell/poll.js';
import { dialogHead, shareBar, shareRing } from './shell/header.js';
import { decimalSize } from './shell/format.js';
import { assignmentForm, volumeChoices } from './storage-assign.js';

const InventoryEveryMs = 5000;
const InventoryLimitMs = 4000;
const EventDelayMs = 150;
const RenameLimitMs = 5000;
const SummaryEveryMs = 10000;
const ClearStartLimitMs = 5000;
const ClearPollEveryMs = 2000;
const ClearPollLimitMs = 47000;  // the poll that runs the clear waits for the helper
const ClearCancelLimitMs = 4000;

export const StatusLabels = {
  unassigned: 'Unassigned',
  conflict: 'Assignment conflict',
  missing: 'Disk disconnected',
  unmounted: 'Disk attached, volume not mounted',
  'read-only': 'Read-only volume',
  'usage-unavailable': 'Mounted · Free space unavailable',
  full: 'Disk full',
  'low-space': 'Low space',
  mounted: 'Mounted',
};

const RoleTitles = { recordings: 'Recording storage', media: 'Media storage' };

const ScopeHints = {
  saved: 'Leave blank to restore the original name.',
  attachment: "This drive's custom name is available while it stays connected in this session.",
  session: 'This custom name is kept for the current session.',
};

const text = (v) => (typeof v === 'string' ? v : '');
const list = (v) => (Array.isArray(v) ? v.filter((x) => x && typeof x === 'object') : []);

// Capacity in decimal units with one decimal ("2.0 TB").
export const capacity = (bytes) => decimalSize(bytes, { oneDecimal: true });

function descendants(device) {
  const out = [];
  const visit = (d) => {
    out.push(d);
    for (const c of list(d.children)) visit(c);
  };
  visit(device);
  return out;
}

const mountsOf = (d) => (Array.isArray(d.mountpoints) ? d.mountpoints.filter((m) => typeof m === 'string' && m !== '') : []);

export function diskTitle(disk) {
  return text(disk.displayName) || text(disk.model) || text(disk.name);
}

// "System disk", the role tags of the roles whose volume lies on the disk, else "Attached disk".
export function diskTags(disk, roles) {
  const nodes = descendants(disk);
  const tags = [];
  if (nodes.some((n) => mountsOf(n).includes('/'))) tags.push('System disk');
  for (const role of list(roles)) {
    if (text(role.device) && nodes.some((n) => n.path === role.device) && RoleTitles[role.role]) tags.push(RoleTitles[role.role]);
  }
  return tags.length ? tags : ['Attached disk'];
}

// The part of the disk in use, from the sum of its volumes' available space; null when unknown.
export function usedFraction(disk) {
  const size = Number.isFinite(disk.size) && disk.size > 0 ? disk.size : 0;
  const free = descendants(disk).filter((n) => Number.isFinite(n.fsavail)).map((n) => n.fsavail);
  if (!size || free.length === 0) return null;
  const sum = free.reduce((a, b) => a + b, 0);
  return Math.max(0, Math.min(1, (size - sum) / size));
}

// The overview's figure from an inventory.
export function storageSummary(inventory) {
  const roles = list(inventory?.roles).filter((r) => r.status !== 'unassigned');
  if (roles.length === 0) return 'Unassigned';
  if (roles.some((r) => r.status !== 'mounted')) return 'Check Storage';
  return `${roles.length} mounted`;
}

// The four slices of the pool graph over totalBytes.
export function poolShares(b) {
  const total = Number.isFinite(b?.totalBytes) && b.totalBytes > 0 ? b.totalBytes : 0;
  const part = (v) => (Number.isFinite(v) && v > 0 ? v : 0);
  const models = part(b?.aiModelsUsedBytes);
  const reserve = Math.max(0, part(b?.osAndModelsReserveBytes) - models);
  const recordings = part(b?.recordingsUsedBytes);
  const raw = [
    { key: 'reserve', color: '#f97316', label: 'OS, OTA & AI Reserve', bytes: reserve },
    { key: 'models', color: '#a78bfa', label: 'AI Models Installed', bytes: models },
    { key: 'recordings', color: '#38bdf8', label: 'CCTV Loop Recordings', bytes: recordings },
    { key: 'free', color: '#22c55e', label: 'Free', bytes: Math.max(0, total - reserve - models - recordings) },
  ];
  let sum = 0;
  return raw.map((s) => {
    const percent = total > 0 ? Math.max(0, Math.min((s.bytes / total) * 100, 100 - sum)) : 0;
    sum += percent;
    return { ...s, percent };
  });
}

export function retentionLabel(b) {
  if (text(b?.retentionStatus).trim()) return b.retentionStatus;
  if (Number.isFinite(b?.estimatedRetentionDays) && b.estimatedRetentionDays > 0) return `${b.estimatedRetentionDays.toFixed(1)} days`;
  return 'Calculating…';
}

export function loopBadge(b) {
  if (b?.loopRotating) return 'Loop Full · Auto-Rotating';
  if (b?.loopActive) return 'Continuous FIFO Loop Active';
  return 'Standard Storage';
}

function drawPool(b) {
  const shares = poolShares(b);
  const oldest = text(b.oldestClipAt) ? new Date(b.oldestClipAt) : null;
  const clips = Number.isFinite(b.recordingsClipCount) ? b.recordingsClipCount : 0;
  const details = [
    '',
    ` · ${capacity(b.aiModelsHeadroomBytes)} headroom`,
    ` · ${clips} clips`,
    '',
  ];
  const legend = el('dl', { class: 'facts legend' },
    shares.map((s, i) => row(s.label, `${capacity(s.bytes)}${details[i]}`)),
    row('Available Recording Buffer', capacity(b.recordingsAvailableBytes)),
    row('Estimated Retention', retentionLabel(b)),
    row('Oldest Clip Kept', oldest && !Number.isNaN(oldest.getTime()) ? oldest.toLocaleString() : 'No clips yet'));
  for (const [i, dt] of [...legend.querySelectorAll('dt')].slice(0, 4).entries()) {
    dt.prepend(el('span', { class: `swatch share-${shares[i].key}`, 'aria-hidden': 'true' }));
  }
  return el('div', { class: 'disk-graph' },
    el('div', { class: 'storage-pool' },
      el('div', { class: 'disk-total' }, shareRing(shares)),
      el('div', {}, el('p', { class: 'figure', text: capacity(b.totalBytes) }),
        el('span', { class: 'badge storage-badge', text: loopBadge(b) }))),
    shareBar(shares), legend);
}

function volumesTable(disk) {
  const rows = list(disk.children).length ? descendants(disk).slice(1) : (text(disk.fstype) ? [disk] : []);
  if (rows.length === 0) return el('p', { class: 'sub', text: 'No volumes' });
  return el('table', { class: 'volumes' },
    el('thead', {}, el('tr', {}, ['Volume', 'File system', 'Mounted at', 'Capacity', 'Available'].map((h) => el('th', { text: h })))),
    el('tbody', {}, rows.map((v) => el('tr', {},
      el('td', { text: text(v.name) }),
      el('td', { text: text(v.fstype) || '—' }),
      el('td', { text: mountsOf(v).join(', ') || 'Unmounted' }),
      el('td', { text: capacity(v.size) }),
      el('td', { text: Number.isFinite(v.fsavail) ? capacity(v.fsavail) : '—' })))));
}

export function showStorage(container) {
  const pool = el('section', { class: 'storage-card storage-pool-card' }, el('h3', { text: 'Storage pool' }),
    el('p', { class: 'status-line', text: 'Loading storage pool graph…' }));
  const status = el('p', { class: 'status-line', text: 'Reading disks…' });
  const disks = el('div', { class: 'storage-cards disk-cards' });
  const roles = el('div', { class: 'storage-cards role-cards' });
  const dialog = el('dialog', { class: 'dialog rename-dialog' });
  const page = el('div', { class: 'storage-page' }, pool, status, el('h3', { text: 'Disks' }), disks,
    el('h3', { text: 'Storage roles' }), roles, dialog);
  container.replaceChildren(page);

  let closed = false;
  let running = false;
  let queued = false;
  let events = null;
  let eventTimer = null;
  let inventory = null;
  const controller = new AbortController();

  async function loadPool() {
    try {
      const r = await fetchJSON('api/storage/breakdown', InventoryLimitMs, { cache: 'no-store', signal: controller.signal });
      if (closed || !r.ok || !r.data || typeof r.data !== 'object') return;
      pool.replaceChildren(el('h3', { text: 'Storage pool' }), drawPool(r.data));
    } catch {
      // The graph keeps saying it is loading.
    }
  }

  function openEvents() {
    if (events || closed || typeof EventSource !== 'function') return;
    events = new EventSource('api/storage/events');
    events.addEventListener('open', () => refresh());
    events.addEventListener('message', () => {
      clearTimeout(eventTimer);
      eventTimer = setTimeout(() => refresh(), EventDelayMs);
    });
  }

  // A refresh asked for while one runs is run once as soon as it ends.
  const assignForms = new Map();
  async function refresh() {
    if (closed) return;
    if (running) {
      queued = true;
      return;
    }
    running = true;
    try {
      const r = await fetchJSON('api/storage', InventoryLimitMs, { cache: 'no-store', signal: controller.signal });
      if (closed) return;
      if (!r.ok || !r.data || typeof r.data !== 'object') {
        status.textContent = text(r.data?.error) || 'Disk inventory is temporarily unavailable.';
        status.hidden = false;
      } else {
        inventory = r.data;
        status.hidden = true;
        draw(inventory);
        if (inventory.mode !== 'preview') openEvents();
      }
    } catch {
      if (!closed) {
        status.textContent = 'Disk inventory is temporarily unavailable.';
        status.hidden = false;
      }
    } finally {
      running = false;
      if (queued && !closed) {
        queued = false;
        refresh();
      }
    }
  }

  function draw(inv) {
    const devices = list(inv.blockdevices);
    disks.replaceChildren(...(devices.length ? devices.map((d) => diskCard(d, inv.roles)) : [el('p', { class: 'sub', text: 'No disks found.' })]));
    roles.replaceChildren(...list(inv.roles).map((r) => roleCard(r, inv)));
  }

  function diskCard(disk, roleList) {
    const title = diskTitle(disk);
    const meta = [text(disk.path), text(disk.tran).toUpperCase(), disk.ro ? 'Read-only' : ''].filter(Boolean).join(' · ');
    const used = usedFraction(disk);
    const bar = el('div', { class: 'usage-bar', role: 'img', 'aria-label': used === null ? 'Usage unavailable' : `${Math.round(used * 100)} % used` });
    if (used !== null) {
      const fill = el('span');
      fill.style.width = `${used * 100}%`;
      bar.append(fill);
    }
    const head = el('h3', {}, el('span', { class: 'disk-title', text: title }),
      text(disk.diskId) ? el('button', { class: 'button ghost rename', type: 'button', text: 'Rename', onclick: () => openRename(disk) }) : null);
    return el('article', { class: 'storage-card disk-card', dataset: { name: text(disk.name) } }, head,
      text(disk.displayName) && text(disk.model) && disk.model !== disk.displayName ? el('p', { class: 'sub model', text: disk.model }) : null,
      el('p', { class: 'sub', text: meta }),
      text(disk.serial) ? el('p', { class: 'sub', text: `Serial ${disk.serial}` }) : null,
      el('p', { class: 'capacity', text: capacity(disk.size) }),
      bar,
      el('div', { class: 'storage-tags' }, diskTags(disk, roleList).map((t) => el('span', { class: `storage-tag${t === 'Attached disk' ? '' : ' role'}`, text: t }))),
      volumesTable(disk));
  }

  function roleCard(role, inv) {
    const label = StatusLabels[role.status] ?? text(role.status);
    const card = el('article', { class: 'storage-card role-card', dataset: { role: text(role.role) } },
      el('h3', { text: RoleTitles[role.role] ?? text(role.role) }),
      el('p', {}, el('span', { class: 'role-status', dataset: { status: text(role.status) }, text: label })),
      text(role.device) ? el('p', { class: 'sub', text: role.device }) : null,
      Number.isFinite(role.free) ? el('p', { class: 'sub', text: `${capacity(role.free)} available` }) : null,
      role.sharedSystemDisk ? el('p', { class: 'sub shared', text: 'Recordings share the system disk. Keep free space for Korvel Vorn.' }) : null);
    if (role.status === 'unassigned') card.append(keptAssignForm(role.role, inv));
    if (role.role === 'recordings' && role.status !== 'unassigned') {
      const clear = el('button', { class: 'button danger clear-recordings', type: 'button', text: 'Format / Clear Recordings…' });
      clear.addEventListener('click', () => openClear(role));
      card.append(clear);
    }
    return card;
  }

  // A form being filled in survives the refresh as long as it would offer the same volumes.
  function keptAssignForm(role, inv) {
    const key = JSON.stringify([volumeChoices(role, inv.blockdevices), inv.mode]);
    const kept = assignForms.get(role);
    if (kept && kept.key === key) return kept.form;
    const form = assignmentForm(role, inv.blockdevices, inv.mode === 'preview', () => { loadPool(); refresh(); });
    assignForms.set(role, { key, form });
    return form;
  }

  // Clearing recordings always waits for the linked phone: start, show the QR, poll, cancel on close.
  function openClear(role) {
    const message = el('p', { class: 'status-line clear-message', role: 'status' });
    const qr = el('img', { class: 'clear-qr', width: '260', height: '260', alt: 'Approval QR code', hidden: true });
    const send = el('button', { class: 'button danger', type: 'button', text: 'Send Approval Request to Linked Phone' });
    const erased = role.sharedSystemDisk
      ? 'Only the saved recordings in korvel-recordings/ are erased. The operating system, settings and AI models on the shared system disk stay untouched.'
      : 'Only the saved recordings in korvel-recordings/ are erased.';
    dialog.replaceChildren(dialogHead('Mobile-Approved Recording Format', dialog),
      el('p', { text: erased }), el('p', { class: 'sub', text: 'Your linked phone must approve before anything is erased.' }),
      qr, message, el('div', { class: 'dialog-actions' }, send));
    let key = '';
    let qrURL = '';
    let timer = null;
    const stop = () => { clearTimeout(timer); timer = null; };
    dialog.addEventListener('close', () => {
      stop();
      if (qrURL) URL.revokeObjectURL(qrURL);
      if (key) fetch('api/storage/recordings/clear-approval', {
        method: 'DELETE', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ token: key }),
        signal: AbortSignal.timeout(ClearCancelLimitMs),
      }).catch(() => {});
      key = '';
    }, { once: true });
    async function poll() {
      if (!key || !dialog.open) return;
      try {
        const r = await fetchJSON('api/storage/recordings/clear-approval/result', ClearPollLimitMs, {
          method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ token: key }),
        });
        if (!dialog.open) return;
        if (r.status === 202) {
          timer = setTimeout(poll, ClearPollEveryMs);
          return;
        }
        key = '';
        qr.hidden = true;
        message.textContent = text(r.data?.message) || (r.ok ? 'Recordings cleared.' : 'Format blocked or declined.');
        if (r.ok) {
          loadPool();
          refresh();
        }
      } catch {
        message.textContent = 'Unable to reach approval service.';
      }
    }
    send.addEventListener('click', async () => {
      send.disabled = true;
      message.textContent = '';
      try {
        const r = await fetchJSON('api/storage/recordings/clear-approval', ClearStartLimitMs, { method: 'POST' });
        if (!r.ok || !text(r.data?.token)) {
          message.textContent = text(r.data?.message) || 'Blocked: paired mobile phone required.';
          send.disabled = false;
          return;
        }
        key = r.data.token;
        // The page's policy admits blob: images, not data: ones.
        const bytes = Uint8Array.from(atob(text(r.data.png)), (c) => c.charCodeAt(0));
        qrURL = URL.createObjectURL(new Blob([bytes], { type: 'image/png' }));
        qr.src = qrURL;
        qr.hidden = false;
        message.textContent = 'Approval sent! Open Korvel Vorn on your linked phone to Approve (or scan this QR).';
        timer = setTimeout(poll, ClearPollEveryMs);
      } catch {
        message.textContent = 'Unable to reach approval service.';
        send.disabled = false;
      }
    });
    if (!dialog.open) dialog.showModal();
  }

  function openRename(disk) {
    const input = el('input', { name: 'name', maxlength: '60', placeholder: text(disk.model) || text(disk.name), value: text(disk.displayName) });
    const message = el('p', { class: 'status-line', role: 'status' });
    const save = el('button', { class: 'button', type: 'submit', text: 'Save' });
    const form = el('form', {},
      el('label', {}, el('span', { text: 'Disk name' }), input),
      el('p', { class: 'sub', text: ScopeHints[disk.nameScope] ?? '' }), message,
      el('div', { class: 'dialog-actions' }, save));
    dialog.replaceChildren(dialogHead(`Rename ${diskTitle(disk)}`, dialog), form);
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      save.disabled = true;
      message.textContent = '';
      try {
        const r = await fetchJSON(`api/storage/disks/${encodeURIComponent(disk.diskId)}/name`, RenameLimitMs, {
          method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ name: input.value }),
        });
        if (r.ok) {
          dialog.close();
        } else {
          message.textContent = text(r.data?.message) || 'Could not save the disk name.';
        }
        if (r.ok || r.status === 404) refresh();
      } catch {
        message.textContent = 'Could not confirm the name change. Refresh disks and check the name.';
      }
      save.disabled = false;
    });
    if (!dialog.open) dialog.showModal();
    input.focus();
  }

  loadPool();
  const stopPoll = startPoll(() => refresh(), { every: InventoryEveryMs, element: page });
  return () => {
    closed = true;
    stopPoll();
    controller.abort();
    clearTimeout(eventTimer);
    events?.close();
    if (dialog.open) dialog.close();
  };
}

export function showStorageSummary(element) {
  return startPoll(async (signal) => {
    try {
      const r = await fetchJSON('api/storage', InventoryLimitMs, { cache: 'no-store', signal });
      element.textContent = r.ok && r.data && typeof r.data === 'object' ? storageSummary(r.data) : 'Unavailable';
    } catch {
      element.textContent = 'Unavailable';
    }
  }, { every: SummaryEveryMs, element });
}
