// The Storage page's cloud card: the linked account, its plan and the backup's state, the
// backup switch and the one-time setup code that links the appliance.
import { el } from './shell/dom.js';
import { fetchJSON, startPoll } from './shell/poll.js';
import { openCloudOnPhone } from './cloud-link.js';
import { showPlaceholder } from './placeholder.js';

const ReadEveryMs = 10000;
const ReadLimitMs = 4000;
const ChangeLimitMs = 10000;
const CodeLength = 43;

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

function openApprovalQR(dialog) {
  dialog.replaceChildren(
    el('div', { class: 'dialog-head' },
      el('h2', { text: 'Allocate Cloud Storage via App QR' }),
      el('button', { class: 'button ghost', type: 'button', text: 'Close', onclick: () => dialog.close() })));
  showPlaceholder(dialog, 'Cloud storage approval by QR is not available in this build yet.');
  dialog.showModal();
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
  const qr = el('button', { class: 'button ghost', type: 'button', text: 'Allocate Cloud Storage via App QR', onclick: () => openApprovalQR(dialog) });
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
