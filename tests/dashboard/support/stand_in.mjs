// A small stand-in for the appliance's loopback server: it serves the dashboard files with
// the same security headers as the real router and answers the API with canned
// appliance-mode answers that a test can change, delay or hold. Every API request is
// logged with its start and end, and the number of requests of one route in flight at
// once is tracked, so tests can tell whether polls overlap.
import http from 'node:http';
import { readFileSync } from 'node:fs';
import { readFile, stat } from 'node:fs/promises';
import { extname, join, normalize, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

export const SourceDir = fileURLToPath(new URL('../../../', import.meta.url));
export const DashboardDir = join(SourceDir, 'dashboard');
export const ShellPolicy = "default-src 'self'; img-src 'self' blob:; media-src 'self' blob:; object-src 'none'; frame-ancestors 'none'; base-uri 'none'";
// The terminal page's own policy (it runs in a frame of the dashboard and opens a WebSocket).
export const TerminalPolicy = "default-src 'self'; connect-src 'self' ws://127.0.0.1:* ws://localhost:* ws://[::1]:*; "
  + "style-src 'self' 'unsafe-inline'; object-src 'none'; frame-ancestors 'self'; base-uri 'none'";

// Browser library files served from node_modules at the paths the embedded tree uses,
// read from the list the build embeds.
export const VendorFiles = Object.fromEntries(
  [...readFileSync(join(SourceDir, 'tools', 'dashboard-vendor.cmake'), 'utf8')
    .matchAll(/^\s*(node_modules\/\S+)\s+dashboard\/(\S+)\s*$/gm)].map((m) => [m[2], m[1]]));

const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.jpg': 'image/jpeg',
  '.mp4': 'video/mp4',
  '.json': 'application/json',
};

export const SampleBuild = '20250601T120000Z-0123456789abcdef';

export function applianceHealth(overrides = {}) {
  return {
    mode: 'appliance',
    platform: 'linux/amd64',
    buildId: SampleBuild,
    osVersion: '2.4.1',
    backendRelease: 12,
    agentSeconds: 754,
    clockUnixMs: Date.now(),
    clockOffsetSeconds: 0,
    metrics: { memoryTotalKiB: 8_000_000, memoryAvailableKiB: 6_000_000, cpuPercent: 12.4, load1: 0.42 },
    ...overrides,
  };
}

function defaultRoutes() {
  return {
    'GET /api/health': () => ({ json: applianceHealth() }),
    'GET /api/pairing/setup': { json: { registered: true } },
    'GET /api/pairing': { json: [] },
    // Any PNG stands in for the pairing and store codes; the server's own are decoded in its tests.
    'POST /api/pairing/phone': { bytes: readFileSync(join(DashboardDir, 'assets', 'vorn-mark.png')), type: 'image/png' },
    'GET /api/pairing/store-qr': { bytes: readFileSync(join(DashboardDir, 'assets', 'vorn-mark.png')), type: 'image/png' },
    'GET /api/cameras': { json: [] },
    'GET /api/cameras/bound': { json: [] },
    'POST /api/cameras/discover': { json: [] },
    'GET /api/live/layout': { json: { mode: 'auto', order: [], selected: '', seconds: 10, sliding: false, alerts: true } },
    'PUT /api/live/layout': (entry) => ({ json: JSON.parse(entry.body) }),
    'GET /api/ads': { json: { enabled: false, rotationSeconds: 15, blockAds: [], bannerAds: [] } },
    'GET /api/media': { json: { entries: [] } },
    'POST /api/health/dashboard-ready': { status: 204 },
    'GET /api/network': {
      json: {
        interfaces: [{ name: 'enp2s0', addresses: ['192.168.1.20/24'] }],
        adapters: [
          { name: 'enp2s0', kind: 'ethernet', state: 'connected', addresses: ['192.168.1.20/24'] },
          { name: 'wlp3s0', kind: 'wifi', state: 'no-link', addresses: [] },
        ],
        internet: 'online',
        ip: '192.168.1.20',
        ipMode: 'dynamic',
        ipv4: { interface: 'enp2s0', profile: '', mode: 'dynamic', address: '192.168.1.20/24', gateway: '192.168.1.1', dns: ['192.168.1.1'] },
      },
    },
    'GET /api/weather': {
      json: { available: true, city: 'Leeds', country: 'GB', tempC: 14.6, windKmh: 11, isDay: true, condition: 'partly_cloudy', label: 'Partly cloudy', source: 'manual' },
    },
    'GET /api/health/alerts': { json: { preview: false, partial: false, alerts: [] } },
    'GET /api/network/wifi/scan': { json: { networks: [] } },
    'GET /api/health/services': {
      json: {
        preview: false,
        services: ['Appliance agent', 'Kiosk session manager', 'Storage administration', 'Network manager', 'LAN discovery', 'Firewall service']
          .map((label) => ({ label, state: 'active' })),
      },
    },
    'GET /api/updates/status': { json: { preview: false, osVersion: '2.4.1', backendRelease: 12, rebootPending: false, rebootTime: '00:00' } },
    'GET /api/storage/breakdown': {
      json: {
        totalBytes: 2_000_000_000_000, osAndModelsReserveBytes: 64_000_000_000, aiModelsUsedBytes: 4_000_000_000,
        aiModelsHeadroomBytes: 8_000_000_000, recordingsUsedBytes: 900_000_000_000, recordingsAvailableBytes: 1_036_000_000_000,
        recordingsClipCount: 4210, oldestClipAt: '2025-05-20T08:00:00Z', loopActive: true, loopRotating: false,
        estimatedRetentionDays: 18.4, retentionStatus: '',
      },
    },
    'GET /api/guard/events': { json: { cameraCounts: {}, cursor: 0, events: [], nextBefore: 0, total: 0 } },
    'GET /api/guard/rules': { json: { cloud: '', now: '2025-06-01T12:00:00Z', rules: [], runtime: {}, timezone: 'UTC UTC+00:00' } },
    'GET /api/guard/faces': { json: { faces: [] } },
    'GET /api/guard/ai/events': { json: { events: [] } },
    'GET /api/recordings': { json: [] },
    'GET /api/recordings/cameras': { json: [] },
    'GET /api/recordings/settings': { json: { minutes: 10 } },
    'GET /api/ota/events': { stream: true },
    'GET /api/storage': { json: { mode: 'appliance', blockdevices: [], roles: [{ role: 'recordings', status: 'unassigned' }, { role: 'media', status: 'unassigned' }] } },
    'GET /api/storage/cloud': { json: { available: false, active: false, enabled: false, uploadMbps: 50, message: 'Cloud storage plans are currently unavailable.' } },
    'GET /api/storage/activity': { json: [] },
    'GET /api/storage/events': { stream: true },
    'GET /api/hardware/profile': {
      json: {
        cpuModel: 'Intel(R) N100', cpuCores: 4, ramGb: 8, intelIgpu: true, nvidiaGpu: false, vaapiReady: true,
        activeAccelerator: 'Intel Hardware Acceleration (VAAPI)',
        disks: [{ name: 'sda', type: 'HDD', role: 'CCTV Recordings', capacityGb: 1863 }],
        totalStorageGb: 1863, maxRecommendedCameras: 12, estimatedRetentionDays: 18, go2rtcInstalled: true, baseAiInstalled: false,
        addons: [{ id: 'lpr', name: 'License Plate Recognition (LPR)', description: 'Reads vehicle number plates in Guard Zones', sizeLabel: '~47 MB', supported: true, status: 'idle' }],
      },
    },
  };
}

