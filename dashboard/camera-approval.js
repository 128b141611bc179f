// The camera approval dialog: a camera change (or a detected device to set up) is offered
// to the paired phone as a QR code, and the dialog polls until the phone has decided and
// the appliance has applied the change.
import { el } from './shell/dom.js';
import { fetchJSON } from './shell/poll.js';

const SetupLimitMs = 44000;
const StartLimitMs = 5000;
const PollEveryMs = 1000;
const PollLimitMs = 5000;
const ApplyLimitMs = 47000;
const Unavailable = 'Phone approval is unavailable. Use the maintenance code or try again.';

const postJSON = (url, body, limitMs, method = 'POST') => fetchJSON(url, limitMs, {
  method, cache: 'no-store', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
});

function pngURL(base64) {
  const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
  return URL.createObjectURL(new Blob([bytes], { type: 'image/png' }));
}

// "?address=..." for a request about a scanned device, naming the address the page showed.
export const shownQuery = (address) => (address ? `?address=${encodeURIComponent(address)}` : '');

// Resolves to {ok, message} once the appliance answered, or to undefined when the owner
// cancelled. A failed start request rejects, so callers can show their own sentence.
// A detected device goes with the address shown for it: the appliance then dials only that
// address, even when a later scan found the device's id elsewhere.
export async function approveCameraOnPhone(container, camera, detected, shownAddress = '') {
  const start = detected
    ? await postJSON(`api/cameras/smart-setup${shownQuery(shownAddress)}`, detected, SetupLimitMs)
    : await postJSON('api/cameras/phone-approval', { camera }, StartLimitMs);
  const token = start.data?.token;
  if (!start.ok || typeof token !== 'string' || typeof start.data?.png !== 'string') {
    const message = typeof start.data?.message === 'string' && start.data.message ? start.data.message : Unavailable;
    return { ok: false, message };
  }

  let qr = '';
  try { qr = pngURL(start.data.png); } catch { qr = ''; }
  const message = el('p', { class: 'status-line', role: 'status', text: 'Waiting for phone approval…' });
  const cancel = el('button', { class: 'button ghost', type: 'button', text: 'Cancel' });
  const dialog = el('dialog', { class: 'dialog camera-approval-dialog', 'aria-label': 'Approve on your phone' },
    el('div', { class: 'dialog-head' }, el('h2', { text: 'Approve on your phone' }), cancel),
    el('p', { text: 'Open Korvel Vorn on your paired phone and approve this camera, or scan this code.' }),
    qr ? el('img', { class: 'approval-qr', src: qr, width: '288', height: '288', alt: 'Camera approval QR code' }) : null,
    message);
  (container?.isConnected ? container : document.body).append(dialog);
  dialog.showModal();

  return new Promise((resolve) => {
    let timer = null;
    let done = false;
    let apply = false;
    let cancelling = false;

    const finish = (value) => {
      if (done) return;
      done = true;
      if (timer !== null) clearTimeout(timer);
      if (qr) URL.revokeObjectURL(qr);
      if (dialog.open) dialog.close();
      dialog.remove();
      resolve(value);
    };

    const poll = async () => {
      timer = null;
      if (done) return;
      if (!dialog.isConnected) { finish(undefined); return; }
      try {
        const r = await postJSON('api/cameras/phone-approval/result', { token, apply }, apply ? ApplyLimitMs : PollLimitMs);
        if (done) return;
        if (r.status !== 202) {
          const text = typeof r.data?.message === 'string' ? r.data.message : '';
          finish({ ok: r.ok && r.data?.ok === true, message: text });
          return;
        }
        const state = r.data?.state;
        if (state === 'approved' || state === 'running') {
          apply = true;
          if (typeof r.data?.message === 'string' && r.data.message) message.textContent = r.data.message;
        }
      } catch {
        // A lost answer is asked again on the next round.
      }
      if (!done) timer = setTimeout(poll, PollEveryMs);
    };

    cancel.addEventListener('click', async () => {
      if (cancelling || done) return;
      cancelling = true;
      try {
        const r = await postJSON('api/cameras/phone-approval', { token }, PollLimitMs, 'DELETE');
        if (r.status === 409) {
          message.textContent = 'Camera setup has started. Waiting for the result…';
          return;
        }
        finish(undefined);
      } catch {
        finish(undefined);
      } finally {
        cancelling = false;
      }
    });
    // Escape would close the dialog without telling the appliance: treat it as Cancel.
    dialog.addEventListener('cancel', (event) => { event.preventDefault(); cancel.click(); });
    timer = setTimeout(poll, PollEveryMs);
  });
}
