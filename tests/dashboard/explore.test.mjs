// The forensic search page: the form's request (filters, local times as UTC, a photo as its
// data URL), the match cards, the chosen clip playing with its path drawn over it, and the
// tamper-proof evidence export dialog on the export routes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startStandIn } from './support/stand_in.mjs';
import { launchBrowser, openShell, artifactDir, eventually, unexpected } from './support/browser.mjs';

let browser;
let clip;
const dir = mkdtempSync(join(tmpdir(), 'vorn-explore-'));
before(async () => {
  browser = await launchBrowser();
  const out = join(dir, 'clip.mp4');
  execFileSync('/usr/bin/ffmpeg', ['-hide_banner', '-loglevel', 'error', '-nostdin', '-y', '-f', 'lavfi',
    '-i', 'testsrc2=size=640x360:rate=10', '-t', '4', '-pix_fmt', 'yuv420p', '-c:v', 'libx264', '-f', 'mp4', out]);
  clip = readFileSync(out);
});
after(async () => {
  await browser?.close();
  rmSync(dir, { recursive: true, force: true });
});

const Matches = [
  {
    id: 7, camera: 'gate', clipName: 'gate-0001.mp4', occurredAt: '2026-03-01T10:15:00Z', objectType: 'vehicle',
    dominantColor: 'red', confidence: 0.91, similarity: 0.987,
    trajectory: [{ t: 0, x: 0.1, y: 0.8 }, { t: 1, x: 0.3, y: 0.7 }, { t: 2, x: 320, y: 180 }, { t: 3, x: 0.9, y: 0.2 }],
    thumbnailUrl: '',
  },
  {
    id: 3, camera: 'yard', clipName: 'yard-0002.mp4', occurredAt: '2026-03-01T09:00:00Z', objectType: 'vehicle',
    dominantColor: 'red', confidence: 0.7, similarity: 0.3, trajectory: null, thumbnailUrl: '',
  },
];

async function withExplore(setup, body) {
  const standIn = await startStandIn();
  setup(standIn);
  let context;
  try {
    let page;
    let problems;
    ({ page, context, problems } = await openShell(browser, standIn.url, { hash: '#explore', timezoneId: 'Europe/Berlin' }));
    await body({ standIn, page, problems });
  } finally {
    await context?.close();
    await standIn.close();
  }
}

