// The Storage page and the header's disk lights against the stand-in, and the preview's
// sample inventory as the real program serves it; screenshots go under test-artifacts/.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { startStandIn } from './support/stand_in.mjs';
import { startPreview } from './support/preview_server.mjs';
import { artifactDir, eventually, launchBrowser, openShell, unexpected } from './support/browser.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const SsdId = 'a'.repeat(64);
const inventory = (name = '') => ({
  mode: 'appliance',
  blockdevices: [
    {
      name: 'nvme0n1', path: '/dev/nvme0n1', type: 'disk', size: 256_000_000_000, model: 'System SSD', tran: 'nvme', ro: false,
      diskId: SsdId, nameScope: 'saved', ...(name ? { displayName: name } : {}),
      children: [
        { name: 'nvme0n1p1', path: '/dev/nvme0n1p1', type: 'part', size: 1_000_000_000, fstype: 'vfat', mountpoints: ['/boot/efi'], fsavail: 900_000_000, ro: false },
        { name: 'nvme0n1p2', path: '/dev/nvme0n1p2', type: 'part', size: 255_000_000_000, fstype: 'ext4', mountpoints: ['/', '/srv/korvel-vorn/recordings'], fsavail: 12_000_000_000, ro: false },
      ],
    },
    {
      name: 'sda', path: '/dev/sda', type: 'disk', size: 2_000_000_000_000, model: 'Internal HDD', serial: 'HDD-01', tran: 'sata', ro: false,
      diskId: 'b'.repeat(64), nameScope: 'attachment',
      children: [{ name: 'sda1', path: '/dev/sda1', type: 'part', size: 2_000_000_000_000, fstype: 'ext4', uuid: '1111-2222', mountpoints: [null], ro: false }],
    },
    { name: 'sdb', path: '/dev/sdb', type: 'disk', size: 1_000_000_000_000, model: 'USB drive', tran: 'usb', ro: true },
  ],
  roles: [
    { role: 'recordings', sharedSystemDisk: true, status: 'low-space', device: '/dev/nvme0n1p2', free: 12_000_000_000 },
    { role: 'media', status: 'unassigned' },
  ],
});

test('the storage page draws disks, roles and the pool, renames a disk and follows disk events', async () => {
  const standIn = await startStandIn();
  let name = '';
  standIn.answer('GET /api/storage', () => ({ json: inventory(name) }));
  standIn.answer('PUT /api/storage/disks/' + SsdId + '/name', (req) => {
    name = JSON.parse(req.body).name.trim();
    return { json: { message: 'Disk name saved.' } };
  });
  standIn.answer('GET /api/storage/disks/' + 'b'.repeat(64) + '/name', { status: 404 });
  const { page, context, problems } = await openShell(browser, standIn.url, { hash: '#storage' });
  try {
    const cards = page.locator('.disk-card');
    await eventually(async () => (await cards.count()) === 3, 15000, 'disk cards');
    assert.deepEqual(await page.locator('.disk-card .disk-title').allTextContents(), ['System SSD', 'Internal HDD', 'USB drive']);
    const ssd = cards.nth(0);
    assert.equal(await ssd.locator('.capacity').textContent(), '256.0 GB');
    assert.deepEqual(await ssd.locator('.storage-tag').allTextContents(), ['System disk', 'Recording storage']);
    assert.match(await ssd.textContent(), /\/dev\/nvme0n1 · NVME/);
    assert.deepEqual(await cards.nth(1).locator('.storage-tag').allTextContents(), ['Attached disk']);
    assert.match(await cards.nth(1).locator('tbody').textContent(), /Unmounted/);
    assert.match(await cards.nth(2).textContent(), /USB · Read-only/);
    assert.equal(await cards.nth(2).locator('.rename').count(), 0, 'no Rename without a disk identifier');

    const roles = page.locator('.role-card');
    assert.deepEqual(await roles.locator('.role-status').allTextContents(), ['Low space', 'Unassigned']);
    assert.match(await roles.nth(0).textContent(), /Recordings share the system disk\. Keep free space for Korvel Vorn\./);
    assert.deepEqual(await roles.nth(1).locator('form.assign-form select option').allTextContents(),
      ['Choose a volume', '/dev/sda1 · ext4 · Internal HDD · Serial HDD-01'], 'the free volume is offered for media');

    await page.locator('.storage-pool-card .legend').waitFor();
    const legend = await page.locator('.storage-pool-card dt').allTextContents();
    assert.deepEqual(legend.slice(0, 4), ['OS, OTA & AI Reserve', 'AI Models Installed', 'CCTV Loop Recordings', 'Free']);
    assert.equal(await page.locator('.storage-badge').textContent(), 'Continuous FIFO Loop Active');
    assert.match(await page.locator('.storage-pool-card').textContent(), /Estimated Retention18\.4 days/);

    // An event makes the page read the disks again about 150 ms later (waits are generous: CI is loaded).
    await eventually(() => standIn.sendTo('/api/storage/events', 'data: changed\n\n') > 0, 15000, 'event stream');
    const before = standIn.requests('GET /api/storage').length;
    standIn.sendTo('/api/storage/events', 'data: changed\n\n');
    await eventually(() => standIn.requests('GET /api/storage').length > before, 15000, 'refresh after an event');

    await ssd.locator('.rename').click();
    const dialog = page.locator('.rename-dialog');
    assert.equal(await dialog.locator('input').getAttribute('placeholder'), 'System SSD');
    assert.match(await dialog.textContent(), /Leave blank to restore the original name\./);
    await dialog.locator('input').fill('  Boot drive ');
    await dialog.locator('button[type=submit]').click();
    await eventually(async () => (await page.locator('.disk-card .disk-title').first().textContent()) === 'Boot drive', 15000, 'new name');
    assert.equal(await dialog.evaluate((d) => d.open), false);
    assert.equal(await ssd.locator('.model').textContent(), 'System SSD', 'the model under a differing name');
    assert.equal(JSON.parse(standIn.requests('PUT /api/storage/disks/' + SsdId + '/name')[0].body).name, '  Boot drive ');

    // A refused name keeps the dialog open with the answer's message.
    standIn.answer('PUT /api/storage/disks/' + SsdId + '/name', { status: 400, json: { message: 'Use up to 60 characters without control characters.' } });
    await ssd.locator('.rename').click();
    await dialog.locator('button[type=submit]').click();
    await dialog.locator('.status-line', { hasText: 'Use up to 60 characters' }).waitFor();
    await page.screenshot({ path: join(artifactDir(), 'storage-rename.png') });
    await dialog.locator('button', { hasText: 'Close' }).click();

    await page.screenshot({ path: join(artifactDir(), 'storage.png'), fullPage: true });
    assert.deepEqual(unexpected(problems).filter((p) => !/status of 400/.test(p.text)), [], 'only the refused rename');
  } finally {
    await context.close();
    await standIn.close();
  }
});

