// The cloud notifications dialog: a QR code that opens the maker's cloud dashboard on the
// owner's phone, so the sign-in happens there and never on the appliance's screen.
import { el } from './shell/dom.js';
import { dialogHead } from './shell/header.js';

export const CloudDashboardAddress = 'https://korvelvorn.app/dashboard/vorn-os';

// Fills `dialog` (made when not given) and opens it.
export function openCloudOnPhone(dialog = null) {
  let d = dialog;
  if (!d) {
    d = el('dialog', { class: 'dialog cloud-dialog' });
    document.body.append(d);
    d.addEventListener('close', () => d.remove());
  }
  d.replaceChildren(
    dialogHead('Cloud notifications', d),
    el('p', { text: 'Scan with your phone camera. Sign in on your phone and enable browser bells for this Vorn OS server.' }),
    el('img', { class: 'cloud-qr', src: 'api/guard/cloud-qr', width: '320', height: '320', alt: 'Cloud notifications QR code' }),
    el('p', { class: 'cloud-address', text: CloudDashboardAddress }),
    el('p', { text: 'Your Vorn OS stays on this screen.' }));
  d.showModal();
  return d;
}
