// The real program in appliance mode on a test LAN: two network namespaces made here and
// joined by a veth pair (the appliance side 10.221.0.1/24, the LAN side one /32 per device),
// the camera stand-ins in the LAN namespace, and the program in the appliance namespace with
// a private mount namespace whose /run is a folder of the test (the fake helper's socket and
// the recorders' runtime folders) and whose systemctl is a stand-in. The browser reaches the
// program through a Unix socket carried onto a loopback port here; the phone calls the LAN
// API from inside the LAN namespace. Nothing leaves the two namespaces.
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { skipUnlessCI } from './suite.mjs';
import { SourceDir } from './stand_in.mjs';

export const Subnet = '10.221.0';
export const ApplianceAddress = `${Subnet}.1`;
// The paired phone's own address on the LAN side.
export const PhoneAddress = `${Subnet}.40`;
const Prefix = 'vkj21-';
const LanPort = 8443;
const LoopbackPort = 8787;

export function lanSkipReason(executable) {
  const why = () => {
    if (!executable || !existsSync(executable)) return 'korvel-vorn is not built';
    if (process.getuid?.() !== 0) return 'needs root for network and mount namespaces';
    if (spawnSync('unshare', ['-m', '--propagation', 'private', 'true']).status !== 0) return 'no private mount namespace';
    return false;
  };
  return skipUnlessCI(why());
}

function ip(args) {
  const r = spawnSync('/usr/sbin/ip', args, { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`ip ${args.join(' ')}: ${r.stderr}`);
}

// Namespaces of an earlier run that died before its cleanup.
function removeStale() {
  let names = [];
  try { names = readdirSync('/run/netns'); } catch { return; }
  for (const name of names) {
    if (!name.startsWith(Prefix)) continue;
    const pid = Number.parseInt(name.slice(Prefix.length), 10);
    if (!(pid > 0) || pid === process.pid) continue;
    try { process.kill(pid, 0); continue; } catch (e) { if (e.code !== 'ESRCH') continue; }
    spawnSync('/usr/sbin/ip', ['netns', 'del', name]);
  }
}

// A child that prints a line starting with `ready` once it serves; resolves with the child.
function startReady(command, args, ready, what, options = {}) {
  const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
  let out = '';
  let err = '';
  const exited = new Promise((resolve) => child.once('exit', resolve));
  child.stderr.on('data', (d) => { err += d; });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error(`${what} did not start: ${err}`)); }, 30000);
    child.stdout.on('data', (d) => {
      out += d;
      if (out.split('\n').some((l) => l.startsWith(ready))) {
        clearTimeout(timer);
        resolve({ child, out: () => out, log: () => err, stop: async () => { child.kill('SIGTERM'); await exited; } });
      }
    });
    child.once('exit', (code) => { clearTimeout(timer); reject(new Error(`${what} exited (${code}): ${err}`)); });
  });
}

// The privileged helper's stand-in on the program's helper socket: it keeps every request and
// answers success; a camera it is asked to create gets the runtime folder its recorder would
// make, which is what the camera inventory lists.
function startFakeHelper(runDir) {
  const requests = [];
  const server = net.createServer((c) => {
    let text = '';
    let answered = false;
    c.setEncoding('utf8');
    c.on('data', (d) => {
      text += d;
      const end = text.indexOf('\n');
      if (end < 0 || answered) return;
      answered = true;
      let request = null;
      try { request = JSON.parse(text.slice(0, end)); } catch { request = { unreadable: text.slice(0, end) }; }
      requests.push(request);
      const name = request?.camera?.name;
      if (typeof name === 'string' && /^[a-z0-9][a-z0-9-]{0,47}$/.test(name)) {
        mkdirSync(join(runDir, `korvel-vorn-camera-${name}`), { recursive: true });
      }
      c.end(`${JSON.stringify({ ok: true, message: 'Done.' })}\n`);
    });
    c.on('error', () => {});
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(join(runDir, 'korvel-vorn-storage.sock'), () => resolve({
      requests,
      close: () => new Promise((r) => server.close(r)),
    }));
  });
}

