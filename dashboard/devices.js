// The Devices page (pair a phone by QR code, explain desktop pairing, show the TV
// verification code, list and revoke paired devices) and the set-up screen's pairing code.
import { el } from './shell/dom.js';
import { fetchJSON, fetchWithin, startPoll } from './shell/poll.js';
import { dialogHead } from './shell/header.js';
import { answerSentence } from './shell/format.js';
import { confirmAction } from './shell/confirm.js';

const PairLimitMs = 5000;
const CodeLifetimeMs = 120000;
const ListLimitMs = 5000;
const NetworkEveryMs = 5000;
const NetworkLimitMs = 4000;
const RetryAfterFailureMs = 10000;

const RoleLabels = { phone: 'Phone', desktop: 'Desktop', tv: 'TV' };

// The pairing routes exist only while the program runs its LAN side, the TLS server phones
// pair through; without it they answer 404 (or 405 where another route shares the path).
export const PairingOff = 'Pairing is unavailable: this appliance was started without its LAN side, which phones and desktops pair through. '
  + 'Start Korvel Vorn with a LAN address (the --lan setting, as the appliance service does) to turn pairing on.';
const pairingAbsent = (status) => status === 404 || status === 405;

// A fresh phone pairing code as an object URL of its PNG; throws with a sentence.
async function phoneCode(signal) {
  return fetchWithin('api/pairing/phone', PairLimitMs, { method: 'POST', cache: 'no-store', signal }, async (r) => {
    if (pairingAbsent(r.status)) throw new Error(PairingOff);
    if (!r.ok) throw new Error(answerSentence(await r.text(), 'Pairing unavailable'));
    return URL.createObjectURL(await r.blob());
  });
}

const codeImage = (src) => el('img', { class: 'pairing-qr', src, width: '340', height: '340', alt: 'Phone pairing code' });

function storeCodes() {
  return el('div', { class: 'store-cards' },
    ['android', 'ios'].map((platform) => el('figure', { class: 'store-card' },
      el('img', { src: `api/pairing/store-qr?platform=${platform}`, width: '96', height: '96', alt: `Store code for ${platform === 'ios' ? 'iPhone' : 'Android'}` }),
      el('figcaption', { text: platform === 'ios' ? 'iPhone' : 'Android' }))));
}

