// The whole camera journey against the real program in appliance mode on a test LAN: a scan
// finds a Hikvision camera stand-in (its discovery answers and its real RTSP streams), the
// owner connects it with its login, a paired phone approves the session over the LAN API,
// the job probes the streams with the real ffmpeg and sends the camera to the helper's
// stand-in, and the camera is then listed by /api/cameras. Once through the API as the
// appliance's screen sends it, once in the browser. Screenshots go under test-artifacts/.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { ApplianceLan, Subnet, lanSkipReason } from './support/appliance_lan.mjs';
import { artifactDir, eventually, launchBrowser, openShell, unexpected } from './support/browser.mjs';

const executable = process.env.VORN_EXECUTABLE ?? '';
const skip = lanSkipReason(executable);
const Password = 'Cam-pass-7';
const Paths = ['/Streaming/channels/101', '/Streaming/channels/102'];
// Two cameras, one for each journey, so neither finds the other's camera already saved.
const apiCamera = { host: 20, address: `${Subnet}.20` };
const pageCamera = { host: 21, address: `${Subnet}.21` };
const nameOf = (c) => `camera-${c.address.replaceAll('.', '-')}`;

let lan;
let browser;

before(async () => {
  if (skip) return;
  lan = new ApplianceLan(executable);
  lan.makeNetwork([apiCamera.host, pageCamera.host]);
  await lan.startDevices([apiCamera, pageCamera].map((c, i) => ({
    kind: 'sadp', address: c.address, model: 'DS-2CD2143G2-I', serial: `DS2CD00${i}`, rtspPort: 8554, analog: 0,
  })));
  for (const c of [apiCamera, pageCamera]) await lan.startCamera({ address: c.address, port: 8554, password: Password, paths: Paths });
  await lan.startAppliance();
  await lan.pairPhone();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await lan?.close();
});

async function cameraNames() {
  const { status, data } = await lan.local('GET', 'api/cameras');
  assert.equal(status, 200);
  return data.map((c) => c.name);
}

const cameraRequests = () => lan.helper.requests.filter((r) => r.camera);

test('scan, connect, approve on the phone: the camera is listed (API)', { skip }, async () => {
  const scan = await lan.local('POST', 'api/cameras/discover');
  assert.equal(scan.status, 200, JSON.stringify(scan.data));
  const device = scan.data.find((d) => d.address === apiCamera.address);
  assert.ok(device, `scan found ${JSON.stringify(scan.data)}`);
  assert.equal(device.vendor, 'Hikvision');
  assert.equal(device.kind, 'camera');
  assert.ok(!(await cameraNames()).includes(nameOf(apiCamera)));

  const start = await lan.local('POST', 'api/cameras/smart-setup', {
    deviceID: device.id, channel: 1, allChannels: true, username: 'admin', password: Password,
  });
  assert.equal(start.status, 201, JSON.stringify(start.data));
  const scanned = lan.readQR(Buffer.from(start.data.png, 'base64'), 'camera-approval');
  assert.equal(typeof scanned.token, 'string');
  const poll = (apply) => lan.local('POST', 'api/cameras/phone-approval/result', { token: start.data.token, apply });
  const waiting = await poll(true);
  assert.equal(waiting.status, 202);
  assert.equal(waiting.data.state, 'pending', 'nothing runs before the phone approves');
  assert.equal(cameraRequests().length, 0);

  const details = lan.approveOnPhone(scanned, 'details');
  assert.equal(details.status, 200, JSON.stringify(details));
  assert.doesNotMatch(JSON.stringify(details.body), new RegExp(Password), 'the phone never sees the device password');
  const approved = lan.approveOnPhone(scanned);
  assert.equal(approved.status, 200, JSON.stringify(approved));

  let done;
  await eventually(async () => { done = await poll(true); return done.status !== 202; }, 50000, 'the connect job');
  assert.equal(done.status, 200, JSON.stringify(done.data));
  assert.equal(done.data.ok, true, done.data.message);
  assert.match(done.data.message, /^1 camera\(s\) connected/);

  const sent = cameraRequests();
  assert.equal(sent.length, 1);
  assert.equal(sent[0].camera.name, nameOf(apiCamera));
  assert.equal(sent[0].phoneApproved, true);
  assert.match(sent[0].camera.rtsp, new RegExp(`^rtsp://admin:${Password}@${apiCamera.address.replaceAll('.', '\\.')}:8554/Streaming/channels/10[12]$`));
  assert.ok((await cameraNames()).includes(nameOf(apiCamera)));
  // The approval is spent: the phone cannot approve it again.
  assert.equal(lan.approveOnPhone(scanned).status, 404);
});

