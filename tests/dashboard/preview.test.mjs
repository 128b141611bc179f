// The dashboard as the real program serves it in preview mode: the labelled sample overview,
// idle kiosk mode, and a screenshot of the overview kept under test-artifacts/.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { ShellPolicy } from './support/stand_in.mjs';
import { startPreview } from './support/preview_server.mjs';
import { artifactDir, launchBrowser, openShell, pauseClock, runClock, unexpected } from './support/browser.mjs';

const executable = process.env.VORN_EXECUTABLE ?? '';
const available = executable !== '' && existsSync(executable);
// Routes preview mode does not have (content routes), and shell routes whose handlers may
// not be part of the program yet; the shell copes with a 404 from each.
const AbsentInPreview = ['/api/health/alerts', '/api/weather', '/api/storage/breakdown', '/api/network', '/api/updates/status'];

let server;
let browser;
before(async () => {
  if (!available) return;
  server = await startPreview(executable);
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
    // The dialog's close event, which removes it, comes in a task of its own after the click.
    await page.locator('dialog.sample-dialog').waitFor({ state: 'detached', timeout: 5000 });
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
    // The quiet time runs from the page's start, however long loading took; count it from here.
    await page.mouse.move(100, 100);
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
