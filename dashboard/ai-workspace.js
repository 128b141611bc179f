// AI workspace: not built yet.
import { showPlaceholder } from './placeholder.js';

export function showAIWorkspace(container) {
  showPlaceholder(container, 'The AI workspace is not available in this build yet.');
}
