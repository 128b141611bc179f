// Disk inventory and the overview's storage figure: not built yet.
import { showPlaceholder } from './placeholder.js';

export function showStorage(container) {
  showPlaceholder(container, 'The disk inventory is not available in this build yet.');
}

export function showStorageSummary(element) {
  element.textContent = 'Unavailable';
}
