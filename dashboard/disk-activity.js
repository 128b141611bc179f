// Header disk list and activity lights: not built yet; the list stays hidden.
import { showPlaceholder } from './placeholder.js';

export function watchHeaderDisks() {}
