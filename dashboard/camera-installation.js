// Camera installation card: not built yet.
import { showPlaceholder } from './placeholder.js';

export function showCameraInstallation(container, preview) {
  showPlaceholder(container, 'Camera installation is not available in this build yet.');
}
