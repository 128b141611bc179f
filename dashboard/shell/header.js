// The top bar's indicators and the dialogs they open: network, weather, alerts, the Guard
// incident badge, the disk graph and the over-the-air update toast.
import { el, svg, row } from './dom.js';
import { fetchJSON, fetchWithin, startPoll } from './poll.js';
import { alertLink, decimalSize, diskShares, loopText, retentionText } from './format.js';

const byId = (id) => document.getElementById(id);

// ---------- network ----------

const bareAddress = (cidr) => String(cidr ?? '').split('/')[0];

export function pickAdapters(adapters) {
  const list = Array.isArray(adapters) ? adapters.filter((a) => a && typeof a === 'object') : [];
  return {
    ethernet: list.find((a) => a.kind === 'ethernet') ?? list.find((a) => a.kind !== 'wifi') ?? null,
    wifi: list.find((a) => a.kind === 'wifi') ?? null,
  };
}

// Indicator states and tooltips; `answer` is null after a failed request.
export function networkIndicators(answer) {
  if (!answer) {
    return {
      lan: { state: 'blinking', title: 'LAN status unavailable' },
      wifi: { state: 'off', title: 'Wi-Fi status unavailable' },
    };
  }
  const { ethernet, wifi } = pickAdapters(answer.adapters);
  const withIP = (text, adapter) => {
    const address = bareAddress(adapter?.addresses?.[0]);
    return address ? `${text} · IP ${address}` : text;
  };
  let lan = { state: 'unplugged', title: 'LAN unplugged' };
  if (ethernet?.state === 'connected') lan = { state: 'active', title: 'LAN connected' };
  else if (ethernet?.state === 'no-address') lan = { state: 'blinking', title: 'LAN connecting' };
  lan.title = withIP(lan.title, ethernet);
  let air = { state: 'off', title: 'No Wi-Fi adapter' };
  if (wifi?.state === 'connected') air = { state: 'active', title: `Wi-Fi connected (${wifi.name ?? ''})` };
  else if (wifi?.state === 'no-address') air = { state: 'blinking', title: 'Wi-Fi connecting' };
  else if (wifi) air = { state: 'off', title: 'Wi-Fi off' };
  air.title = withIP(air.title, wifi);
  return { lan, wifi: air };
}

const internetText = (v) => ({ online: 'Online', 'sign-in': 'Portal sign-in required' }[v] ?? 'Offline');

export function addressSummary(answer) {
  if (!answer) return 'Network status unavailable.';
  if (!answer.ip) return 'Unassigned';
  const mode = answer.ipMode === 'static' ? ' (Static)' : answer.ipMode === 'dynamic' ? ' (DHCP)' : '';
  return `${answer.ip}${mode}`;
}

function adapterText(adapter) {
  if (!adapter) return 'Not detected';
  const addresses = Array.isArray(adapter.addresses) && adapter.addresses.length ? adapter.addresses.join(', ') : 'No address';
  return `${adapter.name ?? ''} · ${addresses}`;
}

export class NetworkIndicators {
  constructor({ openIPv4 }) {
    this.answer = undefined; // undefined: not asked yet; null: the last request failed
    this.openIPv4 = openIPv4;
    this.listeners = new Set();
    this.dialog = byId('network-dialog');
    byId('lan-button').addEventListener('click', () => this.openDialog());
    byId('wifi-button').addEventListener('click', () => this.openDialog());
  }

  start() {
    this.stopPoll = startPoll(() => this.refresh(), { every: 15000, firstDelay: 750 });
  }

