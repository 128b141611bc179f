// The "Batch camera settings" dialog: one network change or a reboot for several ONVIF
// devices with one shared login, a few devices at a time so the LAN and the devices are
// not flooded.
import { el, textOf } from './shell/dom.js';
import { requestCamera, refusalText } from './device-manage.js';
import { confirmAction } from './shell/confirm.js';

const Parallel = 3;
const Failed = 'Could not confirm the change. Check the device before retrying.';

const operations = [
  { value: 'dhcp', text: 'Switch to DHCP' },
  { value: 'static', text: 'Set static IPs' },
  { value: 'gateway', text: 'Set IPv4 gateway', field: 'IPv4 gateway' },
  { value: 'dns-auto', text: 'Use automatic DNS' },
  { value: 'dns', text: 'Set IPv4 DNS servers', field: 'IPv4 DNS servers' },
  { value: 'reboot', text: 'Reboot devices' },
];


// Dotted IPv4: four parts of 0 or 1 to 3 digits without a leading zero, each at most 255.
export function dottedIPv4(text) {
  const parts = String(text).split('.');
  return parts.length === 4 && parts.every((p) => /^(0|[1-9][0-9]{0,2})$/.test(p) && Number(p) <= 255);
}

const interfaceAddresses = (i) => [
  textOf(i.ipv4?.lease?.address),
  ...(Array.isArray(i.ipv4?.manual) ? i.ipv4.manual.map((m) => textOf(m?.address)) : []),
].filter(Boolean);

