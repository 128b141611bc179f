// Texts the shell builds from the appliance's figures.

export const Unavailable = 'Unavailable';

const finite = (v) => typeof v === 'number' && Number.isFinite(v);

// Decimal units (B, KB, MB, GB, TB, PB), one decimal below 100, or always with
// `oneDecimal` ("256.0 GB").
export function decimalSize(bytes, { oneDecimal = false } = {}) {
  if (!finite(bytes) || bytes < 0) return '—';
  const units = ['B', 'KB', 'MB', 'GB', 'TB', 'PB'];
  let value = bytes;
  let unit = 0;
  while (value >= 1000 && unit < units.length - 1) {
    value /= 1000;
    unit += 1;
  }
  if (unit === 0) return `${Math.round(value)} B`;
  return `${value < 100 || oneDecimal ? value.toFixed(1) : Math.round(value)} ${units[unit]}`;
}

export function memoryInUseKiB(metrics) {
  if (!metrics || !finite(metrics.memoryTotalKiB) || !finite(metrics.memoryAvailableKiB)) return null;
  return metrics.memoryTotalKiB - metrics.memoryAvailableKiB;
}

// "CPU 12% · RAM 41%"; a figure that is unknown reads "—".
export function headerMetrics(health, connected) {
  if (!connected || !health) return 'CPU — · RAM —';
  const m = health.metrics;
  const cpu = m && finite(m.cpuPercent) ? `${Math.round(m.cpuPercent)}%` : '—';
  const used = memoryInUseKiB(m);
  const ram = used !== null && m.memoryTotalKiB > 0 ? `${Math.round((used / m.memoryTotalKiB) * 100)}%` : '—';
  return `CPU ${cpu} · RAM ${ram}`;
}

// The rows of the System Health list; every value is "Unavailable" without a connection.
export function healthRows(health, connected) {
  const rows = [
    ['Platform', 'platform'],
    ['Build', 'build'],
    ['Dashboard ready after Linux boot', 'boot'],
    ['Agent uptime', 'uptime'],
    ['Memory in use', 'memory'],
    ['CPU use', 'cpu'],
    ['Load (1 min)', 'load'],
  ];
  if (!connected || !health) return rows.map(([label, key]) => ({ label, key, value: Unavailable }));
  const m = health.metrics;
  const used = memoryInUseKiB(m);
  const values = {
    platform: health.platform || Unavailable,
    build: health.buildId || Unavailable,
    boot: finite(health.dashboardBootSeconds) ? `${health.dashboardBootSeconds.toFixed(1)} sec` : Unavailable,
    uptime: finite(health.agentSeconds)
      ? `${Math.floor(health.agentSeconds / 60)} min ${Math.floor(health.agentSeconds % 60)} sec`
      : Unavailable,
    memory: used !== null ? `${(used / 1048576).toFixed(2)} GiB` : 'Linux appliance only',
    cpu: m && finite(m.cpuPercent) ? `${m.cpuPercent.toFixed(1)}%` : Unavailable,
    load: m && finite(m.load1) ? m.load1.toFixed(2) : Unavailable,
  };
  return rows.map(([label, key]) => ({ label, key, value: values[key] }));
}

export function statusText(connected, resolved) {
  if (connected) return 'Agent online';
  return resolved ? 'Agent unavailable' : 'Connecting';
}

export function versionLine(health, preview) {
  if (preview) return 'Vorn OS Preview';
  return `Vorn OS ${health?.osVersion || Unavailable}`;
}

export function versionButtonText(health, preview) {
  if (preview) return 'Vorn OS Preview';
  if (health && finite(health.backendRelease) && health.backendRelease > 0) return `Vorn OS - ${health.backendRelease}`;
  return 'Vorn OS';
}

