// The Pendrix portal tab of the AI workspace: whether the appliance is linked, pairing by QR
// code or 6-digit code, the roster sync, the connection test, unlinking and a manual form.
// The secrets are only ever shown masked; the form sends the masked text back, which keeps
// the stored ones on the appliance.
import { el } from './shell/dom.js';
import { fetchJSON } from './shell/poll.js';

const LimitMs = 8000;
// The pairing start tells the portal first (up to 8 s) before it answers.
const PairLimitMs = 15000;
const SyncCheckMs = 2000;
const SyncChecks = 90;
const DefaultPortal = 'https://portal.pendrix.com';
const Dashboards = [
  ['/attendance.html', 'Attendance'],
  ['/industrial.html', 'Industrial Safety'],
  ['/hospitality.html', 'Hospitality'],
];

// The page's policy admits images of its own and blob: addresses only, not data: ones.
function qrImageURL(dataURI) {
  const prefix = 'data:image/png;base64,';
  if (!dataURI.startsWith(prefix)) return '';
  try {
    const bytes = Uint8Array.from(atob(dataURI.slice(prefix.length)), (c) => c.charCodeAt(0));
    return URL.createObjectURL(new Blob([bytes], { type: 'image/png' }));
  } catch {
    return '';
  }
}

async function post(path, limitMs, body) {
  const init = { method: 'POST', cache: 'no-store' };
  if (body !== undefined) {
    init.headers = { 'Content-Type': 'application/json' };
    init.body = JSON.stringify(body);
  }
  return fetchJSON(path, limitMs, init);
}

function statusText(config) {
  const modules = Array.isArray(config.enabledModules) && config.enabledModules.length ? config.enabledModules.join(', ') : 'None';
  const last = config.lastSyncAt ? new Date(config.lastSyncAt).toLocaleString() : 'Never';
  return `Active modules: ${modules} · Queued events: ${Number(config.queuedEvents) || 0} · Last roster sync: ${last}`;
}

function manualForm(config, onSaved) {
  const field = (label, input) => el('label', {}, label, input);
  const enabled = el('input', { type: 'checkbox', name: 'enabled' });
  enabled.checked = Boolean(config.enabled);
  const url = el('input', { type: 'url', name: 'pendrixUrl', placeholder: DefaultPortal, autocomplete: 'off' });
  url.value = config.pendrixUrl || DefaultPortal;
  const tenant = el('input', { type: 'text', name: 'tenantId', autocomplete: 'off' });
  tenant.value = config.tenantId ?? '';
  const key = el('input', { type: 'password', name: 'apiKey', autocomplete: 'off' });
  key.value = config.apiKey ?? '';
  const secret = el('input', { type: 'password', name: 'hmacSecret', autocomplete: 'off' });
  secret.value = config.hmacSecret ?? '';
  const status = el('p', { class: 'status-line', role: 'status' });
  const save = el('button', { class: 'button', type: 'submit', text: 'Save Settings' });
  const form = el('form', { class: 'ai-enrol' },
    el('label', { class: 'portal-check' }, enabled, 'Link enabled'),
    field('Portal address', url),
    field('Workspace ID', tenant),
    field('API key', key),
    field('Signing secret', secret),
    save, status);
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    save.disabled = true;
    status.textContent = 'Saving…';
    try {
      const answer = await post('api/integrations/pendrix', LimitMs, {
        enabled: enabled.checked,
        pendrixUrl: url.value.trim(),
        tenantId: tenant.value.trim(),
        apiKey: key.value.trim(),
        hmacSecret: secret.value.trim(),
      });
      status.textContent = answer.ok ? 'Saved.' : (answer.data?.message ?? 'Could not save integration settings.');
      if (answer.ok) onSaved();
    } catch {
      status.textContent = 'Could not save integration settings.';
    } finally {
      save.disabled = false;
    }
  });
  return el('details', { class: 'portal-manual' }, el('summary', { text: 'Manual settings' }), form);
}

