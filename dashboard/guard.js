// Guard screen: not built yet.
import { showPlaceholder } from './placeholder.js';

export function showGuard(container, preview) {
  showPlaceholder(container, 'Guard is not available in this build yet.');
}
