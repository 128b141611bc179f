// The storage assignment form of an unassigned role card: an unmounted ext4 or XFS volume
// (or, for recordings, the system disk), the one-time admin code and the owner's consent.
import { el } from './shell/dom.js';
import { fetchJSON } from './shell/poll.js';
import { addMaintenanceConsole } from './maintenance-console.js';

const AssignLimitMs = 47000;
const DemoCode = '7e3a9c51d8b2f4e6a1c9d735';
const SystemDisk = '--system-disk';

const text = (v) => (typeof v === 'string' ? v : '');
const list = (v) => (Array.isArray(v) ? v.filter((x) => x && typeof x === 'object') : []);
const mounts = (d) => (Array.isArray(d.mountpoints) ? d.mountpoints.filter((m) => typeof m === 'string' && m !== '') : []);

function tree(device) {
  const out = [device];
  for (const c of list(device.children)) out.push(...tree(c));
  return out;
}

// [value, label] of every volume the role may take.
export function volumeChoices(role, devices) {
  const choices = [];
  for (const disk of list(devices)) {
    const nodes = tree(disk);
    if (nodes.some((n) => mounts(n).includes('/'))) continue;
    const name = text(disk.displayName) || text(disk.model).trim();
    const serial = text(disk.serial).trim();
    for (const v of nodes) {
      if (v.type !== 'disk' && v.type !== 'part') continue;
      if (v.fstype !== 'ext4' && v.fstype !== 'xfs') continue;
      if (!text(v.uuid) || v.ro === true || mounts(v).length) continue;
      const label = [text(v.path), v.fstype, name, serial ? `Serial ${serial}` : ''].filter((s) => s).join(' · ');
      choices.push([v.uuid, label]);
    }
  }
  if (role === 'recordings') choices.push([SystemDisk, 'System disk · shared space']);
  return choices;
}

export function assignmentForm(role, devices, preview, refresh) {
  const details = el('details', { class: 'assign-storage' }, el('summary', { text: 'Assign storage' }));
  const choices = volumeChoices(role, devices);
  if (!choices.length) {
    details.append(el('p', { class: 'muted', text: 'Attach an unmounted ext4 or XFS volume.' }));
    return details;
  }
  const volume = el('select', { name: 'volume', required: true },
    el('option', { value: '', text: 'Choose a volume' }), choices.map(([value, label]) => el('option', { value, text: label })));
  const code = el('input', { type: 'password', name: 'code', autocomplete: 'off', maxlength: '24', pattern: '[a-fA-F0-9]{24}', required: true });
  const help = preview
    ? el('small', { class: 'muted' }, 'Demo only. Use code ', el('code', { text: DemoCode }), '.')
    : el('small', { class: 'muted', text: 'Open Terminal and run sudo korvel-vorn storage-code.' });
  const consent = el('input', { type: 'checkbox', name: 'consent', required: true });
  const consentText = el('span');
  const submit = el('button', { type: 'submit', class: 'button', text: 'Confirm assignment' });
  const status = el('p', { class: 'status-line', role: 'status' });
  const terminal = el('div');
  const form = el('form', { class: 'assign-form' },
    el('label', {}, 'Volume', volume),
    el('label', {}, 'One-time admin code', code, help),
    preview ? null : terminal,
    el('label', { class: 'inline-form' }, consent, consentText),
    submit, status);
  if (!preview) addMaintenanceConsole(terminal);
  const paintConsent = () => {
    consent.checked = false;
    consentText.textContent = volume.value === SystemDisk
      ? 'Use the system disk for recordings. Recordings and the OS will share available space.'
      : `Mount this existing volume for ${role}.`;
  };
  volume.addEventListener('change', paintConsent);
  paintConsent();

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    // Codes are issued and compared in lower case; one typed in capitals is the same code.
    const given = code.value.trim().toLowerCase();
    code.value = '';
    if (preview) {
      status.textContent = given === DemoCode ? 'Demo assignment confirmed.' : 'Use the sample code shown above.';
      return;
    }
    submit.disabled = true;
    status.textContent = 'Assigning storage…';
    try {
      const r = await fetchJSON('api/storage/assign', AssignLimitMs, {
        method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ role, volume: volume.value, code: given }),
      });
      status.textContent = text(r.data?.message) || 'No response. Check the storage status before retrying.';
      if (r.data?.ok === true) refresh?.();
    } catch {
      status.textContent = 'No response. Check the storage status before retrying.';
    }
    submit.disabled = false;
  });
  details.append(form);
  return details;
}
