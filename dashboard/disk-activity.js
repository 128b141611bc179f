// Header disk list and activity lights: not built yet; the list stays hidden.

export function watchHeaderDisks() {}
