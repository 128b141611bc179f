// The Storage page's cloud card against the stand-in: reading the link, linking with a
// setup code, the backup switch, the notifications dialog and the phone QR that allocates a
// plan; screenshots go under test-artifacts/.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { DashboardDir, startStandIn } from './support/stand_in.mjs';
import { artifactDir, eventually, launchBrowser, openShell, unexpected } from './support/browser.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const Code = 'A'.repeat(40) + 'a_-';

test('the cloud card links a license, switches backup and opens the notifications dialog', async () => {
  const standIn = await startStandIn();
  let linked = false;
  let enabled = false;
  standIn.answer('GET /api/storage/cloud', () => ({
    json: linked
      ? { licenseId: 'lic-a', name: 'Cloud 1 TB', available: true, active: true, enabled, uploadMbps: 20, quotaBytes: '1000000000000', ...(enabled ? { message: 'Completed recordings backed up.' } : {}) }
      : { available: false, active: false, enabled: false, uploadMbps: 50, message: 'Cloud storage plans are currently unavailable.' },
  }));
  standIn.answer('POST /api/storage/cloud', (req) => {
    const body = JSON.parse(req.body);
    if (body.code !== undefined) {
      if (body.code !== Code) return { status: 400, json: { error: 'Enter the setup code from your Vorn OS license.' } };
      linked = true;
      enabled = true;
      return { json: { licenseId: 'lic-a' } };
    }
    enabled = body.enabled;
    return { json: { enabled } };
  });
  standIn.answer('GET /api/guard/cloud-qr', { bytes: Buffer.alloc(0), type: 'image/png' });
  const { page, context, problems } = await openShell(browser, standIn.url, { hash: '#storage' });
  try {
    const card = page.locator('.cloud-card');
    await card.locator('h3', { hasText: 'Korvel Cloud Storage' }).waitFor();
    const status = card.locator('.cloud-status');
    await eventually(async () => (await status.textContent()) === 'Cloud storage plans are currently unavailable.', 15000, 'status');
    assert.equal(await card.locator('.cloud-plan').textContent(), '50 Mbps upload limit');
    assert.equal(await card.locator('.cloud-hint').textContent(),
      'Link this server for Guard notifications. Cloud recording plans are currently unavailable.');
    assert.equal(await card.locator('.cloud-backup').isHidden(), true, 'no switch without an account');
    assert.equal(await card.locator('summary').textContent(), 'Link an Vorn OS license');
    await page.screenshot({ path: join(artifactDir(), 'cloud-unlinked.png'), fullPage: true });

    // A refused code shows the answer's error; the field is masked and capped.
    await card.locator('summary').click();
    const field = card.locator('input[name=code]');
    assert.equal(await field.getAttribute('type'), 'password');
    assert.equal(await field.getAttribute('maxlength'), '43');
    await field.fill('short');
    await card.locator('button', { hasText: 'Link license' }).click();
    await eventually(async () => (await card.locator('.cloud-change').textContent()) === 'Enter the setup code from your Vorn OS license.', 15000, 'refusal');

    await field.fill(Code);
    await card.locator('button', { hasText: 'Link license' }).click();
    await eventually(async () => (await card.locator('.cloud-change').textContent()) === 'License linked.', 15000, 'linked');
    await eventually(async () => (await status.textContent()) === 'Completed recordings backed up.', 15000, 'linked status');
    assert.equal(await card.locator('.cloud-plan').textContent(), 'Cloud 1 TB · 1000 GB · 20 Mbps upload limit');
    assert.equal(await card.locator('summary').textContent(), 'Reconnect license');
    assert.equal(await field.inputValue(), '', 'the code does not stay on the screen');
    const toggle = card.locator('.cloud-backup');
    assert.equal(await toggle.textContent(), 'Pause recording backup');
    await page.screenshot({ path: join(artifactDir(), 'cloud-linked.png'), fullPage: true });

    await toggle.click();
    await eventually(async () => (await card.locator('.cloud-change').textContent()) === 'Backup paused.', 15000, 'paused');
    await eventually(async () => (await status.textContent()) === 'Recording backup is paused.', 15000, 'paused status');
    assert.equal(await toggle.textContent(), 'Back up new recordings');
    const posts = standIn.requests('POST /api/storage/cloud').map((r) => JSON.parse(r.body));
    assert.deepEqual(posts.at(-1), { enabled: false });
    assert.deepEqual(posts.at(-2), { code: Code });
    assert.equal(standIn.requests('POST /api/storage/cloud').at(-1).headers['content-type'], 'application/json');

    // A failed change says so, and a failed read shows the answer's error.
    standIn.answer('POST /api/storage/cloud', { status: 503, text: 'down' });
    await toggle.click();
    await eventually(async () => (await card.locator('.cloud-change').textContent()) === 'Could not confirm the change. Try again.', 15000, 'failed change');

    await card.locator('button', { hasText: 'Subscribe / Manage Plans' }).click();
    const dialog = page.locator('.cloud-dialog');
    await dialog.locator('h2', { hasText: 'Cloud notifications' }).waitFor();
    assert.match(await dialog.textContent(), /Scan with your phone camera\. Sign in on your phone and enable browser bells for this Vorn OS server\./);
    assert.match(await dialog.textContent(), /Your Vorn OS stays on this screen\./);
    assert.equal(await dialog.locator('img').getAttribute('src'), 'api/guard/cloud-qr');
    assert.equal(await dialog.locator('img').getAttribute('width'), '320');
    await page.screenshot({ path: join(artifactDir(), 'cloud-notifications.png') });
    await dialog.locator('button', { hasText: 'Close' }).click();

    standIn.answer('GET /api/storage/cloud', { status: 503, json: { error: 'Cloud storage is available on an installed Vorn appliance.' } });
    await eventually(async () => (await status.textContent()) === 'Cloud storage is available on an installed Vorn appliance.', 30000, 'read failure');
    assert.deepEqual(unexpected(problems).filter((p) => !/status of (400|503)/.test(p.text)), []);
  } finally {
    await context.close();
    await standIn.close();
  }
});

