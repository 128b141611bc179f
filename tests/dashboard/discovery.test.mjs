// The "Nearby video devices" panel against the stand-in: cards, their state lines and
// actions, binding, the connect dialog with its phone approval, and the refresh timing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { answerCameraApproval, startStandIn } from './support/stand_in.mjs';
import { artifactDir, eventually, launchBrowser, openShell, pauseClock, runClock, unexpected } from './support/browser.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const Markup = '<img src=x onerror="window.__owned=1"><b>Porch</b>';
const devices = {
  dahuaNvr: { id: 'd1', name: 'Dahua NVR', address: '192.168.1.30', kind: 'nvr', vendor: 'Dahua', protocols: ['DHIP', 'RTSP'], rtspPort: 554, channels: 8, needsLogin: true },
  porch: { id: 'o1', name: Markup, address: '192.168.1.41', kind: 'camera', vendor: 'Axis', protocols: ['ONVIF'], service: 'http://192.168.1.41/onvif/device_service', managementPort: 80 },
  garage: { id: 'o2', name: 'Garage', address: '192.168.1.42', kind: 'camera', vendor: 'Reolink', protocols: ['ONVIF', 'RTSP'], service: 'http://192.168.1.42:8000/onvif/device_service', webUrl: 'http://192.168.1.42/' },
  inactive: { id: 'h1', name: 'Hikvision camera', address: '192.168.1.50', kind: 'camera', vendor: 'Hikvision', protocols: ['SADP'], activated: false, webUrl: 'http://192.168.1.50/', service: 'http://192.168.1.50/onvif/device_service' },
  otherNvr: { id: 'n2', name: 'Generic NVR', address: '192.168.1.60', kind: 'nvr', vendor: 'Uniview', protocols: ['ONVIF'], service: 'http://192.168.1.60/onvif/device_service' },
};
const goneDvr = { id: 'gone', name: 'Old DVR', address: '192.168.1.70', kind: 'dvr', vendor: 'Hikvision', protocols: ['SADP'] };
const found = () => [devices.dahuaNvr, devices.porch, devices.inactive, devices.otherNvr, devices.garage];

async function cardView(card) {
  return {
    title: await card.locator('h4').textContent(),
    details: await card.locator('.device-details').textContent(),
    state: await card.locator('.device-state').textContent(),
    primary: await card.locator(':scope > .dialog-actions button').allTextContents(),
    advanced: await card.locator('.advanced-tools button').allTextContents(),
  };
}

async function openCameras(standIn, options = {}) {
  const opened = await openShell(browser, standIn.url, { hash: '#cameras', ...options });
  await opened.page.locator('.discovery').waitFor();
  return opened;
}