test('a search sends the form, lists the matches and plays the chosen clip with its path', async () => {
  await withExplore((s) => {
    s.answer('POST /api/search/semantic', { json: { matches: Matches, parsedColor: 'red', parsedType: 'vehicle', totalScanned: 2 } });
    s.answer('GET /api/recordings/gate/gate-0001.mp4', { bytes: clip, type: 'video/mp4' });
  }, async ({ page, standIn, problems }) => {
    await page.fill('.fs-form input[name="query"]', 'Red pickup!');
    await page.selectOption('.fs-form select[name="color"]', 'red');
    await page.fill('.fs-form input[name="camera"]', ' gate ');
    await page.fill('.fs-form input[name="from"]', '2026-03-01T10:00:00');
    await page.fill('.fs-form input[name="to"]', '2026-03-01T11:30:00');
    await page.click('.fs-form button[type="submit"]');
    await page.locator('.fs-count', { hasText: '2 matches' }).waitFor();

    const sent = standIn.requests('POST /api/search/semantic')[0];
    assert.equal(sent.headers['content-type'], 'application/json');
    // Berlin is an hour ahead of UTC in March; no limit is sent, "all" types send nothing.
    assert.deepEqual(JSON.parse(sent.body),
      { query: 'Red pickup!', color: 'red', camera: 'gate', from: '2026-03-01T09:00:00Z', to: '2026-03-01T10:30:00Z' });

    const cards = page.locator('.fs-card');
    assert.deepEqual(await cards.locator('.fs-score').allTextContents(), ['98.7%', '30.0%']);
    assert.deepEqual(await cards.locator('.fs-camera').allTextContents(), ['gate', 'yard']);
    assert.deepEqual(await cards.locator('.fs-kind').allTextContents(), ['red · vehicle', 'red · vehicle']);
    assert.deepEqual(await cards.locator('.fs-clip').allTextContents(), ['gate-0001.mp4', 'yard-0002.mp4']);
    assert.equal(await cards.first().locator('.fs-when').textContent(), '01/03/2026, 11:15:00');

    await cards.first().click();
    const video = page.locator('.fs-player video');
    await eventually(() => video.evaluate((v) => v.readyState >= 2), 15000, 'the clip');
    assert.equal(await video.evaluate((v) => new URL(v.src).pathname), '/api/recordings/gate/gate-0001.mp4');
    const point = () => page.locator('.fs-path').getAttribute('data-point');
    // Playing redraws by itself as the time passes: the highlight walks along the path.
    await video.evaluate((v) => { v.muted = true; return v.play(); });
    const seen = [];
    await eventually(async () => {
      const p = await point();
      if (p !== null && seen[seen.length - 1] !== p) seen.push(p);
      return p === '3';
    }, 15000, 'the last point while playing');
    assert.deepEqual(seen.filter((p) => p !== '-1'), ['0', '1', '2', '3']);
    await video.evaluate((v) => v.pause());
    // The path lies over the picture: a pixel on the drawn line is not transparent.
    const painted = await page.locator('.fs-path').evaluate((c) => {
      const g = c.getContext('2d');
      let n = 0;
      const d = g.getImageData(0, 0, c.width, c.height).data;
      for (let i = 3; i < d.length; i += 4) if (d[i] > 0) n += 1;
      return n;
    });
    assert.ok(painted > 100, `painted ${painted} pixels`);
    await page.locator('#main').screenshot({ path: join(artifactDir(), 'explore-search.png') });
    // Where a point lands: 1 or less is a fraction, more is pixels of the picture.
    const placed = await page.evaluate(async () => {
      const m = await import('./explore.js');
      const pts = [{ t: 0 }, { t: 1 }, { t: 2.5 }];
      return {
        fraction: m.pointOnCanvas({ x: 0.5, y: 1 }, 320, 180, 640, 360),
        pixels: m.pointOnCanvas({ x: 320, y: 90 }, 320, 180, 640, 360),
        points: [-1, 0, 0.99, 1, 2.4, 2.5, 9].map((t) => m.currentPoint(pts, t)),
        utc: m.utcText('2026-07-01T12:00'),
      };
    });
    assert.deepEqual(placed, {
      fraction: { x: 160, y: 180 }, pixels: { x: 160, y: 45 }, points: [-1, 0, 0, 1, 1, 2, 2], utc: '2026-07-01T10:00:00Z',
    });
    assert.deepEqual(unexpected(problems), []);
  });
});

test('a photo is sent as its data URL and failures show the answer', async () => {
  let fail = true;
  await withExplore((s) => {
    s.answer('POST /api/search/semantic', () => (fail
      ? { status: 400, text: 'Could not decode reference image (JPEG/PNG supported)\n' }
      : { json: { matches: [], parsedColor: 'blue', parsedType: '', totalScanned: 0 } }));
  }, async ({ page, standIn, problems }) => {
    const png = Buffer.from('89504e470d0a1a0a0000000d49484452', 'hex');
    await page.setInputFiles('.fs-form input[name="photo"]', { name: 'car.png', mimeType: 'image/png', buffer: png });
    await page.locator('.fs-drop', { hasText: 'car.png' }).waitFor();
    await page.click('.fs-form button[type="submit"]');
    await page.locator('.fs-count', { hasText: 'Could not decode reference image (JPEG/PNG supported)' }).waitFor();
    const body = JSON.parse(standIn.requests('POST /api/search/semantic')[0].body);
    assert.equal(body.imageBase64, `data:image/png;base64,${png.toString('base64')}`);
    assert.equal(body.query, '');

    fail = false;
    await page.click('.fs-form button[type="submit"]');
    await page.locator('.fs-count', { hasText: 'No matching detections.' }).waitFor();
    await page.locator('.fs-actions button', { hasText: 'Remove photo' }).click();
    await page.click('.fs-form button[type="submit"]');
    await eventually(() => standIn.requests('POST /api/search/semantic').length === 3, 5000, 'the third search');
    assert.equal(JSON.parse(standIn.requests('POST /api/search/semantic')[2].body).imageBase64, undefined);
    assert.deepEqual(unexpected(problems).filter((p) => !/status of 400/.test(p.text ?? '')), []);
  });
});

