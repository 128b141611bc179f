// Hardware panel of the settings view: what this box is, what it can record, and the AI
// add-ons with their install buttons. Every figure and decision comes from the appliance;
// the panel refreshes itself only while an add-on is downloading or installing.
import { el, row } from './shell/dom.js';
import { fetchJSON, fetchWithin } from './shell/poll.js';

const ProfileLimitMs = 8000;
const InstallLimitMs = 10000;
const BusyRefreshMs = 2500;
const FeaturePages = { lpr: '#ai?tab=lpr', face: '#ai?tab=faces', ppe: '#ai?tab=ppe', 'forensic-clip': '#explore' };

const busy = (addon) => addon.status === 'downloading' || addon.status === 'installing';

function buttonLabel(addon) {
  if (!addon.supported) return 'Not supported';
  if (addon.status === 'installed') return 'Installed';
  if (addon.status === 'downloading') return 'Downloading…';
  if (addon.status === 'installing') return 'Installing…';
  return `Install (${addon.sizeLabel})`;
}

function storageSplit(profile) {
  const disks = Array.isArray(profile.disks) ? profile.disks : [];
  if (!disks.length) return `${profile.totalStorageGb ?? 0} GB`;
  return disks.map((d) => `${d.name} (${d.type} · ${d.capacityGb} GB → ${d.role})`).join(', ');
}

// In preview the profile is a sample and nothing can be installed.
export function showHardwareWizard(target, preview = false) {
  let timer = null;
  let running = false;
  let again = false;
  let status = null;

  const setStatus = (text) => {
    if (!status || !status.isConnected) {
      status = el('p', { class: 'status-line', role: 'status' });
      target.append(status);
    }
    status.textContent = text;
  };

  const install = async (addon, button) => {
    button.disabled = true;
    button.textContent = 'Starting…';
    try {
      await fetchWithin(`api/hardware/addons/${encodeURIComponent(addon.id)}/install`, InstallLimitMs, { method: 'POST' });
    } catch {
      // The fresh profile shows what happened.
    }
    refresh();
  };

  const addonRow = (addon) => {
    const text = el('div', { class: 'addon-text' },
      el('strong', { text: addon.name }), ' ', el('span', { text: addon.description }),
      addon.error ? [' · ', el('span', { class: 'addon-error', text: addon.error })] : null);
    const actions = el('div', { class: 'addon-actions' });
    const page = FeaturePages[addon.id];
    if (addon.status === 'installed' && page) actions.append(el('a', { class: 'button ghost', href: page, text: 'Open →' }));
    const idle = !preview && addon.supported && !busy(addon) && addon.status !== 'installed';
    const button = el('button', { class: 'button', type: 'button', text: buttonLabel(addon), disabled: !idle, dataset: { addon: addon.id } });
    if (idle) button.addEventListener('click', () => install(addon, button));
    actions.append(button);
    return el('li', { class: 'addon' }, text, actions);
  };

  const render = (profile) => {
    const rescan = el('button', { class: 'button ghost', type: 'button', text: 'Rescan' });
    rescan.addEventListener('click', () => refresh());
    status = el('p', { class: 'status-line', role: 'status',
      text: `Active AI & Video Engine: ${profile.activeAccelerator} · Streaming Engine: ${profile.go2rtcInstalled ? 'Ready' : 'Standby'}` });
    const sample = preview ? el('p', { class: 'status-line', text: 'Sample hardware · Local preview' }) : null;
    const facts = el('dl', { class: 'facts' },
      row('Processor', `${profile.cpuModel} (${profile.cpuCores} cores)`),
      row('Memory', `${profile.ramGb} GB RAM`),
      row('Storage Split', storageSplit(profile)),
      row('Capacity', `Up to ${profile.maxRecommendedCameras} cameras · ~${profile.estimatedRetentionDays} days 24/7 recording`));
    const addons = Array.isArray(profile.addons) ? profile.addons : [];
    target.replaceChildren(
      el('div', { class: 'hardware-head' }, el('h3', { text: 'Hardware Discovery & AI Add-ons' }), rescan),
      status, sample, facts, el('ul', { class: 'addon-list' }, addons.map(addonRow)));
    return addons.some(busy);
  };

  async function refresh() {
    if (running) {
      again = true;
      return;
    }
    if (timer !== null) clearTimeout(timer);
    timer = null;
    if (!target.isConnected) return;
    running = true;
    let keepPolling = false;
    try {
      const answer = await fetchJSON('api/hardware/profile', ProfileLimitMs, { cache: 'no-store' });
      if (!target.isConnected) return;
      if (answer.ok && answer.data && typeof answer.data === 'object') keepPolling = render(answer.data);
      else setStatus('Could not load hardware profile.');
    } catch {
      if (target.isConnected) setStatus('Could not load hardware profile.');
    } finally {
      running = false;
    }
    if (again) {
      again = false;
      refresh();
    } else if (keepPolling && target.isConnected) {
      timer = setTimeout(refresh, BusyRefreshMs);
    }
  }

  refresh();
}
