// Restart banner and restart settings: not built yet; the banner stays hidden.
import { showPlaceholder } from './placeholder.js';

export function watchReboot() {}

export function showRebootSettings(container, preview) {
  showPlaceholder(container, 'Restart settings are not available in this build yet.');
}
