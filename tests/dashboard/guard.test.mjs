// The Guard page against the real program: in preview mode it only says where Guard is set
// up; in appliance mode (a private mount namespace whose /run is the test's folder, so the
// test lays the cameras' runtime directories and keeps their frames fresh) the owner draws
// a rectangle and a polygon area over the camera's picture, edits a schedule, lays and
// removes a motion mask, meets the server's refusals, turns an area off and on, sees each
// area's live status, opens the incidents laid into the Guard state file and saves one's photo
// and original on a USB drive (a stand-in lsblk lists the drive, a stand-in helper on the
// helper's socket takes the branded file), and shows the cloud dashboard QR. Screenshots go
// under test-artifacts/.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, utimesSync, writeFileSync, copyFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { answerQuestions, artifactDir, eventually, launchBrowser, openShell, unexpected } from './support/browser.mjs';
import { startPreview } from './support/preview_server.mjs';
import { startKorvelVorn } from './support/program.mjs';
import { skipUnlessCI } from './support/suite.mjs';
import { boundingZone, editorProblem, incidentNote } from '../../dashboard/guard.js';

const executable = process.env.VORN_EXECUTABLE ?? '';
const built = executable !== '' && existsSync(executable);
const canUnshare = process.getuid?.() === 0 && spawnSync('unshare', ['-m', '--propagation', 'private', 'true']).status === 0;
const skipPreview = skipUnlessCI(built ? false : 'korvel-vorn is not built');
const skip = skipUnlessCI(!built ? 'korvel-vorn is not built' : !canUnshare ? 'needs root and a private mount namespace' : false);
const Cameras = ['front', 'yard', 'gate'];
const MinuteMs = 60000;

// Routes of the shell that this program does not have yet.
const missingRoutes = ['/api/health/alerts', '/api/weather', '/api/storage/breakdown', '/api/network', '/api/pairing/setup'];
const NotLinked = 'Link Vorn OS to your Korvel account for mobile-data notifications';
// lsblk's listing of one USB drive with an exFAT partition, not mounted.
const UsbListing = JSON.stringify({ blockdevices: [{ path: '/dev/sdz', type: 'disk', tran: 'usb', size: 64000000, ro: false,
  'maj:min': '8:240', model: 'Stick', serial: 'S9', mountpoints: [null], children: [{ path: '/dev/sdz1', type: 'part',
    size: 64000000, ro: false, 'maj:min': '8:241', fstype: 'exfat', uuid: 'AB12-CD34', partuuid: 'p-1', label: 'CLIPS',
    mountpoints: [null] }] }] });

let dir;
let server;
let browser;
let toucher;
let helper;
const incidents = [];
const saved = [];  // what the stand-in helper was handed: { request, bytes }

// The helper's export exchange on its socket: the request, a first answer, exactly the
// announced bytes of the file, the final answer with the file's place on the drive.
function startHelper(path) {
  const server = createServer((socket) => {
    let buffer = Buffer.alloc(0);
    let request = null;
    let end = -1;
    socket.on('data', (chunk) => {
      buffer = Buffer.concat([buffer, chunk]);
      if (!request) {
        let depth = 0;
        let quoted = false;
        for (let i = 0; i < buffer.length && end < 0; i++) {
          const c = buffer[i];
          if (quoted) { if (c === 0x5c) i++; else if (c === 0x22) quoted = false; continue; }
          if (c === 0x22) quoted = true;
          else if (c === 0x7b) depth++;
          else if (c === 0x7d && --depth === 0) end = i + 1;
        }
        if (end < 0) return;
        request = JSON.parse(buffer.subarray(0, end).toString());
        buffer = buffer.subarray(end);
        socket.write('{"message":"","ok":true}\n');
      }
      const { bytes, format } = request.exportRecording;
      if (buffer.length < bytes) return;
      saved.push({ request, bytes: buffer.subarray(0, bytes) });
      const name = `Korvel Vorn OS/Korvel-${String(saved.length).padStart(2, '0')}.${format}`;
      socket.end(`${JSON.stringify({ message: `Saved to ${name}. You can remove the USB drive.`, ok: true })}\n`);
    });
  });
  return new Promise((resolve) => server.listen(path, () => resolve(server)));
}

const runtimeDir = (camera) => join(dir, 'run', `korvel-vorn-camera-${camera}`);
const guardDir = () => join(dir, 'state', 'guard');
const id = (letter) => letter.repeat(26);

