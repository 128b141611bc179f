// The recordings page against the real program in appliance mode: it runs in its own mount
// namespace with a tmpfs recordings volume holding clips made by ffmpeg (H.264 plain and
// fragmented, HEVC), so the listing, thumbnails, direct playback of H.264 and compatible
// playback of HEVC through hls.js all run for real. Screenshots go under test-artifacts/.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { artifactDir, eventually, launchBrowser, openShell, unexpected } from './support/browser.mjs';
import { startKorvelVorn } from './support/program.mjs';
import { skipUnlessCI } from './support/suite.mjs';

const executable = process.env.VORN_EXECUTABLE ?? '';
const isRoot = process.getuid?.() === 0;
const canUnshare = isRoot && spawnSync('unshare', ['-m', '--propagation', 'private', 'true']).status === 0;
const skip = skipUnlessCI(!executable || !existsSync(executable) ? 'korvel-vorn is not built'
  : !canUnshare ? 'needs root and a private mount namespace' : false);

// Clip names as the recorder writes them, `minutes` before `now`.
function clipName(now, minutes, seq) {
  const t = new Date(now - minutes * 60000);
  const p = (n) => String(n).padStart(2, '0');
  const stamp = `${t.getUTCFullYear()}${p(t.getUTCMonth() + 1)}${p(t.getUTCDate())}T${p(t.getUTCHours())}${p(t.getUTCMinutes())}${p(t.getUTCSeconds())}Z`;
  return `${stamp}-RUNABCD-C-${String(seq).padStart(6, '0')}.mp4`;
}

function makeClip(out, codec, fragmented) {
  execFileSync('/usr/bin/ffmpeg', [
    '-hide_banner', '-loglevel', 'error', '-nostdin', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=15', '-t', '8',
    '-pix_fmt', 'yuv420p', '-g', '15',
    ...(codec === 'hevc' ? ['-c:v', 'libx265', '-x265-params', 'log-level=none', '-tag:v', 'hvc1'] : ['-c:v', 'libx264']),
    ...(fragmented ? ['-movflags', '+frag_keyframe+empty_moov+default_base_moof'] : []),
    '-f', 'mp4', out,
  ]);
}

let dir;
let server;
let browser;
const clips = {};

function startAppliance() {
  const volume = '/srv/korvel-vorn/recordings';
  return startKorvelVorn((port) => {
    // Everything the program could write is a tmpfs of this namespace only.
    const script = [
      'set -e',
      'mount -t tmpfs tmpfs /srv', 'mount -t tmpfs tmpfs /run',
      `mkdir -p ${volume}`, `mount -t tmpfs -o size=256m tmpfs ${volume}`,
      `mkdir -p ${volume}/korvel-recordings/front-door ${volume}/korvel-recordings/yard`,
      ...Object.values(clips).map((c) => `cp ${join(dir, c.file)} ${volume}/korvel-recordings/${c.camera}/${c.name}`),
      `exec ${executable} --listen 127.0.0.1:${port}`,
    ].join('\n');
    return {
      command: 'unshare', args: ['-m', '--propagation', 'private', 'sh', '-c', script],
      env: { ...process.env, STATE_DIRECTORY: join(dir, 'state') },
    };
  }, 'appliance');
}