// Answers a camera approval as the appliance does: the start route (`start`, for example
// "POST /api/cameras/smart-setup") offers a QR code, the phone "approves" it after
// `pendingPolls` polls, and the poll with `apply` answers `final` ({status, json}).
// Returns what the page sent: the start bodies and the polls.
export function answerCameraApproval(standIn, start, final, { pendingPolls = 1, token = 'session-key-1' } = {}) {
  const seen = { starts: [], polls: [], cancels: [] };
  const png = readFileSync(join(DashboardDir, 'assets', 'vorn-mark.png')).toString('base64');
  standIn.answer(start, (req) => {
    seen.starts.push(JSON.parse(req.body || 'null'));
    return { status: 201, json: { token, png, expiresIn: 120 } };
  });
  standIn.answer('POST /api/cameras/phone-approval/result', (req) => {
    const body = JSON.parse(req.body);
    seen.polls.push(body);
    if (body.token !== token) return { status: 410, json: { message: 'The approval QR expired. Request a new one.', ok: false } };
    if (seen.polls.length <= pendingPolls) return { status: 202, json: { state: 'pending' } };
    if (!body.apply) return { status: 202, json: { state: 'approved' } };
    return typeof final === 'function' ? final(body) : final;
  });
  standIn.answer('DELETE /api/cameras/phone-approval', (req) => {
    seen.cancels.push(JSON.parse(req.body));
    return { json: { cancelled: true } };
  });
  return seen;
}

// Stand-ins still open when a file's tests end (a test failed before its own clean-up) are
// closed then, so a failure ends the run at once instead of the open server keeping node
// alive until ctest's time-out. Only under node's test runner: a plain script importing
// these helpers must not become a test file.
const openStandIns = new Set();
if (process.env.NODE_TEST_CONTEXT) {
  const { after } = await import('node:test');
  after(() => Promise.all([...openStandIns].map((s) => s.close())));
}