// Incidents as the monitor stores them: one with both clips (the original in a codec this
// browser cannot play), one just recorded with its preview only, one old without clips.
function layIncidents(now) {
  const files = join(dir, 'media');
  mkdirSync(files);
  const encode = (out, args) => execFileSync('/usr/bin/ffmpeg', ['-hide_banner', '-loglevel', 'error', '-nostdin', '-y',
    '-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=2', ...args, out]);
  encode(join(files, 'photo.jpg'), ['-frames:v', '1']);
  encode(join(files, 'clip.mp4'), ['-t', '3', '-pix_fmt', 'yuv420p', '-c:v', 'libx264', '-f', 'mp4']);
  encode(join(files, 'original.mp4'), ['-t', '3', '-pix_fmt', 'yuv420p', '-c:v', 'libx265', '-x265-params', 'log-level=none',
    '-tag:v', 'hvc1', '-f', 'mp4']);
  const base = { rule: id('R'), kind: 'object', cloudSent: false };
  incidents.push(
    { ...base, id: id('A'), sequence: 1, camera: 'front', name: 'Old shed', at: new Date(now - 60 * MinuteMs).toISOString(), clipReady: false, originalReady: false },
    { ...base, id: id('B'), sequence: 2, camera: 'front', name: 'Front door', at: new Date(now - 10 * MinuteMs).toISOString(), clipReady: true, originalReady: true },
    { ...base, id: id('C'), sequence: 3, camera: 'yard', name: 'Yard gate', at: new Date(now).toISOString(), clipReady: true, originalReady: false },
  );
  mkdirSync(guardDir(), { recursive: true, mode: 0o700 });
  for (const e of incidents) {
    copyFileSync(join(files, 'photo.jpg'), join(guardDir(), `${e.id}.jpg`));
    if (e.clipReady) copyFileSync(join(files, 'clip.mp4'), join(guardDir(), `${e.id}.mp4`));
    if (e.originalReady) copyFileSync(join(files, 'original.mp4'), join(guardDir(), `${e.id}-original.mp4`));
  }
  writeFileSync(join(guardDir(), 'state.json'), JSON.stringify({ rules: [], events: incidents, references: {}, sequence: 3 }), { mode: 0o600 });
}

