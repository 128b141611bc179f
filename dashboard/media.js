// Media library: not built yet.
import { showPlaceholder } from './placeholder.js';

export function showMedia(container, preview) {
  showPlaceholder(container, 'The media library is not available in this build yet.');
}