  onChange(listener) {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  // One request, also used when Settings opens and after an IPv4 change.
  async refresh() {
    if (this.inFlight) return this.inFlight;
    this.inFlight = (async () => {
      try {
        const r = await fetchJSON('api/network?summary=header', 4500, { cache: 'no-store' });
        this.answer = r.ok && r.data && typeof r.data === 'object' ? r.data : null;
      } catch {
        this.answer = null;
      }
      this.paint();
    })();
    try {
      await this.inFlight;
    } finally {
      this.inFlight = null;
    }
  }

  paint() {
    const states = networkIndicators(this.answer);
    for (const [id, s] of [['lan-button', states.lan], ['wifi-button', states.wifi]]) {
      const button = byId(id);
      button.dataset.state = s.state;
      button.title = s.title;
      button.setAttribute('aria-label', s.title);
    }
    if (this.dialog.open) this.drawDialog();
    for (const listener of this.listeners) listener(this.answer);
  }

  openDialog() {
    this.drawDialog();
    if (!this.dialog.open) this.dialog.showModal();
  }

  drawDialog() {
    const a = this.answer;
    const { ethernet, wifi } = pickAdapters(a?.adapters);
    const rows = [];
    if (a) {
      rows.push(row('IP address', addressSummary(a)));
      rows.push(row('Internet', internetText(a.internet)));
      rows.push(row('Ethernet', adapterText(ethernet)));
      rows.push(row('Wi-Fi', wifi ? adapterText(wifi) : 'No Wi-Fi adapter'));
      if (a.ipv4?.gateway) rows.push(row('Gateway', a.ipv4.gateway));
      if (Array.isArray(a.ipv4?.dns) && a.ipv4.dns.length) rows.push(row('DNS servers', a.ipv4.dns.join(', ')));
      if (a.pairingEndpoint) rows.push(row('Pairing address', a.pairingEndpoint));
    }
    this.dialog.replaceChildren(
      dialogHead('Network', this.dialog),
      a ? el('dl', { class: 'facts' }, rows) : el('p', { class: 'status-line', text: a === null ? 'Network status unavailable.' : 'Reading network status…' }),
      el('div', { class: 'dialog-actions' },
        el('button', { class: 'button', type: 'button', text: 'Configure IPv4', onclick: () => { this.dialog.close(); this.openIPv4(); } }),
        el('a', { class: 'button ghost', href: '#network', text: 'Open Network', onclick: () => this.dialog.close() })),
    );
    keepFocus(this.dialog);
  }
}

// Redrawing an open dialog replaces the element that had the focus; the dialog's own Close
// button takes it then, so the focus never falls back to the page behind.
export function keepFocus(dialog) {
  if (dialog.open && !dialog.contains(document.activeElement)) dialog.querySelector('.dialog-head button')?.focus();
}

// A dialog heading with a close button.
export function dialogHead(title, dialog) {
  return el('div', { class: 'dialog-head' },
    el('h2', { text: title }),
    el('button', { class: 'button ghost', type: 'button', text: 'Close', onclick: () => dialog.close() }));
}

// ---------- weather ----------

const conditionIcons = {
  sunny: '☀️', clear_night: '🌙', partly_cloudy: '⛅', fog: '🌫️', rain: '🌧️', snow: '❄️', storm: '⛈️',
};

export function weatherIcon(w) {
  if (!w) return '';
  return conditionIcons[w.condition] ?? (w.isDay === false ? '🌙' : '☀️');
}

export function weatherLabel(w) {
  if (w?.available && typeof w.tempC === 'number' && Number.isFinite(w.tempC)) {
    return `${Math.round(w.tempC)}°C · ${w.city || 'Site'}`;
  }
  return w?.city || 'Set Weather';
}

const sourceText = (s) => (s === 'mobile_app' ? 'Phone app' : s === 'manual' ? 'Manual city' : 'Automatic network lookup');

export class WeatherButton {
  constructor({ onWeather }) {
    this.weather = null;
    this.onWeather = onWeather;
    this.dialog = byId('weather-dialog');
    byId('weather-button').addEventListener('click', () => this.openDialog());
  }

