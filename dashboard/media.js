// The Media Library page: the media disk folder by folder, photo thumbnails, files opened in
// a dialog, and inside "Phone uploads" new folders and moves.
import { el } from './shell/dom.js';
import { fetchJSON, fetchWithin } from './shell/poll.js';
import { dialogHead } from './shell/header.js';
import { answerSentence } from './shell/format.js';

const ListLimitMs = 8000;
const ChangeLimitMs = 8000;
const Uploads = 'Phone uploads';
const KindLabels = { folder: 'Folder', image: 'Photo', video: 'Video', audio: 'Audio' };
const thumbnailed = (name) => /\.(jpe?g|png)$/i.test(name);
const join = (folder, name) => (folder === '.' ? name : `${folder}/${name}`);
const insideUploads = (folder) => folder === Uploads || folder.startsWith(`${Uploads}/`);
const fileURL = (path) => `/api/media/file?path=${encodeURIComponent(path)}`;

const samples = [
  { name: 'Photos', kind: 'folder' },
  { name: 'Sample photo.jpg', kind: 'image', src: 'assets/sample-cameras.jpg' },
];

export function showMedia(container, preview) {
  const crumbs = el('nav', { class: 'media-crumbs', 'aria-label': 'Folders' });
  const toolbar = el('div', { class: 'media-toolbar' });
  const status = el('p', { class: 'status-line media-status', role: 'status' });
  const grid = el('div', { class: 'media-grid' });
  const more = el('button', { class: 'button media-more', type: 'button', text: 'Load more', hidden: true });
  container.replaceChildren(crumbs, toolbar, status, grid, more);

  let folder = '.';
  let next = 0;
  let generation = 0;

  const drawCrumbs = () => {
    const parts = folder === '.' ? [] : folder.split('/');
    const items = [el('button', { class: 'link', type: 'button', text: 'Media Library', onclick: () => open('.') })];
    parts.forEach((part, i) => {
      const path = parts.slice(0, i + 1).join('/');
      items.push(' / ', el('button', { class: 'link', type: 'button', text: part, onclick: () => open(path) }));
    });
    crumbs.replaceChildren(...items);
    toolbar.replaceChildren();
    if (!preview && insideUploads(folder)) {
      toolbar.append(el('button', { class: 'button', type: 'button', text: 'New folder', onclick: () => change('folder') }));
    }
  };

  const tile = (entry) => {
    const path = join(folder, entry.name);
    const kind = KindLabels[entry.kind] ?? 'File';
    const face = el('span', { class: `media-face media-${entry.kind}`, text: kind });
    const src = entry.src ?? (!preview && entry.kind === 'image' && thumbnailed(entry.name) ? `${fileURL(path)}&thumbnail=1` : '');
    if (src) {
      const img = el('img', { class: 'media-thumb', alt: '', loading: 'lazy', src });
      img.addEventListener('error', () => img.remove(), { once: true });
      face.replaceChildren(img);
    }
    const openIt = () => (entry.kind === 'folder' ? (preview ? null : open(path)) : view(entry, path));
    const card = el('div', { class: 'media-tile' },
      el('button', { class: 'media-open', type: 'button', onclick: openIt, 'aria-label': `${kind}: ${entry.name}` }, face),
      el('span', { class: 'media-name', text: entry.name }),
      el('span', { class: 'media-kind', text: kind }));
    if (!preview && entry.kind !== 'folder' && insideUploads(folder)) {
      card.append(el('button', { class: 'button ghost', type: 'button', text: 'Move or rename', onclick: () => change('move', path) }));
    }
    return card;
  };

  const load = async (offset) => {
    const mine = ++generation;
    more.hidden = true;
    if (offset === 0) grid.replaceChildren();
    status.textContent = 'Loading…';
    try {
      const query = `path=${encodeURIComponent(folder)}${offset ? `&offset=${offset}` : ''}`;
      const answer = await fetchJSON(`/api/media?${query}`, ListLimitMs);
      if (mine !== generation) return;
      if (answer.status === 503) { status.textContent = 'Media disk unavailable. Check Storage.'; return; }
      if (!answer.ok || !Array.isArray(answer.data?.entries)) { status.textContent = 'Unable to open this folder.'; return; }
      for (const entry of answer.data.entries) if (entry && typeof entry.name === 'string') grid.append(tile(entry));
      next = Number.isInteger(answer.data.next) ? answer.data.next : 0;
      more.hidden = next === 0;
      status.textContent = grid.childElementCount === 0 ? 'This folder has no supported media.' : '';
    } catch {
      if (mine === generation) status.textContent = 'Unable to load media. Try again.';
    }
  };

  const open = (path) => {
    folder = path;
    drawCrumbs();
    load(0);
  };

  const view = (entry, path) => {
    const dialog = el('dialog', { class: 'dialog media-dialog' });
    const src = entry.src ?? fileURL(path);
    const failed = el('p', { class: 'panel-error', hidden: true, text: 'This file is unavailable or uses a format this browser cannot play.' });
    const player = entry.kind === 'image'
      ? el('img', { class: 'media-view', alt: entry.name, src })
      : el(entry.kind === 'audio' ? 'audio' : 'video', { class: 'media-view', controls: true, src });
    player.addEventListener('error', () => { failed.hidden = false; player.hidden = true; }, { once: true });
    dialog.append(dialogHead(entry.name, dialog), player, failed);
    dialog.addEventListener('close', () => dialog.remove());
    document.body.append(dialog);
    dialog.showModal();
  };

  const change = (action, source = '') => {
    const dialog = el('dialog', { class: 'dialog media-dialog' });
    const prefix = `${Uploads}/`;
    const label = action === 'folder' ? 'New folder name' : 'New path within Phone uploads';
    const input = el('input', { type: 'text', required: true, maxlength: '240', value: action === 'folder' ? '' : source.slice(prefix.length), 'aria-label': label });
    const message = el('p', { class: 'panel-error', role: 'alert' });
    const save = el('button', { class: 'button', type: 'submit', text: action === 'folder' ? 'Create' : 'Move' });
    const form = el('form', { class: 'media-form' }, el('label', {}, label, input), message, save);
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      const value = input.value;
      if (!value) return;
      if (action === 'folder' && value.includes('/')) { message.textContent = 'Enter a single folder name.'; return; }
      const target = action === 'folder' ? join(folder, value) : prefix + value;
      save.disabled = true;
      message.textContent = '';
      try {
        const response = await fetchWithin('/api/media/organize', ChangeLimitMs, {
          method: 'POST', headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ action, source, target }),
        }, async (r) => ({ ok: r.ok, text: (await r.text()).trim() }));
        if (response.ok) { dialog.close(); load(0); return; }
        message.textContent = answerSentence(response.text, 'Could not change the media library. Try again.');
      } catch {
        message.textContent = 'Could not confirm the change. Check the folder before retrying.';
      } finally {
        save.disabled = false;
      }
    });
    dialog.append(dialogHead(action === 'folder' ? 'New folder' : 'Move or rename', dialog), form);
    dialog.addEventListener('close', () => dialog.remove());
    document.body.append(dialog);
    dialog.showModal();
  };

  more.addEventListener('click', () => load(next));

  if (preview) {
    drawCrumbs();
    status.textContent = 'Sample media · Local preview';
    grid.replaceChildren(...samples.map(tile));
    return;
  }
  open('.');
}