test('the header lights show each disk and what it is doing', async () => {
  const standIn = await startStandIn();
  let reads = 10;
  standIn.answer('GET /api/storage/activity', () => ({
    json: [
      { name: 'nvme0n1', label: 'OS + Storage', roles: ['recordings'], reads, writes: 5 },
      { name: 'sda', label: 'Storage 1', reads: 1, writes: 1 },
    ],
  }));
  const { page, context, problems } = await openShell(browser, standIn.url);
  try {
    const lights = page.locator('#header-disks .disk-light');
    await eventually(async () => (await lights.count()) === 2, 15000, 'lights');
    assert.deepEqual(await lights.allTextContents(), ['OS + Storage', 'Storage 1']);
    reads = 12;
    await eventually(async () => (await lights.nth(0).getAttribute('data-activity')) === 'read', 15000, 'read activity');
    assert.equal(await lights.nth(0).getAttribute('title'), 'nvme0n1 · recordings · read');
    assert.equal(await lights.nth(1).getAttribute('title'), 'sda');
    standIn.answer('GET /api/storage/activity', { status: 503, text: 'Disk inventory is unavailable.' });
    await eventually(() => page.locator('#header-disks').isHidden(), 15000, 'hidden on failure');
    assert.deepEqual(unexpected(problems).filter((p) => !/status of 503/.test(p.text)), []);
  } finally {
    await context.close();
    await standIn.close();
  }
});

test('the overview sums up the storage roles', async () => {
  const standIn = await startStandIn();
  const { page, context } = await openShell(browser, standIn.url, { hash: '#overview' });
  try {
    const figure = page.locator('#storage-summary');
    await eventually(async () => (await figure.textContent()) === 'Unassigned', 15000, 'unassigned');
    await context.close();
  } finally {
    await standIn.close();
  }
  const cases = [
    [inventory(), 'Check Storage'],
    [{ ...inventory(), roles: [{ role: 'recordings', status: 'mounted' }, { role: 'media', status: 'unassigned' }] }, '1 mounted'],
  ];
  for (const [inv, text] of cases) {
    const s = await startStandIn();
    s.answer('GET /api/storage', { json: inv });
    const { page: p, context: c } = await openShell(browser, s.url, { hash: '#overview' });
    try {
      await eventually(async () => (await p.locator('#storage-summary').textContent()) === text, 5000, text);
    } finally {
      await c.close();
      await s.close();
    }
  }
});

// The real program in preview mode: the sample disks, roles and pool.
const executable = process.env.VORN_EXECUTABLE ?? '';
const skip = executable !== '' && existsSync(executable) ? false : 'korvel-vorn is not built';

