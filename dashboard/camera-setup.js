// Camera set-up forms: not built yet. The discovery panel gets a controller that does nothing.
import { showPlaceholder } from './placeholder.js';

export function showCameraSetup(container, preview, editSource) {
  if (!editSource) showPlaceholder(container, 'Camera set-up is not available in this build yet.');
  return { selectDevice() {}, setDevices() {}, selectSource() {} };
}