before(async () => {
  browser = await launchBrowser();
  if (skip) return;
  dir = mkdtempSync(join(tmpdir(), 'vorn-guard-page-'));
  mkdirSync(join(dir, 'state'));
  const frame = join(dir, 'frame.jpg');
  for (const [source, file] of [['testsrc', frame], ['mandelbrot', join(dir, 'changed.jpg')]]) {
    execFileSync('/usr/bin/ffmpeg', ['-hide_banner', '-loglevel', 'error', '-nostdin', '-y', '-f', 'lavfi',
      '-i', `${source}=size=640x360`, '-frames:v', '1', file]);
  }
  for (const c of Cameras) {
    mkdirSync(runtimeDir(c), { recursive: true });
    copyFileSync(frame, join(runtimeDir(c), 'latest-sub.jpg'));
  }
  writeFileSync(join(runtimeDir('gate'), 'video-loss'), '');
  // A frame counts as current only while it is a few seconds old, as a recorder keeps it.
  toucher = setInterval(() => {
    for (const c of Cameras) {
      try { utimesSync(join(runtimeDir(c), 'latest-sub.jpg'), new Date(), new Date()); } catch { /* removed by a test */ }
    }
  }, 1000);
  layIncidents(Date.now());
  helper = await startHelper(join(dir, 'run', 'korvel-vorn-storage.sock'));
  writeFileSync(join(dir, 'usb.json'), UsbListing);
  writeFileSync(join(dir, 'lsblk'), `#!/bin/sh\ncat ${join(dir, 'usb.json')}\n`, { mode: 0o755 });
  const volume = '/srv/korvel-vorn/recordings';
  server = await startKorvelVorn((port) => ({
    command: 'unshare',
    args: ['-m', '--propagation', 'private', 'sh', '-c', [
      'set -e', 'mount -t tmpfs tmpfs /srv', `mount --bind ${join(dir, 'run')} /run`,
      `mkdir -p ${volume}`, `mount -t tmpfs -o size=64m tmpfs ${volume}`, `mkdir -p ${volume}/korvel-recordings`,
      `mount --bind ${join(dir, 'lsblk')} /usr/bin/lsblk`,
      `exec ${executable} --listen 127.0.0.1:${port}`,
    ].join('\n')],
    env: { ...process.env, STATE_DIRECTORY: join(dir, 'state') },
  }), 'appliance');
});
after(async () => {
  clearInterval(toucher);
  await browser?.close();
  await server?.close();
  helper?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

// What went wrong on the page besides the expected refusals: this process keeps no boot
// marker (405 on the ready report) and lacks the routes above; `also` names further ones.
const pageProblems = (problems, also = () => false) => unexpected(problems, { missingRoutes })
  .filter((p) => !p.url.endsWith('/api/health/dashboard-ready') && !also(p));

async function api(method, path, body) {
  const r = await fetch(`${server.url}${path}`, {
    method,
    headers: body ? { 'Content-Type': 'application/json', Origin: server.url.slice(0, -1) } : { Origin: server.url.slice(0, -1) },
    body: body ? JSON.stringify(body) : undefined,
  });
  return { status: r.status, data: await r.json().catch(() => null) };
}
const storedRules = async () => (await api('GET', 'api/guard/rules')).data.rules;
const near = (a, b, what) => assert.ok(Math.abs(a - b) < 0.012, `${what}: ${a} is not near ${b}`);

// Drags or clicks on the editor's canvas at frame fractions.
async function canvasPoint(page, x, y) {
  const box = await page.locator('.guard-canvas').boundingBox();
  return [box.x + x * box.width, box.y + y * box.height];
}
async function dragRectangle(page, from, to) {
  await page.mouse.move(...await canvasPoint(page, ...from));
  await page.mouse.down();
  await page.mouse.move(...await canvasPoint(page, (from[0] + to[0]) / 2, (from[1] + to[1]) / 2), { steps: 4 });
  await page.mouse.move(...await canvasPoint(page, ...to), { steps: 4 });
  await page.mouse.up();
}
async function clickPoints(page, points) {
  for (const p of points) await page.mouse.click(...await canvasPoint(page, ...p));
}

async function openEditor(page, button) {
  await button.click();
  const editor = page.locator('dialog.guard-editor');
  await editor.waitFor();
  await eventually(() => editor.locator('.guard-canvas[data-loaded="true"]').count().then((n) => n === 1), 10000, 'the camera picture');
  return editor;
}

test('the incident note follows the clips and the incident\'s age; the editor names its first problem', () => {
  const at = '2026-03-02T10:00:00.000Z';
  const t = Date.parse(at);
  const notes = [
    [{ originalReady: true, at }, t + 3600000, 'Original camera resolution saved. Playback preview uses less bandwidth.'],
    [{ originalReady: false, at }, t + 89999, 'Preparing high-resolution capture. Reopen this incident shortly.'],
    [{ originalReady: false, at }, t + 90000, 'Original high-resolution video is unavailable for this earlier incident. The preview is available.'],
  ];
  for (const [event, now, note] of notes) assert.equal(incidentNote(event, now), note, `${now - t} ms`);
  const problems = [
    [{ x: 0, y: 0, w: 0.049, h: 1 }, [1], true, 'Draw a larger protected area.'],
    [{ x: 0, y: 0, w: 1, h: 0.049 }, [], false, 'Draw a larger protected area.'],
    [{ x: 0, y: 0, w: 0.05, h: 0.05 }, [], false, 'Choose at least one day.'],
    [{ x: 0, y: 0, w: 0.05, h: 0.05 }, [3], false, 'Wait for the camera preview before saving.'],
    [{ x: 0, y: 0, w: 0.05, h: 0.05 }, [3], true, ''],
  ];
  for (const [zone, days, loaded, problem] of problems) assert.equal(editorProblem(zone, days, loaded), problem);
  assert.deepEqual(boundingZone([{ x: 0.5, y: 0.125 }, { x: 1.25, y: 0.625 }, { x: 0.25, y: 0.5 }]), { x: 0.25, y: 0.125, w: 0.75, h: 0.5 });
});

test('preview mode says where Guard is set up and asks nothing', { skip: skipPreview }, async () => {
  const preview = await startPreview(executable);
  const { page, context, problems } = await openShell(browser, preview.url, { hash: '#guard' });
  try {
    const asked = [];
    page.on('request', (r) => { if (new URL(r.url()).pathname.startsWith('/api/guard')) asked.push(r.url()); });
    await page.locator('.panel.guard .placeholder', { hasText: 'Guard setup is available on Vorn OS.' }).waitFor();
    await page.waitForTimeout(500);
    assert.deepEqual(asked, []);
    await page.screenshot({ path: join(artifactDir(), 'guard-preview.png') });
    assert.deepEqual(unexpected(problems), []);
  } finally {
    await context.close();
    await preview.close();
  }
});

test('areas are drawn as a rectangle and a polygon, saved, edited, turned off and on, and removed', { skip }, async () => {
  const { page, context, problems } = await openShell(browser, server.url, { hash: '#guard' });
  try {
    await answerQuestions(page, (message) => (message.startsWith('Remove "Yard polygon"') ? 'Remove' : null));
    await eventually(async () => (await page.locator('.guard-status').textContent()) === `Schedule uses Vorn OS time · UTC UTC+00:00 · ${NotLinked}`,
      8000, 'the status line');
    await page.locator('.guard-rules', { hasText: 'No protected areas yet.' }).waitFor();

    // A rectangle on the front camera, preselected by the live view's "Set up Guard".
    await page.evaluate(() => sessionStorage.setItem('korvel-vorn-guard-camera', 'front'));
    let editor = await openEditor(page, page.getByRole('button', { name: 'Add protected area' }));
    assert.equal(await editor.locator('select[aria-label="Camera"]').inputValue(), 'front');
    assert.equal(await editor.locator('input[aria-label="From"]').inputValue(), '23:00');
    assert.equal(await editor.locator('input[aria-label="Until"]').inputValue(), '07:00');
    assert.equal(await editor.locator('.guard-days input:checked').count(), 7);
    await editor.locator('input[aria-label="Area name"]').fill('Front door');
    await dragRectangle(page, [0.2, 0.3], [0.7, 0.9]);
    await page.screenshot({ path: join(artifactDir(), 'guard-editor-rectangle.png') });
    await editor.getByRole('button', { name: 'Save protected area' }).click();
    await editor.waitFor({ state: 'detached' });
    let rules = await storedRules();
    assert.equal(rules.length, 1);
    const front = rules[0];
    assert.equal(front.camera, 'front');
    assert.equal(front.name, 'Front door');
    near(front.zone.x, 0.2, 'x'); near(front.zone.y, 0.3, 'y'); near(front.zone.w, 0.5, 'w'); near(front.zone.h, 0.6, 'h');
    assert.equal(front.zone.points, undefined, 'a rectangle has no points');
    assert.deepEqual([front.start, front.end, front.days, front.threshold, front.confirmSeconds, front.cooldownSeconds, front.mode],
      ['23:00', '07:00', [0, 1, 2, 3, 4, 5, 6], 20, 5, 60, 'object']);

    // A polygon on the yard camera.
    editor = await openEditor(page, page.getByRole('button', { name: 'Add protected area' }));
    await editor.locator('select[aria-label="Camera"]').selectOption('yard');
    await eventually(() => editor.locator('.guard-canvas[data-loaded="true"]').count().then((n) => n === 1), 10000, 'the yard picture');
    await editor.locator('input[aria-label="Area name"]').fill('Yard polygon');
    await editor.locator('select[aria-label="Draw"]').selectOption('polygon');
    const corners = [[0.1, 0.2], [0.6, 0.15], [0.8, 0.7], [0.3, 0.85]];
    await clickPoints(page, corners);
    await editor.locator('select[aria-label="Trigger"]').selectOption('motion');
    await page.screenshot({ path: join(artifactDir(), 'guard-editor-polygon.png') });
    await editor.getByRole('button', { name: 'Save protected area' }).click();
    await editor.waitFor({ state: 'detached' });
    rules = await storedRules();
    const yard = rules.find((r) => r.name === 'Yard polygon');
    assert.equal(yard.camera, 'yard');
    assert.equal(yard.mode, 'motion');
    assert.equal(yard.zone.points.length, 4);
    yard.zone.points.forEach((p, i) => { near(p.x, corners[i][0], `point ${i} x`); near(p.y, corners[i][1], `point ${i} y`); });
    near(yard.zone.x, 0.1, 'box x'); near(yard.zone.y, 0.15, 'box y'); near(yard.zone.w, 0.7, 'box w'); near(yard.zone.h, 0.7, 'box h');

    // Both cards, with their lines and the status shown before the first sample.
    const card = (name) => page.locator('.guard-rule', { hasText: name });
    await eventually(async () => (await page.locator('.guard-rule').count()) === 2, 8000, 'two cards');
    assert.equal(await card('Front door').locator('p.muted').textContent(), 'front · 23:00–07:00 · Protected object');
    assert.equal(await card('Yard polygon').locator('p.muted').textContent(), 'yard · 23:00–07:00 · Area motion');

    // The schedule of the rectangle: an evening window on weekdays only.
    editor = await openEditor(page, card('Front door').getByRole('button', { name: 'Edit area / schedule' }));
    assert.equal(await editor.locator('input[aria-label="Area name"]').inputValue(), 'Front door');
    await editor.locator('input[aria-label="From"]').fill('18:30');
    await editor.locator('input[aria-label="Until"]').fill('06:15');
    for (const day of ['Sun', 'Sat']) await editor.getByLabel(day, { exact: true }).uncheck();
    await editor.locator('label', { hasText: 'Minimum alert gap' }).locator('input').fill('120');
    await editor.getByRole('button', { name: 'Save protected area' }).click();
    await editor.waitFor({ state: 'detached' });
    const edited = (await storedRules()).find((r) => r.id === front.id);
    assert.deepEqual([edited.start, edited.end, edited.days, edited.cooldownSeconds], ['18:30', '06:15', [1, 2, 3, 4, 5], 120]);
    near(edited.zone.x, 0.2, 'x kept');
    await eventually(async () => (await card('Front door').locator('p.muted').textContent()) === 'front · 18:30–06:15 · Protected object',
      8000, 'the edited card');

    // Off and on again from the card.
    await card('Front door').getByRole('button', { name: 'Disable' }).click();
    await eventually(async () => (await card('Front door').locator('.guard-rule-status').textContent()) === 'Disabled', 8000, 'disabled');
    assert.equal((await storedRules()).find((r) => r.id === front.id).enabled, false);
    await page.screenshot({ path: join(artifactDir(), 'guard-rules.png') });
    await card('Front door').getByRole('button', { name: 'Enable' }).click();
    await eventually(async () => (await card('Front door').getByRole('button', { name: 'Disable' }).count()) === 1, 8000, 'enabled');
    assert.equal((await storedRules()).find((r) => r.id === front.id).enabled, true);

    // Removing asks first.
    await card('Yard polygon').getByRole('button', { name: 'Remove' }).click();
    await eventually(async () => (await page.locator('.guard-rule').count()) === 1, 8000, 'the polygon removed');
    assert.deepEqual((await storedRules()).map((r) => r.name), ['Front door']);
    assert.deepEqual(pageProblems(problems), []);
  } finally {
    await context.close();
  }
});

// Areas laid through the API for the status test: watched all day, turned off, outside their
// window (a single start day three days away), and on a camera whose video is lost.
function statusRules() {
  const rule = (name, camera, more) => ({
    camera, name, enabled: true, mode: 'object', zone: { x: 0, y: 0, w: 1, h: 1 }, start: '0:00', end: '0:00',
    days: [0, 1, 2, 3, 4, 5, 6], threshold: 20, confirmSeconds: 5, cooldownSeconds: 60, ...more,
  });
  const away = (new Date().getDay() + 3) % 7;
  return [
    [rule('All day', 'front'), ['Armed']],
    [rule('Switched off', 'front', { enabled: false }), ['Disabled']],
    [rule('Later this week', 'front', { start: '0:00', end: '0:01', days: [away] }), ['Scheduled off']],
    [rule('Gate', 'gate'), ['Video unavailable · Guard paused']],
  ];
}

test('each card shows its area\'s live status as the server reports it', { skip }, async () => {
  const laid = [];
  for (const [body, statuses] of statusRules()) {
    const r = await api('POST', 'api/guard/rules', body);
    assert.equal(r.status, 200, JSON.stringify(r.data));
    laid.push({ id: r.data.id, statuses });
  }
  const { page, context, problems } = await openShell(browser, server.url, { hash: '#guard' });
  try {
    const shown = (id) => page.locator(`.guard-rule[data-rule="${id}"] .guard-rule-status`).textContent();
    // What the page shows follows the answer: the sampling loop's status once it has passed a
    // rule, before that the rule's own state.
    await eventually(async () => {
      const { rules, runtime } = (await api('GET', 'api/guard/rules')).data;
      for (const rule of rules) {
        const expected = runtime[rule.id]?.status || (rule.enabled ? 'Waiting for schedule' : 'Disabled');
        if (await page.locator(`.guard-rule[data-rule="${rule.id}"]`).count() !== 1 || await shown(rule.id) !== expected) return false;
      }
      return true;
    }, 12000, 'the cards to show the answer\'s statuses');
    for (const { id: rule, statuses } of laid) {
      await eventually(async () => (await shown(rule)) === statuses.at(-1), 20000, `"${statuses.at(-1)}"`);
    }
    await page.screenshot({ path: join(artifactDir(), 'guard-live-status.png') });
    assert.deepEqual(pageProblems(problems), []);
  } finally {
    await context.close();
    for (const { id: rule } of laid) await api('DELETE', `api/guard/rules/${rule}`);
  }
});

test('the editor refuses what the server would, and shows the server\'s own sentences', { skip }, async () => {
  const { page, context, problems } = await openShell(browser, server.url, { hash: '#guard', viewport: { width: 1280, height: 800 } });
  try {
    const editor = await openEditor(page, page.getByRole('button', { name: 'Add protected area' }));
    await editor.locator('select[aria-label="Camera"]').selectOption('yard');
    await eventually(() => editor.locator('.guard-canvas[data-loaded="true"]').count().then((n) => n === 1), 10000, 'the yard picture');
    const status = editor.locator('.guard-editor-status');
    const save = () => editor.getByRole('button', { name: 'Save protected area' }).click();
    const before = (await storedRules()).length;

    // The page's own checks.
    await dragRectangle(page, [0.5, 0.5], [0.52, 0.9]);
    await save();
    await eventually(async () => (await status.textContent()) === 'Draw a larger protected area.', 3000, 'the small area');
    await editor.getByRole('button', { name: 'Use whole image' }).click();
    for (const box of await editor.locator('.guard-days input').all()) await box.uncheck();
    await save();
    await eventually(async () => (await status.textContent()) === 'Choose at least one day.', 3000, 'no day');
    await editor.getByLabel('Wed', { exact: true }).check();

    // A blank name: the server's sentence.
    await save();
    await eventually(async () => (await status.textContent()) === 'Select a camera, area, schedule and valid sensitivity settings.',
      5000, 'the server refusing the rule');
    await page.screenshot({ path: join(artifactDir(), 'guard-editor-refused-kiosk.png') });

    // The camera's runtime directory goes away while the editor is open.
    await editor.locator('input[aria-label="Area name"]').fill('Yard');
    const held = join(dir, 'held-yard');
    execFileSync('mv', [runtimeDir('yard'), held]);
    try {
      await save();
      await eventually(async () => (await status.textContent()) === 'Select a configured camera.', 5000, 'the unknown camera');
    } finally {
      execFileSync('mv', [held, runtimeDir('yard')]);
    }
    assert.equal((await storedRules()).length, before, 'nothing saved');
    assert.equal(await editor.isVisible(), true, 'the editor stays open');
    // The refused saves, and the yard's pictures while its directory was away.
    const failed = (p) => (/status of 40[09]/.test(p.text) && p.url.endsWith('/api/guard/rules'))
      || (/status of 404/.test(p.text) && new URL(p.url).pathname === '/api/cameras/yard/frame');
    assert.deepEqual(pageProblems(problems, failed), []);
  } finally {
    await context.close();
  }
});

test('a motion mask is drawn on a camera, listed with it, and removed', { skip }, async () => {
  const { page, context, problems } = await openShell(browser, server.url, { hash: '#guard' });
  try {
    await page.locator('.guard-rule').first().waitFor();
    const editor = await openEditor(page, page.locator('.guard-rule', { hasText: 'Front door' })
      .getByRole('button', { name: 'Edit area / schedule' }));
    await editor.locator('select[aria-label="Draw"]').selectOption('mask');
    const corners = [[0.05, 0.05], [0.3, 0.05], [0.3, 0.25]];
    await clickPoints(page, corners.slice(0, 2));
    await editor.getByRole('button', { name: 'Save mask' }).click();
    await eventually(async () => (await editor.locator('.guard-hint').textContent()) === 'Provide a camera and at least 3 polygon points.',
      5000, 'the refused mask');
    await clickPoints(page, corners.slice(2));
    await editor.locator('input[aria-label="Mask name"]').fill('Tree');
    await editor.getByRole('button', { name: 'Save mask' }).click();
    await editor.locator('.guard-masks li', { hasText: 'Tree' }).waitFor();
    const masks = (await api('GET', 'api/guard/masks')).data.masks;
    assert.equal(masks.length, 1);
    assert.equal(masks[0].camera, 'front');
    assert.equal(masks[0].name, 'Tree');
    masks[0].points.forEach((p, i) => { near(p.x, corners[i][0], `mask ${i} x`); near(p.y, corners[i][1], `mask ${i} y`); });
    await page.screenshot({ path: join(artifactDir(), 'guard-editor-mask.png') });

    // Another camera has no masks of its own.
    await editor.locator('select[aria-label="Camera"]').selectOption('yard');
    await eventually(async () => (await editor.locator('.guard-masks li[data-mask]').count()) === 0, 5000, 'no yard masks');
    await editor.locator('select[aria-label="Camera"]').selectOption('front');
    await editor.locator('.guard-masks li', { hasText: 'Tree' }).getByRole('button', { name: 'Remove Tree' }).click();
    await eventually(async () => (await editor.locator('.guard-masks li[data-mask]').count()) === 0, 5000, 'the mask removed');
    assert.deepEqual((await api('GET', 'api/guard/masks')).data.masks, []);
    assert.equal((await api('GET', 'api/guard/rules')).data.rules.length, 1, 'the mask editor saved no rule');
    const refused = (p) => /status of 400/.test(p.text) && p.url.endsWith('/api/guard/masks');
    assert.deepEqual(pageProblems(problems, refused), []);
  } finally {
    await context.close();
  }
});

test('incidents are listed and open with their photo, clips, notes and USB export', { skip }, async () => {
  const { page, context, problems } = await openShell(browser, server.url, { hash: '#guard' });
  try {
    const cards = page.locator('.guard-incident');
    await eventually(async () => (await cards.count()) === 3, 8000, 'three incidents');
    assert.deepEqual(await cards.evaluateAll((c) => c.map((x) => x.dataset.incident)), [id('C'), id('B'), id('A')], 'newest first');
    assert.equal(await cards.first().locator('.guard-incident-name').textContent(), 'Yard gate');
    await eventually(() => cards.locator('img').evaluateAll((imgs) => imgs.every((i) => i.complete && i.naturalWidth === 480)),
      10000, 'the thumbnails');
    // The list is drawn again only when the answer changes.
    const drawn = await cards.first().elementHandle();
    await page.waitForTimeout(4500);
    assert.equal(await drawn.evaluate((n) => n.isConnected), true, 'an unchanged answer keeps the cards');
    await page.screenshot({ path: join(artifactDir(), 'guard-incidents.png') });

    const dialog = page.locator('dialog.guard-incident-dialog');
    const note = dialog.locator('.guard-note');
    const button = (name) => dialog.getByRole('button', { name, exact: true });

    // Both clips: the original is asked first and, in a codec this browser cannot play, gives way to the preview.
    await page.locator(`.guard-incident[data-incident="${id('B')}"]`).click();
    await dialog.waitFor();
    assert.equal(await note.textContent(), 'Original camera resolution saved. Playback preview uses less bandwidth.');
    assert.equal(await button('Export original video to USB').isEnabled(), true);
    assert.equal(await button('Play preview').count(), 0);
    await button('Play high-resolution clip').click();
    await eventually(async () => (await note.textContent()).startsWith('This camera codec'), 20000, 'the codec fallback');
    assert.equal(await note.textContent(),
      'This camera codec needs the compatible preview here. The original high-resolution clip is available for USB export.');
    await eventually(() => dialog.locator('video').evaluate((v) => v.src.endsWith(`/api/guard/events/${'B'.repeat(26)}/clip`) && v.readyState >= 2),
      20000, 'the preview to play');
    assert.equal(await button('Play preview').count(), 1, 'the play button names what it plays now');
    await page.screenshot({ path: join(artifactDir(), 'guard-incident-fallback.png') });

    // USB export of the photo and of the original go to the incident's export route, branded.
    const exported = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith(`/api/guard/events/${id('B')}/export`), { timeout: 1000 })
      .catch(() => null);
    await button('Export photo to USB').click();
    const usb = page.locator('dialog.usb-export-dialog');
    await usb.waitFor();
    assert.equal(await usb.locator('h2').textContent(), 'Save photo to USB');
    await usb.locator('.usb-drive', { hasText: 'CLIPS' }).waitFor();
    assert.equal(await exported, null, 'nothing is sent before Save');
    await usb.getByRole('button', { name: 'Save to USB' }).click();
    const status = usb.locator('.usb-status');
    await eventually(async () => (await status.textContent()) === 'Saved to Korvel Vorn OS/Korvel-01.jpg. You can remove the USB drive.',
      60000, 'the photo saved');
    await page.screenshot({ path: join(artifactDir(), 'guard-incident-usb.png') });
    assert.equal(saved.length, 1);
    assert.equal(saved[0].request.exportRecording.format, 'jpg');
    assert.deepEqual([...saved[0].bytes.subarray(0, 3)], [0xff, 0xd8, 0xff], 'a JPEG');
    assert.notDeepEqual(saved[0].bytes, readFileSync(join(guardDir(), `${id('B')}.jpg`)), 'branded');
    await usb.getByRole('button', { name: 'Done' }).click();
    await usb.waitFor({ state: 'detached' });

    await button('Export original video to USB').click();
    await usb.waitFor();
    assert.equal(await usb.locator('h2').textContent(), 'Export clip to USB');
    await usb.locator('.usb-drive', { hasText: 'CLIPS' }).waitFor();
    await usb.getByRole('button', { name: 'Save to USB' }).click();
    await eventually(async () => (await status.textContent()) === 'Saved to Korvel Vorn OS/Korvel-02.mp4. You can remove the USB drive.',
      120000, 'the original saved');
    assert.equal(saved[1].request.exportRecording.format, 'mp4');
    assert.equal(saved[1].bytes.subarray(4, 8).toString(), 'ftyp', 'an MP4');
    await usb.getByRole('button', { name: 'Done' }).click();
    await usb.waitFor({ state: 'detached' });
    await dialog.getByRole('button', { name: 'Close' }).click();

    // Just recorded, preview only.
    await page.locator(`.guard-incident[data-incident="${id('C')}"]`).click();
    await dialog.waitFor();
    assert.equal(await note.textContent(), 'Preparing high-resolution capture. Reopen this incident shortly.');
    assert.equal(await button('Export original video to USB').isDisabled(), true);
    await button('Play preview').click();
    await eventually(() => dialog.locator('video').evaluate((v) => v.currentTime > 0.2), 20000, 'the preview to play');
    await page.screenshot({ path: join(artifactDir(), 'guard-incident-preview.png') });
    await dialog.getByRole('button', { name: 'Close' }).click();

    // Old, without clips.
    await page.locator(`.guard-incident[data-incident="${id('A')}"]`).click();
    await dialog.waitFor();
    assert.equal(await note.textContent(), 'Original high-resolution video is unavailable for this earlier incident. The preview is available.');
    assert.equal(await button('Play preview').count() + await button('Play high-resolution clip').count(), 0);
    await eventually(() => dialog.locator('img').evaluate((i) => i.complete && i.naturalWidth === 640), 10000, 'the photo');
    await page.screenshot({ path: join(artifactDir(), 'guard-incident-photo.png') });
    await dialog.getByRole('button', { name: 'Close' }).click();

    // The shell counts the same incidents on its badge, and the live wall on each camera's tile.
    assert.equal(await page.locator('#guard-badge').textContent(), '● 🔔 3 incidents');
    assert.deepEqual(await page.evaluate(() => window.vornGuardCounts), { front: 2, yard: 1 });
    await page.evaluate(() => { location.hash = '#overview'; });
    await eventually(async () => (await page.locator('.live-tile[data-camera="front"] .live-guard').textContent()) === '🔔 2',
      8000, 'the front tile\'s count');
    assert.equal(await page.locator('.live-tile[data-camera="yard"] .live-guard').textContent(), '🔔 1');
    assert.equal(await page.locator('.live-tile[data-camera="gate"] .live-guard').isHidden(), true);

    const usbDrives = (p) => /status of 50\d/.test(p.text) && p.url.endsWith('/api/recordings/export/usb');
    assert.deepEqual(pageProblems(problems, usbDrives), []);
  } finally {
    await context.close();
  }
});

test('a change inside a watched area becomes an incident on the page without a reload', { skip }, async () => {
  const r = await api('POST', 'api/guard/rules', {
    camera: 'yard', name: 'Yard watch', enabled: true, mode: 'object', zone: { x: 0, y: 0, w: 1, h: 1 }, start: '0:00', end: '0:00',
    days: [0, 1, 2, 3, 4, 5, 6], threshold: 10, confirmSeconds: 2, cooldownSeconds: 60,
  });
  assert.equal(r.status, 200, JSON.stringify(r.data));
  const rule = r.data.id;
  const { page, context, problems } = await openShell(browser, server.url, { hash: '#guard' });
  const frame = join(runtimeDir('yard'), 'latest-sub.jpg');
  try {
    const status = page.locator(`.guard-rule[data-rule="${rule}"] .guard-rule-status`);
    await eventually(async () => (await status.textContent()) === 'Armed', 30000, 'the area to arm');
    const before = await page.locator('.guard-incident').count();
    const first = await page.locator('.guard-incident').first().elementHandle();
    // Something else stands in the picture now.
    copyFileSync(join(dir, 'changed.jpg'), frame);
    await eventually(async () => (await page.locator('.guard-incident').count()) === before + 1, 30000, 'the new incident card');
    assert.equal(await page.locator('.guard-incident .guard-incident-name').first().textContent(), 'Yard watch');
    assert.equal(await first.evaluate((n) => n.isConnected), false, 'a changed answer redraws the list');
    await eventually(async () => (await status.textContent()) === 'Alert recorded', 8000, 'the alert status');
    await page.locator('#guard-badge', { hasText: `● 🔔 ${before + 1} incidents` }).waitFor();
    await page.screenshot({ path: join(artifactDir(), 'guard-new-incident.png') });
    assert.deepEqual(pageProblems(problems), []);
  } finally {
    await context.close();
    copyFileSync(join(dir, 'frame.jpg'), frame);
    await api('DELETE', `api/guard/rules/${rule}`);
  }
});

test('the cloud notifications dialog shows the QR of the maker\'s cloud dashboard', { skip }, async () => {
  const { page, context, problems } = await openShell(browser, server.url, { hash: '#guard' });
  try {
    await page.getByRole('button', { name: 'Cloud notifications', exact: true }).click();
    const dialog = page.locator('dialog.cloud-dialog');
    await dialog.waitFor();
    const qr = dialog.locator('img.cloud-qr');
    await eventually(() => qr.evaluate((i) => i.complete && i.naturalWidth === 320), 10000, 'the QR image');
    assert.equal(await dialog.locator('.cloud-address').textContent(), 'https://korvelvorn.app/dashboard/vorn-os');
    await page.screenshot({ path: join(artifactDir(), 'guard-cloud-qr.png') });
    if (existsSync('/usr/bin/zbarimg')) {
      const file = join(dir, 'cloud-qr.png');
      writeFileSync(file, Buffer.from(await qr.evaluate(async (i) => {
        const r = await fetch(i.src);
        return [...new Uint8Array(await r.arrayBuffer())];
      })));
      const text = execFileSync('/usr/bin/zbarimg', ['-q', '--raw', file], { encoding: 'utf8' }).trim();
      assert.equal(text, 'https://korvelvorn.app/dashboard/vorn-os');
    }
    assert.deepEqual(pageProblems(problems), []);
  } finally {
    await context.close();
  }
});
