// The system pages against the stand-in: the alert and services lists of System Health, the
// software-update panel of Settings, and the terminal dialog with its page on a WebSocket
// end of the test's own; screenshots go under test-artifacts/.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { startStandIn } from './support/stand_in.mjs';
import { startPreview } from './support/preview_server.mjs';
import { acceptWebSocket } from './support/websocket.mjs';
import { artifactDir, eventually, launchBrowser, openShell, unexpected } from './support/browser.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const Services = (states) => ({
  json: {
    preview: false,
    services: [
      ['Appliance agent', 'active'], ['Kiosk session manager', 'failed'], ['Storage administration', 'inactive'],
      ['Network manager', 'activating'], ['LAN discovery', 'not-found'], ['Firewall service', 'masked'],
    ].map(([label, state], i) => ({ label, state: states?.[i] ?? state })),
  },
});

async function withPage(setup, hash, body) {
  const standIn = await startStandIn();
  setup(standIn);
  const { page, context, problems } = await openShell(browser, standIn.url, { hash });
  try {
    await body({ standIn, page, problems });
  } finally {
    await context.close();
    await standIn.close();
  }
}

test('System Health lists alerts with their links and the service states', async () => {
  const alerts = {
    preview: false, partial: true, alerts: [
      { message: 'Recording storage is disconnected.', section: 'storage' },
      { message: 'No current frame from yard.', section: 'live' },
      { message: 'LAN discovery failed.', section: 'health' },
      { message: 'No LAN address. Check the network connection.', section: 'network' },
      { message: 'The last software update check failed.', section: 'settings' },
    ],
  };
  await withPage((s) => {
    s.answer('GET /api/health/alerts', { json: alerts });
    s.answer('GET /api/health/services', Services());
  }, '#health', async ({ page, problems }) => {
    const items = page.locator('#main .health-alert-list li');
    await eventually(async () => (await items.count()) === 5, 5000, 'alerts');
    assert.equal(await page.locator('#main [data-section="health-alerts"] .status-line, #main .health-alert-list').first().count(), 1);
    const rows = await items.evaluateAll((lis) => lis.map((li) => [li.querySelector('span').textContent, li.querySelector('a')?.getAttribute('href') ?? null, li.querySelector('a')?.textContent ?? null]));
    assert.deepEqual(rows, [
      ['Recording storage is disconnected.', '#storage', 'Storage'],
      ['No current frame from yard.', '#live', 'Live View'],
      ['LAN discovery failed.', null, null],
      ['No LAN address. Check the network connection.', '#network', 'Network'],
      ['The last software update check failed.', '#settings', 'Settings'],
    ]);
    assert.equal(await page.locator('#main .status-line', { hasText: 'Some health checks are unavailable.' }).count(), 1);

    const terms = page.locator('#main .service-list dt');
    await eventually(async () => (await terms.count()) === 6, 5000, 'services');
    const shown = await page.locator('#main .service-list dd').evaluateAll((dds) => dds.map((d) => [d.textContent, d.dataset.state]));
    assert.deepEqual(shown, [
      ['Active', 'ok'], ['Failed', 'unavailable'], ['Inactive', 'unavailable'],
      ['Starting', 'ok'], ['Unavailable', 'ok'], ['Disabled', 'ok'],
    ]);
    const colours = await page.locator('#main .service-list dd').evaluateAll((dds) => dds.map((d) => getComputedStyle(d).color));
    assert.notEqual(colours[1], colours[0], 'a failed service is drawn in the warning colour');
    await page.locator('#main [class*=section]').first().waitFor();
    await page.screenshot({ path: join(artifactDir(), 'system-health.png'), fullPage: true });
    assert.deepEqual(unexpected(problems), []);
  });
});

test('the lists say when there is nothing to report and when their source is unavailable', async () => {
  await withPage((s) => {
    s.answer('GET /api/health/alerts', { json: { preview: false, partial: false, alerts: [] } });
    s.answer('GET /api/health/services', { status: 503, json: { error: 'Service status unavailable.' } });
  }, '#health', async ({ page }) => {
    await page.locator('#main .status-line', { hasText: 'No current alerts.' }).waitFor();
    await page.locator('#main .status-line', { hasText: 'Service status unavailable.' }).waitFor();
    assert.equal(await page.locator('#main .service-list dt').count(), 0);
  });
  await withPage((s) => {
    s.answer('GET /api/health/alerts', { status: 500, text: 'broken' });
    s.answer('GET /api/health/services', Services());
  }, '#health', async ({ page }) => {
    await page.locator('#main .status-line', { hasText: 'Health alerts unavailable.' }).waitFor();
    assert.equal(await page.locator('#main .health-alert-list li').count(), 0);
  });
});

