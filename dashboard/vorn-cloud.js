// The Storage page's cloud card: the linked account, its plan and the backup's state, the
// backup switch and the one-time setup code that links the appliance.
import { el } from './shell/dom.js';
import { fetchJSON, startPoll } from './shell/poll.js';
import { openCloudOnPhone } from './cloud-link.js';

const ReadEveryMs = 10000;
const ReadLimitMs = 4000;
const ChangeLimitMs = 10000;
const CodeLength = 43;
const QRLimitMs = 10000;
const QRPollMs = 2000;
// The maker's cloud dashboard page for this kind of appliance, where plans are bought.
export const SubscribeAddress = 'https://cloud.korvelvorn.com/dashboard/vorn-os';

const text = (v) => (typeof v === 'string' ? v : '');

// The plan name, the quota of an active plan in GB and the upload limit, joined.
export function planLine(s) {
  const parts = [text(s.name)];
  const quota = text(s.quotaBytes);
  if (s.active === true && /^[0-9]+$/.test(quota)) parts.push(`${Number(quota) / 1_000_000_000} GB`);
  if (Number.isFinite(s.uploadMbps)) parts.push(`${s.uploadMbps} Mbps upload limit`);
  return parts.filter((p) => p !== '').join(' · ');
}

export function statusLine(s) {
  if (text(s.message)) return s.message;
  if (!text(s.licenseId)) return 'Link this appliance to an Vorn OS license.';
  return s.enabled === true ? 'Recording backup is enabled.' : 'Recording backup is paused.';
}

export function hintLine(s) {
  const linked = text(s.licenseId) !== '';
  if (!linked && s.available !== true && s.active !== true) {
    return 'Link this server for Guard notifications. Cloud recording plans are currently unavailable.';
  }
  if (linked && s.active !== true) return 'Vorn OS is linked for Guard notifications. Choose a storage plan to back up recordings.';
  return '';
}