before(async () => {
  if (skip) return;
  dir = mkdtempSync(join(tmpdir(), 'vorn-recordings-page-'));
  execFileSync('mkdir', ['-p', join(dir, 'state')]);
  const kinds = [
    ['h264', 'front-door', 'h264', false, 1],
    ['frag', 'yard', 'h264', true, 2],
    ['hevc', 'front-door', 'hevc', false, 3],
  ];
  // One `now` for every stamp: an encoding may take a minute on a busy machine, and the
  // clips' order must not change with it.
  const now = Date.now();
  for (const [key, camera, codec, fragmented, minutes] of kinds) {
    const file = `${key}.mp4`;
    makeClip(join(dir, file), codec, fragmented);
    clips[key] = { camera, file, name: clipName(now, minutes, minutes) };
  }
  writeFileSync(join(dir, 'state', '.brand-export-42.mp4'), 'left by an interrupted export');
  server = await startAppliance();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

// Routes of the shell that this program does not have yet.
const missingRoutes = ['/api/health/alerts', '/api/weather', '/api/storage/breakdown',
  '/api/network', '/api/pairing/setup', '/api/recordings/export/usb'];

const playing = (page) => page.locator('.rec-stage video').evaluate((v) => v.currentTime > 0.5 && !v.paused && v.readyState >= 2);

test('clips are listed by day, shown as thumbnails, and play directly or through compatible playback', { skip }, async () => {
  const { page, context, problems } = await openShell(browser, server.url, { hash: '#recordings' });
  try {
    await eventually(async () => (await page.locator('.rec-item').count()) === 3, 10000, 'three clips');
    const labels = await page.locator('.rec-item').allTextContents();
    assert.match(labels[0], /^front-door · Around \d\d:\d\d:\d\d$/);
    assert.match(labels[1], /^yard · Around /);
    assert.equal(await page.locator('.rec-day').count(), 1);
    assert.equal(await page.locator('.rec-more').isHidden(), true, 'no older page');
    assert.deepEqual(await page.locator('select[aria-label="Camera"] option').allTextContents(), ['All cameras', 'front-door', 'yard']);

    // H.264 plays in the browser as it is.
    await page.locator('.rec-item').nth(0).click();
    await eventually(() => playing(page), 20000, 'the H.264 clip to play');
    assert.equal(await page.locator('.rec-stage video').getAttribute('src'), `api/recordings/front-door/${clips.h264.name}`);
    assert.equal(await page.locator('.rec-download').getAttribute('download'), `front-door-${clips.h264.name}`);
    assert.equal(await page.locator('.rec-stage img.rec-mark').isVisible(), true, 'the mark lies over the picture');
    await page.screenshot({ path: join(artifactDir(), 'recordings-playing.png') });

    // A fragmented clip plays directly too.
    await page.getByRole('button', { name: 'Older clip' }).click();
    await eventually(() => playing(page), 20000, 'the fragmented clip to play');

    // HEVC does not decode here: the page asks the codec and switches to compatible playback.
    await page.getByRole('button', { name: 'Older clip' }).click();
    await eventually(async () => (await page.locator('.rec-player-message').textContent()) === 'Starting compatible playback…', 20000, 'compatible playback to start');
    await eventually(() => playing(page), 40000, 'the HEVC clip to play in compatible mode');
    assert.equal(await page.locator('.rec-player-message').textContent(), '');
    await page.screenshot({ path: join(artifactDir(), 'recordings-compatible.png') });

    // Thumbnails, remembered as the chosen view.
    await page.getByRole('button', { name: 'Thumbnails' }).click();
    await eventually(async () => page.locator('.rec-thumb img').evaluateAll((imgs) => imgs.length === 3 && imgs.every((i) => i.complete && i.naturalWidth === 320)), 20000, 'three thumbnails');
    assert.equal(await page.evaluate(() => localStorage.getItem('korvel-vorn-recording-view')), 'thumbnails');
    await page.locator('.rec-results').screenshot({ path: join(artifactDir(), 'recordings-thumbnails.png') });

    // A filter that matches nothing, and a range that is empty.
    await page.locator('select[aria-label="Camera"]').selectOption('yard');
    await eventually(async () => (await page.locator('.rec-thumb').count()) === 1, 8000, 'the yard clip only');
    await page.locator('input[aria-label="Date"]').fill('2020-01-01');
    await page.locator('input[aria-label="Date"]').dispatchEvent('change');
    await eventually(async () => (await page.locator('.rec-message').textContent()) === 'No recordings match these filters.', 8000, 'no match');
    await page.locator('input[aria-label="From"]').fill('10:00');
    await page.locator('input[aria-label="To"]').fill('09:00');
    await page.locator('input[aria-label="To"]').dispatchEvent('change');
    await eventually(async () => (await page.locator('.rec-message').textContent()) === 'Choose a valid date and a To time at or after From.', 8000, 'range refused');

    // The clip length reads through the settings route.
    await page.locator('.rec-settings summary').click();
    await eventually(async () => (await page.locator('select[aria-label="Clip duration"]').inputValue()) === '10', 8000, 'the clip length');
    // The boot marker exists only with the dashboard service's own runtime directory.
    assert.deepEqual(unexpected(problems, { missingRoutes }).filter((p) => !p.url.endsWith('/api/health/dashboard-ready')), []);
  } finally {
    await context.close();
  }
  assert.equal(existsSync(join(dir, 'state', '.brand-export-42.mp4')), false, 'leftover export removed at start');
});

test('a branded download keeps the clip\'s picture with the mark and a 16:9 frame', { skip }, async () => {
  const r = await fetch(`${server.url}api/recordings/front-door/${clips.h264.name}?download=1`);
  assert.equal(r.status, 200);
  assert.equal(r.headers.get('content-disposition'), `attachment; filename="Korvel-Vorn-${clips.h264.name}"`);
  const out = join(dir, 'branded.mp4');
  writeFileSync(out, Buffer.from(await r.arrayBuffer()));
  const probe = execFileSync('/usr/bin/ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-show_entries', 'stream=width,height', '-of', 'csv=p=0', out]).toString();
  assert.equal(probe.trim(), '640,360');
  execFileSync('/usr/bin/ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-ss', '1', '-i', out, '-frames:v', '1', join(artifactDir(), 'recordings-branded-frame.png')]);
});
