// The shell's stand-in with the live routes in front of it: camera frames and live video
// served from files of a test folder (or passed on to the real routes of a live camera, see
// startLiveCamera), the WebRTC offer and the capabilities answered as a test says, and every
// other request passed on to the shell's stand-in unchanged.
import http from 'node:http';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { startStandIn } from './support/stand_in.mjs';

const assetTypes = { '.m3u8': 'application/vnd.apple.mpegurl', '.mp4': 'video/mp4', '.m4s': 'video/iso.segment' };

export async function startLiveStandIn() {
  const shell = await startStandIn();
  const live = {
    frame: null,                 // path of the JPEG every frame request answers, or null for 404
    videoDir: null,              // folder holding the live HLS files, or null for 404
    frozen: false,               // playlists lose their end mark: a live stream that stopped
    camera: null,                // "host:port" of the real frame and video routes, when set
    capabilities: { go2rtc: false, hls: true, mse: false, webrtc: false },
    offerStatus: 503,
    requests: [],                // { method, path, query, headers, body }
  };
  const upstream = new URL(shell.url);

  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://live');
    const path = url.pathname;
    const frame = path.match(/^\/api\/cameras\/([^/]+)\/frame$/);
    const video = path.match(/^\/api\/cameras\/([^/]+)\/video\/([^/]+)$/);
    const offer = path.match(/^\/api\/cameras\/([^/]+)\/webrtc$/);
    const caps = path === '/api/live/capabilities';
    const toCamera = live.camera && (frame || video);
    if (toCamera) live.requests.push({ method: req.method, path, query: url.searchParams, headers: req.headers, body: '' });
    if (toCamera || (!frame && !video && !offer && !caps)) {
      const to = toCamera ? new URL(`http://${live.camera}`) : upstream;
      const forward = http.request({ host: to.hostname, port: to.port, path: req.url, method: req.method, headers: req.headers },
        (answer) => {
          res.writeHead(answer.statusCode, answer.headers);
          answer.pipe(res);
        });
      forward.on('error', () => res.destroy());
      res.on('close', () => forward.destroy());
      req.pipe(forward);
      return;
    }
    let body = '';
    for await (const chunk of req) body += chunk;
    live.requests.push({ method: req.method, path, query: url.searchParams, headers: req.headers, body });
    const plain = (status, text) => {
      res.writeHead(status, { 'Content-Type': 'text/plain; charset=utf-8', 'Cache-Control': 'no-store' });
      res.end(text);
    };
    try {
      if (caps) {
        res.writeHead(200, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' });
        res.end(`${JSON.stringify(live.capabilities)}\n`);
      } else if (offer) {
        plain(live.offerStatus, 'Streaming engine unavailable.\n');
      } else if (frame) {
        if (!live.frame) return plain(404, '404 page not found\n');
        const data = await readFile(live.frame);
        res.writeHead(200, { 'Content-Type': 'image/jpeg', 'Cache-Control': 'no-store' });
        res.end(data);
      } else {
        const asset = decodeURIComponent(video[2]);
        if (!live.videoDir || !/^(grid|main)(\.m3u8|-init\.mp4|-[0-9]{1,20}\.m4s)$/.test(asset)) {
          return plain(404, '404 page not found\n');
        }
        let data = await readFile(join(live.videoDir, asset));
        if (live.frozen && asset.endsWith('.m3u8')) data = data.toString().replace('#EXT-X-ENDLIST\n', '');
        res.writeHead(200, { 'Content-Type': assetTypes[asset.slice(asset.search(/(\.m3u8|\.mp4|\.m4s)$/))], 'Cache-Control': 'no-store' });
        res.end(data);
      }
    } catch {
      plain(404, '404 page not found\n');
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();

  return {
    url: `http://127.0.0.1:${port}/`,
    shell,
    live,
    requests(method, pattern) {
      return live.requests.filter((r) => r.method === method && pattern.test(r.path));
    },
    async close() {
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
      await shell.close();
    },
  };
}

// The real direct-live path of a camera "door" (tests/dashboard/tools/live_camera.cpp): the
// RTSP camera stand-in, the recorder's direct live and the dashboard's own frame and video
// routes. Its main stream starts only when first asked for, as a recorder's does.
export async function startLiveCamera() {
  const program = process.env.VORN_LIVE_CAMERA;
  if (!program) throw new Error('VORN_LIVE_CAMERA is not set (run through ctest)');
  const child = spawn(program, [], { stdio: ['pipe', 'pipe', 'pipe'] });
  let log = '';
  child.stderr.on('data', (d) => { log += d; });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const address = await new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once('line', resolve);
    child.once('exit', () => reject(new Error(`live camera ended: ${log}`)));
  });
  return {
    address,
    async close() {
      child.stdin.end();
      await exited;
    },
  };
}
