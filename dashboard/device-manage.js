// The "Manage" dialog of one ONVIF device: identity, stream profiles, IPv4, gateway, DNS,
// firmware upload, password change and reboot, each sent straight to the device through
// the appliance's management routes.
import { el, textOf } from './shell/dom.js';
import { fetchJSON } from './shell/poll.js';
import { shownQuery } from './camera-approval.js';
import { confirmAction } from './shell/confirm.js';

const ManageLimitMs = 16000;
const FirmwareLimitMs = 490000;
const FirmwareMaxBytes = 256 * 1024 * 1024;
const Unconfirmed = 'Vorn could not confirm the request. Check the device before retrying.';

// An error that carries the device's own refusal sentence, shown as it stands.
class Refusal extends Error {}

export async function requestCamera(device, input) {
  const r = await fetchJSON(`api/cameras/devices/${encodeURIComponent(device.id)}/manage${shownQuery(textOf(device.address))}`, ManageLimitMs, {
    method: 'POST', cache: 'no-store', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(input),
  });
  if (!r.ok) {
    const message = typeof r.data?.message === 'string' && r.data.message ? r.data.message : 'The device refused the request.';
    throw new Refusal(message);
  }
  if (r.data === null || typeof r.data !== 'object') throw new Error('unreadable answer');
  return r.data;
}

export const refusalText = (err, otherwise) => (err instanceof Refusal ? err.message : otherwise);


function labelled(label, input) {
  return el('label', { class: 'field' }, el('span', { text: label }), input);
}

