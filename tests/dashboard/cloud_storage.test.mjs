// The Storage page's cloud card against the stand-in: reading the link, linking with a
// setup code, the backup switch and the notifications dialog; screenshots go under
// test-artifacts/.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { startStandIn } from './support/stand_in.mjs';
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