test('cards show bound and found devices with their state lines and actions; device text stays text', async () => {
  const standIn = await startStandIn();
  let bound = [goneDvr, devices.garage];
  standIn.answer('POST /api/cameras/discover', () => ({ json: found() }));
  standIn.answer('GET /api/cameras/bound', () => ({ json: bound }));
  const { page, context, problems } = await openCameras(standIn);
  try {
    const status = page.locator('.discovery .status-line');
    await eventually(async () => (await status.textContent()) === '5 video devices detected.', 15000, 'scan status');
    const cards = page.locator('.discovery-card');
    await eventually(async () => (await cards.count()) === 6, 5000, 'six cards');
    assert.deepEqual(await page.locator('.discovery-card').evaluateAll((n) => n.map((c) => c.dataset.deviceId)),
      ['gone', 'o2', 'd1', 'o1', 'h1', 'n2'], 'bound devices first, in their order, then the scan order');

    const view = async (id) => cardView(page.locator(`.discovery-card[data-device-id="${id}"]`));
    assert.deepEqual(await view('gone'), {
      title: 'Old DVR', details: 'DVR · 192.168.1.70 · SADP', state: 'Bound · Not seen on the last scan',
      primary: ['Set up RTSP'], advanced: ['Unbind'],
    });
    assert.deepEqual(await view('o2'), {
      title: 'Garage', details: 'IP camera · 192.168.1.42 · ONVIF + RTSP', state: 'Bound · Detected on LAN',
      primary: ['Connect device'], advanced: ['Unbind', 'Set up RTSP', 'Setup and recovery', 'Manage device'],
    });
    assert.deepEqual(await view('d1'), {
      title: 'Dahua NVR', details: 'NVR · 192.168.1.30 · RTSP 554 · DHIP + RTSP', state: 'Discovered · RTSP login required',
      primary: ['Connect device'], advanced: ['Bind device', 'Set up RTSP'],
    });
    assert.deepEqual(await view('o1'), {
      title: Markup, details: 'IP camera · 192.168.1.41 · Device port 80 · ONVIF', state: 'Discovered',
      primary: ['Connect device'], advanced: ['Bind device', 'Set up RTSP', 'Manage device'],
    });
    assert.deepEqual(await view('h1'), {
      title: 'Hikvision camera', details: 'IP camera · 192.168.1.50 · SADP', state: 'Discovered · Activation required',
      primary: ['Activate device'], advanced: ['Bind device', 'Set up RTSP'],
    });
    assert.deepEqual((await view('n2')).primary, ['Set up RTSP'], 'an ONVIF recorder of another maker gets no Connect device');
    assert.deepEqual((await view('n2')).advanced, ['Bind device', 'Manage device']);
    assert.equal(await page.locator('.discovery-head button', { hasText: 'Batch settings' }).isVisible(), true);

    // The add form lists bound and scanned devices (not the inactive one) and fills itself
    // from the only recorder among them.
    const add = page.locator('.camera-setup').first();
    assert.deepEqual(await add.locator('select[name=device] option').allTextContents(), [
      'Enter RTSP URL manually', 'Old DVR · 192.168.1.70', 'Garage · 192.168.1.42', 'Dahua NVR · 192.168.1.30',
      `${Markup} · 192.168.1.41`, 'Generic NVR · 192.168.1.60']);
    assert.equal(await add.locator('input[name=rtsp]').inputValue(), 'rtsp://192.168.1.30:554/cam/realmonitor?channel=1&subtype=0');
    assert.equal(await add.locator('input[name=name]').inputValue(), 'camera-192-168-1-30-ch1');

    // Nothing of the device's name was parsed as markup, anywhere.
    assert.equal(await page.locator('.camera-tools img, .camera-tools b').count(), 0);
    await page.locator('.discovery-card[data-device-id="o1"] summary').click();
    await page.locator('.discovery-card[data-device-id="o1"] button', { hasText: 'Manage device' }).click();
    assert.equal(await page.locator('.manage-dialog h2').textContent(), `Manage ${Markup}`);
    assert.equal(await page.evaluate(() => window.__owned), undefined);
    await page.screenshot({ path: join(artifactDir(), 'discovery-manage-markup.png') });
    await page.locator('.manage-dialog button', { hasText: 'Close' }).click();
    await page.screenshot({ path: join(artifactDir(), 'discovery-cards.png'), fullPage: true });

    // Binding: a device the last scan no longer holds, then one it holds, then an unbind.
    standIn.answer('PUT /api/cameras/bound/d1', { status: 404, json: { message: 'Scan again to find and bind this device.' } });
    const d1 = page.locator('.discovery-card[data-device-id="d1"]');
    await d1.locator('summary').click();
    await d1.locator('button', { hasText: 'Bind device' }).click();
    await eventually(async () => (await status.textContent()) === 'Scan again to find and bind this device.', 5000, 'the 404 sentence');
    standIn.answer('PUT /api/cameras/bound/d1', () => { bound = [...bound, devices.dahuaNvr]; return { json: bound }; });
    assert.equal(await d1.locator('.advanced-tools').evaluate((n) => n.open), true, 'the open group stays open on redraw');
    await d1.locator('button', { hasText: 'Bind device' }).click();
    await eventually(async () => (await status.textContent()) === 'Device saved. Use Connect device to add its working camera channels.', 5000, 'bound');
    assert.equal((await view('d1')).state, 'Bound · Detected on LAN · RTSP login required');
    // Every bind names the address the card showed, so a later scan's other host is never bound.
    assert.deepEqual(standIn.requests('PUT /api/cameras/bound/d1').map((r) => r.query), ['?address=192.168.1.30', '?address=192.168.1.30']);
    standIn.answer('DELETE /api/cameras/bound/gone', () => { bound = bound.filter((d) => d.id !== 'gone'); return { json: bound }; });
    await page.locator('.discovery-card[data-device-id="gone"] summary').click();
    await page.locator('.discovery-card[data-device-id="gone"] button', { hasText: 'Unbind' }).click();
    await eventually(async () => (await status.textContent()) === 'Device unbound.', 5000, 'unbound');
    assert.equal(await page.locator('.discovery-card[data-device-id="gone"]').count(), 0);
    assert.deepEqual(standIn.requests('DELETE /api/cameras/bound/gone').map((r) => r.headers.origin), [standIn.url.replace(/\/$/, '')]);

    // One ONVIF device left: no batch dialog; a failing scan says so.
    standIn.answer('POST /api/cameras/discover', { json: [devices.porch] });
    await page.locator('button', { hasText: 'Scan LAN' }).click();
    await eventually(async () => (await status.textContent()) === '1 video device detected.', 15000, 'one device');
    assert.equal(await page.locator('.discovery-head button', { hasText: 'Batch settings' }).isVisible(), false);
    standIn.answer('POST /api/cameras/discover', { status: 503, json: { error: 'Unable to scan. Check the local network or retry shortly.' } });
    await page.locator('button', { hasText: 'Scan LAN' }).click();
    await eventually(async () => (await status.textContent()) === 'Unable to scan. Check the local network and try again.', 15000, 'scan failure');
    assert.deepEqual(unexpected(problems, { missingRoutes: ['/api/cameras/bound/d1'] }).filter((p) => !/status of 503/.test(p.text)), []);
  } finally {
    await context.close();
    await standIn.close();
  }
});

