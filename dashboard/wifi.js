// Wi-Fi panel of the network page: nearby networks, the join form and the phone QR dialog.
// The panel stays hidden until the appliance reports a Wi-Fi adapter; the password leaves
// the field as soon as it is sent.
import { el } from './shell/dom.js';
import { fetchJSON } from './shell/poll.js';

const ScanLimitMs = 6000;
const JoinLimitMs = 47000;
const QRLimitMs = 10000;
const QRPollMs = 2000;

const utf8Length = (s) => new TextEncoder().encode(s).length;
const printablePassword = /^[ -~]{8,63}$/;

export function validJoin(ssid, password) {
  return ssid.length > 0 && utf8Length(ssid) <= 32 && printablePassword.test(password);
}

export function showWiFiSetup(container) {
  let preview = false;
  let shown = false;
  const scanButton = el('button', { type: 'button', class: 'button ghost', text: 'Scan networks' });
  const networks = el('div', { class: 'wifi-networks', role: 'list' }, el('p', { class: 'status-line', text: 'Scanning nearby Wi-Fi…' }));
  const adapter = el('select', { name: 'adapter', required: true });
  const ssid = el('input', { name: 'ssid', maxlength: '32', required: true, autocomplete: 'off' });
  const password = el('input', { name: 'password', type: 'password', minlength: '8', maxlength: '63', required: true, autocomplete: 'off' });
  const guidance = el('p', { class: 'muted wifi-guidance' });
  const join = el('button', { type: 'submit', class: 'button', text: 'Join network' });
  const qr = el('button', { type: 'button', class: 'button ghost', text: 'Pair Wi-Fi via Phone QR' });
  const status = el('p', { class: 'status-line', role: 'status' });
  // The page checks the fields itself, so its own sentence is what the person sees.
  const form = el('form', { class: 'assign-form wifi-form', novalidate: true },
    el('label', {}, 'Wi-Fi adapter', adapter),
    el('label', {}, 'Selected or hidden network name (SSID)', ssid, el('small', { class: 'muted', text: 'Pick from list above or type manually' })),
    el('label', {}, 'Wi-Fi password', password),
    guidance,
    el('div', { class: 'dialog-actions' }, join, qr),
    status);
  const panel = el('details', { class: 'panel wifi-panel', open: true, hidden: true },
    el('summary', { text: 'Wi-Fi networks' }),
    el('div', { class: 'hardware-head' }, el('h3', { text: 'Nearby Wi-Fi' }), scanButton),
    networks,
    form);
  container.append(panel);

  const pressAll = () => {
    for (const b of networks.querySelectorAll('button')) b.setAttribute('aria-pressed', String(b.dataset.ssid === ssid.value));
  };

  async function scan() {
    scanButton.disabled = true;
    scanButton.textContent = 'Scanning…';
    try {
      const r = await fetchJSON('api/network/wifi/scan', ScanLimitMs, { cache: 'no-store' });
      const list = Array.isArray(r.data?.networks) ? r.data.networks : [];
      if (!list.length) {
        networks.replaceChildren(el('p', { class: 'status-line', text: 'No nearby Wi-Fi found. Enter network name manually below.' }));
      } else {
        networks.replaceChildren(...list.map((n) => el('button', {
          type: 'button', class: 'button ghost wifi-network', role: 'listitem', dataset: { ssid: n.ssid },
          'aria-pressed': String(n.ssid === ssid.value),
          onclick: () => { ssid.value = n.ssid; pressAll(); password.focus(); },
        }, el('span', { text: `${n.ssid}${n.inUse ? ' · Connected' : ''}` }),
        el('span', { class: 'muted', text: `${n.signal}% · ${n.security || 'WPA2'}` }))));
      }
    } catch {
      networks.replaceChildren(el('p', { class: 'status-line', text: 'Could not scan Wi-Fi right now. Enter network name manually below.' }));
    }
    scanButton.disabled = false;
    scanButton.textContent = 'Scan networks';
  }

  scanButton.addEventListener('click', () => scan());
  ssid.addEventListener('input', pressAll);
  panel.addEventListener('toggle', () => { if (panel.open && shown) scan(); });

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const name = ssid.value;
    const secret = password.value;
    if (!validJoin(name, secret)) {
      status.textContent = 'Use a network name up to 32 bytes and a password with 8–63 printable ASCII characters.';
      return;
    }
    password.value = '';
    if (preview) {
      status.textContent = 'Sample Wi-Fi join complete. Local preview only.';
      return;
    }
    join.disabled = true;
    status.textContent = 'Joining Wi-Fi…';
    try {
      const r = await fetchJSON('api/network/wifi', JoinLimitMs, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ wifi: { interface: adapter.value, ssid: name, password: secret } }),
      });
      status.textContent = typeof r.data?.message === 'string' ? r.data.message : 'Could not confirm the change. Check the adapter status before retrying.';
    } catch {
      status.textContent = 'Could not confirm the change. Check the adapter status before retrying.';
    }
    join.disabled = false;
  });

  qr.addEventListener('click', () => {
    if (!adapter.value) {
      status.textContent = 'No Wi-Fi adapter detected.';
      return;
    }
    openWiFiQR(adapter.value, ssid.value.trim(), preview, (message) => {
      if (message) status.textContent = message;
      scan();
    });
  });

  return function update(adapters, isPreview) {
    preview = isPreview === true;
    const names = (Array.isArray(adapters) ? adapters : []).filter((a) => a.kind === 'wifi').map((a) => a.name);
    panel.hidden = names.length === 0;
    if (panel.hidden) return;
    const current = adapter.value;
    adapter.replaceChildren(...names.map((n) => el('option', { value: n, text: n })));
    if (names.includes(current)) adapter.value = current;
    guidance.textContent = preview
      ? 'Local preview · Enter password or test mobile QR sharing.'
      : 'Pick a network above and enter its password, or scan QR with the Korvel Vorn phone app to pull Wi-Fi credentials directly.';
    if (!shown) {
      shown = true;
      scan();
    }
  };
}