export function manageCamera(container, device, selectSource) {
  const name = textOf(device.name) || textOf(device.address);
  const secure = Boolean(device.secureService) || textOf(device.service).startsWith('https://');
  let busy = false;
  let interfaces = [];

  const username = el('input', { type: 'text', name: 'onvif-username', maxlength: '128', required: true, autocomplete: 'off' });
  const password = el('input', { type: 'password', name: 'onvif-password', maxlength: '256', required: true, autocomplete: 'off' });
  const status = el('p', { class: 'status-line', role: 'status' });
  const details = el('p', { class: 'device-info' });
  const close = el('button', { class: 'button ghost', type: 'button', text: 'Close' });
  const actionButtons = [];
  const button = (text, onclick, cls = 'button ghost') => {
    const b = el('button', { class: cls, type: 'button', text, onclick: () => void onclick() });
    actionButtons.push(b);
    return b;
  };

  // Stream profiles.
  const profileList = el('select', { name: 'profile', 'aria-label': 'Stream profile' });
  const profilesPanel = el('fieldset', { class: 'manage-panel', hidden: true }, el('legend', { text: 'Stream profiles' }),
    profileList, button('Use selected stream', () => run({ action: 'stream', token: profileList.value })));

  // IPv4 of one interface.
  const ifaceList = el('select', { name: 'interface' });
  const ipMode = el('select', { name: 'ip-mode' },
    el('option', { value: 'dhcp', text: 'Dynamic (DHCP)' }), el('option', { value: 'static', text: 'Static' }));
  const ipAddress = el('input', { type: 'text', name: 'ip-address', maxlength: '15', inputmode: 'decimal' });
  const ipPrefix = el('input', { type: 'number', name: 'ip-prefix', min: '1', max: '32' });
  const staticFields = el('div', { class: 'ipv4-static', hidden: true }, labelled('IP address', ipAddress), labelled('Subnet prefix', ipPrefix));
  ipMode.addEventListener('change', () => { staticFields.hidden = ipMode.value !== 'static'; });
  ifaceList.addEventListener('change', () => fillInterface());
  const ipv4Panel = el('fieldset', { class: 'manage-panel', hidden: true }, el('legend', { text: 'Device IPv4' }),
    labelled('Interface', ifaceList), labelled('IP assignment', ipMode), staticFields,
    el('p', { class: 'muted', text: 'After changing the IP, scan again to locate the device.' }),
    button('Apply device IP settings', applyIPv4));

  const gateway = el('input', { type: 'text', name: 'gateway', maxlength: '15', inputmode: 'decimal' });
  const gatewayPanel = el('fieldset', { class: 'manage-panel', hidden: true }, el('legend', { text: 'Default gateway' }),
    labelled('IPv4 gateway', gateway), button('Save gateway', saveGateway));

  const dnsMode = el('select', { name: 'dns-mode' },
    el('option', { value: 'dhcp', text: 'Automatic (DHCP)' }), el('option', { value: 'static', text: 'Manual' }));
  const dnsServers = el('input', { type: 'text', name: 'dns-servers', maxlength: '47' });
  const dnsPanel = el('fieldset', { class: 'manage-panel', hidden: true }, el('legend', { text: 'DNS' }),
    labelled('DNS assignment', dnsMode), labelled('IPv4 DNS servers', dnsServers), button('Save DNS', saveDNS));

  const firmwareFile = el('input', { type: 'file', name: 'firmware' });
  const firmwarePanel = el('fieldset', { class: 'manage-panel', hidden: true }, el('legend', { text: 'Device firmware' }),
    firmwareFile,
    el('p', { class: 'muted', text: 'Choose the manufacturer\'s firmware for this exact model and hardware revision. Live streams can stop during the upgrade.' }),
    button('Upload firmware', uploadFirmware));

  const newPassword = el('input', { type: 'password', name: 'new-password', minlength: '8', maxlength: '128', autocomplete: 'new-password' });
  const passwordPanel = el('fieldset', { class: 'manage-panel', hidden: true }, el('legend', { text: 'Change ONVIF password' }),
    labelled('New password', newPassword), button('Change password', changePassword));

  const dialog = el('dialog', { class: 'dialog manage-dialog' },
    el('div', { class: 'dialog-head' }, el('h2', { text: `Manage ${name}` }), close),
    el('fieldset', {}, el('legend', { text: 'Device login' }), labelled('ONVIF username', username), labelled('ONVIF password', password)),
    el('div', { class: 'dialog-actions' },
      button('Device information', () => run({ action: 'info' })),
      button('Find streams', () => run({ action: 'profiles' })),
      button('IP settings', () => run({ action: 'interfaces' })),
      button('Firmware upgrade', () => run({ action: 'firmware-support' })),
      button('Reboot device', async () => (await confirmed(`Reboot ${name}? Its streams will pause.`, 'Reboot device')) && run({ action: 'reboot', confirm: true }))),
    status, details, profilesPanel, ipv4Panel, gatewayPanel, dnsPanel, firmwarePanel, passwordPanel);
  close.addEventListener('click', () => { if (!busy) dialog.close(); });
  dialog.addEventListener('cancel', (event) => { if (busy) event.preventDefault(); });
  dialog.addEventListener('close', () => { password.value = ''; newPassword.value = ''; dialog.remove(); });
  container.append(dialog);
  dialog.showModal();

  // The question's own dialog over this one; the manage dialog stays open underneath.
  const confirmed = (question, action) => confirmAction(`Manage ${name}`, question, action);

  function setBusy(on) {
    busy = on;
    close.disabled = on;
    for (const b of actionButtons) b.disabled = on;
  }

  async function run(input) {
    if (busy) return;
    setBusy(true);
    status.textContent = 'Contacting device…';
    const action = input.action;
    try {
      const answer = await requestCamera(device, { ...input, username: username.value, password: password.value });
      status.textContent = textOf(answer.message);
      show(action, answer);
    } catch (err) {
      status.textContent = refusalText(err, Unconfirmed);
    } finally {
      if (dialog.isConnected) setBusy(false);
    }
  }

  function show(action, answer) {
    if (action === 'firmware-support') {
      if (answer.supported === true) firmwarePanel.hidden = false;
      else status.textContent = 'This device does not advertise ONVIF firmware upload.';
    } else if (action === 'info') {
      details.textContent = [textOf(answer.manufacturer), textOf(answer.model),
        answer.firmwareVersion ? `Firmware ${answer.firmwareVersion}` : '',
        answer.hardwareId ? `Hardware ${answer.hardwareId}` : ''].filter(Boolean).join(' · ');
      passwordPanel.hidden = !secure;
      if (!secure) status.textContent = 'The device reported an HTTP ONVIF service. Password changes require verified HTTPS.';
    } else if (action === 'profiles') {
      const profiles = Array.isArray(answer.profiles) ? answer.profiles : [];
      profileList.replaceChildren(...profiles.map((p) => el('option', { value: textOf(p.token), text: textOf(p.name) || textOf(p.token) })));
      profilesPanel.hidden = profiles.length === 0;
    } else if (action === 'interfaces') {
      interfaces = (Array.isArray(answer.interfaces) ? answer.interfaces : [])
        .filter((i) => i && i.enabled && i.ipv4?.enabled && i.token);
      ifaceList.replaceChildren(...interfaces.map((i) => el('option', { value: textOf(i.token), text: textOf(i.name) || textOf(i.token) })));
      ipv4Panel.hidden = interfaces.length === 0;
      if (interfaces.length === 0) status.textContent = 'The device returned no enabled IPv4 interfaces.';
      else fillInterface();
      if ('gateway' in answer) {
        gateway.value = Array.isArray(answer.gateway) && answer.gateway.length ? textOf(answer.gateway[0]) : '';
        gatewayPanel.hidden = false;
      }
      if ('dns' in answer) {
        dnsMode.value = answer.dns?.automatic ? 'dhcp' : 'static';
        dnsServers.value = Array.isArray(answer.dns?.manual) ? answer.dns.manual.map(textOf).join(', ') : '';
        dnsPanel.hidden = false;
      }
    } else if (action === 'stream') {
      dialog.close();
      selectSource?.(textOf(answer.uri), textOf(device.address));
    } else if (action === 'password') {
      password.value = '';
      password.focus();
    } else if (action === 'ipv4') {
      ipv4Panel.hidden = true;
      gatewayPanel.hidden = true;
      dnsPanel.hidden = true;
    }
  }

  function fillInterface() {
    const chosen = interfaces.find((i) => i.token === ifaceList.value);
    if (!chosen) return;
    ipMode.value = chosen.ipv4.dhcp ? 'dhcp' : 'static';
    staticFields.hidden = ipMode.value !== 'static';
    const entry = (Array.isArray(chosen.ipv4.manual) && chosen.ipv4.manual[0]) || chosen.ipv4.lease || {};
    ipAddress.value = textOf(entry.address);
    ipPrefix.value = entry.prefix ? String(entry.prefix) : '';
  }

  async function applyIPv4() {
    const input = { action: 'ipv4', token: ifaceList.value, mode: ipMode.value };
    if (ipMode.value === 'static') {
      const address = ipAddress.value.trim();
      const prefix = Number(ipPrefix.value);
      if (!address || !ipPrefix.value.trim() || !Number.isFinite(prefix)) {
        status.textContent = 'Enter an IPv4 address and subnet prefix.';
        return;
      }
      Object.assign(input, { address, prefix });
    }
    if (!(await confirmed(`Apply these IP settings to ${name}? Its connection may pause.`, 'Apply IP settings'))) return;
    return run({ ...input, confirm: true });
  }

  async function saveGateway() {
    const address = gateway.value.trim();
    if (!address) { status.textContent = 'Enter the device\'s IPv4 gateway.'; return; }
    if (!(await confirmed(`Change the default gateway on ${name}?`, 'Change gateway'))) return;
    return run({ action: 'gateway', address, confirm: true });
  }

  async function saveDNS() {
    const input = { action: 'dns', mode: dnsMode.value };
    if (dnsMode.value === 'static') input.dns = dnsServers.value.split(/[\s,]+/).filter(Boolean);
    if (!(await confirmed(`Change the DNS settings on ${name}?`, 'Change DNS'))) return;
    return run({ ...input, confirm: true });
  }

  async function changePassword() {
    const next = newPassword.value;
    if (next.length < 8) { status.textContent = 'Enter a new password with at least eight characters.'; return; }
    if (!(await confirmed(`Change the ONVIF account password on ${name}? Saved streams may need the new login.`, 'Change password'))) return;
    newPassword.value = '';
    return run({ action: 'password', newPassword: next, confirm: true });
  }

  async function uploadFirmware() {
    const file = firmwareFile.files?.[0];
    if (!file || file.size === 0 || file.size > FirmwareMaxBytes) {
      status.textContent = 'Choose a firmware file up to 256 MiB.';
      return;
    }
    if (!(await confirmed(`Upload ${file.name} to ${name} at ${textOf(device.address)}? Confirm that it matches this exact model and hardware revision.`, 'Upload firmware'))) return;
    if (busy) return;
    setBusy(true);
    status.textContent = 'Uploading firmware. Keep the device powered on.';
    const form = new FormData();
    form.append('username', username.value);
    form.append('password', password.value);
    form.append('confirm', 'true');
    form.append('firmware', file, file.name);
    try {
      const r = await fetchJSON(`api/cameras/devices/${encodeURIComponent(device.id)}/firmware${shownQuery(textOf(device.address))}`, FirmwareLimitMs, {
        method: 'POST', cache: 'no-store', body: form,
      });
      const message = textOf(r.data?.message);
      if (!r.ok) {
        status.textContent = message || Unconfirmed;
        return;
      }
      firmwareFile.value = '';
      firmwarePanel.hidden = true;
      const downtime = Number(r.data?.expectedDowntimeSeconds);
      status.textContent = message + (downtime > 0 ? ` Estimated downtime ${downtime} seconds.` : '');
    } catch {
      status.textContent = Unconfirmed;
    } finally {
      if (dialog.isConnected) setBusy(false);
    }
  }
}
