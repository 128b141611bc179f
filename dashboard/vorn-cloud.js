// Cloud storage panel: not built yet.
import { showPlaceholder } from './placeholder.js';

export function showVornCloud(container) {
  showPlaceholder(container, 'Cloud storage is not available in this build yet.');
}
