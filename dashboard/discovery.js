// The "Nearby video devices" panel of the Cameras screen: scans the LAN, lists what it
// found beside the bound devices, binds and unbinds them, and opens the set-up dialogs.
import { el, textOf } from './shell/dom.js';
import { fetchJSON } from './shell/poll.js';
import { approveCameraOnPhone, shownQuery } from './camera-approval.js';
import { openDeviceBatch } from './device-batch.js';
import { showDeviceSetup } from './device-vendor.js';
import { manageCamera } from './device-manage.js';

const ScanLimitMs = 10500;
const BoundLimitMs = 4000;
const BindLimitMs = 5000;
const RefreshEveryMs = 45000;

const kinds = { dvr: 'DVR', nvr: 'NVR', camera: 'IP camera', 'video-device': 'Video device' };
const kindLabel = (kind) => kinds[kind] ?? 'Video device';
const notActivated = (d) => d.activated === false;
const isRecorder = (d) => d.kind === 'dvr' || d.kind === 'nvr';
const hasOnvif = (d) => Array.isArray(d.protocols) && d.protocols.includes('ONVIF');

export function showDiscovery(container, preview, cameraSetup) {
  let found = [];
  let bound = [];
  let busy = false;
  let timer = null;
  const changing = new Set();
  // Cards whose "Advanced tools" are open stay open when the list is drawn again.
  const openTools = new Set();

  const scan = el('button', { class: 'button', type: 'button', text: 'Scan LAN', onclick: () => void refresh() });
  const batch = el('button', { class: 'button ghost', type: 'button', text: 'Batch settings', hidden: true,
    onclick: () => openDeviceBatch(panel, found, refresh) });
  const status = el('p', { class: 'status-line', role: 'status', 'aria-live': 'polite' });
  const list = el('div', { class: 'discovery-list' });
  const panel = el('section', { class: 'discovery', 'aria-label': 'Nearby video devices' },
    el('div', { class: 'discovery-head' }, el('h3', { text: 'Nearby video devices' }), scan, batch),
    status, list);
  container.prepend(panel);

  void (async () => {
    try {
      const r = await fetchJSON('api/cameras/bound', BoundLimitMs, { cache: 'no-store' });
      if (r.ok && Array.isArray(r.data) && panel.isConnected) { bound = r.data; draw(); }
    } catch { /* the scan still shows what is near */ }
  })();
  void refresh();

  async function refresh() {
    if (!panel.isConnected || busy) return;
    if (timer !== null) { clearTimeout(timer); timer = null; }
    busy = true;
    scan.disabled = true;
    status.textContent = 'Searching the local network…';
    try {
      const r = await fetchJSON('api/cameras/discover', ScanLimitMs, { method: 'POST', cache: 'no-store' });
      if (!r.ok || !Array.isArray(r.data)) throw new Error('scan');
      found = r.data;
      const n = found.length;
      if (preview) status.textContent = 'Sample devices · Local preview';
      else if (n === 0) status.textContent = 'No video devices responded on the local network.';
      else status.textContent = `${n} video device${n === 1 ? '' : 's'} detected.`;
      draw();
    } catch {
      status.textContent = 'Unable to scan. Check the local network and try again.';
    } finally {
      busy = false;
      scan.disabled = false;
      if (!preview && panel.isConnected) timer = setTimeout(() => { timer = null; void refresh(); }, RefreshEveryMs);
    }
  }

  function draw() {
    const eligible = found.filter((d) => d.service && !notActivated(d));
    batch.hidden = preview || eligible.length < 2;
    const foundById = new Map(found.map((d) => [d.id, d]));
    const boundIds = new Set(bound.map((d) => d.id));
    const cards = [
      ...bound.map((d) => card(foundById.get(d.id) ?? d, true, foundById.has(d.id))),
      ...found.filter((d) => !boundIds.has(d.id)).map((d) => card(d, false, true)),
    ];
    list.replaceChildren(...cards);
    cameraSetup?.setDevices?.(found, bound);
  }

  function card(device, isBound, isFound) {
    const details = [kindLabel(device.kind), textOf(device.address)];
    if (device.rtspPort) details.push(`RTSP ${device.rtspPort}`);
    if (device.managementPort) details.push(`Device port ${device.managementPort}`);
    if (Array.isArray(device.protocols) && device.protocols.length) details.push(device.protocols.map(textOf).join(' + '));
    const state = [isBound ? (isFound ? 'Bound · Detected on LAN' : 'Bound · Not seen on the last scan') : 'Discovered'];
    if (isFound && notActivated(device)) state.push('Activation required');
    if (isFound && device.needsLogin) state.push('RTSP login required');

    const actions = [];
    const bind = el('button', { class: 'button ghost', type: 'button', text: isBound ? 'Unbind' : 'Bind device',
      disabled: changing.has(device.id), onclick: () => void changeBinding(device, isBound) });
    actions.push({ node: bind });
    actions.push({ node: el('button', { class: 'button ghost', type: 'button', text: 'Set up RTSP',
      onclick: () => cameraSetup?.selectDevice?.(device) }), fallback: true });
    if (isFound && !preview && !notActivated(device)
      && (['Hikvision', 'Dahua', 'EZVIZ'].includes(device.vendor) || (device.service && hasOnvif(device) && !isRecorder(device)))) {
      actions.push({ node: el('button', { class: 'button', type: 'button', text: 'Connect device', onclick: () => quickSetup(device) }), primary: true });
    }
    if (isFound && !preview && device.webUrl) {
      const activate = notActivated(device);
      actions.push({ node: el('button', { class: activate ? 'button' : 'button ghost', type: 'button',
        text: activate ? 'Activate device' : 'Setup and recovery', onclick: () => showDeviceSetup(panel, device) }), primary: activate });
    }
    if (isFound && !preview && device.service && !notActivated(device)) {
      actions.push({ node: el('button', { class: 'button ghost', type: 'button', text: 'Manage device',
        onclick: () => manageCamera(panel, device, cameraSetup?.selectSource) }) });
    }
    const main = actions.find((a) => a.primary) ?? actions.find((a) => a.fallback);
    const rest = actions.filter((a) => a !== main).map((a) => a.node);
    const tools = el('details', { class: 'advanced-tools', open: openTools.has(device.id) },
      el('summary', { text: 'Advanced tools' }), el('div', { class: 'dialog-actions' }, rest));
    tools.addEventListener('toggle', () => { if (tools.open) openTools.add(device.id); else openTools.delete(device.id); });
    return el('article', { class: 'discovery-card', dataset: { deviceId: textOf(device.id) } },
      el('h4', { class: 'device-title', text: textOf(device.name) || textOf(device.address) }),
      el('p', { class: 'device-details', text: details.filter(Boolean).join(' · ') }),
      el('p', { class: 'device-state', text: state.join(' · ') }),
      el('div', { class: 'dialog-actions' }, main.node),
      tools);
  }

  async function changeBinding(device, isBound) {
    changing.add(device.id);
    draw();
    try {
      const shown = isBound ? '' : shownQuery(textOf(device.address));
      const r = await fetchJSON(`api/cameras/bound/${encodeURIComponent(device.id)}${shown}`, BindLimitMs, { method: isBound ? 'DELETE' : 'PUT', cache: 'no-store' });
      if (!r.ok) status.textContent = textOf(r.data?.message) || 'Could not save the device change. Try again.';
      else {
        if (Array.isArray(r.data)) bound = r.data;
        status.textContent = isBound ? 'Device unbound.' : 'Device saved. Use Connect device to add its working camera channels.';
      }
    } catch {
      status.textContent = 'Could not save the device change. Try again.';
    } finally {
      changing.delete(device.id);
      if (panel.isConnected) draw();
    }
  }

  // The one-step onboarding dialog: the device login, and for a recorder the channel choice.
  function quickSetup(device) {
    const recorder = isRecorder(device);
    const ezviz = device.vendor === 'EZVIZ';
    const maxChannel = device.channels > 0 ? device.channels : 256;
    const channel = el('input', { type: 'number', name: 'channel', min: '1', max: String(maxChannel), value: '1', id: 'connect-channel' });
    const all = el('input', { type: 'checkbox', name: 'allChannels', checked: true, id: 'connect-all' });
    const group = el('details', { class: 'channel-group', hidden: !recorder },
      el('summary', { text: 'Advanced · choose one channel' }),
      el('label', { for: 'connect-channel', text: 'Channel number' }), channel,
      el('label', { class: 'check' }, all, ' Connect all available channels'));
    // The connection request is a small JSON body; these bounds keep a login within it.
    const username = el('input', { type: 'text', name: 'username', value: 'admin', maxlength: '128', required: true, autocomplete: 'off', id: 'connect-username' });
    const password = el('input', { type: 'password', name: 'password', maxlength: '256', required: true, autocomplete: 'new-password', id: 'connect-password' });
    const submit = el('button', { class: 'button', type: 'submit', text: recorder ? 'Connect all cameras' : 'Connect camera' });
    const line = el('p', { class: 'status-line', role: 'status' });
    const live = el('a', { class: 'button ghost', href: '#overview', text: 'Open Live View', hidden: true });
    const form = el('form', { class: 'connect-form' },
      group,
      el('p', { class: 'muted', text: ezviz
        ? 'Use the 6-letter verification code printed on the camera label or box. If you changed its local device password, use that instead. This is not your EZVIZ account password.'
        : 'Enter the DVR/NVR device password used on its own login screen, not your Korvel account password. All available camera channels will be checked automatically.' }),
      el('label', { for: 'connect-username', text: 'Device username' }), username,
      el('label', { for: 'connect-password', text: ezviz ? 'EZVIZ verification code' : 'DVR / camera password' }), password,
      el('p', { class: 'muted', text: 'If recording storage is not set, Vorn will use existing free space on its system disk. No disk will be formatted.' }),
      el('div', { class: 'dialog-actions' }, submit, live), line);
    const dialog = el('dialog', { class: 'dialog connect-dialog' },
      el('div', { class: 'dialog-head' }, el('h2', { text: textOf(device.name) || textOf(device.address) }),
        el('button', { class: 'button ghost', type: 'button', text: 'Close', onclick: () => dialog.close() })),
      form);
    dialog.addEventListener('close', () => { password.value = ''; dialog.remove(); });
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      submit.disabled = true;
      live.hidden = true;
      line.textContent = 'Testing the device streams…';
      const body = {
        deviceID: device.id,
        channel: Number.parseInt(channel.value, 10) || 1,
        allChannels: recorder ? all.checked : true,
        username: username.value.trim(),
        password: password.value,
      };
      try {
        const result = await approveCameraOnPhone(dialog, null, body, textOf(device.address));
        line.textContent = result ? result.message : 'Setup cancelled.';
        if (result?.ok) {
          live.hidden = false;
          password.value = '';
          dialog.close();
          window.location.hash = '#overview';
        }
      } catch {
        line.textContent = 'Vorn could not finish stream setup. Try again.';
      } finally {
        submit.disabled = false;
      }
    });
    panel.append(dialog);
    dialog.showModal();
  }
}
