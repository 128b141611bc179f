// The Devices page and the set-up screen's pairing code against the stand-in; screenshots go
// under test-artifacts/.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startStandIn, applianceHealth, DashboardDir } from './support/stand_in.mjs';
import { artifactDir, eventually, launchBrowser, openShell, runClock, unexpected } from './support/browser.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// Any PNG stands in for the QR code here; the server's own code is decoded in its C++ tests.
const Png = readFileSync(join(DashboardDir, 'assets', 'vorn-mark.png'));

test('the devices page pairs a phone, shows the TV code and revokes a device', async () => {
  const standIn = await startStandIn();
  let devices = [
    { id: 'AAAAAAAAAAAAAAAAAAAAAAAAAA', name: 'Pixel 8', role: 'phone' },
    { id: 'BBBBBBBBBBBBBBBBBBBBBBBBBB', name: 'Office PC', role: 'desktop' },
    { id: 'CCCCCCCCCCCCCCCCCCCCCCCCCC', name: 'Living room', role: 'tv' },
  ];
  standIn.answer('GET /api/pairing', () => ({ json: devices }));
  standIn.answer('POST /api/pairing/phone', { bytes: Png, type: 'image/png' });
  standIn.answer('GET /api/pairing/store-qr', { bytes: Png, type: 'image/png' });
  standIn.answer('GET /api/pairing/identity', { json: { endpoint: 'https://192.168.1.20:8788', code: 'KNOWNCODE1234567' } });
  standIn.answer(`DELETE /api/pairing/devices/${devices[2].id}`, () => {
    devices = devices.slice(0, 2);
    return { status: 204 };
  });
  const { page, context, problems } = await openShell(browser, standIn.url, { hash: '#devices' });
  try {
    const rows = page.locator('.device-row');
    await eventually(async () => (await rows.count()) === 3, 5000, 'device rows');
    assert.deepEqual(await page.locator('.device-role').allTextContents(), ['Phone', 'Desktop', 'TV']);
    assert.deepEqual(await page.locator('.device-name').allTextContents(), ['Pixel 8', 'Office PC', 'Living room']);

    await page.getByRole('button', { name: 'Pair a phone' }).click();
    const qr = page.locator('dialog[open] img.pairing-qr');
    await qr.waitFor();
    assert.match(await qr.getAttribute('src'), /^blob:/);
    await eventually(() => qr.evaluate((img) => img.complete && img.naturalWidth > 0), 5000, 'QR image');
    assert.equal(await page.locator('dialog[open] .store-card img').count(), 2);
    const post = standIn.requests('POST /api/pairing/phone')[0];
    assert.equal(post.headers.origin, standIn.url.replace(/\/$/, ''));
    await page.screenshot({ path: join(artifactDir(), 'devices-pair-phone.png') });
    const listsBefore = standIn.requests('GET /api/pairing').length;
    await page.locator('dialog[open]').getByRole('button', { name: 'Close' }).click();
    await eventually(() => standIn.requests('GET /api/pairing').length > listsBefore, 5000, 'list reload on close');

    await page.getByRole('button', { name: 'Pair a desktop' }).click();
    await page.locator('dialog[open] ol li').first().waitFor();
    assert.match(await page.locator('dialog[open]').textContent(), /already paired phone/);
    await page.locator('dialog[open]').getByRole('button', { name: 'Close' }).click();
    assert.equal(standIn.requests('POST /api/pairing/desktop').length, 0);

    await page.locator('summary', { hasText: 'TV verification code' }).click();
    await page.locator('.verification-code').waitFor();
    assert.equal(await page.locator('.verification-code').textContent(), 'KNOWNCODE1234567');
    assert.match(await page.locator('.tv-verification').textContent(), /https:\/\/192\.168\.1\.20:8788/);

    await rows.nth(2).getByRole('button', { name: 'Revoke access' }).click();
    const question = page.locator('dialog.confirm-dialog[open]');
    assert.equal(await question.locator('.confirm-message').textContent(), 'Revoke access for Living room?');
    await question.getByRole('button', { name: 'Revoke access' }).click();
    await eventually(async () => (await rows.count()) === 2, 5000, 'list after revoke');
    assert.equal(standIn.requests(`DELETE /api/pairing/devices/CCCCCCCCCCCCCCCCCCCCCCCCCC`).length, 1);
    await page.screenshot({ path: join(artifactDir(), 'devices-list.png') });
    assert.deepEqual(unexpected(problems), []);
  } finally {
    await context.close();
    await standIn.close();
  }
});