  start() {
    startPoll(async () => {
      try {
        const r = await fetchJSON('api/weather', 5000, { cache: 'no-store' });
        if (r.ok && r.data && typeof r.data === 'object') this.set(r.data);
      } catch {
        // Keep the last weather.
      }
    }, { every: 15 * 60 * 1000, firstDelay: 750 });
  }

  set(weather) {
    this.weather = weather;
    byId('weather-icon').textContent = weatherIcon(weather);
    byId('weather-label').textContent = weatherLabel(weather);
    if (this.dialog.open) this.drawDialog();
    this.onWeather(weather);
  }

  openDialog() {
    this.drawDialog();
    if (!this.dialog.open) this.dialog.showModal();
  }

  drawDialog(message = '') {
    const w = this.weather;
    const status = el('p', { class: 'status-line', role: 'status', text: message });
    const input = el('input', { type: 'text', name: 'city', maxlength: '60', required: true, autocomplete: 'off', placeholder: 'City', 'aria-label': 'City' });
    const save = el('button', { class: 'button', type: 'submit', text: 'Set location' });
    const form = el('form', { class: 'inline-form' }, input, save);
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      const city = input.value.trim();
      if (!city) return;
      save.disabled = true;
      try {
        const r = await fetchWithin('api/weather/location', 0, {
          method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ city }),
        }, async (response) => ({ ok: response.ok, data: await response.json().catch(() => null) }));
        if (r.ok && r.data && typeof r.data === 'object') {
          this.set(r.data);
          return;
        }
        status.textContent = typeof r.data?.message === 'string' && r.data.message ? r.data.message : 'City not found.';
      } catch {
        status.textContent = 'Could not update location right now.';
      } finally {
        save.disabled = false;
      }
    });
    const facts = w ? el('dl', { class: 'facts' },
      row('Location', [w.city, w.country].filter(Boolean).join(', ') || 'Not set'),
      row('Condition', w.available ? (w.label || w.condition || '—') : 'Unavailable'),
      row('Temperature', w.available && Number.isFinite(w.tempC) ? `${Math.round(w.tempC)}°C` : '—'),
      row('Wind', w.available && Number.isFinite(w.windKmh) ? `${Math.round(w.windKmh)} km/h` : '—'),
      row('Source', sourceText(w.source)))
      : el('p', { class: 'status-line', text: 'Weather has not been read yet.' });
    this.dialog.replaceChildren(dialogHead('Weather', this.dialog), facts, form, status);
    keepFocus(this.dialog);
  }
}

// ---------- alerts ----------

export class AlertBell {
  constructor() {
    this.snapshot = { alerts: [], partial: false };
    this.dialog = byId('alerts-dialog');
    byId('alerts-button').addEventListener('click', () => this.openDialog());
  }

  start() {
    startPoll(async () => {
      try {
        const r = await fetchJSON('api/health/alerts', 4500, { cache: 'no-store' });
        if (r.ok && r.data && typeof r.data === 'object') this.set(r.data);
      } catch {
        // Keep the last count.
      }
    }, { every: () => (document.hidden ? 15000 : 8000), firstDelay: 750 });
  }

  set(snapshot) {
    const alerts = Array.isArray(snapshot.alerts) ? snapshot.alerts.filter((a) => a && typeof a.message === 'string') : [];
    this.snapshot = { alerts, partial: Boolean(snapshot.partial) };
    const count = alerts.length;
    const badge = byId('alerts-count');
    badge.textContent = String(count);
    badge.hidden = count === 0;
    const button = byId('alerts-button');
    button.classList.toggle('alerting', count > 0 || this.snapshot.partial);
    const label = count ? `System alerts (${count})` : 'System alerts';
    button.title = label;
    button.setAttribute('aria-label', label);
    if (this.dialog.open) this.drawDialog();
  }

  openDialog() {
    this.drawDialog();
    if (!this.dialog.open) this.dialog.showModal();
  }

