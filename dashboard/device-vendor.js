// The dialog that points the owner to a device's own web page, for activation or recovery.
// Only a plain http page on the device's own address is offered: anything else could send
// the owner somewhere the device does not control.
import { el } from './shell/dom.js';

function devicePage(device) {
  try {
    const url = new URL(String(device.webUrl ?? ''));
    if (url.protocol !== 'http:' || url.hostname !== String(device.address ?? '')) return '';
    return url.href;
  } catch {
    return '';
  }
}

export function showDeviceSetup(container, device) {
  const address = devicePage(device);
  if (!address) return null;
  const name = String(device.name ?? device.address ?? '');
  const inactive = device.activated === false;
  const field = el('input', { type: 'text', class: 'device-web-address', readonly: true, value: address, 'aria-label': 'Device web address' });
  field.addEventListener('focus', () => field.select());
  const status = el('p', { class: 'status-line', role: 'status' });
  const copy = el('button', { class: 'button', type: 'button', text: 'Copy web address' });
  copy.addEventListener('click', async () => {
    try {
      await navigator.clipboard.writeText(address);
      status.textContent = 'Address copied.';
    } catch {
      field.focus();
      field.select();
      status.textContent = 'Address selected. Copy it from the field.';
    }
  });
  const dialog = el('dialog', { class: 'dialog vendor-dialog' });
  dialog.append(
    el('div', { class: 'dialog-head' },
      el('h2', { text: inactive ? `Activate ${name}` : `Setup and recovery for ${name}` }),
      el('button', { class: 'button ghost', type: 'button', text: 'Back to Cameras', onclick: () => dialog.close() })),
    el('p', { text: inactive
      ? 'The device reported that it is inactive. Create its administrator password in the device web settings.'
      : 'Use the device web settings to sign in or choose Forgot Password if available.' }),
    el('p', { text: 'Open this address in a browser on a phone or computer connected to the same network.' }),
    field,
    el('div', { class: 'dialog-actions' }, copy),
    status);
  dialog.addEventListener('close', () => dialog.remove());
  container.append(dialog);
  dialog.showModal();
  return dialog;
}