export function openDeviceBatch(container, devices, refresh) {
  const eligible = devices.filter((d) => d.service && d.activated !== false);
  let running = false;

  const operation = el('select', { name: 'operation' }, operations.map((o) => el('option', { value: o.value, text: o.text })));
  const sharedLabel = el('span');
  const shared = el('input', { type: 'text', name: 'shared', maxlength: '47' });
  const sharedField = el('label', { class: 'field', hidden: true }, sharedLabel, shared);
  const username = el('input', { type: 'text', name: 'username', maxlength: '128', autocomplete: 'off' });
  const password = el('input', { type: 'password', name: 'password', maxlength: '256', autocomplete: 'off' });
  const status = el('p', { class: 'status-line', role: 'status' });
  const apply = el('button', { class: 'button', type: 'button', text: 'Apply to selected devices' });
  const close = el('button', { class: 'button ghost', type: 'button', text: 'Close' });

  const rows = eligible.map((device) => {
    const pick = el('input', { type: 'checkbox', name: 'device' });
    const address = el('input', { type: 'text', name: 'new-ip', placeholder: textOf(device.address), maxlength: '15', 'aria-label': 'New IP' });
    const prefix = el('input', { type: 'number', name: 'prefix', min: '1', max: '32', value: '24', 'aria-label': 'Prefix' });
    const staticFields = el('span', { class: 'batch-static', hidden: true },
      el('label', {}, 'New IP ', address), el('label', {}, 'Prefix ', prefix));
    const result = el('span', { class: 'batch-result', role: 'status' });
    const node = el('li', { class: 'batch-row', dataset: { deviceId: textOf(device.id) } },
      el('label', {}, pick, ` ${textOf(device.name)} · ${textOf(device.address)}`), staticFields, result);
    return { device, pick, address, prefix, staticFields, result, node };
  });

  const controls = () => [operation, shared, username, password, apply, ...rows.flatMap((r) => [r.pick, r.address, r.prefix])];
  const current = () => operations.find((o) => o.value === operation.value);
  const sync = () => {
    const op = current();
    sharedField.hidden = !op.field;
    sharedLabel.textContent = op.field ?? '';
    for (const r of rows) r.staticFields.hidden = op.value !== 'static';
  };
  operation.addEventListener('change', sync);

  const dialog = el('dialog', { class: 'dialog batch-dialog' },
    el('div', { class: 'dialog-head' }, el('h2', { text: 'Batch camera settings' }), close),
    el('label', { class: 'field' }, el('span', { text: 'Operation' }), operation),
    sharedField,
    el('fieldset', {}, el('legend', { text: 'Selected devices\' shared ONVIF login' }),
      el('label', { class: 'field' }, el('span', { text: 'Username' }), username),
      el('label', { class: 'field' }, el('span', { text: 'Password' }), password)),
    el('ul', { class: 'batch-rows' }, rows.map((r) => r.node)),
    el('div', { class: 'dialog-actions' }, apply), status);
  close.addEventListener('click', () => { if (!running) dialog.close(); });
  dialog.addEventListener('cancel', (event) => { if (running) event.preventDefault(); });
  dialog.addEventListener('close', () => { password.value = ''; dialog.remove(); });
  apply.addEventListener('click', () => void start());
  container.append(dialog);
  sync();
  dialog.showModal();

  // The checks of everything the owner typed, before any device is contacted.
  function check(selected, op) {
    if (selected.length === 0) return 'Select at least one device.';
    if (op === 'static') {
      const chosen = new Set();
      for (const r of selected) {
        const address = r.address.value.trim();
        const prefix = r.prefix.value.trim();
        const takenByOther = devices.some((d) => d !== r.device && textOf(d.address) === address);
        if (!dottedIPv4(address) || !/^[0-9]+$/.test(prefix) || Number(prefix) < 1 || Number(prefix) > 32
          || chosen.has(address) || takenByOther) {
          return 'Enter a unique, available IPv4 address and prefix for each selected device.';
        }
        chosen.add(address);
      }
    }
    if (op === 'gateway' && !dottedIPv4(shared.value.trim())) return 'Enter a valid IPv4 gateway.';
    if (op === 'dns') {
      const servers = shared.value.split(/[\s,]+/).filter(Boolean);
      if (servers.length < 1 || servers.length > 3 || !servers.every(dottedIPv4)) return 'Enter up to three IPv4 DNS servers.';
    }
    return '';
  }

  async function start() {
    if (running) return;
    const op = current();
    const selected = rows.filter((r) => r.pick.checked);
    const problem = check(selected, op.value);
    if (problem) { status.textContent = problem; return; }
    if (!(await confirmAction('Batch settings', `${op.text} on ${selected.length} devices? Their connections may pause.`, op.text))) return;

    const login = { username: username.value, password: password.value };
    const sharedValue = shared.value;
    password.value = '';
    running = true;
    close.disabled = true;
    for (const c of controls()) c.disabled = true;
    for (const r of rows) r.result.textContent = '';
    for (const r of selected) r.result.textContent = 'Queued…';
    status.textContent = '';

    let accepted = 0;
    for (let i = 0; i < selected.length; i += Parallel) {
      const group = selected.slice(i, i + Parallel);
      const outcomes = await Promise.all(group.map((r) => change(r, op.value, login, sharedValue)));
      accepted += outcomes.filter(Boolean).length;
    }
    status.textContent = `${accepted} of ${selected.length} devices accepted the change.`;
    running = false;
    close.disabled = false;
    for (const c of controls()) c.disabled = false;
    void refresh?.();
  }

  async function change(row, op, login, sharedValue) {
    row.result.textContent = 'Contacting device…';
    const send = (input) => requestCamera(row.device, { ...input, ...login, confirm: true });
    try {
      let answer;
      if (op === 'dhcp' || op === 'static') {
        const found = await send({ action: 'interfaces' });
        const usable = (Array.isArray(found.interfaces) ? found.interfaces : []).filter((i) => i && i.enabled && i.ipv4?.enabled && i.token);
        const matching = usable.filter((i) => interfaceAddresses(i).includes(textOf(row.device.address)));
        const chosen = matching.length === 1 ? matching[0] : (usable.length === 1 ? usable[0] : null);
        if (!chosen) {
          row.result.textContent = 'Choose the network interface in Manage device.';
          return false;
        }
        const input = { action: 'ipv4', token: chosen.token, mode: op };
        if (op === 'static') Object.assign(input, { address: row.address.value.trim(), prefix: Number(row.prefix.value) });
        answer = await send(input);
      } else if (op === 'gateway') {
        answer = await send({ action: 'gateway', address: sharedValue.trim() });
      } else if (op === 'dns-auto') {
        answer = await send({ action: 'dns', mode: 'dhcp' });
      } else if (op === 'dns') {
        answer = await send({ action: 'dns', mode: 'static', dns: sharedValue.split(/[\s,]+/).filter(Boolean) });
      } else {
        answer = await send({ action: 'reboot' });
      }
      row.result.textContent = textOf(answer.message) || Failed;
      return true;
    } catch (err) {
      row.result.textContent = refusalText(err, Failed);
      return false;
    }
  }
}
