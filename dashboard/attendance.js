// Attendance control room: the day's check-ins and check-outs at the gate cameras, with the
// present, late and offline-queue counters of GET /api/attendance/logs.
import { el } from './shell/dom.js';
import { runControlRoom, snapshotImage, stat, syncBadge, timeText } from './control-room.js';

const Empty = 'No attendance check-ins recorded today yet.';

export function attendanceLine(entry) {
  const who = [entry.role, entry.departmentOrClass].filter(Boolean).join(' · ');
  return el('li', { class: 'room-line', dataset: { status: entry.status ?? '' } },
    snapshotImage(entry.snapshotBase64, entry.personName ?? ''),
    el('div', { class: 'room-main' },
      el('strong', { class: 'room-title', text: entry.personName ?? '' }),
      el('span', { class: 'room-sub', text: who })),
    el('span', { class: 'room-camera', text: entry.cameraName ?? '' }),
    el('span', { class: 'room-time', text: `In ${timeText(entry.checkInAt)}` }),
    el('span', { class: 'room-time', text: `Out ${timeText(entry.checkOutAt)}` }),
    entry.status === 'LATE' ? el('span', { class: 'room-badge late', text: 'Late' }) : null,
    syncBadge(entry.syncedToPendrix, 'Pendrix Synced', 'Local Queue'));
}

function draw(data) {
  document.getElementById('room-stats').replaceChildren(
    stat('Date', data.todayDate || 'Today', 'date'),
    stat('Present', data.presentCount ?? 0, 'present'),
    stat('Late', data.lateCount ?? 0, 'late'),
    stat('Offline Queue', data.queuedSync ?? 0, 'queued'));
  const logs = Array.isArray(data.logs) ? data.logs : [];
  document.getElementById('room-list').replaceChildren(
    ...(logs.length ? logs.map(attendanceLine) : [el('li', { class: 'room-empty', text: Empty })]));
}

// Only on the page itself; the tests import the pure parts.
if (typeof document !== 'undefined') runControlRoom('api/attendance/logs', draw);
