// Starts the real program for a page test: `launch(port)` gives the command, its arguments
// and environment for a listening port; it is asked for port 0, so the kernel picks a free one
// and no port is chosen here and freed again. Resolves once /api/health answers in `mode`.
import { startProgram } from './preview_server.mjs';

export function startKorvelVorn(launch, mode) {
  return startProgram(launch(0), mode);
}
