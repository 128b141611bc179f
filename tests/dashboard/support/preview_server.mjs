// Starts the real program in preview mode on a free loopback port for the page tests.
import { spawn } from 'node:child_process';

export async function startPreview(executable) {
  for (let attempt = 0; attempt < 6; attempt++) {
    const port = 20000 + Math.floor(Math.random() * 40000);
    const child = spawn(executable, ['--preview', '--listen', `127.0.0.1:${port}`], { stdio: ['ignore', 'ignore', 'pipe'] });
    let log = '';
    child.stderr.on('data', (d) => { log += d; });
    const exited = new Promise((resolve) => child.once('exit', resolve));
    const url = `http://127.0.0.1:${port}/`;
    for (let i = 0; i < 100; i++) {
      if (child.exitCode !== null) break;
      try {
        const r = await fetch(`${url}api/health`);
        if (r.ok && (await r.json()).mode === 'preview') {
          return { url, close: async () => { child.kill('SIGTERM'); await exited; }, log: () => log };
        }
      } catch { /* not listening yet */ }
      await new Promise((r) => setTimeout(r, 100));
    }
    child.kill('SIGKILL');
    await exited;
    if (!/in use/i.test(log)) throw new Error(`korvel-vorn --preview did not start: ${log}`);
  }
  throw new Error('no free port for korvel-vorn --preview');
}
