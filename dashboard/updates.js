// Software update panel: not built yet. Returning no check function leaves the version button on Settings.
import { showPlaceholder } from './placeholder.js';

export function showUpdates(container) {
  showPlaceholder(container, 'Software updates are not available in this build yet.');
}