export async function startStandIn() {
  const routes = defaultRoutes();
  const log = [];
  const inFlight = new Map();
  const maxInFlight = new Map();
  const streams = new Set();
  let indexLoads = 0;

  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://stand-in');
    const path = url.pathname;
    if (!path.startsWith('/api/')) {
      await serveFile(path, res);
      return;
    }
    const key = `${req.method} ${path}`;
    const entry = { method: req.method, path, query: url.search, start: Date.now(), end: null, aborted: false };
    log.push(entry);
    inFlight.set(key, (inFlight.get(key) ?? 0) + 1);
    maxInFlight.set(key, Math.max(maxInFlight.get(key) ?? 0, inFlight.get(key)));
    res.on('close', () => {
      entry.end = Date.now();
      entry.aborted = !res.writableFinished;
      inFlight.set(key, inFlight.get(key) - 1);
    });
    let body = '';
    for await (const chunk of req) body += chunk;
    entry.body = body;
    entry.headers = req.headers;
    let answer = routes[key];
    if (typeof answer === 'function') answer = await answer(entry);
    if (!answer) {
      res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8', 'X-Content-Type-Options': 'nosniff' });
      res.end('404 page not found\n');
      return;
    }
    if (answer.delayMs) {
      await new Promise((resolve) => {
        if (answer.delayMs === Infinity) res.on('close', resolve);
        else {
          const t = setTimeout(resolve, answer.delayMs);
          res.on('close', () => { clearTimeout(t); resolve(); });
        }
      });
      if (res.destroyed || res.writableEnded) return;
    }
    if (answer.stream) {
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store' });
      res.write(': open\n\n');
      res.path = path;
      streams.add(res);
      res.on('close', () => streams.delete(res));
      return;
    }
    const status = answer.status ?? 200;
    if (answer.bytes !== undefined) {
      res.writeHead(status, { 'Content-Type': answer.type ?? 'application/octet-stream', 'Cache-Control': 'no-store' });
      res.end(answer.bytes);
    } else if (answer.json !== undefined) {
      res.writeHead(status, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store', ...(answer.headers ?? {}) });
      res.end(JSON.stringify(answer.json));
    } else {
      res.writeHead(status, { 'Content-Type': 'text/plain; charset=utf-8', 'X-Content-Type-Options': 'nosniff' });
      res.end(answer.text ?? '');
    }
  });

  async function serveFile(path, res) {
    let rel = decodeURIComponent(path).replace(/^\/+/, '');
    if (rel === '' || rel.endsWith('/')) rel += 'index.html';
    if (rel === 'index.html') indexLoads += 1;
    let file = VendorFiles[rel] ? join(SourceDir, VendorFiles[rel]) : join(DashboardDir, normalize(rel));
    if (!VendorFiles[rel] && !file.startsWith(DashboardDir + sep)) file = '';
    try {
      if (!file || !(await stat(file)).isFile()) throw new Error('missing');
      const data = await readFile(file);
      res.writeHead(200, {
        'Content-Type': types[extname(rel)] ?? 'application/octet-stream',
        'Cache-Control': 'no-store',
        'Content-Security-Policy': path === '/terminal.html' ? TerminalPolicy : ShellPolicy,
        'X-Content-Type-Options': 'nosniff',
        'Referrer-Policy': 'no-referrer',
      });
      res.end(data);
    } catch {
      res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8', 'Content-Security-Policy': ShellPolicy });
      res.end('404 page not found\n');
    }
  }

  // WebSocket upgrades go to the handler a test sets (none: refused).
  let upgrade = null;
  server.on('upgrade', (req, socket, head) => {
    if (upgrade) upgrade(req, socket, head);
    else socket.destroy();
  });

  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();

  const standIn = {
    url: `http://127.0.0.1:${port}/`,
    routes,
    // Sets the answer of "METHOD /path": an object {status, json, text, bytes and type, delayMs,
    // headers} or a function of the request that returns one (or a promise of one).
    answer(key, value) { routes[key] = value; },
    // Sets the handler of WebSocket upgrades: (request, socket, head).
    onUpgrade(handler) { upgrade = handler; },
    requests(key) {
      const [method, path] = key.split(' ');
      return log.filter((e) => e.method === method && e.path === path);
    },
    maxInFlight(key) { return maxInFlight.get(key) ?? 0; },
    allMaxInFlight() { return new Map(maxInFlight); },
    get indexLoads() { return indexLoads; },
    // Resolves once no API request but the event stream has been open for a little while,
    // so a poll cycle's follow-up requests have finished and its next timer is set.
    async settled(ms = 60, limit = 5000) {
      const busy = () => [...inFlight].some(([key, n]) => n > 0 && key !== 'GET /api/ota/events' && key !== 'GET /api/storage/events');
      const until = Date.now() + limit;
      let quietSince = busy() ? 0 : Date.now();
      while (Date.now() < until) {
        await new Promise((r) => setTimeout(r, 10));
        if (busy()) quietSince = 0;
        else if (!quietSince) quietSince = Date.now();
        else if (Date.now() - quietSince >= ms) return;
      }
      throw new Error('the stand-in never became quiet');
    },
    sendUpdateEvent(data) {
      for (const s of streams) s.write(`data: ${JSON.stringify(data)}\n\n`);
      return streams.size;
    },
    // Writes `text` to the open event streams of `path`; returns how many there are.
    sendTo(path, text) {
      const open = [...streams].filter((s) => s.path === path);
      for (const s of open) s.write(text);
      return open.length;
    },
    close() {
      openStandIns.delete(standIn);
      for (const s of streams) s.destroy();
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
  openStandIns.add(standIn);
  return standIn;
}
