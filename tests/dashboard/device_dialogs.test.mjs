// The device dialogs of the nearby devices panel against the stand-in: Manage (ONVIF
// actions and firmware), Batch settings (three devices at a time) and the vendor page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { startStandIn } from './support/stand_in.mjs';
import { answerQuestions, artifactDir, eventually, launchBrowser, openShell, unexpected } from './support/browser.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const onvif = (id, address, extra = {}) => ({
  id, name: `Camera ${id}`, address, kind: 'camera', vendor: 'Axis', protocols: ['ONVIF'], service: `http://${address}/onvif/device_service`, ...extra,
});
const iface = (token, address, extra = {}) => ({
  token, enabled: true, name: token, ipv4: { enabled: true, dhcp: false, manual: [{ address, prefix: 24 }], lease: { address: '', prefix: 0 } }, ...extra,
});

async function openFrom(page, id, action) {
  const card = page.locator(`.discovery-card[data-device-id="${id}"]`);
  await card.waitFor({ timeout: 15000 });
  const button = card.locator('button', { hasText: action });
  if (!(await button.isVisible())) await card.locator('.advanced-tools summary').click();
  await button.click();
}

test('the manage dialog reads the device, picks a stream, changes IPv4, reboots and uploads firmware', async () => {
  const standIn = await startStandIn();
  const secure = onvif('s1', '192.168.1.44', { secureService: 'https://192.168.1.44/onvif/device_service' });
  standIn.answer('POST /api/cameras/discover', { json: [onvif('o1', '192.168.1.41'), secure] });
  const manage = (req) => {
    const body = JSON.parse(req.body);
    if (body.password === 'bad') return { status: 403, json: { message: 'The camera rejected the login or its ONVIF permissions.' } };
    switch (body.action) {
      case 'info': return { json: { manufacturer: 'Axis', model: 'P3245', firmwareVersion: '10.12', hardwareId: '7A1' } };
      case 'profiles': return { json: { profiles: [{ token: 'main', name: 'Main stream' }, { token: 'sub', name: '' }] } };
      case 'stream': return { json: { uri: `rtsp://192.168.1.41/media?profile=${body.token}` } };
      case 'interfaces': return { json: { interfaces: [iface('eth0', '192.168.1.41'), iface('wlan0', '', { enabled: false })], gateway: ['192.168.1.1'] } };
      case 'ipv4': return { json: { message: 'IPv4 change accepted. Scan LAN again to find the device.', rebootNeeded: false } };
      case 'reboot': return { json: { message: 'Device reboot requested. Its live streams may pause.' }, delayMs: 800 };
      case 'firmware-support': return { json: { supported: true } };
      case 'password': return { json: { message: 'The device accepted the ONVIF account password change. Update the login for its saved streams.' } };
      default: return { status: 400, json: { message: 'Choose a supported camera operation.' } };
    }
  };
  standIn.answer('POST /api/cameras/devices/o1/manage', manage);
  standIn.answer('POST /api/cameras/devices/s1/manage', manage);
  standIn.answer('POST /api/cameras/devices/o1/firmware', {
    json: { message: 'The device accepted the firmware upload. After it comes back online, check its firmware version.', expectedDowntimeSeconds: 90 },
  });
  const { page, context, problems } = await openShell(browser, standIn.url, { hash: '#cameras' });
  const questions = [];
  let answering = true;
  await answerQuestions(page, (message, labels) => { questions.push(message); return answering ? labels[0] : 'Cancel'; });
  try {
    await openFrom(page, 'o1', 'Manage device');
    const dialog = page.locator('dialog.manage-dialog');
    const status = dialog.locator(':scope > .status-line');
    const sent = () => standIn.requests('POST /api/cameras/devices/o1/manage').map((r) => JSON.parse(r.body));
    assert.equal(await dialog.locator('h2').textContent(), 'Manage Camera o1');
    await dialog.locator('input[name=onvif-username]').fill('admin');
    await dialog.locator('input[name=onvif-password]').fill('bad');
    await dialog.locator('button', { hasText: 'Device information' }).click();
    await eventually(async () => (await status.textContent()) === 'The camera rejected the login or its ONVIF permissions.', 10000, 'refusal');
    await dialog.locator('input[name=onvif-password]').fill('pw');
    await dialog.locator('button', { hasText: 'Device information' }).click();
    await eventually(async () => (await dialog.locator('.device-info').textContent()) === 'Axis · P3245 · Firmware 10.12 · Hardware 7A1', 10000, 'details');
    assert.equal(await status.textContent(), 'The device reported an HTTP ONVIF service. Password changes require verified HTTPS.');
    assert.equal(await dialog.locator('input[name=new-password]').isVisible(), false);
    assert.deepEqual(sent().at(-1), { action: 'info', username: 'admin', password: 'pw' });

    // IP settings fill the IPv4 and gateway panels from the answer.
    await dialog.getByRole('button', { name: 'IP settings', exact: true }).click();
    await dialog.locator('select[name=interface]').waitFor();
    assert.deepEqual(await dialog.locator('select[name=interface] option').allTextContents(), ['eth0']);
    assert.equal(await dialog.locator('select[name=ip-mode]').inputValue(), 'static');
    assert.equal(await dialog.locator('input[name=ip-address]').inputValue(), '192.168.1.41');
    assert.equal(await dialog.locator('input[name=ip-prefix]').inputValue(), '24');
    assert.equal(await dialog.locator('input[name=gateway]').inputValue(), '192.168.1.1');
    assert.equal(await dialog.locator('select[name=dns-mode]').isVisible(), false, 'no DNS panel without a dns key');
    await page.screenshot({ path: join(artifactDir(), 'device-manage-ip.png') });
    await dialog.locator('input[name=ip-address]').fill('');
    await dialog.locator('button', { hasText: 'Apply device IP settings' }).click();
    assert.equal(await status.textContent(), 'Enter an IPv4 address and subnet prefix.');
    await dialog.locator('input[name=ip-address]').fill('192.168.1.45');
    await dialog.locator('button', { hasText: 'Apply device IP settings' }).click();
    await eventually(async () => (await status.textContent()) === 'IPv4 change accepted. Scan LAN again to find the device.', 10000, 'ipv4');
    assert.deepEqual(sent().at(-1), { action: 'ipv4', token: 'eth0', mode: 'static', address: '192.168.1.45', prefix: 24, confirm: true, username: 'admin', password: 'pw' });
    assert.equal(questions.at(-1), 'Apply these IP settings to Camera o1? Its connection may pause.');
    assert.equal(await dialog.locator('select[name=interface]').isVisible(), false);

    // A declined question sends nothing; while a request runs, Close is disabled.
    answering = false;
    const before = sent().length;
    await dialog.locator('button', { hasText: 'Reboot device' }).click();
    await eventually(() => questions.at(-1) === 'Reboot Camera o1? Its streams will pause.', 5000, 'the reboot question');
    await page.locator('dialog.confirm-dialog').waitFor({ state: 'detached' });
    assert.equal(sent().length, before);
    // The declined question hands the focus back to the button that asked it.
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Reboot device');
    answering = true;
    await dialog.locator('button', { hasText: 'Reboot device' }).click();
    await eventually(async () => (await status.textContent()) === 'Contacting device…', 5000, 'busy');
    assert.equal(await dialog.locator('button', { hasText: 'Close' }).isDisabled(), true);
    await eventually(async () => (await status.textContent()) === 'Device reboot requested. Its live streams may pause.', 10000, 'reboot');
    assert.equal(await dialog.locator('button', { hasText: 'Close' }).isEnabled(), true);

    // Firmware: only after the device says it takes an upload; an empty file is refused.
    await dialog.locator('button', { hasText: 'Firmware upgrade' }).click();
    await dialog.locator('input[name=firmware]').waitFor();
    await dialog.locator('input[name=firmware]').setInputFiles({ name: 'empty.bin', mimeType: 'application/octet-stream', buffer: Buffer.alloc(0) });
    await dialog.locator('button', { hasText: 'Upload firmware' }).click();
    assert.equal(await status.textContent(), 'Choose a firmware file up to 256 MiB.');
    await dialog.locator('input[name=firmware]').setInputFiles({ name: 'fw.bin', mimeType: 'application/octet-stream', buffer: Buffer.from('FIRMWARE-IMAGE') });
    await dialog.locator('button', { hasText: 'Upload firmware' }).click();
    await eventually(async () => (await status.textContent()).endsWith(' Estimated downtime 90 seconds.'), 10000, 'firmware');
    assert.equal(questions.at(-1), 'Upload fw.bin to Camera o1 at 192.168.1.41? Confirm that it matches this exact model and hardware revision.');
    const upload = standIn.requests('POST /api/cameras/devices/o1/firmware')[0];
    assert.match(upload.headers['content-type'], /^multipart\/form-data; boundary=/);
    // Both routes name the address the card showed: a later scan's other host is never dialled.
    assert.equal(upload.query, '?address=192.168.1.41');
    assert.deepEqual([...new Set(standIn.requests('POST /api/cameras/devices/o1/manage').map((r) => r.query))], ['?address=192.168.1.41']);
    for (const part of [/name="username"\r\n\r\nadmin\r\n/, /name="password"\r\n\r\npw\r\n/, /name="confirm"\r\n\r\ntrue\r\n/, /name="firmware"; filename="fw.bin"[\s\S]*FIRMWARE-IMAGE/]) {
      assert.match(upload.body, part);
    }
    assert.equal(await dialog.locator('input[name=firmware]').isVisible(), false);

    // Streams: the chosen profile's address goes to the add form.
    await dialog.locator('button', { hasText: 'Find streams' }).click();
    await dialog.locator('select[name=profile]').waitFor();
    assert.deepEqual(await dialog.locator('select[name=profile] option').allTextContents(), ['Main stream', 'sub']);
    await dialog.locator('select[name=profile]').selectOption('sub');
    await dialog.locator('button', { hasText: 'Use selected stream' }).click();
    await eventually(async () => (await page.locator('dialog.manage-dialog').count()) === 0, 10000, 'dialog closed');
    const add = page.locator('.camera-setup').first();
    assert.equal(await add.locator('input[name=rtsp]').inputValue(), 'rtsp://192.168.1.41/media?profile=sub');
    assert.equal(await add.locator('input[name=name]').inputValue(), 'camera-192-168-1-41');
    assert.equal(await add.locator('form > .status-line').textContent(), 'Check the device login and test the video.');
    assert.equal(await add.locator('input[name=username]').evaluate((n) => n === document.activeElement), true);

    // A device with an HTTPS service may change its ONVIF password.
    await openFrom(page, 's1', 'Manage device');
    const s1 = page.locator('dialog.manage-dialog');
    await s1.locator('input[name=onvif-username]').fill('admin');
    await s1.locator('input[name=onvif-password]').fill('pw');
    await s1.locator('button', { hasText: 'Device information' }).click();
    await s1.locator('input[name=new-password]').waitFor();
    await s1.locator('input[name=new-password]').fill('short');
    await s1.locator('button', { hasText: 'Change password' }).click();
    assert.equal(await s1.locator(':scope > .status-line').textContent(), 'Enter a new password with at least eight characters.');
    await s1.locator('input[name=new-password]').fill('a longer secret');
    await s1.locator('button', { hasText: 'Change password' }).click();
    await eventually(async () => (await s1.locator(':scope > .status-line').textContent()).startsWith('The device accepted the ONVIF account password change.'), 10000, 'password');
    assert.equal(await s1.locator('input[name=onvif-password]').inputValue(), '');
    assert.equal(await s1.locator('input[name=new-password]').inputValue(), '');
    assert.equal(JSON.parse(standIn.requests('POST /api/cameras/devices/s1/manage').at(-1).body).newPassword, 'a longer secret');
    assert.deepEqual(unexpected(problems).filter((p) => !/status of 403/.test(p.text)), []);
  } finally {
    await context.close();
    await standIn.close();
  }
});

