#!/usr/bin/env node
// Regenerates the dashboard's raster assets from sources in this repository:
//   assets/vorn-mark.png        the 40 x 40 vector mark rendered at 256 x 256 by Chromium
//   assets/sample-cameras.jpg   a 2 x 2 mosaic of drawn sample camera views (ffmpeg)
//   assets/sample-recording.mp4 a four-second sample clip (ffmpeg)
// Run from anywhere: node tools/make-dashboard-assets.mjs [--only mark|mosaic|recording]
// The results are committed; nothing at build or run time calls this.
import { execFileSync } from 'node:child_process';
import { readFileSync, statSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const assets = join(root, 'dashboard', 'assets');
const font = '/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf';
const only = process.argv.includes('--only') ? process.argv[process.argv.indexOf('--only') + 1] : '';

function ffmpeg(args) {
  execFileSync('/usr/bin/ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args], { stdio: 'inherit' });
}

function findOnPath(name) {
  for (const dir of (process.env.PATH || '').split(':')) {
    try {
      const p = join(dir, name);
      if (statSync(p).isFile()) return p;
    } catch { /* keep looking */ }
  }
  return '';
}

async function renderMark() {
  const { chromium } = await import('playwright-core');
  const executablePath = findOnPath('chromium');
  if (!executablePath) throw new Error('chromium is not on PATH');
  const userDataDir = mkdtempSync(join(tmpdir(), 'vorn-mark-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath,
    headless: true,
    chromiumSandbox: process.getuid?.() !== 0,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
    viewport: { width: 256, height: 256 },
    deviceScaleFactor: 1,
  });
  try {
    const page = await context.newPage();
    const svg = readFileSync(join(assets, 'vorn.svg'), 'utf8')
      .replace('width="40" height="40"', 'width="256" height="256"');
    await page.setContent(`<!doctype html><html><body style="margin:0;background:transparent">${svg}</body></html>`);
    await page.locator('svg').screenshot({ path: join(assets, 'vorn-mark.png'), omitBackground: true });
  } finally {
    await context.close();
    rmSync(userDataDir, { recursive: true, force: true });
  }
}

// One drawn view: a background (or 'null' to draw over the input), a few boxes for the scene, sensor noise and an on-screen label.
function view(label, background, boxes) {
  const draw = boxes.map(([x, y, w, h, c]) => `drawbox=x=${x}:y=${y}:w=${w}:h=${h}:color=${c}:t=fill`).join(',');
  return `${background},${draw},noise=alls=10:allf=t,` +
    `drawtext=fontfile=${font}:text='${label}':x=14:y=12:fontsize=17:fontcolor=white@0.9:box=1:boxcolor=black@0.45:boxborderw=5,` +
    `drawtext=fontfile=${font}:text='2025-06-01 14\\:32\\:08':x=w-tw-14:y=h-th-12:fontsize=14:fontcolor=white@0.85:box=1:boxcolor=black@0.45:boxborderw=4`;
}

const W = 480, H = 270;
const scenes = [
  ['FRONT DOOR', `gradients=s=${W}x${H}:c0=0x8a9aa3:c1=0x5d6b73:x0=0:y0=0:x1=0:y1=${H}:d=1,format=yuv420p,trim=end_frame=1`, [
    [0, 200, W, 70, '0x4b4f45'], [190, 60, 100, 150, '0x5a3b24'], [270, 130, 8, 8, '0xd9c27a'],
    [60, 70, 90, 70, '0x27323a'], [330, 70, 90, 70, '0x27323a'], [175, 48, 130, 12, '0x3a3f44'],
  ]],
  ['DRIVEWAY', `gradients=s=${W}x${H}:c0=0x9fb6c8:c1=0xd9e2e8:x0=0:y0=0:x1=0:y1=110:d=1,format=yuv420p,trim=end_frame=1`, [
    [0, 110, W, 160, '0x6b6d6a'], [0, 110, W, 10, '0x4e6b3a'], [140, 150, 200, 70, '0x8c1f1f'],
    [170, 120, 140, 40, '0x2a3036'], [160, 210, 40, 22, '0x111111'], [280, 210, 40, 22, '0x111111'],
    [230, 240, 20, 30, '0xdedcd4'],
  ]],
  ['BACK GARDEN', `gradients=s=${W}x${H}:c0=0x7fa7cf:c1=0xc9dcea:x0=0:y0=0:x1=0:y1=140:d=1,format=yuv420p,trim=end_frame=1`, [
    [0, 140, W, 130, '0x3f7a35'], [90, 70, 26, 90, '0x4a3322'], [50, 30, 110, 70, '0x2f5e2a'],
    [300, 170, 120, 60, '0x7a5a3a'], [310, 160, 100, 10, '0x5f4630'], [0, 130, W, 10, '0x6e6b62'],
  ]],
  ['SIDE GATE', `gradients=s=${W}x${H}:c0=0x5e6670:c1=0x39404a:x0=0:y0=0:x1=0:y1=${H}:d=1,format=yuv420p,trim=end_frame=1`, [
    [0, 210, W, 60, '0x55584f'], ...Array.from({ length: 12 }, (_, i) => [10 + i * 40, 70, 24, 140, '0x8a6e4b']),
    [0, 95, W, 10, '0x6f583b'], [0, 170, W, 10, '0x6f583b'], [200, 70, 80, 140, '0x4d3a26'],
  ]],
];

function makeMosaic() {
  const graph = scenes.map(([label, bg, boxes], i) => `${bg},${view(label, 'null', boxes)}[v${i}]`).join(';') +
    `;[v0][v1][v2][v3]xstack=inputs=4:layout=0_0|w0_0|0_h0|w0_h0,format=yuvj420p[out]`;
  ffmpeg(['-filter_complex', graph, '-map', '[out]', '-frames:v', '1', '-q:v', '5', join(assets, 'sample-cameras.jpg')]);
}

function makeRecording() {
  const [label, bg, boxes] = scenes[1];
  const source = bg.replace(/,trim=end_frame=1$/, '').replace(':d=1', ':d=4:r=15');
  const graph = `${source},${view(label, 'null', boxes)},trim=duration=4[scene];` +
    `color=c=0x1d3b63:s=22x60:r=15:d=4[walker];` +
    `[scene][walker]overlay=x='-22+t*125':y=196:shortest=1,scale=640:360,format=yuv420p[out]`;
  ffmpeg(['-filter_complex', graph, '-map', '[out]', '-t', '4', '-c:v', 'libx264', '-profile:v', 'baseline',
    '-preset', 'slow', '-crf', '30', '-movflags', '+faststart', '-an', join(assets, 'sample-recording.mp4')]);
}

if (!only || only === 'mark') await renderMark();
if (!only || only === 'mosaic') makeMosaic();
if (!only || only === 'recording') makeRecording();
for (const f of ['vorn-mark.png', 'sample-cameras.jpg', 'sample-recording.mp4']) {
  try { console.log(`${f}: ${statSync(join(assets, f)).size} bytes`); } catch { /* not made this run */ }
}
