// AI workspace: the AI add-ons with their state, the known faces and their enrolment, and the
// plate and AI zone records Guard keeps. Every list comes from the appliance; the add-on
// strip refreshes itself only while an add-on is downloading or installing.
import { el } from './shell/dom.js';
import { fetchJSON, fetchWithin } from './shell/poll.js';
import { showPlaceholder } from './placeholder.js';
import { ppeTab } from './ai-ppe.js';
import { pendrixTab } from './ai-portal.js';

const LimitMs = 8000;
// Enrolment waits for the face pack to read the photo.
const EnrolLimitMs = 30000;
const BusyRefreshMs = 2500;
const StripAddons = ['lpr', 'face', 'ppe', 'forensic-clip'];
const AddonTabs = { lpr: 'lpr', face: 'faces', ppe: 'ppe' };
const Tabs = [
  ['faces', 'Known Faces'],
  ['lpr', 'License Plates (LPR)'],
  ['ppe', 'Industrial PPE Safety'],
  ['pendrix', 'Pendrix Cloud Link'],
];
const NoFaces = 'No faces enrolled yet. Upload a clear front-facing photo or sync roster from Pendrix Cloud.';
const NoEvents = 'No LPR or AI zone events recorded yet. Guard rules automatically read plates when vehicles enter protected zones.';
const EnrolFailed = 'Could not enroll face (ensure Face pack is installed).';
const NotInPreview = 'Known faces and plate records are kept on the appliance, not in the local preview.';

const busy = (addon) => addon.status === 'downloading' || addon.status === 'installing';

function addonState(addon) {
  if (addon.status === 'installed') return 'Active & Ready';
  if (addon.status === 'downloading') return 'Downloading…';
  if (addon.status === 'installing') return 'Installing…';
  return `Not installed (${addon.sizeLabel ?? ''})`;
}

// The tab named in the fragment's query ("#ai?tab=lpr"), else the faces.
function startTab() {
  const hash = String(location.hash ?? '');
  const at = hash.indexOf('?');
  const tab = at >= 0 ? new URLSearchParams(hash.slice(at + 1)).get('tab') : null;
  return Tabs.some(([id]) => id === tab) ? tab : 'faces';
}

// The file's bytes in standard base64.
function fileBase64(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const text = String(reader.result ?? '');
      resolve(text.slice(text.indexOf(',') + 1));
    };
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(file);
  });
}

function addonStrip(target, openTab, preview) {
  let timer = null;
  const refresh = async () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    if (!target.isConnected) return;
    let addons = null;
    try {
      const answer = await fetchJSON('api/hardware/profile', LimitMs, { cache: 'no-store' });
      if (answer.ok && Array.isArray(answer.data?.addons)) addons = answer.data.addons;
    } catch {
      addons = null;
    }
    if (!target.isConnected) return;
    if (!addons) {
      target.replaceChildren(el('p', { class: 'status-line', role: 'status', text: 'AI status unavailable.' }));
      return;
    }
    const shown = StripAddons.map((id) => addons.find((a) => a.id === id)).filter(Boolean);
    target.replaceChildren(el('ul', { class: 'addon-list' }, shown.map((addon) => {
      let action;
      if (addon.status === 'installed') {
        action = AddonTabs[addon.id]
          ? el('button', { class: 'button ghost', type: 'button', text: 'Open →', onclick: () => openTab(AddonTabs[addon.id]) })
          : el('a', { class: 'button ghost', href: '#explore', text: 'Open →' });
      } else {
        action = el('button', { class: 'button', type: 'button', text: 'Install', disabled: preview || busy(addon), dataset: { addon: addon.id } });
        action.addEventListener('click', async () => {
          action.disabled = true;
          try {
            await fetchWithin(`api/hardware/addons/${encodeURIComponent(addon.id)}/install`, LimitMs, { method: 'POST' });
          } catch {
            // The fresh state shows what happened.
          }
          refresh();
        });
      }
      return el('li', { class: 'addon', dataset: { addon: addon.id } },
        el('div', { class: 'addon-text' }, el('strong', { text: addon.name ?? addon.id }), ' ',
          el('span', { class: 'addon-state', text: addonState(addon) })),
        el('div', { class: 'addon-actions' }, action));
    })));
    if (shown.some(busy)) timer = setTimeout(refresh, BusyRefreshMs);
  };
  refresh();
}

