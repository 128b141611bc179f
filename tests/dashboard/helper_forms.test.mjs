// The restart banner and controls and the storage assignment form against the stand-in:
// what each sends to the helper's routes, and the sentences they show.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { startStandIn } from './support/stand_in.mjs';
import { artifactDir, eventually, launchBrowser, openShell } from './support/browser.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const Code = '0123456789abcdef01234567';

async function withPage(hash, setup, body) {
  const standIn = await startStandIn();
  setup(standIn);
  const { page, context } = await openShell(browser, standIn.url, { hash });
  try {
    await body({ standIn, page });
  } finally {
    await context.close();
    await standIn.close();
  }
}

test('the banner announces a pending restart, and Restart now confirms before it sends', async () => {
  let status = { rebootPending: true, backendRelease: '2.4.1', restartAt: '2026-12-28T03:00:00Z', rebootTime: '03:00' };
  await withPage('', (s) => s.answer('GET /api/updates/status', () => ({ json: status })), async ({ page, standIn }) => {
    const banner = page.locator('#reboot-banner');
    await banner.waitFor();
    const notice = await page.locator('#reboot-notice').textContent();
    assert.equal(notice, 'Update 2.4.1 installed · Automatic restart Mon 28 Dec, 3:00');
    assert.equal(standIn.requests('GET /api/updates/status')[0].headers['cache-control'], 'no-cache');
    await page.locator('#reboot-now').click();
    const dialog = page.locator('#reboot-dialog');
    assert.equal(await dialog.locator('h2').textContent(), 'Restart Vorn now?');
    assert.equal(standIn.requests('POST /api/system/reboot').length, 0);
    // The appliance goes down mid-answer.
    const bodies = [];
    await page.route('**/api/system/reboot', (route) => { bodies.push(route.request().postDataJSON()); return route.abort('connectionreset'); });
    await dialog.locator('button', { hasText: 'Confirm restart' }).click();
    await eventually(async () => (await dialog.locator('.status-line').textContent()) === 'Connection ended. Check whether Vorn is restarting.', 5000, 'lost');
    await page.locator('#reboot-banner').screenshot({ path: join(artifactDir(), 'restart-banner.png') });
    await dialog.locator('button', { hasText: 'Cancel' }).click();
    assert.deepEqual(bodies, [{ reboot: { now: true } }]);
  });

  status = { rebootPending: true };
  await withPage('', (s) => s.answer('GET /api/updates/status', () => ({ json: status })), async ({ page }) => {
    await page.locator('#reboot-banner').waitFor();
    assert.equal(await page.locator('#reboot-notice').textContent(), 'Update installed · Restart required');
  });
});

test('the restart schedule sends the time with the code, clears the code, and an unticked box sends no time', async () => {
  await withPage('#settings', (s) => {
    s.answer('GET /api/updates/status', { json: { rebootPending: false, rebootTime: '' } });
    s.answer('POST /api/system/reboot', { json: { message: 'Automatic restart time saved.', ok: true } });
  }, async ({ page, standIn }) => {
    const form = page.locator('form.reboot-form');
    const save = form.locator('button', { hasText: 'Save restart settings' });
    await eventually(async () => !(await save.isDisabled()), 5000, 'status read');
    assert.equal(await form.locator('input[name=automatic]').isChecked(), false);
    assert.equal(await form.locator('input[name=time]').isDisabled(), true);
    await form.locator('input[name=automatic]').check();
    await form.locator('input[name=time]').fill('03:30');
    await form.locator('input[name=code]').fill(Code);
    await save.click();
    await eventually(async () => (await form.locator('.status-line').textContent()) === 'Automatic restart time saved.', 5000, 'saved');
    assert.equal(await form.locator('input[name=code]').inputValue(), '');
    await form.locator('input[name=automatic]').uncheck();
    await form.locator('input[name=code]').fill(Code);
    await save.click();
    await eventually(async () => standIn.requests('POST /api/system/reboot').length === 2, 5000, 'second');
    assert.deepEqual(standIn.requests('POST /api/system/reboot').map((r) => JSON.parse(r.body)), [
      { reboot: { time: '03:30' }, code: Code },
      { reboot: { time: '' }, code: Code },
    ]);
    await form.screenshot({ path: join(artifactDir(), 'restart-settings.png') });
  });
  await withPage('#settings', (s) => s.answer('GET /api/updates/status', { status: 500, text: 'down' }), async ({ page }) => {
    const line = page.locator('form.reboot-form .status-line');
    await eventually(async () => (await line.textContent()) === 'Unable to load reboot settings. Reopen Settings to retry.', 8000, 'failure');
  });
});