const updateStatus = (overrides = {}) => ({
  preview: false,
  check: {
    result: 'verified', at: '2026-12-27T09:00:00Z',
    releases: [
      { component: 'backend', channel: 'stable', sequence: 14, size: 20971520, source: 'cached' },
      { component: 'dashboard', channel: 'stable', sequence: 15, size: 1536, source: 'downloaded' },
      { component: 'camera-pack', channel: 'stable', sequence: 2, size: 512, source: 'elsewhere' },
    ],
  },
  install: { result: 'rolled-back', at: '2026-12-26T22:30:00Z' },
  osVersion: 'Vorn OS 3.2',
  backendRelease: 14,
  rebootPending: false,
  rebootTime: '03:30',
  checkState: 'inactive',
  nextCheck: 'n/a',
  ...overrides,
});

test('the update panel lists the status and starts a check', async () => {
  let status = updateStatus();
  let checkAnswer = { json: { ok: false, message: 'Software update in progress.' } };
  await withPage((s) => {
    s.answer('GET /api/updates/status', () => ({ json: status }));
    s.answer('POST /api/updates/check', () => checkAnswer);
  }, '#settings', async ({ standIn, page, problems }) => {
    const panel = page.locator('#main .update-list');
    await eventually(async () => (await panel.locator('dt').count()) === 7, 5000, 'update rows');
    const rows = await panel.evaluate((dl) => [...dl.querySelectorAll('dt')].map((dt) => [dt.textContent, dt.nextElementSibling.textContent]));
    assert.deepEqual(rows, [
      ['Vorn OS build', 'Vorn OS 3.2'],
      ['Installed backend release', 'Release 14'],
      ['Last check this boot', `Update ready · ${new Date('2026-12-27T09:00:00Z').toLocaleString('en-GB', { timeZone: 'UTC' })}`],
      ['Backend package installed', 'Release 14 · 20 MiB download · Reused saved package'],
      ['Dashboard update verified', 'Release 15 · 1.5 KiB download · Downloaded this check'],
      ['camera-pack update verified', 'Release 2 · 512 B download'],
      ['Last backend installation', `Previous version restored · ${new Date('2026-12-26T22:30:00Z').toLocaleString('en-GB', { timeZone: 'UTC' })}`],
    ]);
    // The panel asks with schedule=1; the restart banner of the same screen reads the plain status.
    assert.ok(standIn.requests('GET /api/updates/status').some((r) => r.query === '?schedule=1'));
    const button = page.locator('#main button', { hasText: 'Check for updates' });
    assert.equal(await button.isDisabled(), false);

    // A refused request: its message stays until the next request.
    await button.click();
    await page.locator('#main .status-line', { hasText: 'Software update in progress.' }).waitFor();
    const post = standIn.requests('POST /api/updates/check')[0];
    assert.equal(post.headers['content-type'], 'application/json');
    assert.deepEqual(JSON.parse(post.body), { checkUpdates: true });

    // A started check: the panel says so, re-reads every 2 s and keeps the button disabled.
    checkAnswer = { json: { ok: true, message: 'Update check started.' } };
    status = updateStatus({ checkState: 'activating', nextCheck: 'Mon 2026-12-28 03:00:00 UTC' });
    await button.click();
    await page.locator('#main .status-line', { hasText: 'Checking for updates…' }).waitFor();
    await eventually(() => button.isDisabled(), 3000, 'disabled while checking');
    await page.locator('#main .update-list dt', { hasText: 'Next automatic check' }).waitFor();
    const reads = standIn.requests('GET /api/updates/status').length;
    await eventually(() => standIn.requests('GET /api/updates/status').length >= reads + 2, 7000, 'reads every 2 s');
    await page.screenshot({ path: join(artifactDir(), 'settings-updates.png'), fullPage: true });

    status = updateStatus({ checkState: 'failed' });
    await page.locator('#main .status-line', { hasText: 'Update service reported a failure.' }).waitFor({ timeout: 5000 });
    assert.equal(await button.isDisabled(), false);
    assert.deepEqual(unexpected(problems), []);
  });
});