// Carries loopback connections of this machine to the Unix socket of the in-namespace bridge.
function startForward(socketPath) {
  const server = net.createServer((c) => {
    const inner = net.connect(socketPath);
    c.pipe(inner).pipe(c);
    const close = () => { c.destroy(); inner.destroy(); };
    c.on('error', close);
    inner.on('error', close);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

export class ApplianceLan {
  constructor(executable) {
    this.executable = executable;
    this.dir = mkdtempSync(join(tmpdir(), 'vorn-camera-journey-'));
    this.runDir = join(this.dir, 'run');
    this.children = [];
    this.app = `${Prefix}${process.pid}-app`;
    this.lan = `${Prefix}${process.pid}-lan`;
    this.madeNamespaces = false;
  }

  get appPath() { return `/run/netns/${this.app}`; }

  // The namespaces and the veth pair, the devices' and the phone's addresses on the LAN side.
  makeNetwork(deviceHosts) {
    removeStale();
    ip(['netns', 'add', this.app]);
    ip(['netns', 'add', this.lan]);
    this.madeNamespaces = true;
    ip(['link', 'add', 'vkj21a', 'netns', this.app, 'type', 'veth', 'peer', 'name', 'vkj21l', 'netns', this.lan]);
    ip(['-n', this.app, 'link', 'set', 'lo', 'up']);
    ip(['-n', this.lan, 'link', 'set', 'lo', 'up']);
    ip(['-n', this.app, 'addr', 'add', `${ApplianceAddress}/24`, 'dev', 'vkj21a']);
    ip(['-n', this.app, 'link', 'set', 'vkj21a', 'up']);
    ip(['-n', this.lan, 'link', 'set', 'vkj21l', 'up']);
    for (const host of [...deviceHosts, PhoneAddress.split('.').pop()]) ip(['-n', this.lan, 'addr', 'add', `${Subnet}.${host}/32`, 'dev', 'vkj21l']);
    ip(['-n', this.lan, 'route', 'add', `${Subnet}.0/24`, 'dev', 'vkj21l']);
  }

  inLan(command, args) { return ['/usr/sbin/ip', ['netns', 'exec', this.lan, command, ...args]]; }

  async track(started) { this.children.push(started); return started; }

  // The LAN devices' discovery answers (tests/support/lan_devices.py).
  startDevices(devices) {
    const [c, a] = this.inLan('/usr/bin/python3', [join(SourceDir, 'tests/support/lan_devices.py'), 'vkj21l', JSON.stringify(devices)]);
    return startReady(c, a, 'READY', 'the LAN device responder').then((s) => this.track(s));
  }

  // The GStreamer RTSP camera stand-in at address:port serving `paths`.
  startCamera({ address, port, password, paths }) {
    const args = [join(SourceDir, 'tests/support/rtsp_camera.py'), '--address', address, '--port', String(port), '--password', password];
    for (const p of paths) args.push('--path', p);
    const [c, a] = this.inLan('/usr/bin/python3', args);
    return startReady(c, a, 'READY', 'the RTSP camera stand-in').then((s) => this.track(s));
  }

  // The program, the fake helper and the way in for the browser; resolves with the base URL.
  async startAppliance() {
    mkdirSync(this.runDir, { recursive: true });
    mkdirSync(join(this.dir, 'state'), { recursive: true });
    // No recorder unit exists here: "is-enabled" says no, anything else does nothing.
    const systemctl = join(this.dir, 'systemctl');
    writeFileSync(systemctl, '#!/bin/sh\ncase "$1" in is-enabled|is-active) exit 1 ;; esac\nexit 0\n');
    chmodSync(systemctl, 0o755);
    this.helper = await startFakeHelper(this.runDir);

    const socketPath = join(this.dir, 'bridge.sock');
    await this.track(await startReady('/usr/sbin/ip',
      ['netns', 'exec', this.app, process.execPath, join(SourceDir, 'tests/dashboard/support/ns_bridge.mjs'), socketPath, String(LoopbackPort)],
      'READY', 'the namespace bridge'));
    this.forward = await startForward(socketPath);
    this.url = `http://127.0.0.1:${this.forward.address().port}/`;

    const script = [
      'set -e',
      `mount --bind ${this.runDir} /run`,
      `mount --bind ${systemctl} /usr/bin/systemctl`,
      `exec ${this.executable} --listen 127.0.0.1:${LoopbackPort} --lan ${ApplianceAddress}:${LanPort} --lan-host ${ApplianceAddress}`,
    ].join('\n');
    const child = spawn('/usr/sbin/ip', ['netns', 'exec', this.app, 'unshare', '-m', '--propagation', 'private', 'sh', '-c', script], {
      stdio: ['ignore', 'ignore', 'pipe'], env: { ...process.env, STATE_DIRECTORY: join(this.dir, 'state') },
    });
    let log = '';
    child.stderr.on('data', (d) => { log += d; });
    const exited = new Promise((resolve) => child.once('exit', resolve));
    this.server = { log: () => log, stop: async () => { if (child.exitCode === null) child.kill('SIGTERM'); await exited; } };
    this.children.push(this.server);
    for (let i = 0; i < 400 && child.exitCode === null; i++) {
      try {
        const r = await fetch(`${this.url}api/health`);
        if (r.ok && (await r.json()).mode === 'appliance') return this.url;
      } catch { /* not answering yet */ }
      await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error(`korvel-vorn (appliance) did not start: ${log}`);
  }

  // A request as the appliance's own screen sends it.
  async local(method, path, body) {
    const origin = this.url.replace(/\/$/, '');
    const r = await fetch(`${this.url}${path.replace(/^\//, '')}`, {
      method, headers: { 'Content-Type': 'application/json', Origin: origin },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const type = r.headers.get('content-type') ?? '';
    const data = type.includes('json') ? await r.json() : Buffer.from(await r.arrayBuffer());
    return { status: r.status, data };
  }

  // The phone's call to the LAN API, made from the LAN namespace.
  phone(call) {
    const [c, a] = this.inLan(process.execPath, [join(SourceDir, 'tests/dashboard/support/lan_phone.mjs'), JSON.stringify({ from: PhoneAddress, ...call })]);
    const out = execFileSync(c, a, { encoding: 'utf8', timeout: 30000, stdio: ['ignore', 'pipe', 'pipe'] });
    return JSON.parse(out.trim().split('\n').pop());
  }

  // Reads a QR code the way a phone's camera would, from a PNG.
  readQR(png, kind) {
    const file = join(this.dir, `qr-${Date.now()}.png`);
    writeFileSync(file, png);
    const text = execFileSync('/usr/bin/zbarimg', ['-q', '--raw', file], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] }).trim();
    const prefix = `korvel-vorn:${kind}:`;
    if (!text.startsWith(prefix)) throw new Error(`not a ${kind} code: ${text}`);
    return JSON.parse(Buffer.from(text.slice(prefix.length), 'base64url').toString('utf8'));
  }

  // Pairs a phone through the dashboard's pairing code; resolves with its credential.
  pairPhone(name = 'Owner phone') {
    return this.local('POST', 'api/pairing/phone').then(({ status, data }) => {
      if (status !== 200) throw new Error(`pairing code: ${status} ${data}`);
      const offer = this.readQR(data, 'phone');
      const answer = this.phone({ url: `${offer.endpoint}/v1/pair/phone`, body: { token: offer.token, name } });
      if (answer.status !== 200) throw new Error(`pairing: ${JSON.stringify(answer)}`);
      if (answer.fingerprint !== offer.fingerprint) throw new Error('the appliance key differs from the one in the code');
      this.pairing = { endpoint: offer.endpoint, fingerprint: offer.fingerprint, credential: answer.body.credential };
      return this.pairing;
    });
  }

  // The paired phone's approval of the session in a scanned camera-approval code.
  approveOnPhone(payload, action = 'approve') {
    const p = this.pairing;
    const answer = this.phone({ url: `${p.endpoint}/v1/pair/camera-approval/${action}`, body: { token: payload.token }, credential: p.credential });
    if (answer.fingerprint !== p.fingerprint) throw new Error('the appliance key differs from the paired one');
    return answer;
  }

  async close() {
    for (const c of this.children.reverse()) await c.stop().catch(() => {});
    this.children = [];
    if (this.forward) await new Promise((r) => this.forward.close(r));
    if (this.helper) await this.helper.close();
    if (this.madeNamespaces) {
      spawnSync('/usr/sbin/ip', ['netns', 'del', this.app]);
      spawnSync('/usr/sbin/ip', ['netns', 'del', this.lan]);
    }
    rmSync(this.dir, { recursive: true, force: true });
  }
}