  drawDialog() {
    const { alerts } = this.snapshot;
    const close = () => this.dialog.close();
    const body = alerts.length
      ? el('ul', { class: 'alert-items' }, alerts.map((a) => {
        const link = alertLink(a.section);
        return el('li', {}, el('span', { text: a.message }), el('a', { href: link.href, text: link.name, onclick: close }));
      }))
      : el('p', { class: 'status-line', text: 'All systems healthy. No active alerts.' });
    this.dialog.replaceChildren(
      dialogHead(`System Alerts (${alerts.length})`, this.dialog),
      body,
      el('div', { class: 'dialog-actions' }, el('a', { class: 'button ghost', href: '#health', text: 'Open System Health', onclick: close })),
    );
    keepFocus(this.dialog);
  }
}

// ---------- Guard incidents ----------

// The newest incident as a document event, whose detail is { camera, name, at } with `at` in
// milliseconds; the live wall features its camera while the incident is fresh.
export const GuardLatestEvent = 'vorn-guard-latest';

// The incident count on the badge, and for the screens the counts per camera
// (`vornGuardCounts`) and the newest incident (`vornGuardLatest`), announced by
// "vorn-guard-counts". Asked only while the appliance answers outside preview mode, which has
// no Guard.
export class GuardBadge {
  constructor({ wanted }) {
    this.wanted = wanted;
    this.started = false;
  }

  // Started by the first health answer that allows it; later calls change nothing.
  start() {
    if (this.started) return;
    this.started = true;
    startPoll(async () => {
      if (!this.wanted()) return;
      try {
        const r = await fetchJSON('api/guard/events', 4000, { cache: 'no-store' });
        if (r.ok && r.data && typeof r.data === 'object') this.set(r.data);
      } catch {
        // Keep the previous values.
      }
    }, { every: () => (document.hidden ? 10000 : 3000) });
  }

  set(answer) {
    const total = Number.isInteger(answer.total) && answer.total > 0 ? answer.total : 0;
    const badge = byId('guard-badge');
    badge.textContent = total ? `● 🔔 ${total} incidents` : '';
    badge.hidden = total === 0;
    const counts = answer.cameraCounts && typeof answer.cameraCounts === 'object' && !Array.isArray(answer.cameraCounts)
      ? answer.cameraCounts : {};
    const newest = Array.isArray(answer.events) ? answer.events.find((e) => e && typeof e === 'object') ?? null : null;
    window.vornGuardCounts = counts;
    window.vornGuardLatest = newest;
    document.dispatchEvent(new CustomEvent('vorn-guard-counts', { detail: counts }));
    if (newest) {
      document.dispatchEvent(new CustomEvent(GuardLatestEvent, {
        detail: { camera: newest.camera, name: newest.name, at: Date.parse(newest.at) },
      }));
    }
  }
}

// ---------- disk graph ----------

export class DiskGraph {
  constructor() {
    this.dialog = byId('disk-dialog');
    byId('disk-button').addEventListener('click', () => this.openDialog());
  }

  start() {
    startPoll(async () => {
      try {
        const r = await fetchJSON('api/storage/breakdown', 4500, { cache: 'no-store' });
        if (r.ok && r.data && typeof r.data === 'object') this.setLabel(r.data);
      } catch {
        // Keep the last size.
      }
    }, { every: 30000, firstDelay: 750 });
  }

  setLabel(b) {
    if (typeof b.totalBytes === 'number' && b.totalBytes > 0) byId('disk-label').textContent = `Disk · ${decimalSize(b.totalBytes)}`;
  }

  async openDialog() {
    this.dialog.replaceChildren(dialogHead('Storage', this.dialog), el('p', { class: 'status-line', text: 'Reading storage…' }));
    if (!this.dialog.open) this.dialog.showModal();
    let b = null;
    try {
      const r = await fetchJSON('api/storage/breakdown', 5000, { cache: 'no-store' });
      if (r.ok && r.data && typeof r.data === 'object') b = r.data;
    } catch {
      b = null;
    }
    if (!b) {
      this.dialog.replaceChildren(dialogHead('Storage', this.dialog), el('p', { class: 'status-line', text: 'Storage breakdown unavailable.' }));
      keepFocus(this.dialog);
      return;
    }
    this.setLabel(b);
    this.dialog.replaceChildren(dialogHead('Storage', this.dialog), drawBreakdown(b));
    keepFocus(this.dialog);
  }
}