test('connect dialog: a recorder can connect one channel; the phone approves and the page goes to the overview', async () => {
  const standIn = await startStandIn();
  standIn.answer('POST /api/cameras/discover', { json: found() });
  const seen = answerCameraApproval(standIn, 'POST /api/cameras/smart-setup',
    { status: 200, json: { message: 'Camera camera-192-168-1-30-ch3 saved.', ok: true } });
  const { page, context, problems } = await openCameras(standIn);
  try {
    await page.locator('.discovery-card[data-device-id="d1"] button', { hasText: 'Connect device' }).click();
    const dialog = page.locator('dialog.connect-dialog');
    assert.equal(await dialog.locator('h2').textContent(), 'Dahua NVR');
    assert.equal(await dialog.locator('button[type=submit]').textContent(), 'Connect all cameras');
    assert.match(await dialog.textContent(), /Enter the DVR\/NVR device password used on its own login screen/);
    assert.equal(await dialog.locator('input[name=username]').inputValue(), 'admin');
    await dialog.locator('summary', { hasText: 'Advanced · choose one channel' }).click();
    assert.equal(await dialog.locator('input[name=channel]').getAttribute('max'), '8');
    await dialog.locator('input[name=channel]').fill('3');
    await dialog.locator('input[name=allChannels]').uncheck();
    await dialog.locator('input[name=password]').fill('s3cret pass');
    await page.screenshot({ path: join(artifactDir(), 'discovery-connect-dialog.png') });
    await dialog.locator('button[type=submit]').click();

    const approval = page.locator('dialog.camera-approval-dialog');
    await approval.waitFor();
    assert.equal(await approval.locator('img.approval-qr').evaluate((img) => img.src.startsWith('blob:')), true);
    await eventually(() => approval.locator('img.approval-qr').evaluate((img) => img.complete && img.naturalWidth > 0), 5000, 'QR image');
    await page.screenshot({ path: join(artifactDir(), 'discovery-phone-approval.png') });
    await eventually(async () => (await page.evaluate(() => window.location.hash)) === '#overview', 15000, 'the overview');
    assert.deepEqual(seen.starts, [{ deviceID: 'd1', channel: 3, allChannels: false, username: 'admin', password: 's3cret pass' }]);
    assert.equal(seen.polls.at(-1).apply, true, 'the approved setup is applied');
    assert.equal(seen.polls[0].apply, false);
    await page.locator('dialog.connect-dialog').waitFor({ state: 'detached', timeout: 5000 });
    assert.deepEqual(unexpected(problems), []);
  } finally {
    await context.close();
    await standIn.close();
  }
});

