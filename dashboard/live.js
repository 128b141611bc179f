// Live camera panel: not built yet; keeps the signature the shell calls.
import { showPlaceholder } from './placeholder.js';

export function showLive(container, countElement, statusElement, options = {}) {
  showPlaceholder(container, 'Live view is not available in this build yet.');
  if (countElement) countElement.textContent = 'Unavailable';
  if (statusElement) statusElement.textContent = 'Unavailable';
}
