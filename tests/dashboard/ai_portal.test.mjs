// The Pendrix portal tab of the AI workspace: linked and unlinked states, pairing by QR code,
// the roster sync's outcome from the settings, the connection test, unlinking and the manual
// form that sends the masked secrets back unchanged.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startStandIn, DashboardDir } from './support/stand_in.mjs';
import { launchBrowser, openShell, artifactDir, eventually, unexpected } from './support/browser.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const Png = readFileSync(join(DashboardDir, 'assets', 'vorn-mark.png')).toString('base64');

const unlinked = () => ({
  enabled: false, pendrixUrl: '', tenantId: '', apiKey: '', hmacSecret: '', syncIntervalMinutes: 30,
  lastSyncCount: 0, queuedEvents: 0,
});
const linked = () => ({
  enabled: true, pendrixUrl: 'https://portal.pendrix.com', tenantId: 'school-4', tenantName: 'North School',
  apiKey: 'pk_live_01***', hmacSecret: 'whsec_port***', enabledModules: ['attendance', 'industrial_ppe'],
  syncIntervalMinutes: 30, lastSyncAt: '2026-03-14T08:00:00Z', lastSyncCount: 12, queuedEvents: 3,
});

async function withPortalTab(setup, body) {
  const standIn = await startStandIn();
  setup(standIn);
  let context;
  try {
    let page;
    let problems;
    ({ page, context, problems } = await openShell(browser, standIn.url, { hash: '#ai?tab=pendrix' }));
    await body({ standIn, page, problems });
  } finally {
    await context?.close();
    await standIn.close();
  }
}

const panel = (page) => page.locator('.ai-panel');

test('an unlinked appliance pairs by QR code and shows the code', async () => {
  await withPortalTab((s) => {
    s.answer('GET /api/integrations/pendrix', { json: unlinked() });
    s.answer('POST /api/integrations/pendrix/pair/start', {
      json: {
        device_id: 'VORN-0123', pairing_token: 'TOKEN', short_code: '482913', pair_url: 'https://portal.pendrix.com/x',
        qr_payload: '{}', qr_data_uri: `data:image/png;base64,${Png}`, expires_in: 300,
      },
    });
  }, async ({ page, standIn, problems }) => {
    await panel(page).locator('.portal-state', { hasText: 'Not Linked' }).waitFor();
    assert.equal(await panel(page).locator('button', { hasText: 'Unlink' }).count(), 0, 'nothing to unlink');
    assert.equal(await panel(page).locator('.portal-status').textContent(),
      'Active modules: None · Queued events: 0 · Last roster sync: Never');
    assert.deepEqual(await panel(page).locator('.portal-links a').evaluateAll((as) => as.map((a) => [a.getAttribute('href'), a.target])),
      [['/attendance.html', '_blank'], ['/industrial.html', '_blank'], ['/hospitality.html', '_blank']]);

    await panel(page).locator('button', { hasText: 'Link via QR Scan' }).click();
    const qr = panel(page).locator('.portal-pairing img');
    await qr.waitFor();
    await eventually(() => qr.evaluate((img) => img.complete && img.naturalWidth > 0), 5000, 'the QR image drawn');
    assert.equal(await qr.getAttribute('width'), '200');
    assert.match(await qr.getAttribute('src'), /^blob:/, 'the page policy admits blob: images, not data: ones');
    assert.equal(await panel(page).locator('.portal-pairing p').textContent(), 'Pairing code: 482913 (5 min)');
    assert.equal(standIn.requests('POST /api/integrations/pendrix/pair/start').length, 1);
    await page.waitForTimeout(50);
    assert.equal(standIn.requests('GET /api/integrations/pendrix').length, 1, 'no polling for the pairing result');
    await panel(page).screenshot({ path: join(artifactDir(), 'ai-portal-pairing.png') });
    assert.deepEqual(unexpected(problems), []);
  });
});

test('a linked appliance syncs, tests, saves the form with masked secrets and unlinks', async () => {
  let config = linked();
  await withPortalTab((s) => {
    s.answer('GET /api/integrations/pendrix', () => ({ json: config }));
    s.answer('POST /api/integrations/pendrix/sync', () => {
      config = { ...config, lastSyncAt: '2026-03-14T09:30:00Z', lastSyncCount: 14, queuedEvents: 0 };
      return { status: 202, json: { ok: true, started: true } };
    });
    s.answer('POST /api/integrations/pendrix/test', { status: 401, json: { message: 'Pendrix returned 401 Unauthorized' } });
    s.answer('POST /api/integrations/pendrix', () => ({ json: { ok: true } }));
    s.answer('POST /api/integrations/pendrix/unpair', () => { config = { ...unlinked(), pendrixUrl: config.pendrixUrl }; return { json: { ok: true } }; });
  }, async ({ page, standIn, problems }) => {
    await panel(page).locator('.portal-state', { hasText: 'Connected: North School' }).waitFor();
    assert.equal(await panel(page).locator('.portal-status').textContent(),
      'Active modules: attendance, industrial_ppe · Queued events: 3 · Last roster sync: 14/03/2026, 08:00:00');
    await panel(page).screenshot({ path: join(artifactDir(), 'ai-portal-linked.png') });

    await panel(page).locator('button', { hasText: 'Sync Roster Now' }).click();
    await panel(page).locator('.status-line', { hasText: 'Roster synced: 14 faces enrolled, 0 events still queued.' }).waitFor({ timeout: 15000 });

    await panel(page).locator('button', { hasText: 'Test Connection' }).click();
    await panel(page).locator('.status-line', { hasText: 'Pendrix returned 401 Unauthorized' }).waitFor();

    await panel(page).locator('summary', { hasText: 'Manual settings' }).click();
    await panel(page).locator('input[name="tenantId"]').fill(' school-5 ');
    await panel(page).locator('button', { hasText: 'Save Settings' }).click();
    await panel(page).locator('.status-line', { hasText: 'Saved.' }).first().waitFor();
    const sent = standIn.requests('POST /api/integrations/pendrix')[0];
    assert.equal(sent.headers['content-type'], 'application/json');
    assert.deepEqual(JSON.parse(sent.body), {
      enabled: true, pendrixUrl: 'https://portal.pendrix.com', tenantId: 'school-5', apiKey: 'pk_live_01***', hmacSecret: 'whsec_port***',
    });

    await panel(page).locator('button', { hasText: 'Unlink' }).click();
    await panel(page).locator('.portal-state', { hasText: 'Not Linked' }).waitFor();
    assert.equal(standIn.requests('POST /api/integrations/pendrix/unpair').length, 1);
    assert.deepEqual(unexpected(problems).filter((p) => !/status of 401/.test(p.text ?? '')), []);
  });
});

test('without the settings the tab says so', async () => {
  await withPortalTab((s) => s.answer('GET /api/integrations/pendrix', { status: 500, text: 'broken' }), async ({ page }) => {
    await panel(page).locator('.status-line', { hasText: 'Portal link settings unavailable.' }).waitFor();
  });
});
