// Starts the real program for the page tests. The program binds port 0 and
// the kernel picks a free one, so no port is chosen here and freed again.
import { spawn } from 'node:child_process';
import { readFileSync, readdirSync, readlinkSync } from 'node:fs';

// The loopback port process `pid` listens on, read from its own sockets.
function listeningPort(pid) {
  const inodes = new Set();
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    try {
      const m = readlinkSync(`/proc/${pid}/fd/${fd}`).match(/^socket:\[(\d+)\]$/);
      if (m) inodes.add(m[1]);
    } catch { /* closed meanwhile */ }
  }
  for (const line of readFileSync(`/proc/${pid}/net/tcp`, 'utf8').split('\n').slice(1)) {
    const f = line.trim().split(/\s+/);
    if (f.length > 9 && f[3] === '0A' && inodes.has(f[9])) return parseInt(f[1].split(':')[1], 16);
  }
  return 0;
}

// Starts `command` (which must end up listening on the port the kernel picks for port 0) and
// resolves once /api/health answers in `mode` ("preview" or "appliance").
export async function startProgram({ command, args, env = process.env }, mode) {
  const child = spawn(command, args, { stdio: ['ignore', 'ignore', 'pipe'], env });
  let log = '';
  child.stderr.on('data', (d) => { log += d; });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  for (let i = 0; i < 200 && child.exitCode === null; i++) {
    let port = 0;
    try { port = listeningPort(child.pid); } catch { /* not started yet */ }
    if (port) {
      const url = `http://127.0.0.1:${port}/`;
      try {
        const r = await fetch(`${url}api/health`);
        if (r.ok && (await r.json()).mode === mode) {
          return { url, close: async () => { child.kill('SIGTERM'); await exited; }, log: () => log };
        }
      } catch { /* not answering yet */ }
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  child.kill('SIGKILL');
  await exited;
  throw new Error(`korvel-vorn (${mode}) did not start: ${log}`);
}

export function startPreview(executable) {
  return startProgram({ command: executable, args: ['--preview', '--listen', '127.0.0.1:0'] }, 'preview');
}
