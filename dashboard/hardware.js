// Hardware profile panel: not built yet.
import { showPlaceholder } from './placeholder.js';

export function showHardwareWizard(target) {
  showPlaceholder(target, 'The hardware profile is not available in this build yet.');
}
