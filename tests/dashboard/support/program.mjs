// Starts the real program for a page test: `launch(port)` gives the command, its arguments
// and environment for a listening port; a port another process holds is tried again with
// another one. Resolves once /api/health answers in `mode` ("preview" or "appliance").
import { spawn } from 'node:child_process';

export async function startKorvelVorn(launch, mode) {
  for (let attempt = 0; attempt < 6; attempt++) {
    const port = 20000 + Math.floor(Math.random() * 40000);
    const { command, args, env = process.env } = launch(port);
    const child = spawn(command, args, { stdio: ['ignore', 'ignore', 'pipe'], env });
    let log = '';
    child.stderr.on('data', (d) => { log += d; });
    const exited = new Promise((resolve) => child.once('exit', resolve));
    const url = `http://127.0.0.1:${port}/`;
    for (let i = 0; i < 100; i++) {
      if (child.exitCode !== null) break;
      try {
        const r = await fetch(`${url}api/health`);
        if (r.ok && (await r.json()).mode === mode) {
          return { url, close: async () => { child.kill('SIGTERM'); await exited; }, log: () => log };
        }
      } catch { /* not listening yet */ }
      await new Promise((r) => setTimeout(r, 100));
    }
    child.kill('SIGKILL');
    await exited;
    if (!/in use/i.test(log)) throw new Error(`korvel-vorn (${mode}) did not start: ${log}`);
  }
  throw new Error(`no free port for korvel-vorn (${mode})`);
}
