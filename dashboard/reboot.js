// Restart controls: the banner that announces a restart an update needs, the immediate
// restart with its confirmation, and the restart-after-updates schedule of the settings page.
// In preview the schedule lives in the browser only and nothing is sent.
import { el } from './shell/dom.js';
import { fetchJSON } from './shell/poll.js';
import { addMaintenanceConsole } from './maintenance-console.js';

const StatusLimitMs = 4000;
const RebootLimitMs = 45000;
const WatchMs = 10000;
const PreviewKey = 'korvel-vorn-preview-reboot';

let last = null;  // the last update status read, for the banner

function storedSample() {
  try { return localStorage.getItem(PreviewKey); } catch { return null; }
}

// The update status, or null when it could not be read.
async function readStatus() {
  try {
    const r = await fetchJSON('api/updates/status', StatusLimitMs, { cache: 'no-store' });
    if (!r.ok || !r.data || typeof r.data !== 'object') return null;
    const s = { ...r.data };
    if (s.preview === true) {
      const sample = storedSample();
      if (sample !== null) s.rebootTime = sample;
    }
    return s;
  } catch {
    return null;
  }
}

export function bannerText(s, locale = undefined) {
  const release = s.backendRelease ? `Update ${s.backendRelease} installed` : 'Update installed';
  let when = '';
  if (s.restartAt) {
    const d = new Date(s.restartAt);
    if (!Number.isNaN(d.getTime())) {
      when = d.toLocaleString(locale, { weekday: 'short', month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit' });
    }
  }
  if (!when && s.rebootTime) when = s.rebootTime;
  return when ? `${release} · Automatic restart ${when}` : `${release} · Restart required`;
}

function paintBanner() {
  const banner = document.getElementById('reboot-banner');
  const notice = document.getElementById('reboot-notice');
  const now = document.getElementById('reboot-now');
  if (!banner || !notice || !last) return;
  banner.hidden = last.rebootPending !== true;
  if (!banner.hidden) notice.textContent = bannerText(last);
  if (now) now.hidden = last.preview === true;
}

async function sendReboot(body) {
  return fetchJSON('api/system/reboot', RebootLimitMs, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  });
}

export function confirmRestart() {
  if (last?.preview === true) return;
  const dialog = document.getElementById('reboot-dialog');
  if (!dialog || dialog.open) return;
  const status = el('p', { class: 'status-line', role: 'status' });
  const confirm = el('button', { type: 'button', class: 'button', text: 'Confirm restart' });
  const cancel = el('button', { type: 'button', class: 'button ghost', text: 'Cancel', onclick: () => dialog.close() });
  confirm.addEventListener('click', async () => {
    confirm.disabled = true;
    status.textContent = 'Requesting reboot…';
    try {
      const r = await sendReboot({ reboot: { now: true } });
      status.textContent = typeof r.data?.message === 'string' ? r.data.message : 'Connection ended. Check whether Vorn is restarting.';
    } catch {
      status.textContent = 'Connection ended. Check whether Vorn is restarting.';
    }
    confirm.disabled = false;
  });
  dialog.replaceChildren(
    el('h2', { text: 'Restart Vorn now?' }),
    el('p', { text: 'Live view and recording will pause while Vorn restarts.' }),
    el('div', { class: 'dialog-actions' }, confirm, cancel),
    status);
  dialog.showModal();
}

export function watchReboot() {
  document.getElementById('reboot-now')?.addEventListener('click', () => confirmRestart());
  const tick = async () => {
    const s = await readStatus();
    if (s) {
      last = s;
      paintBanner();
    }
    setTimeout(tick, WatchMs);
  };
  tick();
}

export function showRebootSettings(container, preview) {
  const enabled = el('input', { type: 'checkbox', name: 'automatic' });
  const time = el('input', { type: 'time', name: 'time', value: '00:00', required: true, disabled: true });
  const code = preview ? null : el('input', { type: 'password', name: 'code', maxlength: '24', pattern: '[0-9a-f]{24}', required: true, autocomplete: 'off' });
  const save = el('button', { type: 'submit', class: 'button', text: 'Save restart settings', disabled: true });
  const now = preview ? null : el('button', { type: 'button', class: 'button ghost', text: 'Restart now', onclick: () => confirmRestart() });
  const status = el('p', { class: 'status-line', role: 'status' });
  const form = el('form', { class: 'assign-form reboot-form' },
    el('h3', { text: 'Restart after updates' }),
    el('p', { class: 'muted', text: "Automatic restart is on by default at midnight in the appliance's local timezone, only when an update needs a restart. Change the time, or turn it off to restart manually." }),
    el('label', { class: 'check-row' }, enabled, 'Automatically restart after an update'),
    el('label', {}, 'Restart time', time),
    code ? el('label', {}, 'Approval code', code,
      el('small', { class: 'muted' }, 'Run ', el('code', { text: 'sudo korvel-vorn admin-code' }), ' in Terminal for a one-time code.')) : null,
    el('div', { class: 'dialog-actions' }, save, now),
    status);
  container.append(form);
  if (!preview) addMaintenanceConsole(container);
  enabled.addEventListener('change', () => { time.disabled = !enabled.checked; });

  (async () => {
    const s = await readStatus();
    if (!s) {
      status.textContent = 'Unable to load reboot settings. Reopen Settings to retry.';
      return;
    }
    if (!last) last = s;
    enabled.checked = Boolean(s.rebootTime);
    time.value = s.rebootTime || '00:00';
    time.disabled = !enabled.checked;
    save.disabled = false;
  })();

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const chosen = enabled.checked ? time.value : '';
    save.disabled = true;
    status.textContent = 'Saving reboot settings…';
    if (preview) {
      try { localStorage.setItem(PreviewKey, chosen); } catch { /* the sample stays unsaved */ }
      if (last) { last = { ...last, rebootTime: chosen }; paintBanner(); }
      status.textContent = 'Sample schedule saved.';
      save.disabled = false;
      return;
    }
    const secret = code.value;
    code.value = '';
    try {
      const r = await sendReboot({ reboot: { time: chosen }, code: secret });
      status.textContent = typeof r.data?.message === 'string' ? r.data.message : 'Unable to save reboot settings.';
      if (r.ok && r.data?.ok === true && last) {
        last = { ...last, rebootTime: chosen };
        delete last.restartAt;
        paintBanner();
      }
    } catch {
      status.textContent = 'Unable to save reboot settings.';
    }
    save.disabled = false;
  });
}
