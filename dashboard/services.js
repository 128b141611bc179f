// Services list of System Health: not built yet.
import { showPlaceholder } from './placeholder.js';

export function showServices(container) {
  showPlaceholder(container, 'The services list is not available in this build yet.');
}