test('batch settings check every field first, then change three devices at a time', async () => {
  const standIn = await startStandIn();
  const list = [1, 2, 3, 4, 5].map((n) => onvif(`b${n}`, `192.168.1.${50 + n}`));
  const inactive = onvif('b9', '192.168.1.59', { activated: false });
  standIn.answer('POST /api/cameras/discover', { json: [...list, inactive] });
  for (const d of list) {
    standIn.answer(`POST /api/cameras/devices/${d.id}/manage`, (req) => {
      const body = JSON.parse(req.body);
      if (body.action === 'interfaces') {
        const interfaces = d.id === 'b2' ? [iface('eth0', '10.0.0.2'), iface('eth1', '10.0.0.3')] : [iface('eth1', '10.9.9.9'), iface('eth0', d.address)];
        return { json: { interfaces } };
      }
      if (d.id === 'b3') return { status: 502, json: { message: 'The device did not answer in time.' } };
      return { json: { message: `Done ${body.action}.` }, delayMs: 300 };
    });
  }
  const { page, context, problems } = await openShell(browser, standIn.url, { hash: '#cameras' });
  const questions = [];
  await answerQuestions(page, (message, labels) => { questions.push(message); return labels[0]; });
  try {
    await page.locator('.discovery-card').first().waitFor({ timeout: 15000 });
    await page.locator('.discovery-head button', { hasText: 'Batch settings' }).click();
    const dialog = page.locator('dialog.batch-dialog');
    const status = dialog.locator(':scope > .status-line');
    const rows = dialog.locator('.batch-row');
    assert.equal(await rows.count(), 5, 'the inactive device is not offered');
    const apply = dialog.locator('button', { hasText: 'Apply to selected devices' });
    const manageRequests = () => list.flatMap((d) => standIn.requests(`POST /api/cameras/devices/${d.id}/manage`));

    await apply.click();
    assert.equal(await status.textContent(), 'Select at least one device.');
    await dialog.locator('select[name=operation]').selectOption('static');
    await rows.nth(0).locator('input[name=device]').check();
    await rows.nth(1).locator('input[name=device]').check();
    await rows.nth(0).locator('input[name=new-ip]').fill('192.168.1.80');
    await rows.nth(1).locator('input[name=new-ip]').fill('192.168.1.80');
    await page.screenshot({ path: join(artifactDir(), 'device-batch.png') });
    const refusals = [
      ['192.168.1.80', '192.168.1.80', '24'], // the same new address twice
      ['192.168.1.80', '192.168.1.53', '24'], // another device's current address
      ['192.168.1.080', '192.168.1.81', '24'], // a leading zero
      ['192.168.1.80', '192.168.1.81', '33'], // a prefix out of range
    ];
    for (const [a, b, prefix] of refusals) {
      await rows.nth(0).locator('input[name=new-ip]').fill(a);
      await rows.nth(1).locator('input[name=new-ip]').fill(b);
      await rows.nth(1).locator('input[name=prefix]').fill(prefix);
      await apply.click();
      assert.equal(await status.textContent(), 'Enter a unique, available IPv4 address and prefix for each selected device.', `${a} ${b} /${prefix}`);
    }
    await dialog.locator('select[name=operation]').selectOption('dns');
    await dialog.locator('input[name=shared]').fill('1.1.1.1, 8.8.8.8 9.9.9.9 8.8.4.4');
    await apply.click();
    assert.equal(await status.textContent(), 'Enter up to three IPv4 DNS servers.');
    await dialog.locator('select[name=operation]').selectOption('gateway');
    await dialog.locator('input[name=shared]').fill('192.168.1.256');
    await apply.click();
    assert.equal(await status.textContent(), 'Enter a valid IPv4 gateway.');
    assert.equal(manageRequests().length, 0, 'nothing was sent');
    assert.equal(questions.length, 0);

    // DHCP picks the interface that holds the device's address; a device with no clear one fails.
    await dialog.locator('select[name=operation]').selectOption('dhcp');
    await dialog.locator('input[name=username]').fill('admin');
    await dialog.locator('input[name=password]').fill('pw');
    await apply.click();
    await eventually(async () => (await status.textContent()) === '1 of 2 devices accepted the change.', 15000, 'dhcp summary');
    assert.equal(questions.at(-1), 'Switch to DHCP on 2 devices? Their connections may pause.');
    assert.deepEqual(await rows.locator('.batch-result').allTextContents(), ['Done ipv4.', 'Choose the network interface in Manage device.', '', '', '']);
    const b1 = standIn.requests('POST /api/cameras/devices/b1/manage').map((r) => JSON.parse(r.body));
    assert.deepEqual(b1.at(-1), { action: 'ipv4', token: 'eth0', mode: 'dhcp', username: 'admin', password: 'pw', confirm: true });
    assert.equal(standIn.requests('POST /api/cameras/devices/b2/manage').length, 1, 'only the interfaces were read');
    assert.equal(await dialog.locator('input[name=password]').inputValue(), '', 'the shared password is cleared');

    // Reboot all five: three at a time, each group done before the next starts.
    await dialog.locator('select[name=operation]').selectOption('reboot');
    await dialog.locator('input[name=password]').fill('pw');
    for (let i = 0; i < 5; i++) await rows.nth(i).locator('input[name=device]').check();
    const scansBefore = standIn.requests('POST /api/cameras/discover').length;
    const start = manageRequests().length;
    await apply.click();
    await eventually(async () => (await rows.nth(4).locator('.batch-result').textContent()) === 'Queued…' || (await dialog.locator('button', { hasText: 'Close' }).isDisabled()), 5000, 'running');
    assert.equal(await dialog.locator('button', { hasText: 'Close' }).isDisabled(), true);
    await eventually(async () => (await status.textContent()) === '4 of 5 devices accepted the change.', 20000, 'reboot summary');
    const reboots = manageRequests().slice(start).sort((x, y) => x.start - y.start);
    assert.equal(reboots.length, 5);
    const first = reboots.filter((r) => ['b1', 'b2', 'b3'].some((id) => r.path.includes(`/${id}/`)));
    const second = reboots.filter((r) => ['b4', 'b5'].some((id) => r.path.includes(`/${id}/`)));
    assert.ok(Math.min(...second.map((r) => r.start)) >= Math.max(...first.map((r) => r.end)), 'the second group starts after the first ended');
    assert.equal(await rows.nth(2).locator('.batch-result').textContent(), 'The device did not answer in time.');
    await eventually(() => standIn.requests('POST /api/cameras/discover').length > scansBefore, 15000, 'the list is refreshed');
    assert.deepEqual(unexpected(problems).filter((p) => !/status of 502/.test(p.text)), []);
  } finally {
    await context.close();
    await standIn.close();
  }
});

