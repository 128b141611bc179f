// The header's disk lights: one per attached disk, labelled by what it does, lit while the
// kernel's read or write counters grow between two answers.
import { el } from './shell/dom.js';
import { fetchJSON, startPoll } from './shell/poll.js';

const VisibleEveryMs = 1000;
const HiddenEveryMs = 10000;
const LimitMs = 4000;

// What changed for one disk since its previous answer: '', 'read', 'write' or 'read/write'.
export function activityOf(previous, disk) {
  if (!previous) return '';
  const grew = (key) => Number.isFinite(disk[key]) && Number.isFinite(previous[key]) && disk[key] > previous[key];
  const read = grew('reads');
  const write = grew('writes');
  if (read && write) return 'read/write';
  if (read) return 'read';
  if (write) return 'write';
  return '';
}

export function diskTooltip(disk, activity) {
  const roles = Array.isArray(disk.roles) ? disk.roles.filter((r) => typeof r === 'string') : [];
  return [disk.name, ...roles, activity].filter((part) => typeof part === 'string' && part !== '').join(' · ');
}

function validDisks(data) {
  if (!Array.isArray(data)) return null;
  return data.filter((d) => d && typeof d === 'object' && typeof d.name === 'string' && typeof d.label === 'string');
}

export function watchHeaderDisks(element = document.getElementById('header-disks')) {
  if (!element) return () => {};
  let previous = new Map();
  let names = '';
  let lights = [];

  const hide = () => {
    previous = new Map();
    element.hidden = true;
  };
  const rebuild = (disks) => {
    lights = disks.map(() => {
      const text = el('span', { class: 'disk-light-label' });
      const light = el('span', { class: 'disk-light', dataset: { activity: '' } }, el('span', { class: 'disk-light-dot', 'aria-hidden': 'true' }), text);
      light.text = text;
      return light;
    });
    element.replaceChildren(...lights);
  };

  return startPoll(async (signal) => {
    let disks = null;
    try {
      const r = await fetchJSON('api/storage/activity', LimitMs, { cache: 'no-store', signal });
      if (r.ok) disks = validDisks(r.data);
    } catch {
      disks = null;
    }
    if (!disks || disks.length === 0) {
      hide();
      return;
    }
    const key = JSON.stringify(disks.map((d) => d.name));
    if (key !== names) {
      names = key;
      rebuild(disks);
    }
    const next = new Map();
    disks.forEach((disk, i) => {
      const activity = activityOf(previous.get(disk.name), disk);
      const light = lights[i];
      light.text.textContent = disk.label;
      light.dataset.activity = activity;
      light.title = diskTooltip(disk, activity);
      next.set(disk.name, disk);
    });
    previous = next;
    element.hidden = false;
  }, { every: () => (document.hidden ? HiddenEveryMs : VisibleEveryMs) });
}