// The appliance's wall-clock time: the received clock moved on by the time since it came,
// shifted into the appliance's zone and then shown as UTC, so the figures are local there.
export function applianceClockText(clock, nowMs, locale) {
  const shifted = clock.unixMs + (nowMs - clock.receivedAt) + clock.offsetSeconds * 1000;
  return new Date(shifted).toLocaleTimeString(locale, {
    timeZone: 'UTC', hour: '2-digit', minute: '2-digit', second: '2-digit',
  });
}

const sections = {
  network: ['#network', 'Network'],
  storage: ['#storage', 'Storage'],
  live: ['#live', 'Cameras'],
  settings: ['#settings', 'Settings'],
};

// Where an alert's link goes and what it is called; anything else belongs to System Health.
export function alertLink(section) {
  const [href, name] = sections[section] ?? ['#health', 'System Health'];
  return { href, name };
}

// The four shares of the disk graph, in percent of the total, capped so they add up to
// at most 100 even when the figures disagree with each other.
export function diskShares(b) {
  const total = finite(b?.totalBytes) && b.totalBytes > 0 ? b.totalBytes : 0;
  const part = (v) => (finite(v) && v > 0 ? v : 0);
  const models = part(b?.aiModelsUsedBytes);
  const raw = [
    { key: 'reserve', color: '#f97316', bytes: Math.max(0, part(b?.osAndModelsReserveBytes) - models) },
    { key: 'models', color: '#a78bfa', bytes: models },
    { key: 'recordings', color: '#38bdf8', bytes: part(b?.recordingsUsedBytes) },
    { key: 'free', color: '#22c55e', bytes: part(b?.recordingsAvailableBytes) },
  ];
  let sum = 0;
  return raw.map((s) => {
    const wanted = total > 0 ? (s.bytes / total) * 100 : 0;
    const percent = Math.max(0, Math.min(wanted, 100 - sum));
    sum += percent;
    return { ...s, percent };
  });
}

export function retentionText(b) {
  if (typeof b?.retentionStatus === 'string' && b.retentionStatus.trim() !== '') return b.retentionStatus;
  if (finite(b?.estimatedRetentionDays) && b.estimatedRetentionDays > 0) return `~${b.estimatedRetentionDays.toFixed(1)} days`;
  return 'Calculating…';
}

export function loopText(b) {
  if (b?.loopRotating) return 'Loop Full · Auto-Rotating';
  if (b?.loopActive) return 'Active · Filling Loop';
  return 'Standard';
}

// The standard reason phrases a server sends as the whole body of a refusal; such a body
// says nothing to an owner, so pages show their own sentence instead.
const BareStatusTexts = new Set([
  'bad request', 'unauthorized', 'forbidden', 'not found', '404 page not found', 'method not allowed', 'not acceptable',
  'request timeout', 'conflict', 'gone', 'payload too large', 'content too large', 'unsupported media type',
  'too many requests', 'internal server error', 'not implemented', 'bad gateway', 'service unavailable', 'gateway timeout',
]);

// A plain-text answer as a sentence for the page: the answer's own text, or `fallback`
// when it is empty or only a status phrase.
export function answerSentence(text, fallback) {
  const t = String(text ?? '').trim();
  return t === '' || BareStatusTexts.has(t.toLowerCase()) ? fallback : t;
}

// The names the camera grouping gives a device it knows nothing about; they tell one
// camera from another no better than "camera" does.
const GenericDevices = new Set(['IP camera', 'DVR / NVR']);

// What a camera is called on screen: its own name (a legacy "camera-192-168-1-20" name as
// "Camera (192.168.1.20)").
export function cameraTitle(camera) {
  const name = typeof camera?.name === 'string' ? camera.name : '';
  if (name.startsWith('camera-')) return `Camera (${name.slice('camera-'.length).replaceAll('-', '.')})`;
  return name;
}

// The device a camera belongs to, with its channel, for a second line; '' when the grouping
// only knows a generic name.
export function cameraDeviceLine(camera) {
  const device = typeof camera?.deviceName === 'string' ? camera.deviceName : '';
  if (!device || GenericDevices.has(device)) return '';
  return camera.channel > 0 ? `${device} · Channel ${camera.channel}` : device;
}