function facesTab(panel) {
  const list = el('ul', { class: 'ai-list', 'aria-label': 'Known faces' });
  const status = el('p', { class: 'status-line', role: 'status' });
  const name = el('input', { type: 'text', name: 'name', maxlength: '80', required: true, autocomplete: 'off' });
  const photo = el('input', { type: 'file', name: 'photo', accept: 'image/jpeg,image/png', required: true });
  const submit = el('button', { class: 'button', type: 'submit', text: 'Enroll Face' });
  const form = el('form', { class: 'ai-enrol' },
    el('h3', { text: 'Enroll a Known Face' }),
    el('label', {}, 'Full name', name),
    el('label', {}, 'Photo (JPEG or PNG)', photo),
    submit, status);

  const load = async () => {
    try {
      const answer = await fetchJSON('api/guard/faces', LimitMs, { cache: 'no-store' });
      if (!panel.isConnected) return;
      const faces = answer.ok && Array.isArray(answer.data?.faces) ? answer.data.faces : null;
      if (!faces) {
        list.replaceChildren(el('li', { class: 'empty', text: answer.data?.message ?? 'Known faces unavailable.' }));
        return;
      }
      if (!faces.length) {
        list.replaceChildren(el('li', { class: 'empty', text: NoFaces }));
        return;
      }
      list.replaceChildren(...faces.map((face) => {
        const remove = el('button', { class: 'button ghost', type: 'button', text: 'Remove' });
        remove.addEventListener('click', async () => {
          remove.disabled = true;
          try {
            await fetchWithin(`api/guard/faces/${encodeURIComponent(face.id)}`, LimitMs, { method: 'DELETE' });
          } catch {
            // The reloaded list shows whether it went.
          }
          load();
        });
        const created = face.createdAt ? new Date(face.createdAt).toLocaleDateString() : '';
        return el('li', { class: 'ai-item' },
          el('div', {}, el('strong', { text: face.name }),
            el('div', { class: 'ai-sub', text: (face.personId ? 'Pendrix ID · ' : 'Local · ') + created })),
          remove);
      }));
    } catch {
      if (panel.isConnected) list.replaceChildren(el('li', { class: 'empty', text: 'Known faces unavailable.' }));
    }
  };

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const person = name.value.trim();
    const file = photo.files?.[0];
    if (!person || !file) return;
    submit.disabled = true;
    status.textContent = 'Processing photo…';
    try {
      const imageBase64 = await fileBase64(file);
      const answer = await fetchJSON('api/guard/faces', EnrolLimitMs, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ name: person, imageBase64 }),
      });
      if (answer.ok) {
        status.textContent = `Enrolled ${person}.`;
        form.reset();
        load();
      } else {
        status.textContent = answer.data?.message ?? EnrolFailed;
      }
    } catch {
      status.textContent = EnrolFailed;
    } finally {
      submit.disabled = false;
    }
  });

  panel.replaceChildren(el('div', { class: 'ai-faces' }, el('h3', { text: 'Known Faces' }), list), form);
  load();
}

function platesTab(panel) {
  const list = el('ul', { class: 'ai-list', 'aria-label': 'AI events' });
  const refresh = el('button', { class: 'button ghost', type: 'button', text: 'Refresh' });
  const load = async () => {
    try {
      const answer = await fetchJSON('api/guard/ai/events', LimitMs, { cache: 'no-store' });
      if (!panel.isConnected) return;
      const events = answer.ok && Array.isArray(answer.data?.events) ? answer.data.events : [];
      if (!events.length) {
        list.replaceChildren(el('li', { class: 'empty', text: NoEvents }));
        return;
      }
      list.replaceChildren(...events.map((e) => {
        const title = (e.plate ? `Plate: ${e.plate}` : (e.label || 'Detection')) + (e.faceLabel ? ` · ${e.faceLabel}` : '');
        const when = e.createdAt ? new Date(e.createdAt).toLocaleString() : '';
        const sub = `${e.camera} · ${Math.round((Number(e.confidence) || 0) * 100)}% · ${when}`;
        return el('li', { class: 'ai-item' }, el('div', {}, el('strong', { text: title }), el('div', { class: 'ai-sub', text: sub })));
      }));
    } catch {
      if (panel.isConnected) list.replaceChildren(el('li', { class: 'empty', text: NoEvents }));
    }
  };
  refresh.addEventListener('click', load);
  panel.replaceChildren(el('div', { class: 'ai-head' }, el('h3', { text: 'License Plates (LPR)' }), refresh), list);
  load();
}

// In preview the hardware profile is a sample and the appliance keeps no faces or records.
export function showAIWorkspace(container, preview = false) {
  const strip = el('div', { class: 'ai-strip' });
  const tabs = el('div', { class: 'ai-tabs', role: 'tablist' });
  const panel = el('div', { class: 'ai-panel', role: 'tabpanel' });

  const open = (tab) => {
    for (const button of tabs.children) button.setAttribute('aria-selected', String(button.dataset.tab === tab));
    if ((tab === 'faces' || tab === 'lpr') && preview) {
      panel.replaceChildren();
      showPlaceholder(panel, NotInPreview);
    } else if (tab === 'faces') facesTab(panel);
    else if (tab === 'lpr') platesTab(panel);
    else if (tab === 'ppe') ppeTab(panel);
    else if (tab === 'pendrix') pendrixTab(panel);
    else {
      panel.replaceChildren();
      showPlaceholder(panel, 'This tab is not available in this build yet.');
    }
  };
  for (const [id, label] of Tabs)
    tabs.append(el('button', { class: 'ai-tab', type: 'button', role: 'tab', text: label, dataset: { tab: id }, onclick: () => open(id) }));

  container.append(strip, tabs, panel);
  addonStrip(strip, open, preview);
  open(startTab());
}