test('connect dialog: a camera connects all its channels, a refusal stays in the dialog, and closing clears the password', async () => {
  const standIn = await startStandIn();
  standIn.answer('POST /api/cameras/discover', { json: found() });
  const refusal = '192.168.1.41:554 · The camera rejected the RTSP login. Check the username and password.';
  const starts = [];
  standIn.answer('POST /api/cameras/smart-setup', (req) => { starts.push(JSON.parse(req.body)); return { status: 422, json: { message: refusal, ok: false } }; });
  const { page, context, problems } = await openCameras(standIn);
  try {
    await page.locator('.discovery-card[data-device-id="o1"] button', { hasText: 'Connect device' }).click();
    const dialog = page.locator('dialog.connect-dialog');
    assert.equal(await dialog.locator('.channel-group').isVisible(), false);
    assert.equal(await dialog.locator('button[type=submit]').textContent(), 'Connect camera');
    await dialog.locator('input[name=password]').fill('wrong');
    await dialog.locator('button[type=submit]').click();
    await eventually(async () => (await dialog.locator('.status-line').textContent()) === refusal, 15000, 'the refusal');
    assert.equal(await dialog.locator('button[type=submit]').isEnabled(), true);
    assert.deepEqual(starts, [{ deviceID: 'o1', channel: 1, allChannels: true, username: 'admin', password: 'wrong' }]);
    assert.deepEqual(standIn.requests('POST /api/cameras/smart-setup').map((r) => r.query), ['?address=192.168.1.41'],
      'the setup dials only the address the card showed');
    assert.equal(await dialog.locator('a', { hasText: 'Open Live View' }).isVisible(), false);
    await dialog.locator('button', { hasText: 'Close' }).click();
    await page.locator('dialog.connect-dialog').waitFor({ state: 'detached', timeout: 5000 });
    assert.deepEqual(unexpected(problems, { missingRoutes: ['/api/cameras/smart-setup'] }).filter((p) => !/status of 422/.test(p.text)), []);
  } finally {
    await context.close();
    await standIn.close();
  }
});

test('the scan repeats 45 s after the previous one ended and stops once the screen is left', async () => {
  const standIn = await startStandIn();
  standIn.answer('POST /api/cameras/discover', { json: [devices.porch] });
  const { page, context } = await openCameras(standIn, { clock: Date.now() });
  try {
    await eventually(() => standIn.requests('POST /api/cameras/discover').length === 1, 10000, 'first scan');
    await eventually(async () => (await page.locator('.discovery .status-line').textContent()) === '1 video device detected.', 10000, 'first answer');
    await pauseClock(page);
    await runClock(page, 40000, 1000);
    assert.equal(standIn.requests('POST /api/cameras/discover').length, 1, 'no second scan before 45 s');
    await runClock(page, 8000, 500);
    await eventually(() => standIn.requests('POST /api/cameras/discover').length === 2, 10000, 'second scan');
    assert.equal(standIn.maxInFlight('POST /api/cameras/discover'), 1);
    await standIn.settled();
    await page.evaluate(() => { window.location.hash = '#storage'; });
    await page.locator('#main h1', { hasText: 'Storage' }).waitFor();
    const scans = standIn.requests('POST /api/cameras/discover').length;
    await runClock(page, 100000, 2000);
    assert.equal(standIn.requests('POST /api/cameras/discover').length, scans, 'no scan after the panel left the page');
  } finally {
    await context.close();
    await standIn.close();
  }
});
