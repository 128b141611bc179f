// The "Camera installation" card: every configured camera with its installation state,
// marked installed or not installed, or deleted, after a phone approval.
import { el, textOf } from './shell/dom.js';
import { fetchJSON, startPoll } from './shell/poll.js';
import { approveCameraOnPhone } from './camera-approval.js';
import { askChoice } from './shell/confirm.js';
import { cameraDeviceLine, cameraTitle } from './shell/format.js';

const ListLimitMs = 5000;
const ReloadEveryMs = 10000;

// The row's two lines: the camera, then its device when that says more than "IP camera".
export function displayName(camera) {
  return { title: cameraTitle(camera), device: cameraDeviceLine(camera) };
}

export function showCameraInstallation(container, preview) {
  const status = el('p', { class: 'status-line', role: 'status', text: 'Checking cameras…' });
  const list = el('ul', { class: 'installation-list' });
  const refreshButton = el('button', { class: 'button ghost', type: 'button', text: 'Refresh cameras' });
  const card = el('section', { class: 'installation-card', 'aria-label': 'Camera installation' },
    el('h3', { text: 'Camera installation' }),
    el('p', { class: 'muted', text: 'Mark unused DVR channels as Not installed to hide them from Live and stop recording. Their settings and saved clips are kept.' }),
    refreshButton, list, status);
  container.append(card);
  if (preview) {
    status.textContent = 'Installation settings are available on an installed Vorn OS.';
    refreshButton.disabled = true;
    return () => {};
  }

  let snapshot = null;
  let loading = false;
  let changing = false;

  async function load(signal) {
    if (loading) return;
    loading = true;
    try {
      const r = await fetchJSON('api/cameras?includeNotInstalled=1', ListLimitMs, { cache: 'no-store', signal });
      if (!r.ok || !Array.isArray(r.data)) throw new Error('inventory');
      const key = JSON.stringify(r.data.map((c) => [c?.name, Boolean(c?.notInstalled), Boolean(c?.videoLost)]));
      if (status.textContent === 'Checking cameras…' || status.textContent === 'Camera inventory is unavailable. Refresh cameras to retry.') {
        status.textContent = '';
      }
      if (key === snapshot) return;
      snapshot = key;
      if (r.data.length === 0) list.replaceChildren(el('li', { class: 'empty', text: 'Add a camera to manage its installation status.' }));
      else list.replaceChildren(...r.data.map(row));
    } catch (err) {
      if (err?.name === 'AbortError') return;
      status.textContent = 'Camera inventory is unavailable. Refresh cameras to retry.';
    } finally {
      loading = false;
    }
  }

  function row(camera) {
    const label = displayName(camera);
    const state = camera.notInstalled ? 'Not installed' : (camera.videoLost ? 'No video · Recording paused' : 'Installed');
    return el('li', { class: 'installation-row', dataset: { camera: textOf(camera.name) } },
      el('span', { class: 'camera-names' }, el('span', { class: 'camera-label', text: label.title }),
        label.device ? el('span', { class: 'camera-device', text: label.device }) : null),
      el('span', { class: 'camera-state', text: state }),
      el('button', { class: 'button ghost', type: 'button', text: camera.notInstalled ? 'Mark installed' : 'Mark not installed',
        onclick: () => void mark(camera) }),
      el('button', { class: 'button ghost', type: 'button', text: 'Delete', onclick: () => void remove(camera, label) }));
  }

  async function approve(camera, asking, cancelled, failed) {
    if (changing) return;
    changing = true;
    status.textContent = asking;
    try {
      const result = await approveCameraOnPhone(card, camera);
      status.textContent = result ? result.message : cancelled;
    } catch {
      status.textContent = failed;
    } finally {
      changing = false;
    }
    await load();
  }

  function mark(camera) {
    return approve({ name: camera.name, editInstallation: true, notInstalled: !camera.notInstalled },
      'Approve this installation change with your paired phone.', 'Installation change cancelled.',
      'Could not confirm the installation change. Refresh cameras before retrying.');
  }

  async function remove(camera, label) {
    const recordings = await askChoice({
      title: `Remove ${label.title}`,
      message: `Permanently remove ${label.title} from Vorn OS?`,
      detail: [label.device, 'Delete all saved recordings for this camera as well, or keep them?'].filter(Boolean).join(' · '),
      choices: [
        { label: 'Remove camera, keep recordings', value: 'keep' },
        { label: 'Remove camera and recordings', value: 'delete', danger: true },
      ],
    });
    if (recordings === null) return;
    return approve({ name: camera.name, deleteCamera: true, deleteRecordings: recordings === 'delete' },
      'Approve camera removal with your paired phone.', 'Camera removal cancelled.',
      'Could not confirm camera removal. Refresh cameras before retrying.');
  }

  refreshButton.addEventListener('click', () => void load());
  return startPoll((signal) => load(signal), { every: ReloadEveryMs, element: card });
}