// The ring and the bar of a disk graph, one slice per share ({key, color, percent}).
export function shareRing(shares) {
  const r = 52;
  const circumference = 2 * Math.PI * r;
  let offset = 0;
  const ring = svg('svg', { class: 'disk-ring', viewBox: '0 0 140 140', role: 'img', 'aria-label': 'Disk use' },
    svg('circle', { cx: 70, cy: 70, r, fill: 'none', stroke: 'currentColor', 'stroke-opacity': '0.12', 'stroke-width': 18 }));
  for (const s of shares) {
    if (s.percent <= 0) continue;
    const length = (s.percent / 100) * circumference;
    ring.append(svg('circle', {
      cx: 70, cy: 70, r, fill: 'none', stroke: s.color, 'stroke-width': 18,
      'stroke-dasharray': `${length} ${circumference - length}`, 'stroke-dashoffset': -offset, transform: 'rotate(-90 70 70)',
    }));
    offset += length;
  }
  return ring;
}

export function shareBar(shares) {
  const bar = el('div', { class: 'disk-bar' });
  for (const s of shares) {
    const part = el('span', { class: `share share-${s.key}` });
    part.style.width = `${s.percent}%`; // CSSOM, which the content policy allows
    bar.append(part);
  }
  return bar;
}

function drawBreakdown(b) {
  const shares = diskShares(b);
  const ring = shareRing(shares);
  const bar = shareBar(shares);
  const oldest = b.oldestClipAt ? new Date(b.oldestClipAt) : null;
  const legend = el('dl', { class: 'facts legend' },
    row('OS & AI reserve', decimalSize(b.osAndModelsReserveBytes)),
    row('Installed AI models', `${decimalSize(b.aiModelsUsedBytes)} · ${decimalSize(b.aiModelsHeadroomBytes)} headroom`),
    row('Recordings', `${decimalSize(b.recordingsUsedBytes)} · ${Number.isFinite(b.recordingsClipCount) ? b.recordingsClipCount : 0} clips`),
    row('Available for new recordings', decimalSize(b.recordingsAvailableBytes)),
    row('Estimated retention', retentionText(b)),
    row('Loop', loopText(b)),
    row('Oldest clip kept', oldest && !Number.isNaN(oldest.getTime()) ? oldest.toLocaleString() : 'No clips saved yet'));
  for (const [i, dt] of [...legend.querySelectorAll('dt')].slice(0, 4).entries()) {
    dt.prepend(el('span', { class: `swatch share-${shares[i].key}`, 'aria-hidden': 'true' }));
  }
  return el('div', { class: 'disk-graph' },
    el('div', { class: 'disk-total' }, ring, el('p', { class: 'figure', text: decimalSize(b.totalBytes) })),
    bar, legend);
}

// ---------- over-the-air update toast ----------

// The updater's stream says when the appliance is about to reboot into a new release. The
// stream is opened once per page; a build or mode without the updater answers 404, which
// ends it for good (EventSource gives up on any answer but a stream).
export class UpdateToast {
  constructor(toast) {
    this.toast = toast;
    this.source = null;
  }

  start() {
    if (!this.toast || this.source || typeof EventSource !== 'function') return;
    this.source = new EventSource('api/ota/events');
    this.source.addEventListener('message', (event) => this.show(event.data));
  }

  show(data) {
    let message = '';
    try { message = JSON.parse(data)?.message; } catch { return; }
    if (typeof message !== 'string' || !message.trim()) return;
    this.toast.textContent = message;
    this.toast.hidden = false;
  }
}
