// IPv4 settings form, as a dialog (settings and the header) and as a panel of the network
// page: DHCP or a static address for the adapter that carries the appliance's address. The
// helper applies the change under a checkpoint that rolls back by itself.
import { el } from './shell/dom.js';
import { fetchJSON } from './shell/poll.js';

const StatusLimitMs = 4500;
const ApplyLimitMs = 47000;

export function dnsList(text) {
  return String(text).split(/[\s,]+/).filter((s) => s !== '');
}

function buildForm(onApplied, onBusy = () => {}) {
  const adapterLine = el('p', { class: 'muted ipv4-adapter' });
  const mode = el('select', { name: 'mode', disabled: true },
    el('option', { value: 'dynamic', text: 'Dynamic (DHCP)' }), el('option', { value: 'static', text: 'Static IP' }));
  const address = el('input', { name: 'address', maxlength: '15', placeholder: '192.168.1.20', required: true, disabled: true });
  const prefix = el('input', { name: 'prefix', type: 'number', min: '1', max: '32', required: true, disabled: true });
  const gateway = el('input', { name: 'gateway', maxlength: '15', placeholder: '192.168.1.1', disabled: true });
  const dns = el('input', { name: 'dns', maxlength: '47', placeholder: '192.168.1.1, 1.1.1.1', disabled: true });
  const group = el('fieldset', { class: 'ipv4-static', hidden: true },
    el('legend', { text: 'Static IPv4' }),
    el('label', {}, 'IP address', address), el('label', {}, 'Subnet prefix', prefix),
    el('label', {}, 'Default gateway', gateway), el('label', {}, 'DNS servers', dns));
  const hint = el('p', { class: 'muted', hidden: true, text: 'Applying reconnects this adapter. Connected devices may need to use the new IP address.' });
  const submit = el('button', { type: 'submit', class: 'button', text: 'Apply IP settings', disabled: true });
  const status = el('p', { class: 'status-line', role: 'status', text: 'Reading the active connection…' });
  const form = el('form', { class: 'assign-form ipv4-form' },
    adapterLine, el('label', {}, 'IP assignment', mode), group, hint, submit, status);

  let loaded = null;   // the IPv4 settings read from the appliance
  let lease = null;    // what the static fields fall back to
  let preview = false;
  let applying = false;
  const fields = [mode, address, prefix, gateway, dns, submit];
  const setEnabled = (on) => { for (const f of fields) f.disabled = !on; };
  const label = () => { submit.textContent = mode.value === 'static' ? 'Save as Static IP' : 'Use Dynamic (DHCP)'; };

  async function load({ keepStatus = false } = {}) {
    let answer;
    try {
      const r = await fetchJSON('api/network?summary=header', StatusLimitMs, { cache: 'no-store' });
      if (!r.ok || !r.data || typeof r.data !== 'object') throw new Error('status');
      answer = r.data;
    } catch {
      status.textContent = 'Unable to read the active connection. Reopen IPv4 settings to retry.';
      return false;
    }
    preview = answer.preview === true;
    const v = answer.ipv4;
    if (!v || typeof v !== 'object') {
      loaded = null;
      adapterLine.textContent = '';
      setEnabled(false);
      status.textContent = 'No active Ethernet or Wi-Fi connection is available for IPv4 configuration.';
      return true;
    }
    loaded = v;
    adapterLine.textContent = `Adapter ${v.interface}`;
    mode.value = v.mode === 'static' ? 'static' : 'dynamic';
    const [host, bits] = String(v.address || '').split('/');
    lease = {
      address: host || answer.ip || '',
      prefix: bits || '24',
      gateway: v.gateway || '',
      dns: Array.isArray(v.dns) ? v.dns.join(', ') : '',
    };
    address.value = lease.address;
    prefix.value = lease.prefix;
    gateway.value = lease.gateway;
    dns.value = lease.dns;
    group.hidden = mode.value !== 'static';
    label();
    if (preview) {
      setEnabled(false);
      status.textContent = 'IPv4 settings can be changed on the installed appliance.';
    } else {
      hint.hidden = false;
      if (!keepStatus) status.textContent = '';
      setEnabled(true);
    }
    return true;
  }

  mode.addEventListener('change', () => {
    label();
    if (mode.value !== 'static') {
      group.hidden = true;
      return;
    }
    if (lease) {
      if (!address.value) address.value = lease.address;
      if (!prefix.value) prefix.value = lease.prefix || '24';
      if (!gateway.value) gateway.value = lease.gateway;
      if (!dns.value) dns.value = lease.dns;
    }
    if (!prefix.value) prefix.value = '24';
    group.hidden = false;
    address.focus();
    const dot = address.value.lastIndexOf('.');
    address.setSelectionRange(dot + 1, address.value.length);
  });

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (!loaded || applying || preview) return;
    const body = { interface: loaded.interface, profile: loaded.profile, mode: mode.value };
    if (mode.value === 'static') {
      body.address = `${address.value.trim()}/${prefix.value}`;
      body.gateway = gateway.value.trim();
      body.dns = dnsList(dns.value);
    }
    applying = true;
    onBusy(true);
    setEnabled(false);
    status.textContent = 'Applying IPv4 settings…';
    let reloadFailed = false;
    try {
      const r = await fetchJSON('api/network/ipv4', ApplyLimitMs, {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ ipv4: body }),
      });
      if (!r.data || typeof r.data !== 'object') throw new Error('not JSON');
      status.textContent = typeof r.data.message === 'string' ? r.data.message : '';
      if (r.ok && r.data.ok === true) reloadFailed = !(await load({ keepStatus: true })) || !loaded;
    } catch {
      status.textContent = 'Could not confirm the change. Check the current IP on the header before retrying.';
    }
    applying = false;
    onBusy(false);
    if (!reloadFailed && loaded && !preview) setEnabled(true);
    onApplied?.();
  });

  return { form, load, isApplying: () => applying };
}

export function openIPSettings(onApplied) {
  if (document.getElementById('ipv4-dialog')) return;
  const dialog = el('dialog', { id: 'ipv4-dialog', class: 'dialog' });
  const close = el('button', { type: 'button', class: 'button ghost', text: 'Close', onclick: () => dialog.close() });
  const f = buildForm(onApplied, (busy) => { close.disabled = busy; });
  dialog.append(el('div', { class: 'dialog-head' }, el('h2', { text: 'IPv4 & Static IP settings' }), close), f.form);
  // While a change is applied the dialog stays: its answer must be seen.
  dialog.addEventListener('cancel', (event) => { if (f.isApplying()) event.preventDefault(); });
  dialog.addEventListener('close', () => dialog.remove());
  document.body.append(dialog);
  dialog.showModal();
  f.load();
}

export function showIPv4Setup(container, onApplied) {
  const f = buildForm(onApplied);
  container.append(el('details', { class: 'panel ipv4-panel', open: true }, el('summary', { text: 'IPv4 & Static IP' }), f.form));
  f.load();
  return {
    isApplying: f.isApplying,
    reload() { if (!f.isApplying()) f.load({ keepStatus: true }); },
  };
}
