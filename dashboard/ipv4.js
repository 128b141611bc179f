// IPv4 settings dialog and panel: not built yet.
import { showPlaceholder } from './placeholder.js';

export function openIPSettings(onApplied) {
  if (document.getElementById('ipv4-dialog')) return;
  const dialog = document.createElement('dialog');
  dialog.id = 'ipv4-dialog';
  dialog.className = 'dialog';
  const close = document.createElement('button');
  close.type = 'button';
  close.className = 'button ghost';
  close.textContent = 'Close';
  close.addEventListener('click', () => dialog.close());
  dialog.addEventListener('close', () => dialog.remove());
  dialog.append(close);
  showPlaceholder(dialog, 'IPv4 settings are not available in this build yet.');
  document.body.append(dialog);
  dialog.showModal();
}

export function showIPv4Setup(container, onApplied) {
  showPlaceholder(container, 'IPv4 settings are not available in this build yet.');
  return { isApplying: () => false, reload() {} };
}
