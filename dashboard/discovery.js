// Nearby video devices panel: not built yet.
import { showPlaceholder } from './placeholder.js';

export function showDiscovery(container, preview, cameraSetup) {
  showPlaceholder(container, 'Camera discovery is not available in this build yet.');
}
