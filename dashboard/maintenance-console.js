// Maintenance terminal button: not built yet.
import { showPlaceholder } from './placeholder.js';

export function addMaintenanceConsole(container) {
  showPlaceholder(container, 'The maintenance terminal is not available in this build yet.');
  return null;
}