const postJSON = (url, body, method = 'POST') => fetchJSON(url, QRLimitMs, {
  method, cache: 'no-store', headers: { 'Content-Type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body),
});

// The QR dialog: a paired phone scans it and allocates the owner's plan to this appliance;
// the dialog asks for the outcome every 2 s until it is closed, which ends the session.
export function openApprovalQR(dialog, onAllocated) {
  const image = el('img', { class: 'cloud-qr', width: '260', height: '260', alt: 'Cloud Storage QR code', hidden: true });
  const status = el('p', { class: 'status-line cloud-qr-status', role: 'status', text: 'Generating Cloud Storage QR…' });
  const subscribe = el('a', {
    class: 'button ghost cloud-subscribe', href: SubscribeAddress, target: '_blank', rel: 'noopener noreferrer',
    text: 'Subscribe Cloud Storage', hidden: true,
  });
  dialog.replaceChildren(
    el('div', { class: 'dialog-head' },
      el('h2', { text: 'Allocate Cloud Storage via App QR' }),
      el('button', { class: 'button ghost', type: 'button', text: 'Close', onclick: () => dialog.close() })),
    el('p', { text: 'Subscribe to a Cloud Storage plan in your Korvel account first, then scan this QR with Korvel Mobile to allocate storage to this Vorn OS appliance.' }),
    image, status, el('div', { class: 'dialog-actions' }, subscribe));

  let token = '';
  let timer = null;
  let open = true;
  let imageURL = '';
  dialog.addEventListener('close', () => {
    open = false;
    if (timer !== null) clearTimeout(timer);
    if (imageURL) URL.revokeObjectURL(imageURL);
    image.removeAttribute('src');
    if (token) postJSON('api/storage/cloud/qr-session', { token }, 'DELETE').catch(() => {});
  }, { once: true });
  dialog.showModal();

  const failed = () => { if (open) status.textContent = 'Could not start Cloud Storage QR session.'; };
  const poll = async () => {
    timer = null;
    if (!open) return;
    try {
      const r = await postJSON('api/storage/cloud/qr-session/result', { token });
      if (!open) return;
      if (r.status === 202) {
        timer = setTimeout(poll, QRPollMs);
        return;
      }
      image.hidden = true;
      const said = text(r.data?.message);
      if (r.ok) {
        status.textContent = said || 'Cloud Storage allocated!';
        onAllocated?.(said || 'Cloud Storage allocated.');
        return;
      }
      status.textContent = said || "You don't have an active Cloud Storage subscription. Please subscribe first.";
      subscribe.hidden = r.status !== 402;
    } catch {
      failed();
    }
  };

  (async () => {
    try {
      const r = await postJSON('api/storage/cloud/qr-session');
      if (!open) return;
      if (!r.ok || typeof r.data?.token !== 'string' || typeof r.data?.png !== 'string') {
        status.textContent = text(r.data?.message) || 'Unavailable';
        return;
      }
      token = r.data.token;
      const bytes = Uint8Array.from(atob(r.data.png), (c) => c.charCodeAt(0));
      imageURL = URL.createObjectURL(new Blob([bytes], { type: 'image/png' }));
      image.src = imageURL;
      image.hidden = false;
      status.textContent = 'Waiting for Korvel Mobile scan…';
      timer = setTimeout(poll, QRPollMs);
    } catch {
      failed();
    }
  })();
}

export function showVornCloud(container) {
  const plan = el('p', { class: 'cloud-plan' });
  const status = el('p', { class: 'status-line cloud-status', text: 'Reading cloud storage…' });
  const hint = el('p', { class: 'cloud-hint', hidden: true });
  const change = el('p', { class: 'status-line cloud-change', role: 'status' });
  const toggle = el('button', { class: 'button cloud-backup', type: 'button', hidden: true });
  const code = el('input', {
    type: 'password', name: 'code', maxlength: String(CodeLength), autocomplete: 'off', spellcheck: 'false',
    'aria-label': 'One-time setup code', placeholder: 'One-time setup code',
  });
  const linkButton = el('button', { class: 'button', type: 'submit', text: 'Link license' });
  const summary = el('summary', { text: 'Link an Vorn OS license' });
  const form = el('form', { class: 'cloud-link-form' }, code, linkButton);
  const fold = el('details', { class: 'cloud-fold' }, summary, form);
  const dialog = el('dialog', { class: 'dialog cloud-dialog' });
  const qr = el('button', { class: 'button ghost', type: 'button', text: 'Allocate Cloud Storage via App QR', onclick: () => openApprovalQR(dialog, (said) => {
    change.textContent = said;
    read();
  }) });
  const plans = el('button', { class: 'button ghost', type: 'button', text: 'Subscribe / Manage Plans', onclick: () => openCloudOnPhone(dialog) });
  const card = el('div', { class: 'cloud-card' },
    el('h3', { text: 'Korvel Cloud Storage' }), plan, status, hint,
    el('div', { class: 'cloud-actions' }, qr, plans, toggle), fold, change, dialog);
  container.replaceChildren(card);

  const controller = new AbortController();
  let current = null;
  let saving = false;

  function draw(s) {
    current = s;
    plan.textContent = planLine(s);
    status.textContent = statusLine(s);
    const h = hintLine(s);
    hint.textContent = h;
    hint.hidden = h === '';
    const linked = text(s.licenseId) !== '';
    toggle.hidden = !linked || (s.active !== true && s.enabled !== true);
    toggle.textContent = s.enabled === true ? 'Pause recording backup' : 'Back up new recordings';
    summary.textContent = linked ? 'Reconnect license' : 'Link an Vorn OS license';
  }

  async function read(signal = controller.signal) {
    try {
      const r = await fetchJSON('api/storage/cloud', ReadLimitMs, { cache: 'no-store', signal });
      if (r.ok && r.data && typeof r.data === 'object') return draw(r.data);
      status.textContent = text(r.data?.error) || 'Cloud storage status is unavailable.';
    } catch (err) {
      if (!controller.signal.aborted) status.textContent = 'Cloud storage status is unavailable.';
    }
  }

  async function send(body, success) {
    if (saving) return;
    saving = true;
    toggle.disabled = linkButton.disabled = true;
    change.textContent = 'Saving…';
    try {
      const r = await fetchJSON('api/storage/cloud', ChangeLimitMs, {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body), signal: controller.signal,
      });
      if (r.ok) {
        change.textContent = success(r.data ?? {});
        if (body.code !== undefined) {
          code.value = '';
          fold.open = false;
        }
      } else {
        change.textContent = text(r.data?.error) || 'Could not confirm the change. Try again.';
      }
    } catch {
      if (!controller.signal.aborted) change.textContent = 'Could not confirm the change. Try again.';
    } finally {
      saving = false;
      toggle.disabled = linkButton.disabled = false;
    }
    await read();
  }

  toggle.addEventListener('click', () => {
    const on = current?.enabled !== true;
    send({ enabled: on }, (d) => (d.enabled === true ? 'Backup enabled for new recordings.' : 'Backup paused.'));
  });
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    send({ code: code.value }, () => 'License linked.');
  });

  const stop = startPoll((signal) => read(signal), { every: ReadEveryMs, element: card });
  return () => {
    stop();
    controller.abort();
  };
}
