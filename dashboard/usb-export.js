// The USB export dialog of the recordings page: the drives the appliance can write to,
// asked again every few seconds while the dialog is open, and the save that hands the clip
// or one photo of it to the appliance, which brands it and writes it to the chosen drive.
import { adoptStyles, el } from './shell/dom.js';
import { fetchJSON, fetchWithin, startPoll } from './shell/poll.js';
import { dialogHead } from './shell/header.js';
import { decimalSize } from './shell/format.js';

const DrivesEveryMs = 3000;
const DrivesLimitMs = 4500;
const SaveLimitMs = 34 * 60 * 1000;  // branding and the copy to the drive take long for big clips

const NoDrive = 'Plug a FAT32, exFAT or ext4 USB drive into Vorn OS.';
const Drives = 'Files are saved in the Korvel Vorn OS folder.';
const Unreadable = 'Could not read USB drives. Retrying…';
const Saving = 'Saving… Keep the USB drive plugged in.';
const Failed = 'Export failed. Check the USB drive and try again.';

// The dialog's own styles, so every page that opens it gets them.
const Sheet = `
.usb-export-dialog { width: min(520px, 92vw); }
.usb-drives { display: flex; flex-direction: column; gap: 6px; margin: 10px 0; }
.usb-drive { display: flex; gap: 8px; align-items: center; }
`;


const drivesOf = (data) => (Array.isArray(data)
  ? data.filter((d) => d && typeof d.id === 'string' && typeof d.name === 'string') : null);

// What the appliance answered, as one sentence: the message of a JSON answer, else its text.
async function answerMessage(response) {
  const body = await response.text();
  if ((response.headers.get('Content-Type') ?? '').startsWith('application/json')) {
    try {
      const data = JSON.parse(body);
      return { ok: response.ok && data?.ok === true, message: typeof data?.message === 'string' ? data.message : '' };
    } catch {
      return { ok: false, message: '' };
    }
  }
  return { ok: false, message: body.trim() };
}

// Opens the dialog for `exportURL` (the clip's route plus "/export"); `format` is "mp4" or
// "jpg", `offset` the photo's time in seconds (null for a clip).
export function openUsbExport({ exportURL, format, offset = null }) {
  adoptStyles('usb-export', Sheet);
  const title = format === 'jpg' ? 'Save photo to USB' : 'Export clip to USB';
  const dialog = el('dialog', { class: 'dialog usb-export-dialog' });
  const head = dialogHead(title, dialog);
  const close = head.querySelector('button');
  const list = el('div', { class: 'usb-drives', role: 'radiogroup', 'aria-label': 'USB drive' });
  const note = el('p', { class: 'usb-note muted' });
  const status = el('p', { class: 'usb-status', role: 'status' });
  const save = el('button', { class: 'button', type: 'button', text: 'Save to USB', disabled: true });
  dialog.append(head, list, note, el('div', { class: 'dialog-actions' }, save), status);

  let drives = [];
  let chosen = '';
  let busy = false;
  let done = false;

  const refreshSave = () => { save.disabled = busy || done || !drives.some((d) => d.id === chosen); };

  function showDrives(next) {
    drives = next;
    if (drives.length === 1) chosen = drives[0].id;
    if (!drives.some((d) => d.id === chosen)) chosen = '';
    list.replaceChildren(...drives.map((d) => {
      const input = el('input', { type: 'radio', name: 'usb-drive', value: d.id, disabled: busy || done });
      input.checked = d.id === chosen;
      input.addEventListener('change', () => { chosen = d.id; refreshSave(); });
      const size = Number.isFinite(d.size) ? ` · ${decimalSize(d.size, { oneDecimal: true })}` : '';
      return el('label', { class: 'usb-drive' }, input, ` ${d.name}${size}`);
    }));
    note.textContent = drives.length ? Drives : NoDrive;
    refreshSave();
  }

  const stopPoll = startPoll(async (signal) => {
    if (busy || done) return;
    try {
      const r = await fetchJSON('api/recordings/export/usb', DrivesLimitMs, { cache: 'no-store', signal });
      const found = r.ok ? drivesOf(r.data) : null;
      if (!found) throw new Error('unreadable');
      if (!busy && !done) showDrives(found);
    } catch (err) {
      if (signal.aborted) return;
      note.textContent = Unreadable;
    }
  }, { every: DrivesEveryMs, element: dialog });

  save.addEventListener('click', async () => {
    if (save.disabled) return;
    busy = true;
    close.disabled = true;
    refreshSave();
    for (const input of list.querySelectorAll('input')) input.disabled = true;
    status.textContent = Saving;
    let outcome;
    try {
      outcome = await fetchWithin(exportURL, SaveLimitMs, {
        method: 'POST',
        cache: 'no-store',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ volume: chosen, format, offset }),
      }, answerMessage);
    } catch {
      outcome = { ok: false, message: '' };
    }
    busy = false;
    close.disabled = false;
    done = outcome.ok;
    status.textContent = outcome.message || Failed;
    if (done) close.textContent = 'Done';
    for (const input of list.querySelectorAll('input')) input.disabled = done;
    refreshSave();
  });

  // No closing while a save runs: the drive must stay in until the appliance has answered.
  dialog.addEventListener('cancel', (e) => { if (busy) e.preventDefault(); });
  dialog.addEventListener('close', () => { stopPoll(); dialog.remove(); });
  document.body.append(dialog);
  dialog.showModal();
  return dialog;
}
