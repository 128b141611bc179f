// Software update panel of Settings: the installed release, the last check and installation,
// and the button that starts an update check. Returns the function that starts a check.
import { el, row } from './shell/dom.js';
import { fetchJSON } from './shell/poll.js';

const Results = {
  'up-to-date': 'Up to date', verified: 'Update ready', failed: 'Update check failed',
  installed: 'System update installed', rejected: 'Update skipped', 'rolled-back': 'Previous version restored',
  'interrupted-rollback': 'Interrupted update restored', 'recovery-failed': 'System recovery needs attention',
};
const Components = { os: 'OS', backend: 'Backend', dashboard: 'Dashboard', nvr: 'NVR', tv: 'TV app' };
const Sources = { downloaded: 'Downloaded this check', cached: 'Reused saved package' };

const known = (table, key) => (typeof key === 'string' && Object.hasOwn(table, key) ? table[key] : null);

export function sizeText(bytes) {
  if (!Number.isFinite(bytes)) return '';
  if (bytes < 1024) return `${bytes} B`;
  const units = ['KiB', 'MiB', 'GiB'];
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${new Intl.NumberFormat(undefined, { maximumFractionDigits: 1 }).format(value)} ${units[unit]}`;
}

export function summary(status) {
  const name = known(Results, status?.result) ?? 'No result recorded';
  const at = status?.at ? new Date(status.at) : null;
  return at && !Number.isNaN(at.getTime()) ? `${name} · ${at.toLocaleString()}` : name;
}

export function updateRows(s) {
  const rows = [
    ['Vorn OS build', s.osVersion || 'Unavailable'],
    ['Installed backend release', s.backendRelease ? `Release ${s.backendRelease}` : 'Unavailable'],
  ];
  if (s.nextCheck && s.nextCheck !== 'n/a') rows.push(['Next automatic check', s.nextCheck]);
  rows.push(['Last check this boot', summary(s.check)]);
  for (const r of Array.isArray(s.check?.releases) ? s.check.releases : []) {
    const component = known(Components, r.component) ?? String(r.component ?? '');
    const installed = r.component === 'backend' && r.sequence === s.backendRelease;
    const details = [`Release ${r.sequence}`, `${sizeText(r.size)} download`];
    const source = known(Sources, r.source);
    if (source) details.push(source);
    rows.push([component + (installed ? ' package installed' : ' update verified'), details.join(' · ')]);
  }
  rows.push(['Last backend installation', summary(s.install)]);
  return rows;
}

export function showUpdates(container) {
  const button = el('button', { class: 'button', type: 'button', text: 'Check for updates' });
  const status = el('p', { class: 'status-line', role: 'status' });
  const list = el('dl', { class: 'facts update-list' });
  container.append(button, status, list);

  let last = null;        // the last status answer
  let message = '';       // the last check request's message, kept until the next request
  let requesting = false;
  let reading = false;
  let readAgain = false;
  let timer = null;

  const preview = () => last?.preview === true;
  const running = () => last?.checkState === 'activating' || last?.checkState === 'active';
  const gone = () => !container.isConnected;

  const drawStatus = (failed = false) => {
    button.disabled = preview() || running() || requesting;
    if (failed) status.textContent = message || 'Update status unavailable.';
    else if (preview()) status.textContent = 'Sample update history · Local preview';
    else if (running() || requesting) status.textContent = 'Checking for updates…';
    else if (message) status.textContent = message;
    else if (last?.checkState === 'failed') status.textContent = 'Update service reported a failure.';
    else status.textContent = '';
  };

  const schedule = (ms) => {
    if (timer !== null) clearTimeout(timer);
    timer = gone() ? null : setTimeout(read, ms);
  };

  async function read() {
    timer = null;
    if (gone()) return;
    if (reading) { readAgain = true; return; }
    reading = true;
    let failed = false;
    try {
      const answer = await fetchJSON('/api/updates/status?schedule=1', 4000, { cache: 'no-store' });
      if (!answer.ok || !answer.data) throw new Error(`status ${answer.status}`);
      last = answer.data;
      list.replaceChildren(...updateRows(last).flatMap(([term, value]) => row(term, value)));
    } catch {
      failed = true;
    } finally {
      reading = false;
    }
    if (gone()) return;
    drawStatus(failed);
    if (readAgain) {
      readAgain = false;
      schedule(0);
    } else {
      schedule(running() ? 2000 : 10000);
    }
  }

  async function startCheck() {
    if (gone() || preview() || requesting || running()) return;
    requesting = true;
    message = '';
    drawStatus();
    try {
      const answer = await fetchJSON('/api/updates/check', 12000, {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ checkUpdates: true }),
      });
      if (!answer.ok || answer.data?.ok === false) {
        message = typeof answer.data?.message === 'string' && answer.data.message ? answer.data.message : 'Unable to start the update check.';
      }
    } catch {
      message = 'Update check response unavailable. See the last check below.';
    } finally {
      requesting = false;
    }
    if (gone()) return;
    drawStatus();
    schedule(0);
  }

  button.addEventListener('click', () => { startCheck(); });
  button.disabled = true;
  read();
  return startCheck;
}
