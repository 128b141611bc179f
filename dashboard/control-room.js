// Shared parts of the portal's full-screen control rooms (attendance, industrial safety,
// hospitality): the read on opening, on "Refresh" and every 5 s, snapshots, badges and times.
import { el } from './shell/dom.js';
import { fetchJSON, startPoll } from './shell/poll.js';

export const RefreshMs = 5000;
const LimitMs = 8000;

// The page's content policy admits blob: images only, so a stored snapshot becomes one.
export function snapshotImage(base64, alt) {
  if (!base64) return null;
  try {
    const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
    const url = URL.createObjectURL(new Blob([bytes], { type: 'image/jpeg' }));
    const img = el('img', { class: 'room-snapshot', src: url, alt, width: '56', height: '56' });
    img.addEventListener('load', () => URL.revokeObjectURL(url), { once: true });
    img.addEventListener('error', () => URL.revokeObjectURL(url), { once: true });
    return img;
  } catch {
    return null;
  }
}

export function syncBadge(synced, yes, no) {
  return el('span', { class: `room-badge ${synced ? 'synced' : 'queued'}`, text: synced ? yes : no });
}

// A stored time as this browser shows it; the text itself when it is no time.
export function timeText(value, withDate = false) {
  if (!value) return '—';
  const t = new Date(value);
  if (Number.isNaN(t.getTime())) return String(value);
  return withDate ? t.toLocaleString() : t.toLocaleTimeString();
}

export function stat(label, value, name) {
  return el('div', { class: 'room-stat', dataset: { stat: name } },
    el('span', { class: 'room-stat-label', text: label }), el('strong', { class: 'room-stat-value', text: String(value) }));
}

// Reads `url` now, on the page's Refresh button and every RefreshMs; `draw(data)` redraws, and
// a failed read keeps what is shown and says so in the status line. Returns a redraw-now call.
export function runControlRoom(url, draw) {
  const status = document.getElementById('room-status');
  const load = async (signal) => {
    try {
      const answer = await fetchJSON(url, LimitMs, { cache: 'no-store', signal });
      if (!answer.ok || !answer.data) throw new Error(`status ${answer.status}`);
      draw(answer.data);
      status.textContent = `Updated ${new Date().toLocaleTimeString()}`;
    } catch (err) {
      if (err?.name === 'AbortError') return;
      status.textContent = 'Could not reach the appliance. Retrying…';
    }
  };
  document.getElementById('room-refresh').addEventListener('click', () => load());
  startPoll(load, { every: RefreshMs });
  return () => load();
}
