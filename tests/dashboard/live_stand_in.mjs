// The shell's stand-in with the live routes in front of it: camera frames and live video
// served from files of a test folder, the WebRTC offer and the capabilities answered as a
// test says, and every other request passed on to the shell's stand-in unchanged.
import http from 'node:http';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { startStandIn } from './support/stand_in.mjs';

const assetTypes = { '.m3u8': 'application/vnd.apple.mpegurl', '.mp4': 'video/mp4', '.m4s': 'video/iso.segment' };

export async function startLiveStandIn() {
  const shell = await startStandIn();
  const live = {
    frame: null,                 // path of the JPEG every frame request answers, or null for 404
    videoDir: null,              // folder holding the live HLS files, or null for 404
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
    if (!frame && !video && !offer && !caps) {
      const forward = http.request({ host: upstream.hostname, port: upstream.port, path: req.url, method: req.method, headers: req.headers },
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
        const data = await readFile(join(live.videoDir, asset));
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