test('an unanswered check request and an unreadable status are said as such', async () => {
  await withPage((s) => {
    s.answer('GET /api/updates/status', { json: updateStatus() });
    s.answer('POST /api/updates/check', { delayMs: Infinity });
  }, '#settings', async ({ standIn, page }) => {
    const button = page.locator('#main button', { hasText: 'Check for updates' });
    await eventually(async () => !(await button.isDisabled()), 5000, 'button ready');
    await page.evaluate(() => {
      // The request never answers: cut it short the way its 12 s limit would.
      const real = window.fetch;
      window.fetch = (url, init) => (String(url).includes('/api/updates/check') ? Promise.reject(new TypeError('Failed to fetch')) : real(url, init));
    });
    standIn.answer('GET /api/updates/status', { status: 500, text: 'broken' });
    await button.click();
    await page.locator('#main .status-line', { hasText: 'Update check response unavailable. See the last check below.' }).waitFor();
  });
});

// The terminal dialog on the stand-in, with a WebSocket end of the test's own.
test('the terminal dialog runs the terminal page on the bridge and closes only on its own page', async () => {
  const sessions = [];
  // The session is held back until the dialog's own focus has been seen: once it connects,
  // the terminal page takes the focus for the sign-in.
  let admit;
  const admitted = new Promise((resolve) => { admit = resolve; });
  await withPage((s) => {
    s.onUpgrade((req, socket) => {
      if (new URL(req.url, 'http://x').pathname !== '/api/system/terminal') { socket.destroy(); return; }
      admitted.then(() => sessions.push(acceptWebSocket(req, socket)));
    });
  }, '#health', async ({ page, problems }) => {
    const button = page.locator('#main button', { hasText: 'Open Terminal' });
    await button.click();
    const dialog = page.locator('dialog.terminal-dialog');
    await dialog.waitFor();
    assert.equal(await dialog.locator('h2').textContent(), 'Vorn OS Terminal');
    assert.match(await dialog.textContent(), /Sign in with your Vorn OS username and password\. Press Esc to close\./);
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Close');
    assert.equal(await dialog.locator('iframe').getAttribute('title'), 'Vorn OS terminal session');
    // A second press while it is open does nothing.
    await button.click({ force: true }).catch(() => {});
    assert.equal(await page.locator('dialog.terminal-dialog').count(), 1);

    admit();
    await eventually(() => sessions.length === 1, 5000, 'connection');
    const session = sessions[0];
    const frame = page.frameLocator('dialog.terminal-dialog iframe');
    await frame.locator('#terminal-status', { hasText: 'Connected' }).waitFor();
    await page.waitForFunction(() => document.activeElement === document.querySelector('dialog.terminal-dialog iframe'));
    assert.equal(await frame.locator('.xterm-helper-textarea').evaluate((ta) => ta === document.activeElement), true);
    await session.until((m) => m.length >= 1, 5000, 'window size');
    const size = session.messages[0];
    assert.equal(size.length, 5);
    assert.equal(size[0], 1);
    assert.ok(size.readUInt16BE(1) > 20 && size.readUInt16BE(3) > 5, `size ${[...size]}`);

    // Keys typed reach the session; its output appears.
    await frame.locator('.xterm-helper-textarea').focus();
    await page.keyboard.type('ls');
    await session.until((m) => Buffer.concat(m.filter((x) => x[0] === 0).map((x) => x.subarray(1))).toString() === 'ls', 5000, 'typed keys');
    session.send(Buffer.from('hello from the session\r\n'));
    await frame.locator('.xterm-rows', { hasText: 'hello from the session' }).waitFor();

    // A paste of 40000 bytes goes out as 16385, 16385 and 7233-byte messages.
    const before = session.messages.length;
    await frame.locator('.xterm-helper-textarea').evaluate((ta) => {
      const data = new DataTransfer();
      data.setData('text/plain', 'x'.repeat(40000));
      ta.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
    });
    await session.until((m) => m.length >= before + 3, 5000, 'paste');
    assert.deepEqual(session.messages.slice(before).map((m) => m.length), [16385, 16385, 7233]);
    assert.ok(session.messages.slice(before).every((m) => m[0] === 0));
    await page.screenshot({ path: join(artifactDir(), 'terminal-dialog.png') });

    // A close message from another origin or another frame is ignored.
    await page.evaluate(() => {
      const frameWindow = document.querySelector('dialog.terminal-dialog iframe').contentWindow;
      window.dispatchEvent(new MessageEvent('message', { data: 'korvel-terminal-close', origin: 'http://elsewhere.example', source: frameWindow }));
      window.dispatchEvent(new MessageEvent('message', { data: 'korvel-terminal-close', origin: window.location.origin, source: window }));
      window.postMessage('korvel-terminal-close', window.location.origin);
    });
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(await dialog.evaluate((d) => d.open), true);

    // The session ends with 1000.
    session.close(1000);
    await frame.locator('#terminal-status', { hasText: 'Session ended. Close this window to return.' }).waitFor();

    // Escape in the terminal closes the dialog and gives the focus back to the button.
    await frame.locator('.xterm-helper-textarea').focus();
    await page.keyboard.press('Escape');
    await eventually(async () => (await page.locator('dialog.terminal-dialog').count()) === 0, 3000, 'dialog gone');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Open Terminal');
    assert.ok(!session.messages.some((m) => m[0] === 0 && m.includes(0x1b)), 'Escape never reached the session');

    // Open again: the page hides with the dialog and closes its connection; a broken
    // connection reads as unavailable.
    await button.click();
    await eventually(() => sessions.length === 2, 5000, 'second connection');
    await frame.locator('#terminal-status', { hasText: 'Connected' }).waitFor();
    sessions[1].destroy();
    await frame.locator('#terminal-status', { hasText: 'Terminal disconnected or unavailable. Close this window and try again.' }).waitFor();
    await page.screenshot({ path: join(artifactDir(), 'terminal-disconnected.png') });
    await dialog.locator('button', { hasText: 'Close' }).click();
    await eventually(async () => (await page.locator('dialog.terminal-dialog').count()) === 0, 3000, 'closed by its button');
    // The router's policy names the IPv6 loopback in a form chromium does not take; the
    // page connects on the IPv4 loopback all the same.
    assert.deepEqual(unexpected(problems).filter((p) => !/invalid source: 'ws:\/\/\[::1\]:\*'/.test(p.text)), []);
  });
  for (const s of sessions) s.destroy();
});

