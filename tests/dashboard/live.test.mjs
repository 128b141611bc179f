// The live panel in the browser, with every capability chromium has: tiles from the camera
// list with their status texts and the overview's figures, the grouped view of the Cameras
// screen, live video of a direct-video camera through hls.js after a refused offer, the
// dialog of a cold camera playing the recorder's real main stream, and the ways back to
// still frames (no video, a stream that stopped).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { artifactDir, launchBrowser, openShell, eventually, unexpected } from './support/browser.mjs';
import { DashboardDir } from './support/stand_in.mjs';
import { startLiveCamera, startLiveStandIn } from './live_stand_in.mjs';

let browser;
let hlsDir;
before(async () => {
  browser = await launchBrowser();
  hlsDir = mkdtempSync(join(tmpdir(), 'vorn-live-hls-'));
  // Four seconds of test picture as fragmented-MP4 HLS, named as a recorder names its grid stream.
  execFileSync('/usr/bin/ffmpeg', [
    '-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc=size=320x180:rate=10', '-t', '4',
    '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-g', '10', '-f', 'hls', '-hls_segment_type', 'fmp4', '-hls_time', '1',
    '-hls_list_size', '0', '-hls_fmp4_init_filename', 'grid-init.mp4',
    '-hls_segment_filename', join(hlsDir, 'grid-%d.m4s'), join(hlsDir, 'grid.m3u8'),
  ]);
});
after(async () => {
  await browser?.close();
  if (hlsDir) rmSync(hlsDir, { recursive: true, force: true });
});

const tileStatus = (page, name) => page.locator(`.live-tile[data-camera="${name}"] .live-status`).textContent();
const tileNames = (page) => page.locator('.live-tile').evaluateAll((tiles) => tiles.map((t) => t.dataset.camera));