// The owner's path on the screen, with one mistake on the way: the first password is wrong,
// the phone approves, the camera refuses the login, nothing is saved and the dialog says so;
// the right password then connects the camera and the page moves to Live View.
test('scan, connect with a wrong then the right password, approve on the phone: the camera is live-listed (browser)', { skip }, async () => {
  const dir = artifactDir();
  const { page, context, problems } = await openShell(browser, lan.url, { hash: '#cameras' });
  try {
    await page.locator('.discovery').waitFor();
    const card = page.locator('.discovery-card', { hasText: pageCamera.address });
    await eventually(async () => (await card.count()) === 1, 30000, 'the scanned camera card');
    await card.scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(dir, 'journey-1-scan.png') });

    await card.locator('button', { hasText: 'Connect device' }).click();
    const dialog = page.locator('dialog.connect-dialog');
    await dialog.waitFor();
    const approval = page.locator('dialog.camera-approval-dialog');
    const qr = approval.locator('img.approval-qr');
    // Submits the dialog with `password`, and approves on the phone what the screen shows.
    const connectWith = async (password, shot) => {
      await dialog.locator('#connect-password').fill(password);
      if (shot) await page.screenshot({ path: join(dir, shot) });
      await dialog.locator('button[type=submit]').click();
      await qr.waitFor();
      await eventually(() => qr.evaluate((img) => img.complete && img.naturalWidth > 0), 5000, 'the QR image');
      if (shot) await page.screenshot({ path: join(dir, 'journey-3-approve.png') });
      // The phone reads the code off the screen.
      const scanned = lan.readQR(await qr.screenshot(), 'camera-approval');
      assert.equal(lan.approveOnPhone(scanned).status, 200);
    };

    await connectWith('not-the-password');
    await approval.waitFor({ state: 'detached', timeout: 50000 });
    assert.equal(await dialog.locator('.status-line').textContent(),
      'The camera rejected the RTSP login. Check the camera or DVR username and password.');
    assert.equal(await dialog.locator('button[type=submit]').isEnabled(), true);
    assert.equal(cameraRequests().some((r) => r.camera.name === nameOf(pageCamera)), false, 'nothing saved on a refused login');
    assert.ok(!(await cameraNames()).includes(nameOf(pageCamera)));
    await page.screenshot({ path: join(dir, 'journey-2b-wrong-password.png') });

    await connectWith(Password, 'journey-2-connect.png');
    await eventually(async () => new URL(page.url()).hash === '#overview', 50000, 'the journey to end in Live View');
    await approval.waitFor({ state: 'detached' });
    assert.ok((await cameraNames()).includes(nameOf(pageCamera)));
    const sent = cameraRequests().filter((r) => r.camera.name === nameOf(pageCamera));
    assert.equal(sent.length, 1, 'the helper was asked for the camera once');
    assert.equal(sent[0].phoneApproved, true);
    assert.doesNotMatch(await page.content(), new RegExp(Password), 'the password is not left on the page');
    const tile = page.locator('#main', { hasText: nameOf(pageCamera) });
    await eventually(async () => (await tile.count()) === 1, 15000, 'the camera in Live View');
    await page.screenshot({ path: join(dir, 'journey-4-live-view.png') });
    // The ready report it refuses without a runtime folder (the page stops sending it on 405),
    // and the one refused login's answer.
    const left = unexpected(problems).filter((p) => !/dashboard-ready$/.test(p.url));
    const refused = (p) => /status of 409/.test(p.text) && p.url.endsWith('/api/cameras/phone-approval/result');
    assert.equal(left.filter(refused).length, 1);
    assert.deepEqual(left.filter((p) => !refused(p)), []);
  } finally {
    await context.close();
  }
});
