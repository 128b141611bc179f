// The dashboard's own question dialog, in place of the browser's confirm(): a themed modal
// with a title, the question and one button per choice, so each answer says what it does.
// Escape, the Cancel button and closing the dialog all answer null; the focus goes back to
// whatever had it before.
import { el } from './dom.js';

// `choices`: [{ label, value, danger }]; a "Cancel" button follows them. Resolves with the
// chosen value, or null.
export function askChoice({ title, message, detail = '', choices }) {
  const opener = document.activeElement;
  const dialog = el('dialog', { class: 'dialog confirm-dialog', 'aria-labelledby': 'confirm-title' });
  return new Promise((resolve) => {
    let answer = null;
    const buttons = choices.map((c) => el('button', {
      class: c.danger ? 'button danger' : 'button', type: 'button', text: c.label,
      onclick: () => { answer = c.value; dialog.close(); },
    }));
    const cancel = el('button', { class: 'button ghost', type: 'button', text: 'Cancel', onclick: () => dialog.close() });
    dialog.append(
      el('h2', { id: 'confirm-title', text: title }),
      el('p', { class: 'confirm-message', text: message }),
      detail ? el('p', { class: 'confirm-detail muted', text: detail }) : null,
      el('div', { class: 'dialog-actions confirm-actions' }, buttons, cancel));
    dialog.addEventListener('close', () => {
      dialog.remove();
      if (opener instanceof HTMLElement && opener.isConnected) opener.focus();
      resolve(answer);
    });
    document.body.append(dialog);
    dialog.showModal();
    // The safe answer has the focus, so Enter on an unread question changes nothing.
    cancel.focus();
  });
}

// A yes-or-cancel question whose yes button is labelled with the action.
export async function confirmAction(title, message, action, { danger = false, detail = '' } = {}) {
  return (await askChoice({ title, message, detail, choices: [{ label: action, value: true, danger }] })) === true;
}
