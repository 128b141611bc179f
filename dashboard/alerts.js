// Alert list of System Health: not built yet.
import { showPlaceholder } from './placeholder.js';

export function showAlerts(container) {
  showPlaceholder(container, 'The alert list is not available in this build yet.');
}