export function showDevices(container, preview) {
  const status = el('p', { class: 'status-line', role: 'status' });
  const list = el('ul', { class: 'device-list' });
  const dialog = el('dialog', { class: 'dialog pairing-dialog' });
  let expiry = null;
  dialog.addEventListener('close', () => {
    if (expiry !== null) clearTimeout(expiry);
    expiry = null;
    dialog.querySelectorAll('img.pairing-qr').forEach((img) => URL.revokeObjectURL(img.src));
    void reload();
  });

  const pairPhone = el('button', { class: 'button', type: 'button', text: 'Pair a phone', disabled: preview, onclick: openPhone });
  const pairDesktop = el('button', { class: 'button ghost', type: 'button', text: 'Pair a desktop', disabled: preview, onclick: openDesktop });
  const verification = el('details', { class: 'tv-verification' }, el('summary', { text: 'TV verification code' }));
  const verificationBody = el('div');
  verification.append(verificationBody);
  verification.addEventListener('toggle', () => { if (verification.open && !preview) void showVerification(); });

  container.append(el('div', { class: 'dialog-actions' }, pairPhone, pairDesktop), verification, status, list, dialog);
  if (preview) {
    status.textContent = 'Connect to a running appliance to pair devices.';
    return;
  }
  void reload();

  async function openPhone() {
    pairPhone.disabled = true;
    try {
      const src = await phoneCode();
      dialog.replaceChildren(dialogHead('Pair a phone', dialog),
        el('p', { text: 'Scan this code with Korvel Mobile within two minutes.' }), codeImage(src),
        el('p', { text: 'No app yet? Get Korvel Mobile from your store:' }), storeCodes());
      if (!dialog.open) dialog.showModal();
      expiry = setTimeout(() => {
        expiry = null;
        dialog.close();
        status.textContent = 'The pairing code expired. Ask for a new one.';
      }, CodeLifetimeMs);
    } catch (err) {
      status.textContent = err?.name === 'TimeoutError' ? 'Pairing unavailable' : err.message;
    } finally {
      pairPhone.disabled = false;
    }
  }

  function openDesktop() {
    dialog.replaceChildren(dialogHead('Pair a desktop', dialog),
      el('ol', {},
        el('li', { text: 'Open Korvel Desktop on the computer: it shows its own pairing QR code.' }),
        el('li', { text: 'Scan that code with your already paired phone.' }),
        el('li', { text: 'Approve the desktop on the phone. The desktop then connects by itself.' })));
    dialog.showModal();
  }

  async function showVerification() {
    verificationBody.replaceChildren(el('p', { text: 'Reading the verification code…' }));
    try {
      const r = await fetchJSON('api/pairing/identity', ListLimitMs, { cache: 'no-store' });
      if (!r.ok || typeof r.data?.code !== 'string') throw new Error();
      verificationBody.replaceChildren(
        el('p', { text: 'Compare this code with the one on the TV before you approve it on your phone.' }),
        el('p', { class: 'verification-code', text: r.data.code }),
        el('p', { class: 'status-line', text: r.data.endpoint ? `Appliance address: ${r.data.endpoint}` : 'Appliance LAN address unavailable' }));
    } catch {
      verificationBody.replaceChildren(el('p', { text: 'Verification code unavailable.' }));
    }
  }

  async function reload() {
    try {
      const r = await fetchJSON('api/pairing', ListLimitMs, { cache: 'no-store' });
      if (pairingAbsent(r.status)) {
        pairPhone.disabled = true;
        pairDesktop.disabled = true;
        verification.hidden = true;
        status.textContent = PairingOff;
        list.replaceChildren();
        return;
      }
      if (!r.ok || !Array.isArray(r.data)) throw new Error();
      list.replaceChildren(...r.data.map(deviceRow));
      if (r.data.length === 0) list.append(el('li', { class: 'empty', text: 'No paired devices.' }));
    } catch {
      list.replaceChildren(el('li', { class: 'empty', text: 'Device list unavailable' }));
    }
  }

  function deviceRow(d) {
    const name = typeof d.name === 'string' && d.name ? d.name : 'Unnamed device';
    const revoke = el('button', {
      class: 'button ghost', type: 'button', text: 'Revoke access',
      onclick: async () => {
        if (!(await confirmAction('Paired devices', `Revoke access for ${name}?`, 'Revoke access', { danger: true }))) return;
        revoke.disabled = true;
        try {
          const r = await fetchWithin(`api/pairing/devices/${encodeURIComponent(d.id)}`, ListLimitMs, { method: 'DELETE' });
          if (!r.ok && r.status !== 404) status.textContent = answerSentence(await r.text(), 'Revocation unavailable');
        } catch {
          status.textContent = 'Revocation unavailable';
        }
        await reload();
      },
    });
    return el('li', { class: 'device-row', dataset: { deviceId: String(d.id ?? '') } },
      el('span', { class: 'device-name', text: name }),
      el('span', { class: 'device-role', text: RoleLabels[d.role] ?? 'Device' }),
      revoke);
  }
}

// The set-up screen's phone code: renewed when the advertised address changes, every two
// minutes while shown, and ten seconds after a failure.
export function showRegistration(container) {
  const figure = el('div', { class: 'registration-code' });
  const status = el('p', { class: 'status-line', role: 'status', text: 'Preparing the pairing code…' });
  container.append(figure, status);
  let endpoint = null;
  let timer = null;
  let current = null;

  const schedule = (ms) => {
    if (timer !== null) clearTimeout(timer);
    timer = setTimeout(() => void renew(), ms);
  };
  async function renew() {
    timer = null;
    if (!container.isConnected) return;
    try {
      const src = await phoneCode();
      if (current) URL.revokeObjectURL(current);
      current = src;
      figure.replaceChildren(codeImage(src));
      status.textContent = 'Scan this code with Korvel Mobile. It renews every two minutes.';
      schedule(CodeLifetimeMs);
    } catch (err) {
      status.textContent = err?.name === 'TimeoutError' ? 'Pairing unavailable' : err.message;
      schedule(RetryAfterFailureMs);
    }
  }
  void renew();
  startPoll(async (signal) => {
    const r = await fetchJSON('api/network', NetworkLimitMs, { cache: 'no-store', signal });
    const next = typeof r.data?.pairingEndpoint === 'string' ? r.data.pairingEndpoint : null;
    if (next !== null && endpoint !== null && next !== endpoint) void renew();
    if (next !== null) endpoint = next;
  }, { every: NetworkEveryMs, element: container, firstDelay: NetworkEveryMs });
}
