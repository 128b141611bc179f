// Network page: not built yet.
import { showPlaceholder } from './placeholder.js';

export function showNetwork(container) {
  showPlaceholder(container, 'The network page is not available in this build yet.');
}
