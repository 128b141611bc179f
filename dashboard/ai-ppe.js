// The PPE tab of the AI workspace: the protective equipment rules per camera, zone and shift,
// a form that adds one, and the industrial safety counters with the first 20 logged violations.
import { el } from './shell/dom.js';
import { fetchJSON } from './shell/poll.js';

const LimitMs = 8000;
export const Equipment = ['helmet', 'safety_vest', 'gloves', 'mask', 'hairnet', 'safety_shoes'];
const DefaultShift = 'All Shifts';
const NoRules = 'No PPE zone rules yet.';
const NoLogs = 'All monitored zones are PPE compliant.';
const Saved = 'PPE zone rule saved.';
const NotSaved = 'Could not save the PPE zone rule.';
const LogsShown = 20;

const label = (name) => name.replace(/_/g, ' ').replace(/^./, (c) => c.toUpperCase());

// The body the form posts: names trimmed, the checked equipment in the form's order.
export function ppeRuleBody({ cameraName, zoneName, shiftName }, checked) {
  return {
    cameraName: String(cameraName ?? '').trim(),
    zoneName: String(zoneName ?? '').trim(),
    shiftName: String(shiftName ?? '').trim(),
    requiredPpe: Equipment.filter((name) => checked.includes(name)),
  };
}

export function ppeTab(panel) {
  const rules = el('ul', { class: 'ai-list', 'aria-label': 'PPE zone rules' });
  const counters = el('p', { class: 'ai-sub ppe-counters', role: 'status' });
  const logs = el('ul', { class: 'ai-list', 'aria-label': 'PPE violations' });
  const status = el('p', { class: 'status-line', role: 'status' });
  const camera = el('input', { type: 'text', name: 'cameraName', maxlength: '120', required: true, autocomplete: 'off' });
  const zone = el('input', { type: 'text', name: 'zoneName', maxlength: '120', autocomplete: 'off' });
  const shift = el('input', { type: 'text', name: 'shiftName', maxlength: '120', autocomplete: 'off' });
  // The default that a reset after saving brings back.
  shift.defaultValue = DefaultShift;
  const boxes = Equipment.map((name) => el('input', { type: 'checkbox', name: 'requiredPpe', value: name }));
  const submit = el('button', { class: 'button', type: 'submit', text: 'Save Zone Rule' });
  const form = el('form', { class: 'ai-enrol ppe-form' },
    el('h3', { text: 'Add a PPE Zone Rule' }),
    el('label', {}, 'Camera', camera),
    el('label', {}, 'Zone', zone),
    el('label', {}, 'Shift', shift),
    el('fieldset', { class: 'ppe-equipment' }, el('legend', { text: 'Required equipment' }),
      boxes.map((box) => el('label', { class: 'ppe-check' }, box, ` ${label(box.value)}`))),
    submit, status);

  const loadRules = async () => {
    try {
      const answer = await fetchJSON('api/integrations/pendrix/ppe-rules', LimitMs, { cache: 'no-store' });
      if (!panel.isConnected) return;
      if (!answer.ok || !Array.isArray(answer.data)) {
        rules.replaceChildren(el('li', { class: 'empty', text: answer.data?.message ?? 'PPE zone rules unavailable.' }));
        return;
      }
      if (!answer.data.length) {
        rules.replaceChildren(el('li', { class: 'empty', text: NoRules }));
        return;
      }
      rules.replaceChildren(...answer.data.map((rule) => {
        const needed = Array.isArray(rule.requiredPpe) && rule.requiredPpe.length ? rule.requiredPpe.map(label).join(', ') : 'Nothing required';
        return el('li', { class: 'ai-item', dataset: { rule: rule.id } },
          el('div', {}, el('strong', { text: rule.zoneName || 'Whole view' }),
            el('div', { class: 'ai-sub', text: `${rule.cameraName} · ${rule.shiftName || DefaultShift}` }),
            el('div', { class: 'ai-sub ppe-needed', text: needed })));
      }));
    } catch {
      if (panel.isConnected) rules.replaceChildren(el('li', { class: 'empty', text: 'PPE zone rules unavailable.' }));
    }
  };

  const loadLogs = async () => {
    try {
      const answer = await fetchJSON('api/industrial/logs', LimitMs, { cache: 'no-store' });
      if (!panel.isConnected || !answer.ok || !answer.data) return;
      const d = answer.data;
      counters.textContent = `Zone Compliance Score ${Number.isFinite(d.complianceScore) ? d.complianceScore : 100}% · `
        + `Violations Logged ${d.violationsToday ?? 0} · Offline Queue ${d.queuedSync ?? 0}`;
      const shown = (Array.isArray(d.logs) ? d.logs : []).slice(0, LogsShown);
      logs.replaceChildren(...(shown.length ? shown.map((log) => el('li', { class: 'ai-item' },
        el('div', {}, el('strong', { text: Array.isArray(log.violations) ? log.violations.join(', ') : 'Violation' }),
          el('div', { class: 'ai-sub', text: `${log.cameraName} · ${log.zoneName} · ${log.shiftName} · ${new Date(log.occurredAt).toLocaleString()}` }))))
        : [el('li', { class: 'empty', text: NoLogs })]));
    } catch {
      // The counters stay as they were; the full page says more.
    }
  };

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const body = ppeRuleBody({ cameraName: camera.value, zoneName: zone.value, shiftName: shift.value },
      boxes.filter((b) => b.checked).map((b) => b.value));
    if (!body.cameraName) return;
    submit.disabled = true;
    try {
      const answer = await fetchJSON('api/integrations/pendrix/ppe-rules', LimitMs, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
      });
      if (answer.ok) {
        status.textContent = Saved;
        form.reset();
        loadRules();
      } else {
        status.textContent = answer.data?.message ?? NotSaved;
      }
    } catch {
      status.textContent = NotSaved;
    } finally {
      submit.disabled = false;
    }
  });

  panel.replaceChildren(
    el('div', { class: 'ai-faces' }, el('h3', { text: 'PPE Zone Rules' }), rules,
      el('div', { class: 'ai-head' }, el('h3', { text: 'Industrial Safety' }),
        el('a', { class: 'button ghost', href: '/industrial.html', target: '_blank', rel: 'noopener', text: 'Open control room' })),
      counters, logs),
    form);
  loadRules();
  loadLogs();
}