const devices = [
  {
    name: 'nvme0n1', path: '/dev/nvme0n1', type: 'disk', model: 'System SSD', ro: false,
    children: [
      { name: 'nvme0n1p2', path: '/dev/nvme0n1p2', type: 'part', fstype: 'ext4', mountpoints: ['/'], uuid: 'root-uuid', ro: false },
      { name: 'nvme0n1p3', path: '/dev/nvme0n1p3', type: 'part', fstype: 'xfs', mountpoints: [null], uuid: 'same-disk-uuid', ro: false },
    ],
  },
  {
    name: 'sda', path: '/dev/sda', type: 'disk', model: ' Internal HDD ', serial: ' HDD-01 ', ro: false,
    children: [
      { name: 'sda1', path: '/dev/sda1', type: 'part', fstype: 'xfs', uuid: '1111-2222', mountpoints: [null], ro: false },
      { name: 'sda2', path: '/dev/sda2', type: 'part', fstype: 'vfat', uuid: 'AAAA-BBBB', mountpoints: [null], ro: false },
      { name: 'sda3', path: '/dev/sda3', type: 'part', fstype: 'ext4', uuid: '3333-4444', mountpoints: ['/mnt/x'], ro: false },
    ],
  },
  { name: 'sdb', path: '/dev/sdb', type: 'disk', fstype: 'ext4', uuid: 'ro-uuid', ro: true },
];

const inventory = (mode = 'appliance') => ({
  mode, blockdevices: devices,
  roles: [{ role: 'recordings', status: 'unassigned' }, { role: 'media', status: 'unassigned' }],
});

test('the assignment form offers free volumes, asks for consent and sends the code in lower case', async () => {
  await withPage('#storage', (s) => {
    s.answer('GET /api/storage', { json: inventory() });
    s.answer('POST /api/storage/assign', { json: { message: 'Storage assigned.', ok: true } });
  }, async ({ page, standIn }) => {
    const forms = page.locator('details.assign-storage');
    await eventually(async () => (await forms.count()) === 2, 5000, 'forms');
    const recordings = forms.nth(0);
    const media = forms.nth(1);
    assert.deepEqual(await recordings.locator('option').allTextContents(),
      ['Choose a volume', '/dev/sda1 · xfs · Internal HDD · Serial HDD-01', 'System disk · shared space']);
    assert.deepEqual(await media.locator('option').allTextContents(), ['Choose a volume', '/dev/sda1 · xfs · Internal HDD · Serial HDD-01']);
    await recordings.locator('summary').click();
    const consent = recordings.locator('input[name=consent]');
    await recordings.locator('select').selectOption('--system-disk');
    assert.equal(await recordings.locator('label.inline-form').textContent(),
      'Use the system disk for recordings. Recordings and the OS will share available space.');
    await consent.check();
    await recordings.locator('select').selectOption('1111-2222');
    assert.equal(await consent.isChecked(), false);
    assert.equal(await recordings.locator('label.inline-form').textContent(), 'Mount this existing volume for recordings.');
    await consent.check();
    await recordings.locator('input[name=code]').fill(Code.toUpperCase());
    // The page's own refresh keeps the form as it is being filled in.
    await eventually(async () => standIn.requests('GET /api/storage').length >= 2, 8000, 'refresh');
    assert.equal(await consent.isChecked(), true);
    await recordings.locator('button', { hasText: 'Confirm assignment' }).click();
    await eventually(async () => (await recordings.locator('.status-line').textContent()) === 'Storage assigned.', 5000, 'assigned');
    assert.equal(await recordings.locator('input[name=code]').inputValue(), '');
    const [post] = standIn.requests('POST /api/storage/assign');
    assert.deepEqual(JSON.parse(post.body), { role: 'recordings', volume: '1111-2222', code: Code });
    await recordings.screenshot({ path: join(artifactDir(), 'storage-assign.png') });
  });
});

test('in preview only the demo code confirms and nothing is sent; no free volume says what to attach', async () => {
  await withPage('#storage', (s) => s.answer('GET /api/storage', { json: { ...inventory('preview'), blockdevices: devices.slice(0, 1) } }), async ({ page, standIn }) => {
    const forms = page.locator('details.assign-storage');
    await eventually(async () => (await forms.count()) === 2, 5000, 'forms');
    assert.equal(await forms.nth(1).textContent(), 'Assign storageAttach an unmounted ext4 or XFS volume.');
    const form = forms.nth(0);
    await form.locator('summary').click();
    await form.locator('select').selectOption('--system-disk');
    await form.locator('input[name=consent]').check();
    for (const [code, want] of [['ffffffffffffffffffffffff', 'Use the sample code shown above.'], ['7E3A9C51D8B2F4E6A1C9D735', 'Demo assignment confirmed.']]) {
      await form.locator('input[name=code]').fill(code);
      await form.locator('button', { hasText: 'Confirm assignment' }).click();
      assert.equal(await form.locator('.status-line').textContent(), want);
    }
    assert.equal(standIn.requests('POST /api/storage/assign').length, 0);
  });
});
