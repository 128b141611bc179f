// The dashboard as the real program serves it in preview mode: the labelled sample overview,
// idle kiosk mode, and a screenshot of the overview kept under test-artifacts/.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, readFileSync, readdirSync, readlinkSync } from 'node:fs';
import { join } from 'node:path';
import { ShellPolicy } from './support/stand_in.mjs';
import { artifactDir, launchBrowser, openShell, pauseClock, runClock, unexpected } from './support/browser.mjs';

const executable = process.env.VORN_EXECUTABLE ?? '';
const available = executable !== '' && existsSync(executable);
// Routes preview mode does not have (content routes), and shell routes whose handlers may
// not be part of the program yet; the shell copes with a 404 from each.
const AbsentInPreview = ['/api/guard/events', '/api/ota/events', '/api/health/alerts', '/api/weather', '/api/storage/breakdown', '/api/network'];

// The loopback port process `pid` listens on, read from its own sockets: the program binds
// port 0 and the kernel picks a free one, so no port is chosen here and freed again.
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

async function startPreview() {
  const child = spawn(executable, ['--preview', '--listen', '127.0.0.1:0'], { stdio: ['ignore', 'ignore', 'pipe'] });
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
        if (r.ok && (await r.json()).mode === 'preview') {
          return { url, close: async () => { child.kill('SIGTERM'); await exited; }, log: () => log };
        }
      } catch { /* not answering yet */ }
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  child.kill('SIGKILL');
  await exited;
  throw new Error(`korvel-vorn --preview did not start: ${log}`);
}

let server;
let browser;
before(async () => {
  if (!available) return;
  server = await startPreview();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

const skip = available ? false : 'korvel-vorn is not built (VORN_EXECUTABLE unset or missing)';

test('the preview overview shows labelled samples and asks nothing of the appliance', { skip }, async () => {
  const { page, context, problems } = await openShell(browser, server.url);
  const asked = [];
  page.on('request', (r) => asked.push(new URL(r.url()).pathname));
  try {
    const response = await page.reload();
    assert.equal(response.headers()['content-security-policy'], ShellPolicy);
    await page.locator('#preview-badge').waitFor();
    assert.equal(await page.locator('#version-button').textContent(), 'Vorn OS Preview');
    assert.equal(await page.locator('#version-button').isDisabled(), true);
    assert.equal(await page.locator('#version-line').textContent(), 'Vorn OS Preview');
    assert.equal(await page.locator('#live-count').textContent(), '4 sample views');
    assert.equal(await page.locator('#live-status').textContent(), '2 recording · Sample');
    assert.deepEqual(await page.locator('.sample-tile .tile-caption').allTextContents(), ['Front Door', 'Driveway', 'Back Garden', 'Side Gate']);
    assert.equal(await page.locator('.sample-tile .sample-mark', { hasText: 'SAMPLE' }).count(), 4);
    await page.locator('.sample-tile').nth(2).click();
    assert.equal(await page.locator('dialog.sample-dialog h2').textContent(), 'Back Garden · Sample');
    await page.locator('dialog.sample-dialog button', { hasText: 'Close' }).click();
    assert.equal(await page.locator('dialog.sample-dialog').count(), 0);
    // A while on the page: polls go on, but nothing appliance-only is asked in preview.
    await page.waitForTimeout(1500);
    for (const path of ['/api/pairing/setup', '/api/health/dashboard-ready']) assert.ok(!asked.includes(path), `${path} asked in preview`);
    assert.deepEqual(unexpected(problems, { missingRoutes: AbsentInPreview }), []);
    await page.screenshot({ path: join(artifactDir(), 'overview-preview.png') });
  } finally {
    await context.close();
  }
});

test('a quiet sample wall enters idle kiosk mode after 8 s and leaves it on input', { skip }, async () => {
  const { page, context } = await openShell(browser, server.url, { clock: new Date('2025-06-01T12:00:00Z') });
  try {
    await page.locator('.sample-grid').waitFor();
    await pauseClock(page);
    const idle = () => page.evaluate(() => document.documentElement.classList.contains('idle-kiosk'));
    await runClock(page, 7000, 500);
    assert.equal(await idle(), false);
    await page.mouse.move(200, 200);
    await runClock(page, 7000, 500);
    assert.equal(await idle(), false, 'input restarts the 8 s');
    await runClock(page, 1500, 500);
    assert.equal(await idle(), true);
    assert.equal(await page.locator('#sidebar').isHidden(), true);
    assert.equal(await page.locator('.summary').isHidden(), true);
    assert.equal(await page.locator('#idle-brand').isVisible(), true);
    assert.equal(await page.locator('#idle-brand').textContent().then((t) => t.trim()), 'KORVEL.EXAMPLE');
    assert.equal(await page.locator('.sample-grid').evaluate((g) => getComputedStyle(g).rowGap), '4px');
    await page.screenshot({ path: join(artifactDir(), 'overview-preview-idle.png') });
    await page.keyboard.press('Shift');
    assert.equal(await idle(), false);
    // An open dialog keeps the chrome.
    await page.click('#alerts-button');
    await runClock(page, 9000, 500);
    assert.equal(await idle(), false);
  } finally {
    await context.close();
  }
});