test('the vendor page opens only for an http page on the device itself', async () => {
  const standIn = await startStandIn();
  const own = { id: 'w1', name: 'Hikvision camera', address: '192.168.1.50', kind: 'camera', vendor: 'Hikvision', protocols: ['SADP'], activated: false, webUrl: 'http://192.168.1.50/' };
  const recover = { id: 'w2', name: 'Dahua camera', address: '192.168.1.51', kind: 'camera', vendor: 'Dahua', protocols: ['DHIP'], webUrl: 'http://192.168.1.51:8080/login' };
  const elsewhere = { id: 'w3', name: 'Elsewhere', address: '192.168.1.52', kind: 'camera', vendor: 'Dahua', protocols: ['DHIP'], webUrl: 'http://192.168.1.99/' };
  const https = { id: 'w4', name: 'Secure page', address: '192.168.1.53', kind: 'camera', vendor: 'Dahua', protocols: ['DHIP'], webUrl: 'https://192.168.1.53/' };
  standIn.answer('POST /api/cameras/discover', { json: [own, recover, elsewhere, https] });
  const { page, context, problems } = await openShell(browser, standIn.url, { hash: '#cameras' });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: standIn.url });
  try {
    await openFrom(page, 'w1', 'Activate device');
    const dialog = page.locator('dialog.vendor-dialog');
    assert.equal(await dialog.locator('h2').textContent(), 'Activate Hikvision camera');
    assert.match(await dialog.textContent(), /The device reported that it is inactive\. Create its administrator password in the device web settings\./);
    assert.equal(await dialog.locator('input.device-web-address').inputValue(), 'http://192.168.1.50/');
    await dialog.locator('button', { hasText: 'Copy web address' }).click();
    await eventually(async () => (await dialog.locator('.status-line').textContent()) === 'Address copied.', 5000, 'copied');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'http://192.168.1.50/');
    await page.screenshot({ path: join(artifactDir(), 'device-vendor.png') });
    await dialog.locator('button', { hasText: 'Back to Cameras' }).click();
    await page.locator('dialog.vendor-dialog').waitFor({ state: 'detached', timeout: 5000 });

    await openFrom(page, 'w2', 'Setup and recovery');
    assert.equal(await page.locator('dialog.vendor-dialog h2').textContent(), 'Setup and recovery for Dahua camera');
    await page.locator('dialog.vendor-dialog button', { hasText: 'Back to Cameras' }).click();
    await page.locator('dialog.vendor-dialog').waitFor({ state: 'detached', timeout: 5000 });
    for (const id of ['w3', 'w4']) {
      await openFrom(page, id, 'Setup and recovery');
      assert.equal(await page.locator('dialog.vendor-dialog').count(), 0, `${id} opens nothing`);
    }
    assert.deepEqual(unexpected(problems), []);
  } finally {
    await context.close();
    await standIn.close();
  }
});
