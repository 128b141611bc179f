// Services list of System Health: the operating-system services the appliance depends on.
import { el } from './shell/dom.js';
import { fetchJSON, startPoll } from './shell/poll.js';

const States = {
  active: 'Active', failed: 'Failed', inactive: 'Inactive', activating: 'Starting',
  deactivating: 'Stopping', 'not-found': 'Unavailable', masked: 'Disabled',
};

export function stateName(state) {
  return Object.hasOwn(States, state) ? States[state] : 'Unknown';
}

export function showServices(container) {
  const status = el('p', { class: 'status-line', role: 'status' });
  const list = el('dl', { class: 'facts service-list' });
  container.append(status, list);

  const draw = (answer) => {
    status.textContent = answer.preview ? 'Sample service status · Local preview' : '';
    const services = Array.isArray(answer.services) ? answer.services : [];
    list.replaceChildren(...services.flatMap((s) => {
      const down = s.state === 'failed' || s.state === 'inactive';
      const mark = down ? 'unavailable' : null;
      return [
        el('dt', { text: String(s.label ?? ''), dataset: mark ? { state: mark } : undefined }),
        el('dd', { text: stateName(s.state), class: down ? 'service-down' : null, dataset: { state: down ? 'unavailable' : 'ok' } }),
      ];
    }));
  };

  return startPoll(async (signal) => {
    try {
      const answer = await fetchJSON('/api/health/services', 4000, { signal, cache: 'no-store' });
      if (!answer.ok || !answer.data) throw new Error(`status ${answer.status}`);
      draw(answer.data);
    } catch {
      if (signal.aborted) return;
      list.replaceChildren();
      status.textContent = 'Service status unavailable.';
    }
  }, { every: 10000, element: container });
}