test('preview shows the sample inventory and opens no event stream', { skip }, async () => {
  const server = await startPreview(executable);
  const { page, context, problems } = await openShell(browser, server.url, { hash: '#storage' });
  const asked = [];
  page.on('request', (r) => asked.push(new URL(r.url()).pathname));
  try {
    await eventually(async () => (await page.locator('.disk-card').count()) === 3, 15000, 'sample disks');
    assert.deepEqual(await page.locator('.disk-card .disk-title').allTextContents(), ['System SSD', 'Internal HDD', 'External USB drive']);
    assert.deepEqual(await page.locator('.role-status').allTextContents(), ['Low space', 'Unassigned']);
    await page.locator('.storage-pool-card .legend').waitFor();
    assert.match(await page.locator('.storage-pool-card').textContent(), /~2\.9 days \(Est\.\)/);
    await eventually(async () => (await page.locator('#header-disks .disk-light').count()) === 3, 15000, 'header lights');
    assert.deepEqual(await page.locator('#header-disks .disk-light').allTextContents(), ['OS + Storage', 'Storage 1', 'Storage 2']);
    await page.locator('.disk-card .rename').nth(1).click();
    await page.locator('.rename-dialog', { hasText: 'This custom name is kept for the current session.' }).waitFor();
    await page.locator('.rename-dialog input').fill('Archive');
    await page.locator('.rename-dialog button[type=submit]').click();
    await eventually(async () => (await page.locator('.disk-card .disk-title').nth(1).textContent()) === 'Archive', 15000, 'renamed');
    await page.screenshot({ path: join(artifactDir(), 'storage-preview.png'), fullPage: true });
    assert.ok(!asked.includes('/api/storage/events'), 'no event stream in preview');
    // The cloud link is appliance-only; its card says the status is unavailable.
    await eventually(async () => (await page.locator('.cloud-status').textContent()) === 'Cloud storage status is unavailable.', 15000, 'cloud card');
    const absent = ['/api/health/alerts', '/api/weather', '/api/network', '/api/updates/status', '/api/storage/cloud'];
    assert.deepEqual(unexpected(problems, { missingRoutes: absent }), []);
  } finally {
    await context.close();
    await server.close();
  }
});

test('clearing recordings waits for the linked phone and shows the outcome', async () => {
  const standIn = await startStandIn();
  standIn.answer('GET /api/storage', () => ({ json: inventory() }));
  // A 1x1 PNG stands in for the QR code.
  const png = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
  let refused = true;
  standIn.answer('POST /api/storage/recordings/clear-approval', () => (refused
    ? { status: 403, json: { message: 'No linked phone is paired.', ok: false } }
    : { status: 201, json: { token: 'browser-key', png, expiresIn: 120, summary: 'Erase all saved CCTV recordings.' } }));
  let polls = 0;
  standIn.answer('POST /api/storage/recordings/clear-approval/result', () => (++polls < 2
    ? { status: 202, json: { state: 'pending' } }
    : { status: 200, json: { message: 'Recordings cleared.', ok: true } }));
  standIn.answer('DELETE /api/storage/recordings/clear-approval', { status: 204, text: '' });
  const { page, context, problems } = await openShell(browser, standIn.url, { hash: '#storage' });
  try {
    const button = page.locator('.role-card[data-role="recordings"] .clear-recordings');
    await eventually(() => button.isVisible(), 15000, 'the clear button');
    assert.equal(await page.locator('.role-card[data-role="media"] .clear-recordings').count(), 0);
    await button.click();
    const dialog = page.locator('dialog[open]');
    assert.match(await dialog.textContent(), /Mobile-Approved Recording Format/);
    assert.match(await dialog.textContent(), /korvel-recordings\//);
    const send = dialog.locator('button', { hasText: 'Send Approval Request to Linked Phone' });
    const message = dialog.locator('.clear-message');
    await send.click();
    await eventually(async () => (await message.textContent()) === 'No linked phone is paired.', 15000, 'the refusal');
    refused = false;
    await send.click();
    await eventually(async () => /Approval sent!/.test(await message.textContent()), 15000, 'the QR');
    assert.equal(await dialog.locator('.clear-qr').isVisible(), true);
    await page.screenshot({ path: join(artifactDir(), 'storage-clear-approval.png') });
    await eventually(async () => (await message.textContent()) === 'Recordings cleared.', 10000, 'the outcome');
    const poll = standIn.requests('POST /api/storage/recordings/clear-approval/result');
    assert.deepEqual(JSON.parse(poll[0].body), { token: 'browser-key' });
    assert.equal(poll[0].headers['content-type'], 'application/json');
    await dialog.locator('button', { hasText: 'Close' }).click();
    assert.equal(standIn.requests('DELETE /api/storage/recordings/clear-approval').length, 0, 'nothing left to cancel');
    assert.deepEqual(unexpected(problems).filter((p) => !/status of 403/.test(p.text)), []);
  } finally {
    await context.close();
    await standIn.close();
  }
});
