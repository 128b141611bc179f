// Alert list of System Health: what needs attention, each with a link to the screen that
// deals with it.
import { el } from './shell/dom.js';
import { fetchJSON, startPoll } from './shell/poll.js';

const Sections = { network: 'Network', storage: 'Storage', live: 'Live View', settings: 'Settings' };

export function showAlerts(container) {
  const status = el('p', { class: 'status-line', role: 'status' });
  const list = el('ul', { class: 'alert-items health-alert-list' });
  container.append(status, list);

  const draw = (snapshot) => {
    const alerts = Array.isArray(snapshot?.alerts) ? snapshot.alerts : [];
    if (snapshot?.preview) status.textContent = 'Sample alerts · Local preview';
    else if (snapshot?.partial) status.textContent = 'Some health checks are unavailable.';
    else status.textContent = alerts.length > 0 ? '' : 'No current alerts.';
    list.replaceChildren(...alerts.map((a) => {
      const name = Object.hasOwn(Sections, a.section) ? Sections[a.section] : null;
      return el('li', {}, el('span', { text: String(a.message ?? '') }),
        name ? el('a', { href: `#${a.section}`, text: name }) : null);
    }));
  };

  return startPoll(async (signal) => {
    try {
      const answer = await fetchJSON('/api/health/alerts', 4500, { signal, cache: 'no-store' });
      if (!answer.ok || !answer.data) throw new Error(`status ${answer.status}`);
      draw(answer.data);
    } catch (err) {
      if (signal.aborted) return;
      status.textContent = 'Health alerts unavailable.';
      list.replaceChildren();
    }
  }, { every: 10000, element: container });
}
