// Paired devices and the set-up screen's pairing code: not built yet.
import { showPlaceholder } from './placeholder.js';

export function showDevices(container, preview) {
  showPlaceholder(container, 'Paired devices are not available in this build yet.');
}

export function showRegistration(container) {
  showPlaceholder(container, 'Phone pairing is not available in this build yet.');
}