test('the cloud card allocates a plan through the phone QR', async () => {
  const standIn = await startStandIn();
  let linked = false;
  standIn.answer('GET /api/storage/cloud', () => ({
    json: linked
      ? { licenseId: 'lic-q', name: 'Cloud 2 TB', available: true, active: true, enabled: true, uploadMbps: 50, quotaBytes: '2000000000000' }
      : { available: true, active: false, enabled: false, uploadMbps: 50 },
  }));
  const png = readFileSync(join(DashboardDir, 'assets', 'vorn-mark.png')).toString('base64');
  let key = 0;
  standIn.answer('POST /api/storage/cloud/qr-session', () => ({ status: 201, json: { token: `key-${++key}`, png, expiresIn: 180 } }));
  standIn.answer('DELETE /api/storage/cloud/qr-session', { status: 204, text: '' });
  const outcomes = [];
  standIn.answer('POST /api/storage/cloud/qr-session/result', () => outcomes.shift() ?? { status: 202, json: { state: 'pending' } });
  const { page, context, problems } = await openShell(browser, standIn.url, { hash: '#storage' });
  try {
    const card = page.locator('.cloud-card');
    await eventually(async () => (await card.locator('.cloud-status').textContent()) === 'Link this appliance to an Vorn OS license.', 15000, 'card');
    const dialog = page.locator('.cloud-dialog');
    const status = dialog.locator('.cloud-qr-status');
    const open = async () => {
      await card.locator('button', { hasText: 'Allocate Cloud Storage via App QR' }).click();
      await dialog.locator('h2', { hasText: 'Allocate Cloud Storage via App QR' }).waitFor();
    };

    // Waiting for the phone: the QR and the sentence; then the phone finds no plan.
    outcomes.push({ status: 202, json: { state: 'pending' } },
      { status: 402, json: { message: "You don't have an active Cloud Storage subscription. Please subscribe to a Cloud Storage plan first.", ok: false } });
    await open();
    assert.match(await dialog.textContent(),
      /Subscribe to a Cloud Storage plan in your Korvel account first, then scan this QR with Korvel Mobile to allocate storage to this Vorn OS appliance\./);
    await eventually(async () => (await status.textContent()) === 'Waiting for Korvel Mobile scan…', 15000, 'waiting');
    const image = dialog.locator('img.cloud-qr');
    assert.equal(await image.getAttribute('width'), '260');
    assert.equal(await image.getAttribute('height'), '260');
    assert.match(await image.getAttribute('src'), /^blob:/);
    await eventually(async () => image.evaluate((img) => img.complete && img.naturalWidth > 0), 15000, 'QR drawn');
    await page.screenshot({ path: join(artifactDir(), 'cloud-qr-waiting.png') });
    await eventually(async () => (await status.textContent()).startsWith("You don't have an active"), 20000, 'no plan');
    const subscribe = dialog.locator('a.cloud-subscribe');
    assert.equal(await subscribe.isVisible(), true);
    assert.equal(await subscribe.getAttribute('href'), 'https://cloud.korvelvorn.com/dashboard/vorn-os');
    await page.screenshot({ path: join(artifactDir(), 'cloud-qr-no-plan.png') });
    const polls = standIn.requests('POST /api/storage/cloud/qr-session/result');
    assert.deepEqual(polls.map((r) => JSON.parse(r.body)), [{ token: 'key-1' }, { token: 'key-1' }]);
    assert.equal(polls[0].headers['content-type'], 'application/json');
    // Closing cancels the session with its key and stops asking.
    await dialog.locator('button', { hasText: 'Close' }).click();
    await eventually(async () => standIn.requests('DELETE /api/storage/cloud/qr-session').length === 1, 15000, 'cancel');
    assert.deepEqual(JSON.parse(standIn.requests('DELETE /api/storage/cloud/qr-session')[0].body), { token: 'key-1' });

    // A declined session without a message, not for want of a plan: no subscribe link.
    outcomes.push({ status: 403, json: { ok: false } });
    await open();
    await eventually(async () => (await status.textContent()) === "You don't have an active Cloud Storage subscription. Please subscribe first.", 20000, 'declined');
    assert.equal(await dialog.locator('a.cloud-subscribe').isVisible(), false);
    await dialog.locator('button', { hasText: 'Close' }).click();

    // Allocated: the card says so and reads the link again.
    outcomes.push({ status: 200, json: { licenseId: 'lic-q', message: 'Cloud Storage subscribed plan allocated and backup enabled.', ok: true } });
    await open();
    linked = true;
    await eventually(async () => (await status.textContent()) === 'Cloud Storage subscribed plan allocated and backup enabled.', 20000, 'allocated');
    assert.equal(await card.locator('.cloud-change').textContent(), 'Cloud Storage subscribed plan allocated and backup enabled.');
    await eventually(async () => (await card.locator('.cloud-plan').textContent()) === 'Cloud 2 TB · 2000 GB · 50 Mbps upload limit', 15000, 'refreshed');
    await page.screenshot({ path: join(artifactDir(), 'cloud-qr-allocated.png') });
    await dialog.locator('button', { hasText: 'Close' }).click();
    const polled = standIn.requests('POST /api/storage/cloud/qr-session/result').length;

    // Refused and failed starts.
    standIn.answer('POST /api/storage/cloud/qr-session', { status: 503, json: { message: 'Too many pending Cloud Storage sessions.', ok: false } });
    await open();
    await eventually(async () => (await status.textContent()) === 'Too many pending Cloud Storage sessions.', 15000, 'too many');
    assert.equal(await dialog.locator('img.cloud-qr').isHidden(), true);
    await dialog.locator('button', { hasText: 'Close' }).click();
    standIn.answer('POST /api/storage/cloud/qr-session', { status: 500, text: 'broken' });
    await open();
    await eventually(async () => (await status.textContent()) === 'Unavailable', 15000, 'unavailable');
    await dialog.locator('button', { hasText: 'Close' }).click();
    await page.route('**/api/storage/cloud/qr-session', (route) => route.abort());
    await open();
    await eventually(async () => (await status.textContent()) === 'Could not start Cloud Storage QR session.', 15000, 'network failure');
    await dialog.locator('button', { hasText: 'Close' }).click();
    assert.equal(standIn.requests('POST /api/storage/cloud/qr-session/result').length, polled, 'no polls without a session');
    assert.equal(standIn.requests('DELETE /api/storage/cloud/qr-session').length, 3, 'only started sessions are cancelled');
    assert.deepEqual(unexpected(problems).filter((p) => !/status of (402|403|500|503)|ERR_FAILED/.test(p.text)), []);
  } finally {
    await context.close();
    await standIn.close();
  }
});
