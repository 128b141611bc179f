// Forensic search: not built yet.
import { showPlaceholder } from './placeholder.js';

export function showExplore(container) {
  showPlaceholder(container, 'Forensic search is not available in this build yet.');
}
