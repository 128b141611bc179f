// Network page: the pairing address, the IPv4 summary and every adapter with its state,
// refreshed every 5 s while the page is shown, with the IPv4 and Wi-Fi panels below.
import { el, row } from './shell/dom.js';
import { fetchJSON } from './shell/poll.js';
import { showIPv4Setup } from './ipv4.js';
import { showWiFiSetup } from './wifi.js';

const StatusLimitMs = 4500;
const RefreshMs = 5000;

const KindLabels = { wifi: 'Wi-Fi', ethernet: 'Ethernet', network: 'Network adapter' };
const StateLabels = { connected: 'Connected', down: 'Interface down', 'no-link': 'Disconnected', 'no-address': 'No local address' };

export function statusRows(a) {
  const rows = [row('Pairing address', a.pairingEndpoint || 'Unavailable')];
  if (a.ip) {
    const mode = a.ipMode === 'static' ? ' (Static IP)' : a.ipMode === 'dynamic' ? ' (Dynamic (DHCP))' : '';
    rows.push(row('IPv4 assignment', `${a.ip}${mode}`));
  }
  if (a.ipv4?.gateway) rows.push(row('Gateway', a.ipv4.gateway));
  if (Array.isArray(a.ipv4?.dns) && a.ipv4.dns.length) rows.push(row('DNS servers', a.ipv4.dns.join(', ')));
  for (const adapter of Array.isArray(a.adapters) ? a.adapters : []) {
    const label = `${KindLabels[adapter.kind] ?? KindLabels.network} (${adapter.name})`;
    const addresses = Array.isArray(adapter.addresses) ? adapter.addresses : [];
    rows.push(row(label, [StateLabels[adapter.state] ?? adapter.state, ...addresses].join(' · ')));
  }
  return rows;
}

export function showNetwork(container) {
  const status = el('p', { class: 'status-line', role: 'status', text: 'Reading network status…' });
  const list = el('dl', { class: 'facts network-facts' });
  container.append(status, list);
  let timer = null;
  let stopped = false;
  let running = false;
  let again = false;
  showIPv4Setup(container, () => refresh());
  const wifi = showWiFiSetup(container);

  async function refresh() {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    if (stopped || !container.isConnected) return;
    if (running) { again = true; return; }
    running = true;
    try {
      const r = await fetchJSON('api/network?summary=header', StatusLimitMs, { cache: 'no-store' });
      if (!r.ok || !r.data || typeof r.data !== 'object') throw new Error('network status');
      const a = r.data;
      const adapters = Array.isArray(a.adapters) ? a.adapters : [];
      wifi(adapters, a.preview === true);
      list.replaceChildren(...statusRows(a).flat());
      status.textContent = a.preview ? 'Sample network · Local preview' : adapters.length ? '' : 'No network adapters detected.';
    } catch {
      list.replaceChildren();
      wifi([], false);
      status.textContent = 'Network status unavailable.';
    }
    running = false;
    if (again) { again = false; refresh(); return; }
    if (!stopped && container.isConnected) timer = setTimeout(refresh, RefreshMs);
  }

  refresh();
  return () => {
    stopped = true;
    if (timer !== null) clearTimeout(timer);
  };
}