test('tiles follow the camera list with their status texts, and the overview shows the figures', async () => {
  const s = await startLiveStandIn();
  s.live.frame = join(DashboardDir, 'assets', 'sample-cameras.jpg');
  const cameras = [
    { name: 'front', online: true, recording: true },
    { name: 'yard', online: false },
    { name: 'shed', online: true, recording: true, storageBlocked: true },
    { name: 'gate', online: false, videoLost: true },
  ];
  s.shell.answer('GET /api/cameras', { json: cameras });
  const { page, context, problems } = await openShell(browser, s.url, { hash: '#overview' });
  try {
    await eventually(async () => (await page.locator('.live-tile').count()) === 4, 8000, 'four tiles');
    assert.deepEqual(await tileNames(page), ['front', 'gate', 'shed', 'yard'], 'the wall orders by name');
    assert.equal(await tileStatus(page, 'front'), 'Live · Recording');
    assert.equal(await tileStatus(page, 'yard'), 'Waiting for feed');
    assert.equal(await tileStatus(page, 'shed'), 'Live · Recording paused by storage');
    assert.equal(await tileStatus(page, 'gate'), 'No video · Recording paused automatically');
    assert.equal(await page.locator('#live-count').textContent(), '2/4 online');
    assert.equal(await page.locator('#live-status').textContent(), '1 recording · 2 paused');
    const marks = await page.locator('.live-rec').evaluateAll((r) => r.map((m) => m.textContent));
    assert.deepEqual(marks, ['✓', '✗', '✗', '✗']);
    assert.ok(await page.locator('.live-tile[data-camera="yard"] .live-picture').isDisabled(), 'an offline tile cannot be opened');
    assert.equal(await page.locator('.live-rec').first().evaluate((r) => getComputedStyle(r).position), 'absolute',
      'the panel\'s own styles apply');

    // Online tiles show frames of the grid view; offline ones ask for none.
    await eventually(async () => page.locator('.live-tile[data-camera="front"] img.live-frame')
      .evaluate((img) => img.src.startsWith('blob:') && img.naturalWidth > 0), 8000, 'a frame on the front tile');
    const frames = s.requests('GET', /\/frame$/);
    assert.ok(frames.some((r) => r.path === '/api/cameras/front/frame' && r.query.get('view') === 'grid'));
    assert.ok(!frames.some((r) => r.path === '/api/cameras/yard/frame'));
    await page.screenshot({ path: join(artifactDir(), 'live-overview.png') });

    // Opening a tile shows the camera with its two buttons; Set up Guard remembers it.
    await page.locator('.live-tile[data-camera="front"] .live-picture').click();
    const dialog = page.locator('dialog.live-dialog');
    await dialog.waitFor();
    assert.equal(await dialog.locator('h2').textContent(), 'front');
    await dialog.getByRole('button', { name: 'Back to cameras' }).waitFor();
    await dialog.getByRole('button', { name: 'Set up Guard' }).click();
    await eventually(async () => (await page.evaluate(() => location.hash)) === '#guard', 3000, 'the Guard screen');
    assert.equal(await page.evaluate(() => sessionStorage.getItem('korvel-vorn-guard-camera')), 'front');
    await page.evaluate(() => { location.hash = '#overview'; });
    await eventually(async () => (await page.locator('.live-tile').count()) === 4, 8000, 'tiles again');

    // A camera that leaves the list loses its tile.
    s.shell.answer('GET /api/cameras', { json: cameras.filter((c) => c.name !== 'yard') });
    await eventually(async () => (await page.locator('.live-tile').count()) === 3, 8000, 'yard removed');
    assert.deepEqual(await tileNames(page), ['front', 'gate', 'shed']);

    // A failed list marks every tile and says so.
    s.shell.answer('GET /api/cameras', { status: 503, text: 'Camera status unavailable.\n' });
    await eventually(async () => (await page.locator('.live-summary').textContent()) === 'Camera status unavailable. Retrying…',
      8000, 'the failure line');
    const statuses = await page.locator('.live-status').evaluateAll((l) => l.map((x) => x.textContent));
    assert.deepEqual(statuses, ['Unavailable', 'Unavailable', 'Unavailable']);
    assert.deepEqual(await page.locator('.live-rec').evaluateAll((r) => r.map((m) => m.textContent)), ['–', '–', '–']);

    s.shell.answer('GET /api/cameras', { json: [] });
    await eventually(async () => (await page.locator('#live-count').textContent()) === 'No active feeds', 8000, 'an empty list');
    assert.equal(await page.locator('#live-status').textContent(), 'No confirmed recording');
    assert.equal(await page.locator('.live-tile').count(), 0);
    const refused503 = (p) => /status of 503/.test(p.text) && p.url.endsWith('/api/cameras');
    assert.deepEqual(unexpected(problems).filter((p) => !refused503(p)), []);
    const refusals = (await page.evaluate(() => window.__cspRefusals))
      .filter((r) => !/^https:\/\/i18n\.korvel\.example\//.test(r.blockedURI));
    assert.deepEqual(refusals, [], 'the panel breaks no content policy rule');
  } finally {
    await context.close();
    await s.close();
  }
});

test('the Cameras screen groups tiles by device with channel captions', async () => {
  const s = await startLiveStandIn();
  s.shell.answer('GET /api/cameras', {
    json: [
      { deviceId: 'aa', deviceName: 'Garage recorder · 192.168.1.20', deviceAddress: '192.168.1.20', channel: 1, name: 'camera-192-168-1-20-ch1', online: false },
      { deviceId: 'camera:front', deviceName: 'IP camera', name: 'front', online: false },
      { deviceId: 'aa', deviceName: 'Garage recorder · 192.168.1.20', deviceAddress: '192.168.1.20', channel: 3, name: 'camera-192-168-1-20-ch3', online: false },
    ],
  });
  const { page, context } = await openShell(browser, s.url, { hash: '#cameras' });
  try {
    await eventually(async () => (await page.locator('.live-group').count()) === 2, 8000, 'two groups');
    const groups = await page.locator('.live-group').evaluateAll((gs) => gs.map((g) => ({
      heading: g.querySelector('h3').textContent,
      tiles: [...g.querySelectorAll('.live-tile')].map((t) => [t.dataset.camera, t.querySelector('.live-channel').hidden ? '' : t.querySelector('.live-channel').textContent]),
    })));
    assert.deepEqual(groups, [
      { heading: 'Garage recorder · 192.168.1.20', tiles: [['camera-192-168-1-20-ch1', 'Channel 1'], ['camera-192-168-1-20-ch3', 'Channel 3']] },
      // A stand-alone camera is headed by its own name, not the generic "IP camera".
      { heading: 'front', tiles: [['front', '']] },
    ]);
    assert.equal(await page.getByLabel('High detail').count(), 0, 'no High detail switch in the grouped view');
  } finally {
    await context.close();
    await s.close();
  }
});

test('a direct-video camera plays its HLS stream through hls.js after the WebRTC offer is refused, also through a failed list', async () => {
  const s = await startLiveStandIn();
  s.live.frame = join(DashboardDir, 'assets', 'sample-cameras.jpg');
  s.live.videoDir = hlsDir;
  s.live.capabilities = { go2rtc: true, hls: true, mse: true, webrtc: true };
  s.live.offerStatus = 503;
  s.shell.answer('GET /api/cameras', { json: [{ name: 'door', directVideo: true, online: true, recording: true }] });
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  const page = await context.newPage();
  try {
    await page.goto(`${s.url}#overview`);
    const video = page.locator('.live-tile[data-camera="door"] video').first();
    await eventually(() => video.evaluate((v) => v.dataset.playing !== undefined && v.currentTime > 0.2), 20000, 'the grid video playing');
    assert.ok(await video.evaluate((v) => v.src.startsWith('blob:')), 'hls.js feeds the element through media source');

    const offers = s.requests('POST', /\/webrtc$/);
    assert.equal(offers.length, 1);
    assert.equal(offers[0].path, '/api/cameras/door/webrtc');
    assert.equal(offers[0].query.get('profile'), 'grid');
    assert.equal(offers[0].headers['content-type'], 'application/sdp');
    assert.match(offers[0].body, /^v=0\r\n/);
    assert.match(offers[0].body, /m=video .*\r\n[\s\S]*a=recvonly/);
    assert.equal(s.requests('GET', /\/api\/live\/capabilities$/).length, 1, 'capabilities are asked once');
    const assets = s.requests('GET', /\/video\//).map((r) => r.path.split('/').pop());
    assert.ok(assets.includes('grid.m3u8') && assets.includes('grid-init.mp4') && assets.some((a) => /^grid-\d+\.m4s$/.test(a)), assets.join(' '));
    assert.ok(s.requests('GET', /\/frame$/).every((r) => r.query.get('view') === 'grid'), 'stills of a direct camera are grid frames');

    // One failed list leaves the video playing: the same player goes on.
    const source = await video.evaluate((v) => v.src);
    let answered = 0;
    s.shell.answer('GET /api/cameras', () => {
      answered += 1;
      return answered === 1 ? { status: 503, text: 'Camera status unavailable.\n' }
        : { json: [{ name: 'door', directVideo: true, online: true, recording: true }] };
    });
    await eventually(() => answered >= 3, 10000, 'a failed list and two good ones after it');
    assert.equal(await tileStatus(page, 'door'), 'Live · Recording');
    assert.deepEqual(await video.evaluate((v) => [v.dataset.playing, v.src]), ['', source],
      'the video played on through one failed list');
  } finally {
    await context.close();
    await s.close();
  }
});

test('when no video plays the tile goes back to still frames', async () => {
  const s = await startLiveStandIn();
  s.live.frame = join(DashboardDir, 'assets', 'sample-cameras.jpg');
  s.live.videoDir = null;
  s.shell.answer('GET /api/cameras', { json: [{ name: 'door', directVideo: true, online: true }] });
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  const page = await context.newPage();
  try {
    await page.goto(`${s.url}#overview`);
    await eventually(() => s.requests('GET', /\/video\/grid\.m3u8$/).length > 0, 8000, 'a playlist request');
    assert.equal(s.requests('POST', /\/webrtc$/).length, 0, 'no offer while the media server is unreachable');
    // hls.js gives up on the missing playlist; frames keep coming.
    await eventually(async () => {
      const n = s.requests('GET', /\/frame$/).length;
      await page.waitForTimeout(1500);
      return s.requests('GET', /\/frame$/).length > n;
    }, 15000, 'frames after the video failed');
    // A frame fetched is shown once the page has decoded it, which a busy machine may delay.
    const img = page.locator('.live-tile[data-camera="door"] img.live-frame');
    await eventually(() => img.evaluate((i) => i.src.startsWith('blob:') && i.naturalWidth > 0), 5000, 'a shown frame');
    assert.equal(await page.locator('.live-tile[data-camera="door"] video[data-playing]').count(), 0);
  } finally {
    await context.close();
    await s.close();
  }
});

test('a stream that stops is noticed and the tile goes back to still frames', async () => {
  const s = await startLiveStandIn();
  s.live.frame = join(DashboardDir, 'assets', 'sample-cameras.jpg');
  s.live.videoDir = hlsDir;
  s.live.frozen = true;  // a live playlist that is never added to again
  s.shell.answer('GET /api/cameras', { json: [{ name: 'door', directVideo: true, online: true, recording: true }] });
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  const page = await context.newPage();
  try {
    await page.goto(`${s.url}#overview`);
    const video = page.locator('.live-tile[data-camera="door"] video').first();
    await eventually(() => video.evaluate((v) => v.dataset.playing !== undefined), 20000, 'the grid video playing');
    const framesWhilePlaying = s.requests('GET', /\/frame$/).length;
    // The picture stands still at the playlist's end; the watchdog gives the video up.
    await eventually(() => video.evaluate((v) => v.dataset.playing === undefined), 20000, 'the stalled video given up');
    await eventually(() => s.requests('GET', /\/frame$/).length > framesWhilePlaying + 2, 8000, 'still frames again');
    assert.equal(await tileStatus(page, 'door'), 'Live · Recording');
  } finally {
    await context.close();
    await s.close();
  }
});

test('a cold direct-video camera plays its main stream in the dialog, which fits a 1280 x 800 screen', async () => {
  const camera = await startLiveCamera();
  const s = await startLiveStandIn();
  s.live.camera = camera.address;
  s.shell.answer('GET /api/cameras', { json: [{ name: 'door', directVideo: true, online: true, recording: true }] });
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  try {
    await page.goto(`${s.url}#overview`);
    const tile = page.locator('.live-tile[data-camera="door"]');
    await eventually(() => tile.locator('video[data-playing]').count().then((n) => n > 0), 30000, 'the grid video playing');
    assert.equal(s.requests('GET', /\/video\/main\.m3u8$/).length, 0, 'the main stream is still cold');

    await tile.locator('.live-picture').click();
    const dialog = page.locator('dialog.live-dialog');
    await dialog.waitFor();
    const video = dialog.locator('video');
    await eventually(() => video.evaluate((v) => v.dataset.playing !== undefined), 30000, 'the main video playing');
    const first = await video.evaluate((v) => v.currentTime);
    await eventually(() => video.evaluate((v, t) => v.currentTime > t + 1.5, first), 15000, 'the main video moving on');
    assert.ok(await video.evaluate((v) => v.src.startsWith('blob:')), 'hls.js plays it, not the browser\'s own HLS');
    assert.equal(await video.evaluate((v) => v.videoWidth), 640, 'the main stream, not the grid one');
    assert.ok(s.requests('GET', /\/video\/main-\d+\.m4s$/).length > 0);

    // Title, picture and buttons are all on the screen.
    const box = (l) => l.boundingBox();
    const [title, picture, back] = await Promise.all([box(dialog.locator('h2')), box(dialog.locator('.live-picture')),
      box(dialog.getByRole('button', { name: 'Back to cameras' }))]);
    assert.equal(await dialog.locator('h2').textContent(), 'door');
    assert.ok(title.y >= 0 && back.y + back.height <= 800, JSON.stringify({ title, back }));
    assert.ok(picture.width >= 800, `the picture stays large: ${picture.width}`);
    assert.equal(await dialog.evaluate((d) => d.scrollHeight <= d.clientHeight), true, 'nothing to scroll');
    await page.screenshot({ path: join(artifactDir(), 'live-dialog-1280x800.png') });
  } finally {
    await context.close();
    await s.close();
    await camera.close();
  }
});
