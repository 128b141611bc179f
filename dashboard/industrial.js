// Industrial safety control room: the logged PPE violations with the compliance score and
// the offline queue of GET /api/industrial/logs.
import { el } from './shell/dom.js';
import { runControlRoom, snapshotImage, stat, syncBadge, timeText } from './control-room.js';

const Empty = 'All monitored zones are PPE compliant.';

export function violationLine(log) {
  const missing = Array.isArray(log.violations) ? log.violations.join(', ') : '';
  return el('li', { class: 'room-line' },
    snapshotImage(log.snapshotBase64, missing),
    el('div', { class: 'room-main' },
      el('strong', { class: 'room-title violation', text: missing || 'Violation' }),
      el('span', { class: 'room-sub', text: [log.zoneName, log.shiftName].filter(Boolean).join(' · ') })),
    el('span', { class: 'room-camera', text: log.cameraName ?? '' }),
    el('span', { class: 'room-time', text: timeText(log.occurredAt, true) }),
    syncBadge(log.syncedToPendrix, 'Pendrix Synced', 'Local Queue'));
}

function draw(data) {
  const score = Number.isFinite(data.complianceScore) ? data.complianceScore : 100;
  document.getElementById('room-stats').replaceChildren(
    stat('Zone Compliance Score', `${score}%`, 'score'),
    stat('Violations Logged', data.violationsToday ?? 0, 'violations'),
    stat('Offline Queue', data.queuedSync ?? 0, 'queued'));
  const logs = Array.isArray(data.logs) ? data.logs : [];
  document.getElementById('room-list').replaceChildren(
    ...(logs.length ? logs.map(violationLine) : [el('li', { class: 'room-empty', text: Empty })]));
}

// Only on the page itself; the tests import the pure parts.
if (typeof document !== 'undefined') runControlRoom('api/industrial/logs', draw);