test('the evidence dialog posts the match and shows the digest or the refusal', async () => {
  let answers = [
    { status: 403, text: 'Forbidden: insufficient role permissions (GUARD_VIEW).\n' },
    { status: 502, text: '' },
    {
      json: {
        bytes: 1234, camera: 'gate', clip: 'gate-0001.mp4', downloadUrl: '/api/exports/forensic/exp_0123456789abcdef/download',
        durationSec: 120, exportId: 'exp_0123456789abcdef', exportReason: 'Case 42', exportedBy: 'admin',
        recordedAt: '2026-03-01T10:15:00Z', sha256: 'ab'.repeat(32),
      },
    },
  ];
  await withExplore((s) => {
    s.answer('POST /api/search/semantic', { json: { matches: Matches, parsedColor: '', parsedType: '', totalScanned: 2 } });
    s.answer('GET /api/recordings/gate/gate-0001.mp4', { bytes: clip, type: 'video/mp4' });
    s.answer('POST /api/exports/forensic', () => answers.shift());
  }, async ({ page, standIn, problems }) => {
    await page.click('.fs-form button[type="submit"]');
    await page.locator('.fs-card').first().click();
    await page.locator('.fs-player button', { hasText: 'Export Tamper-Proof Evidence' }).click();
    const dialog = page.locator('dialog.fs-export-dialog');
    await dialog.waitFor();
    assert.equal(await dialog.locator('input[name="start"]').inputValue(), '0');
    assert.equal(await dialog.locator('input[name="duration"]').inputValue(), '30');
    await dialog.locator('input[name="reason"]').fill('  Case 42 ');
    await dialog.locator('input[name="start"]').fill('-3');
    await dialog.locator('input[name="duration"]').fill('500');
    // The browser's own range check would refuse these: the page clamps them itself.
    await dialog.locator('form').evaluate((f) => f.setAttribute('novalidate', ''));
    await dialog.locator('button[type="submit"]').click();
    await dialog.locator('.fs-export-error', { hasText: 'Forbidden: insufficient role permissions (GUARD_VIEW).' }).waitFor();
    assert.deepEqual(JSON.parse(standIn.requests('POST /api/exports/forensic')[0].body), {
      camera: 'gate', clipName: 'gate-0001.mp4', recordedAt: '2026-03-01T10:15:00Z', startSec: 0, durationSec: 120, export_reason: 'Case 42',
    });
    await dialog.locator('button[type="submit"]').click();
    await dialog.locator('.fs-export-error', { hasText: 'HTTP 502' }).waitFor();
    await dialog.locator('button[type="submit"]').click();
    await dialog.locator('.fs-digest', { hasText: 'ab'.repeat(32) }).waitFor();
    const link = dialog.locator('a', { hasText: 'Download Watermarked MP4' });
    assert.equal(await link.getAttribute('href'), '/api/exports/forensic/exp_0123456789abcdef/download');
    await dialog.screenshot({ path: join(artifactDir(), 'explore-export.png') });
    assert.deepEqual(unexpected(problems).filter((p) => !/status of (403|502)/.test(p.text ?? '')), []);
  });
});

test('the in-progress text shows while the export runs', async () => {
  await withExplore((s) => {
    s.answer('POST /api/search/semantic', { json: { matches: Matches.slice(1), parsedColor: '', parsedType: '', totalScanned: 1 } });
    s.answer('GET /api/recordings/yard/yard-0002.mp4', { bytes: clip, type: 'video/mp4' });
    s.answer('POST /api/exports/forensic', { delayMs: Infinity });
  }, async ({ page }) => {
    await page.click('.fs-form button[type="submit"]');
    await page.locator('.fs-count', { hasText: '1 match' }).waitFor();
    await page.locator('.fs-card').first().click();
    await page.locator('.fs-player button', { hasText: 'Export Tamper-Proof Evidence' }).click();
    const dialog = page.locator('dialog.fs-export-dialog');
    await dialog.locator('input[name="reason"]').fill('Case 7');
    await dialog.locator('button[type="submit"]').click();
    await dialog.locator('.status-line', { hasText: 'Generating watermarked MP4 & SHA-256 hash…' }).waitFor();
    assert.equal(await dialog.locator('button[type="submit"]').isDisabled(), true);
  });
});
