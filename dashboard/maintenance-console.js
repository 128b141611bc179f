// The "Open Terminal" button and its dialog: the maintenance terminal page in a frame.
import { el } from './shell/dom.js';

const CloseMessage = 'korvel-terminal-close';
let openDialog = null;

export function addMaintenanceConsole(container) {
  const button = el('button', { class: 'button', type: 'button', text: 'Open Terminal' });
  button.addEventListener('click', () => openTerminal(button));
  container.append(button);
  return button;
}

function openTerminal(button) {
  if (openDialog) return;
  const close = el('button', { class: 'button ghost', type: 'button', text: 'Close' });
  const frame = el('iframe', { src: '/terminal.html', title: 'Vorn OS terminal session' });
  const dialog = el('dialog', { class: 'dialog terminal-dialog', 'aria-label': 'Vorn OS Terminal' },
    el('div', { class: 'dialog-head' }, el('h2', { text: 'Vorn OS Terminal' }), close),
    el('p', { class: 'terminal-hint', text: 'Sign in with your Vorn OS username and password. Press Esc to close.' }),
    frame);

  // Only the terminal page itself, in this very frame, may close the dialog.
  const onMessage = (event) => {
    if (event.origin !== window.location.origin || event.source !== frame.contentWindow) return;
    if (event.data === CloseMessage) dialog.close();
  };
  const finish = () => {
    window.removeEventListener('message', onMessage);
    dialog.remove();
    openDialog = null;
    if (button.isConnected) button.focus();
  };
  close.addEventListener('click', () => dialog.close());
  dialog.addEventListener('close', finish, { once: true });
  window.addEventListener('message', onMessage);
  openDialog = dialog;
  document.body.append(dialog);
  dialog.showModal();
  close.focus();
}