// The phone QR dialog: the appliance shows a code the paired phone scans to hand over its
// Wi-Fi credentials; the dialog asks for the outcome every 2 s until it is closed.
export function openWiFiQR(adapter, ssid, preview, onSuccess) {
  const image = el('img', { width: '260', height: '260', alt: 'Wi-Fi QR code', hidden: true });
  const message = el('p', { text: 'Generating Wi-Fi provisioning QR…' });
  const status = el('p', { class: 'status-line', role: 'status' });
  const dialog = el('dialog', { class: 'dialog wifi-qr-dialog' });
  const close = el('button', { type: 'button', class: 'button ghost', text: 'Close', onclick: () => dialog.close() });
  dialog.append(el('div', { class: 'dialog-head' }, el('h2', { text: 'Pair Wi-Fi via Korvel App QR' }), close), message, image, status);
  let token = '';
  let timer = null;
  let open = true;
  let imageURL = '';
  const post = (url, body, method = 'POST') => fetchJSON(url, QRLimitMs, {
    method, headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  });

  dialog.addEventListener('close', () => {
    open = false;
    if (timer !== null) clearTimeout(timer);
    if (imageURL) URL.revokeObjectURL(imageURL);
    image.removeAttribute('src');
    if (token) post('api/network/wifi/qr', { token }, 'DELETE').catch(() => {});
    dialog.remove();
  });
  document.body.append(dialog);
  dialog.showModal();

  const poll = async () => {
    timer = null;
    if (!open) return;
    try {
      const r = await post('api/network/wifi/qr/result', { token });
      if (!open) return;
      if (r.status === 202) {
        timer = setTimeout(poll, QRPollMs);
        return;
      }
      const text = typeof r.data?.message === 'string' && r.data.message ? r.data.message : r.ok ? 'Wi-Fi connected.' : 'Wi-Fi pairing failed.';
      status.textContent = text;
      if (r.ok) onSuccess?.(text);
    } catch {
      if (open) status.textContent = 'Unable to pair Wi-Fi via QR right now.';
    }
  };

  (async () => {
    try {
      const r = await post('api/network/wifi/qr', { adapter, ssid });
      if (!open) return;
      if (!r.ok) {
        message.textContent = (typeof r.data?.message === 'string' && r.data.message) || 'Could not create Wi-Fi QR.';
        return;
      }
      token = typeof r.data?.token === 'string' ? r.data.token : '';
      const bytes = Uint8Array.from(atob(String(r.data?.png ?? '')), (c) => c.charCodeAt(0));
      imageURL = URL.createObjectURL(new Blob([bytes], { type: 'image/png' }));
      image.src = imageURL;
      image.hidden = false;
      message.textContent = ssid
        ? `Scan with Korvel Vorn mobile app to share password for “${ssid}”.`
        : "Scan with Korvel Vorn mobile app to connect using your phone's Wi-Fi network.";
      status.textContent = preview ? 'Waiting for phone scan (Preview mode)…' : 'Waiting for Korvel mobile app…';
      timer = setTimeout(poll, QRPollMs);
    } catch {
      if (open) status.textContent = 'Unable to pair Wi-Fi via QR right now.';
    }
  })();
  return dialog;
}