test('closing the dialog ends the terminal session', async () => {
  const sessions = [];
  await withPage((s) => s.onUpgrade((req, socket) => sessions.push(acceptWebSocket(req, socket))), '#health', async ({ page }) => {
    await page.locator('#main button', { hasText: 'Open Terminal' }).click();
    await eventually(() => sessions.length === 1, 5000, 'connection');
    await page.frameLocator('dialog.terminal-dialog iframe').locator('#terminal-status', { hasText: 'Connected' }).waitFor();
    await page.keyboard.press('Escape');  // the dialog's own dismissal
    await eventually(() => sessions[0].closed, 5000, 'session closed by the page');
  });
  for (const s of sessions) s.destroy();
});

// The real program in preview mode: the sample alerts, services and update history.
const executable = process.env.VORN_EXECUTABLE ?? '';
const skip = executable !== '' && existsSync(executable) ? false : 'korvel-vorn is not built';

test('preview shows the sample alerts, services and update history', { skip }, async () => {
  const server = await startPreview(executable);
  try {
    const { page, context, problems } = await openShell(browser, server.url, { hash: '#health' });
    try {
      await page.locator('#main .status-line', { hasText: 'Sample alerts · Local preview' }).waitFor();
      assert.deepEqual(await page.locator('#main .health-alert-list li span').allTextContents(), [
        'No current frame from driveway.', 'LAN discovery failed.',
        'Vorn restored the previous backend after the last update attempt.',
      ]);
      await page.locator('#main .status-line', { hasText: 'Sample service status · Local preview' }).waitFor();
      assert.equal(await page.locator('#main .service-list dd[data-state="unavailable"]').textContent(), 'Failed');
      assert.equal(await page.locator('#main button', { hasText: 'Open Terminal' }).count(), 0);
      await page.screenshot({ path: join(artifactDir(), 'system-health-preview.png'), fullPage: true });

      await page.goto(server.url + '#settings');
      await page.locator('#main .status-line', { hasText: 'Sample update history · Local preview' }).waitFor();
      assert.equal(await page.locator('#main button', { hasText: 'Check for updates' }).isDisabled(), true);
      assert.equal(await page.locator('#main .update-list dt', { hasText: 'Backend update verified' }).count(), 1);
      assert.deepEqual(unexpected(problems, { missingRoutes: ['/api/weather', '/api/storage/breakdown', '/api/network'] }), []);
    } finally {
      await context.close();
    }
  } finally {
    await server.close();
  }
});