test('a refusal with only a status phrase is told as a sentence, never as the phrase', async () => {
  const standIn = await startStandIn();
  standIn.answer('GET /api/pairing', { json: [] });
  standIn.answer('POST /api/pairing/phone', { status: 405, text: 'Method Not Allowed\n' });
  const { page, context } = await openShell(browser, standIn.url, { hash: '#devices' });
  try {
    await page.locator('.device-list .empty', { hasText: 'No paired devices.' }).waitFor();
    await page.getByRole('button', { name: 'Pair a phone' }).click();
    const status = page.locator('.panel.devices .status-line');
    await status.filter({ hasText: /^Pairing is unavailable: this appliance was started without its LAN side/ }).waitFor();
    assert.doesNotMatch(await page.locator('#main').textContent(), /Method Not Allowed/);
    // Without the routes at all the page says so before anyone presses a button.
    standIn.answer('GET /api/pairing', { status: 404, text: '404 page not found\n' });
    await page.evaluate(() => { location.hash = '#overview'; });
    await page.evaluate(() => { location.hash = '#devices'; });
    await status.filter({ hasText: /^Pairing is unavailable/ }).waitFor();
    assert.equal(await page.getByRole('button', { name: 'Pair a phone' }).isDisabled(), true);
    assert.doesNotMatch(await page.locator('#main').textContent(), /404 page not found/);
  } finally {
    await context.close();
    await standIn.close();
  }
});

test('the devices page in preview disables pairing', async () => {
  const standIn = await startStandIn();
  standIn.answer('GET /api/health', () => ({ json: applianceHealth({ mode: 'preview' }) }));
  const { page, context } = await openShell(browser, standIn.url, { hash: '#devices' });
  try {
    const pair = page.getByRole('button', { name: 'Pair a phone' });
    await pair.waitFor();
    assert.equal(await pair.isDisabled(), true);
    assert.equal(await page.getByRole('button', { name: 'Pair a desktop' }).isDisabled(), true);
    await page.getByText('Connect to a running appliance to pair devices.').waitFor();
    assert.equal(standIn.requests('POST /api/pairing/phone').length, 0);
  } finally {
    await context.close();
    await standIn.close();
  }
});

test('the set-up screen renews its code when the pairing address changes', async () => {
  const standIn = await startStandIn();
  let endpoint = 'https://192.168.1.20:8788';
  standIn.answer('GET /api/pairing/setup', { json: { registered: false } });
  standIn.answer('POST /api/pairing/phone', { bytes: Png, type: 'image/png' });
  standIn.answer('GET /api/pairing/store-qr', { bytes: Png, type: 'image/png' });
  const network = standIn.routes['GET /api/network'];
  standIn.answer('GET /api/network', () => ({ json: { ...(network.json ?? {}), pairingEndpoint: endpoint } }));
  const { page, context, problems } = await openShell(browser, standIn.url, { clock: Date.now() });
  try {
    await page.locator('.registration-code img.pairing-qr').waitFor();
    assert.equal(standIn.requests('POST /api/pairing/phone').length, 1);
    await runClock(page, 5500);
    await eventually(() => standIn.requests('GET /api/network').length >= 1, 5000, 'network poll');
    endpoint = 'https://192.168.1.21:8788';
    await runClock(page, 5500);
    await eventually(() => standIn.requests('POST /api/pairing/phone').length === 2, 5000, 'renewed code');
    await runClock(page, 120500);
    await eventually(() => standIn.requests('POST /api/pairing/phone').length >= 3, 5000, 'code renewed after two minutes');
    await page.screenshot({ path: join(artifactDir(), 'setup-pairing-code.png') });
    assert.deepEqual(unexpected(problems), []);
  } finally {
    await context.close();
    await standIn.close();
  }
});
