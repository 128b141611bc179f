// Hospitality control room: the floor grid of table zones with "Mark Clean" for tables left
// with tableware, the kitchen hygiene violations, and the VIP arrivals and valet plates of
// GET /api/hospitality/dashboard.
import { el } from './shell/dom.js';
import { fetchJSON } from './shell/poll.js';
import { runControlRoom, snapshotImage, timeText } from './control-room.js';

const LimitMs = 8000;
const NoTables = 'No table zones configured yet (e.g. Table-01, VIP-05).';
const NoHygiene = 'All kitchen zones compliant.';
const NoGuests = 'No VIP arrivals or valet plates logged yet.';

export function tableBadge(table) {
  if (table.status === 'NEEDS_CLEANING') return ['cleaning', 'Needs Cleaning'];
  if (table.status === 'OCCUPIED') return ['occupied', `Occupied (${table.dwellSeconds ?? 0}s)`];
  return ['vacant', 'Vacant / Ready'];
}

const synced = (entry) => el('span', { class: `room-badge ${entry.syncedToPendrix ? 'synced' : 'queued'}`, text: entry.syncedToPendrix ? 'Synced' : 'Queued' });

let redraw = () => {};

async function markClean(table, button) {
  button.disabled = true;
  const status = document.getElementById('room-status');
  try {
    const answer = await fetchJSON('api/hospitality/tables', LimitMs, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ zoneName: table.zoneName, cameraName: table.cameraName, action: 'mark_clean' }),
    });
    if (!answer.ok) status.textContent = answer.data?.message ?? 'Could not mark the table clean.';
  } catch {
    status.textContent = 'Could not mark the table clean.';
  }
  redraw();
}

function tableCard(table) {
  const [kind, label] = tableBadge(table);
  const card = el('article', { class: `room-table ${kind}`, dataset: { zone: table.zoneName } },
    el('strong', { class: 'room-title', text: table.zoneName }),
    el('span', { class: 'room-sub', text: table.cameraName ?? '' }),
    el('span', { class: `room-badge ${kind}`, text: label }));
  if (kind === 'cleaning') {
    const button = el('button', { class: 'button', type: 'button', text: 'Mark Clean' });
    button.addEventListener('click', () => markClean(table, button));
    card.append(button);
  }
  return card;
}

const empty = (text) => el('li', { class: 'room-empty', text });

function draw(data) {
  const tables = Array.isArray(data.tables) ? data.tables : [];
  document.getElementById('room-tables').replaceChildren(
    ...(tables.length ? tables.map(tableCard) : [el('p', { class: 'room-empty', text: NoTables })]));

  const hygiene = Array.isArray(data.hygieneLogs) ? data.hygieneLogs : [];
  document.getElementById('room-hygiene').replaceChildren(...(hygiene.length ? hygiene.map((h) => el('li', { class: 'room-line' },
    snapshotImage(h.snapshotBase64, ''),
    el('div', { class: 'room-main' },
      el('strong', { class: 'room-title violation', text: Array.isArray(h.violations) ? h.violations.join(', ') : 'Violation' }),
      el('span', { class: 'room-sub', text: `${h.zoneName ?? ''} · ${h.cameraName ?? ''}` })),
    el('span', { class: 'room-time', text: timeText(h.occurredAt) }), synced(h))) : [empty(NoHygiene)]));

  const vip = Array.isArray(data.vipLogs) ? data.vipLogs : [];
  const valet = Array.isArray(data.valetLogs) ? data.valetLogs : [];
  const guests = [
    ...vip.map((v) => el('li', { class: 'room-line', dataset: { kind: 'vip' } }, snapshotImage(v.snapshotBase64, v.guestName ?? ''),
      el('div', { class: 'room-main' }, el('strong', { class: 'room-title', text: `VIP: ${v.guestName ?? ''}` }),
        el('span', { class: 'room-sub', text: v.cameraName ?? '' })),
      el('span', { class: 'room-time', text: timeText(v.arrivedAt) }), synced(v))),
    ...valet.map((v) => el('li', { class: 'room-line', dataset: { kind: 'valet' } }, snapshotImage(v.snapshotBase64, v.plateNumber ?? ''),
      el('div', { class: 'room-main' }, el('strong', { class: 'room-title plate', text: v.plateNumber ?? '' }),
        el('span', { class: 'room-sub', text: v.cameraName ?? '' })),
      el('span', { class: 'room-time', text: timeText(v.detectedAt) }), synced(v))),
  ];
  document.getElementById('room-guests').replaceChildren(...(guests.length ? guests : [empty(NoGuests)]));
}

// Only on the page itself; the tests import the pure parts.
if (typeof document !== 'undefined') redraw = runControlRoom('api/hospitality/dashboard', draw);
