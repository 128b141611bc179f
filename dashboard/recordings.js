// Recordings library: not built yet.
import { showPlaceholder } from './placeholder.js';

export function showRecordings(container, preview) {
  showPlaceholder(container, 'The recordings library is not available in this build yet.');
}