export function pendrixTab(panel) {
  const draw = async (note = '') => {
    let config = null;
    try {
      const answer = await fetchJSON('api/integrations/pendrix', LimitMs, { cache: 'no-store' });
      if (answer.ok && answer.data && typeof answer.data === 'object') config = answer.data;
    } catch {
      config = null;
    }
    if (!panel.isConnected) return;
    if (!config) {
      panel.replaceChildren(el('div', { class: 'ai-head' }, el('h3', { text: 'Pendrix Cloud Link' })),
        el('p', { class: 'status-line', role: 'status', text: 'Portal link settings unavailable.' }));
      return;
    }

    const linked = Boolean(config.enabled);
    const headline = linked ? `Connected: ${config.tenantName || config.tenantId || 'Workspace'}` : 'Not Linked';
    const message = el('p', { class: 'status-line', role: 'status', text: note });
    const pairing = el('div', { class: 'portal-pairing' });
    const pair = el('button', { class: 'button', type: 'button', text: 'Link via QR Scan' });
    const sync = el('button', { class: 'button ghost', type: 'button', text: 'Sync Roster Now' });
    const check = el('button', { class: 'button ghost', type: 'button', text: 'Test Connection' });
    const actions = el('div', { class: 'portal-actions' }, pair, sync, check);

    pair.addEventListener('click', async () => {
      pair.disabled = true;
      message.textContent = 'Starting pairing…';
      try {
        const answer = await post('api/integrations/pendrix/pair/start', PairLimitMs);
        if (!panel.isConnected) return;
        if (!answer.ok) {
          message.textContent = answer.data?.message ?? 'Could not start pairing.';
          return;
        }
        message.textContent = 'Scan the code in the Pendrix portal, or enter the pairing code there.';
        const parts = [];
        const image = qrImageURL(String(answer.data.qr_data_uri ?? ''));
        if (image) parts.push(el('img', { src: image, width: '200', height: '200', alt: 'Pairing QR code' }));
        parts.push(el('p', {}, 'Pairing code: ', el('strong', { class: 'portal-code', text: answer.data.short_code ?? '' }), ' (5 min)'));
        pairing.replaceChildren(...parts);
      } catch {
        message.textContent = 'Could not start pairing.';
      } finally {
        pair.disabled = false;
      }
    });

    // The sync runs on the appliance; its outcome shows in the settings when it ends.
    sync.addEventListener('click', async () => {
      sync.disabled = true;
      message.textContent = 'Syncing roster…';
      const before = `${config.lastSyncAt ?? ''}|${config.lastError ?? ''}`;
      try {
        const answer = await post('api/integrations/pendrix/sync', LimitMs);
        if (!answer.ok) {
          message.textContent = answer.data?.message ?? 'Could not sync roster from Pendrix Cloud.';
          sync.disabled = false;
          return;
        }
      } catch {
        message.textContent = 'Could not sync roster from Pendrix Cloud.';
        sync.disabled = false;
        return;
      }
      for (let i = 0; i < SyncChecks; i += 1) {
        await new Promise((resolve) => setTimeout(resolve, SyncCheckMs));
        if (!panel.isConnected) return;
        let now = null;
        try {
          const answer = await fetchJSON('api/integrations/pendrix', LimitMs, { cache: 'no-store' });
          if (answer.ok) now = answer.data;
        } catch {
          now = null;
        }
        if (!now || `${now.lastSyncAt ?? ''}|${now.lastError ?? ''}` === before) continue;
        const done = now.lastError
          ? now.lastError
          : `Roster synced: ${Number(now.lastSyncCount) || 0} faces enrolled, ${Number(now.queuedEvents) || 0} events still queued.`;
        draw(done);
        return;
      }
      message.textContent = 'The roster sync is still running.';
      sync.disabled = false;
    });

    check.addEventListener('click', async () => {
      check.disabled = true;
      message.textContent = 'Testing…';
      try {
        const answer = await post('api/integrations/pendrix/test', PairLimitMs);
        message.textContent = answer.data?.message ?? (answer.ok ? 'Connected to Pendrix Cloud' : 'Could not connect to Pendrix Cloud.');
      } catch {
        message.textContent = 'Could not connect to Pendrix Cloud.';
      } finally {
        check.disabled = false;
      }
    });

    if (linked) {
      const unlink = el('button', { class: 'button ghost', type: 'button', text: 'Unlink' });
      unlink.addEventListener('click', async () => {
        unlink.disabled = true;
        try {
          const answer = await post('api/integrations/pendrix/unpair', LimitMs);
          draw(answer.ok ? 'Unlinked.' : (answer.data?.message ?? 'Could not unlink.'));
        } catch {
          draw('Could not unlink.');
        }
      });
      actions.append(unlink);
    }

    const links = el('ul', { class: 'portal-links' },
      Dashboards.map(([href, label]) => el('li', {}, el('a', { href, target: '_blank', rel: 'noopener', text: `${label} ↗` }))));
    panel.replaceChildren(
      el('div', { class: 'portal-link' },
        el('div', { class: 'ai-head' }, el('h3', { text: 'Pendrix Cloud Link' })),
        el('p', { class: linked ? 'portal-state linked' : 'portal-state', text: headline }),
        actions, pairing, message,
        el('p', { class: 'ai-sub portal-status', text: statusText(config) }),
        links),
      manualForm(config, () => draw('Saved.')));
  };
  draw();
}
