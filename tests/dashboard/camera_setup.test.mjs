// The camera set-up forms and the installation card against the stand-in, and the
// Cameras screen of the real program in preview mode.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { answerCameraApproval, startStandIn } from './support/stand_in.mjs';
import { startPreview } from './support/preview_server.mjs';
import { artifactDir, eventually, launchBrowser, openShell, pauseClock, runClock, unexpected } from './support/browser.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const hikDvr = { id: 'k1', name: 'Hikvision DVR', address: '192.168.1.33', kind: 'dvr', vendor: 'Hikvision', protocols: ['SADP'], rtspPort: 8554, channels: 4 };
const ezviz = { id: 'e1', name: 'EZVIZ C6', address: '192.168.1.34', kind: 'camera', vendor: 'EZVIZ', protocols: ['RTSP'] };

const statusOf = (form) => form.locator('form > .status-line');
async function sees(form, text, ms = 15000) {
  await eventually(async () => (await statusOf(form).textContent()) === text, ms, JSON.stringify(text));
}

test('the add form moves the login out of the URL, tests the stream and saves with a code or the phone', async () => {
  const standIn = await startStandIn();
  standIn.answer('POST /api/cameras/discover', { json: [hikDvr, ezviz] });
  let testAnswer = { text: 'Video stream OK.\n' };
  standIn.answer('POST /api/cameras/test-stream', () => testAnswer);
  standIn.answer('POST /api/cameras', { json: { message: 'Camera front-door saved and its recorder started.', ok: true } });
  standIn.answer('POST /api/cameras/source', { json: { message: 'Camera source updated.', ok: true } });
  const { page, context, problems } = await openShell(browser, standIn.url, { hash: '#cameras' });
  try {
    const add = page.locator('.camera-setup').nth(0);
    const update = page.locator('.camera-setup').nth(1);
    await page.locator('.discovery-card').first().waitFor();
    assert.equal(await add.locator(':scope > summary').textContent(), 'Add RTSP camera');
    // Of two scanned devices of known makers, the only recorder fills the form by itself.
    await eventually(async () => (await add.locator('input[name=rtsp]').inputValue()) === 'rtsp://192.168.1.33:8554/Streaming/channels/101', 5000, 'auto fill');

    // A recorder's channel and Sub stream.
    await add.locator('input[name=channel]').fill('3');
    await add.locator('input[name=channel]').dispatchEvent('change');
    await add.locator('select[name=stream]').selectOption('sub');
    assert.equal(await add.locator('input[name=rtsp]').inputValue(), 'rtsp://192.168.1.33:8554/Streaming/channels/302');
    assert.equal(await add.locator('input[name=name]').inputValue(), 'camera-192-168-1-33-ch3');
    await sees(add, 'RTSP address filled. Enter the device login and test the video.');
    // Another device resets channel and stream; EZVIZ uses its one path and no channel.
    await add.locator('select[name=device]').selectOption('e1');
    assert.equal(await add.locator('input[name=rtsp]').inputValue(), 'rtsp://192.168.1.34:554/ch1/main');
    assert.equal(await add.locator('input[name=name]').inputValue(), 'camera-192-168-1-34');
    assert.equal(await add.locator('input[name=channel]').isVisible(), false);
    assert.equal(await add.locator('input[name=channel]').inputValue(), '1');

    // The login typed into the URL lands, decoded, in its own fields.
    const url = add.locator('input[name=rtsp]');
    await add.locator('select[name=device]').selectOption('');
    await url.fill('rtsp://adm%40in:p%3Ass@192.168.1.20:554/live');
    assert.equal(await url.inputValue(), 'rtsp://192.168.1.20:554/live');
    assert.equal(await add.locator('input[name=username]').inputValue(), 'adm@in');
    assert.equal(await add.locator('input[name=password]').inputValue(), 'p:ss');
    await url.fill('rtsp://other:login@192.168.1.20:554/live');
    assert.equal(await url.inputValue(), 'rtsp://192.168.1.20:554/live');
    await sees(add, 'The URL login was removed. Check the separate username and password fields.');
    assert.equal(await add.locator('input[name=username]').inputValue(), 'adm@in', 'the fields keep what the owner typed');

    // A password without a user name sends nothing.
    await add.locator('input[name=username]').fill('');
    await add.locator('button', { hasText: 'Test video stream' }).click();
    await sees(add, 'Enter the camera username.');
    assert.equal(standIn.requests('POST /api/cameras/test-stream').length, 0);
    await add.locator('input[name=username]').fill('adm@in');

    // A stream test sends the login encoded into the URL; a change meanwhile voids its answer.
    await add.locator('button', { hasText: 'Test video stream' }).click();
    await sees(add, 'Video stream OK.');
    assert.deepEqual(JSON.parse(standIn.requests('POST /api/cameras/test-stream')[0].body), { rtsp: 'rtsp://adm%40in:p%3Ass@192.168.1.20:554/live' });
    testAnswer = { text: 'Video stream OK.\n', delayMs: 1500 };
    await add.locator('button', { hasText: 'Test video stream' }).click();
    await sees(add, 'Waiting for a video frame from the camera…');
    assert.equal(await add.locator('button', { hasText: 'Save and start recorder' }).isDisabled(), true);
    await url.fill('rtsp://192.168.1.20:554/live2');
    await sees(add, 'Stream settings changed. Test the new settings.');
    // Unparseable URLs are refused before anything is sent.
    await url.fill('rtsp://192.168.1.20/live #1');
    await add.locator('button', { hasText: 'Test video stream' }).click();
    await sees(add, 'Enter a complete RTSP URL.');
    await url.fill('rtsp://192.168.1.20:554/live');

    // A camera ID the appliance would refuse is caught at its field, with the rule and a
    // suggestion made of what was typed, and nothing is sent.
    const problemOf = (name) => add.locator(`input[name=${name}] ~ .field-error`);
    await add.locator('input[name=name]').fill('Front Door');
    await add.locator('button', { hasText: 'Save and start recorder' }).click();
    await problemOf('name').filter({ hasText: 'Use 1–48 lowercase letters, digits and hyphens, starting with a letter or digit, such as "front-door".' }).waitFor();
    assert.equal(await add.locator('input[name=name]').getAttribute('aria-invalid'), 'true');
    assert.equal(await page.evaluate(() => document.activeElement?.name), 'name', 'the wrong field has the focus');
    await page.screenshot({ path: join(artifactDir(), 'camera-setup-id-refused.png') });
    assert.equal(standIn.requests('POST /api/cameras').length + standIn.requests('POST /api/cameras/phone-approval').length, 0);
    // The recording window, then a save with a maintenance code.
    await add.locator('input[name=name]').fill('front-door');
    assert.equal(await problemOf('name').isHidden(), true, 'typing clears the field\'s problem');
    await add.locator('input[name=recordingWindow]').fill('22:00-22:00');
    await add.locator('button', { hasText: 'Save and start recorder' }).click();
    await problemOf('recordingWindow').filter({ hasText: 'Enter a daily recording window such as 22:00-06:00 with different start and end times.' }).waitFor();
    await add.locator('input[name=recordingWindow]').fill('22:00-06:00');
    await add.locator('input[name=retentionDays]').fill('30');
    await add.locator('summary', { hasText: 'Use maintenance code' }).click();
    await add.locator('input[name=code]').fill('0123456789abcdef01234567');
    await page.screenshot({ path: join(artifactDir(), 'camera-setup-add-form.png') });
    await add.locator('button', { hasText: 'Save and start recorder' }).click();
    await sees(add, 'Camera front-door saved and its recorder started.');
    assert.deepEqual(JSON.parse(standIn.requests('POST /api/cameras')[0].body), {
      camera: { name: 'front-door', rtsp: 'rtsp://adm%40in:p%3Ass@192.168.1.20:554/live', recordingWindow: '22:00-06:00', retentionDays: 30 },
      code: '0123456789abcdef01234567',
    });
    assert.equal(await add.locator('input[name=rtsp]').inputValue(), '', 'the form is cleared');
    assert.equal(await add.locator('a', { hasText: 'Open Live View' }).isVisible(), true);
    await add.locator('input[name=name]').fill('x');
    assert.equal(await add.locator('a', { hasText: 'Open Live View' }).isVisible(), false, 'any input hides the link');

    // Without a code the phone approves.
    const seen = answerCameraApproval(standIn, 'POST /api/cameras/phone-approval', { status: 200, json: { message: 'Camera porch saved.', ok: true } });
    await add.locator('input[name=name]').fill('porch');
    await url.fill('rtsp://192.168.1.21/stream');
    await add.locator('button', { hasText: 'Save and start recorder' }).click();
    await sees(add, 'Camera porch saved.');
    assert.deepEqual(seen.starts, [{ camera: { name: 'porch', rtsp: 'rtsp://192.168.1.21/stream', recordingWindow: '' } }]);
    assert.equal(await add.locator('a', { hasText: 'Open Live View' }).isVisible(), true);

    // The update form has no device, channel, window or retention fields and sends editSource.
    await update.locator(':scope > summary').click();
    assert.equal(await update.locator(':scope > summary').textContent(), 'Update camera source');
    assert.equal(await update.locator('select[name=device], input[name=channel], input[name=recordingWindow], input[name=retentionDays]').count(), 0);
    assert.match(await update.textContent(), /Approve the new source with your paired phone\./);
    await update.locator('input[name=name]').fill('porch');
    await update.locator('input[name=rtsp]').fill('rtsp://192.168.1.22/stream');
    await update.locator('summary', { hasText: 'Use maintenance code' }).click();
    await update.locator('input[name=code]').fill('0123456789abcdef01234567');
    await update.locator('button', { hasText: 'Save new RTSP URL' }).click();
    await sees(update, 'Camera source updated.');
    assert.deepEqual(JSON.parse(standIn.requests('POST /api/cameras/source')[0].body),
      { camera: { name: 'porch', rtsp: 'rtsp://192.168.1.22/stream', editSource: true }, code: '0123456789abcdef01234567' });
    assert.deepEqual(unexpected(problems), []);
  } finally {
    await context.close();
    await standIn.close();
  }
});

test('the installation card lists cameras, redraws only on changes and marks or deletes after the phone', async () => {
  const standIn = await startStandIn();
  let cameras = [
    { name: 'camera-192-168-1-30-ch1', deviceName: 'Dahua NVR', channel: 1, notInstalled: false, videoLost: false, online: true },
    { name: 'camera-192-168-1-41', notInstalled: true, videoLost: false },
    { name: 'front-door', notInstalled: false, videoLost: true },
  ];
  standIn.answer('GET /api/cameras', (req) => ({ json: req.query.includes('includeNotInstalled=1') ? cameras : [] }));
  const seen = answerCameraApproval(standIn, 'POST /api/cameras/phone-approval', { status: 200, json: { message: 'Installation saved.', ok: true } });
  const { page, context, problems } = await openShell(browser, standIn.url, { hash: '#cameras' });
  try {
    const card = page.locator('.installation-card');
    const rows = card.locator('.installation-row');
    await eventually(async () => (await rows.count()) === 3, 15000, 'three rows');
    // Each row names its camera; the device, when it is more than a generic "IP camera", goes below.
    assert.deepEqual(await rows.locator('.camera-label').allTextContents(), ['Camera (192.168.1.30.ch1)', 'Camera (192.168.1.41)', 'front-door']);
    assert.deepEqual(await rows.locator('.camera-device').allTextContents(), ['Dahua NVR · Channel 1']);
    assert.deepEqual(await rows.locator('.camera-state').allTextContents(), ['Installed', 'Not installed', 'No video · Recording paused']);
    assert.deepEqual(await rows.locator('button').allTextContents(), ['Mark not installed', 'Delete', 'Mark installed', 'Delete', 'Mark not installed', 'Delete']);
    await page.screenshot({ path: join(artifactDir(), 'camera-installation.png') });

    // Other fields change: no redraw. The state changes: redraw.
    await rows.first().evaluate((n) => { n.dataset.marked = 'yes'; });
    cameras = cameras.map((c) => ({ ...c, online: false }));
    const loads = () => standIn.requests('GET /api/cameras').filter((r) => r.query.includes('includeNotInstalled')).length;
    let before = loads();
    await card.locator('button', { hasText: 'Refresh cameras' }).click();
    await eventually(() => loads() > before, 5000, 'reload');
    await standIn.settled();
    assert.equal(await rows.first().getAttribute('data-marked'), 'yes');

    await rows.first().locator('button', { hasText: 'Mark not installed' }).click();
    await eventually(async () => (await card.locator(':scope > .status-line').textContent()) === 'Installation saved.', 15000, 'approval message');
    assert.deepEqual(seen.starts.at(-1), { camera: { name: 'camera-192-168-1-30-ch1', editInstallation: true, notInstalled: true } });

    cameras[0] = { ...cameras[0], notInstalled: true };
    before = loads();
    await card.locator('button', { hasText: 'Refresh cameras' }).click();
    await eventually(async () => (await rows.first().getAttribute('data-marked')) === null, 5000, 'redraw');
    assert.equal(await rows.first().locator('.camera-state').textContent(), 'Not installed');

    // Deleting asks once, in the dashboard's own dialog, with the camera's name and three
    // explicit choices; Cancel sends nothing, and each removal choice goes with the request.
    await rows.nth(1).locator('button', { hasText: 'Delete' }).click();
    const question = page.locator('dialog.confirm-dialog[open]');
    assert.equal(await question.locator('.confirm-message').textContent(), 'Permanently remove Camera (192.168.1.41) from Vorn OS?');
    assert.deepEqual(await question.locator('button').allTextContents(), ['Remove camera, keep recordings', 'Remove camera and recordings', 'Cancel']);
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Cancel');
    await page.screenshot({ path: join(artifactDir(), 'camera-remove-question.png') });
    await page.keyboard.press('Escape');
    await question.waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Delete', 'the focus goes back to the row');
    await rows.nth(0).locator('button', { hasText: 'Delete' }).click();
    await question.getByRole('button', { name: 'Cancel' }).click();
    await question.waitFor({ state: 'detached' });
    assert.equal(seen.starts.length, 1, 'a cancelled removal sends nothing');
    await rows.nth(1).locator('button', { hasText: 'Delete' }).click();
    await question.getByRole('button', { name: 'Remove camera, keep recordings' }).click();
    await eventually(() => seen.starts.length === 2, 5000, 'removal approval');
    assert.deepEqual(seen.starts.at(-1), { camera: { name: 'camera-192-168-1-41', deleteCamera: true, deleteRecordings: false } });
    // The approval dialog opens once the start is answered and closes when the phone's answer is in.
    await page.locator('dialog.camera-approval-dialog').waitFor({ timeout: 15000 });
    await page.locator('dialog.camera-approval-dialog').waitFor({ state: 'detached', timeout: 15000 });

    // A cancelled approval.
    standIn.answer('POST /api/cameras/phone-approval/result', { status: 202, json: { state: 'pending' } });
    await rows.nth(2).locator('button', { hasText: 'Mark not installed' }).click();
    await page.locator('dialog.camera-approval-dialog button', { hasText: 'Cancel' }).click();
    await eventually(async () => (await card.locator(':scope > .status-line').textContent()) === 'Installation change cancelled.', 5000, 'cancelled');
    await page.locator('dialog.camera-approval-dialog').waitFor({ state: 'detached', timeout: 5000 });
    assert.deepEqual(unexpected(problems), []);
  } finally {
    await context.close();
    await standIn.close();
  }
});

test('the installation list reloads 10 s after each answer and stops once the screen is left', async () => {
  const standIn = await startStandIn();
  standIn.answer('GET /api/cameras', (req) => ({ json: req.query.includes('includeNotInstalled=1') ? [{ name: 'porch' }] : [] }));
  const loads = () => standIn.requests('GET /api/cameras').filter((r) => r.query.includes('includeNotInstalled=1'));
  const { page, context } = await openShell(browser, standIn.url, { hash: '#cameras', clock: Date.now() });
  try {
    await page.locator('.installation-row').waitFor({ timeout: 15000 });
    await pauseClock(page);
    await standIn.settled();
    await runClock(page, 9000, 500);
    assert.equal(loads().length, 1);
    await runClock(page, 2000, 250);
    await eventually(() => loads().length === 2, 10000, 'the second load');
    await runClock(page, 25000, 500);
    await standIn.settled();
    assert.ok(loads().length >= 3 && loads().length <= 4, `${loads().length} loads in about 36 s`);
    const sorted = loads();
    for (let i = 1; i < sorted.length; i++) assert.ok(sorted[i].start >= sorted[i - 1].end, 'never two at once');
    await page.evaluate(() => { window.location.hash = '#storage'; });
    await page.locator('#main h1', { hasText: 'Storage' }).waitFor();
    const count = loads().length;
    await runClock(page, 40000, 2000);
    assert.equal(loads().length, count, 'no reload after the card left the page');
  } finally {
    await context.close();
    await standIn.close();
  }
});

test('preview: the sample device, the sample code and nothing that changes the appliance', async () => {
  const server = await startPreview(process.env.VORN_EXECUTABLE);
  const { page, context, problems } = await openShell(browser, server.url, { hash: '#cameras' });
  const sent = [];
  page.on('request', (r) => { if (r.method() !== 'GET') sent.push(`${r.method()} ${new URL(r.url()).pathname}`); });
  try {
    const card = page.locator('.discovery-card');
    await card.waitFor({ timeout: 15000 });
    assert.equal(await page.locator('.discovery .status-line').textContent(), 'Sample devices · Local preview');
    assert.equal(await card.locator('h4').textContent(), 'Hikvision DVR (example)');
    assert.equal(await card.locator('.device-state').textContent(), 'Discovered · RTSP login required');
    assert.deepEqual(await card.locator(':scope > .dialog-actions button').allTextContents(), ['Set up RTSP']);
    assert.deepEqual(await card.locator('.advanced-tools button').allTextContents(), ['Bind device']);
    assert.equal(await page.locator('.discovery-head button', { hasText: 'Batch settings' }).isVisible(), false);
    assert.equal(await page.locator('.installation-card .status-line').textContent(), 'Installation settings are available on an installed Vorn OS.');

    const add = page.locator('.camera-setup').first();
    assert.equal(await add.locator('button', { hasText: 'Test video stream' }).isVisible(), false);
    assert.match(await add.locator('.guidance').textContent(), /^Preview only\. Try rtsp:\/\/192\.0\.2\.10\/stream with sample code 597304862719530648271953\.$/);
    assert.equal(await add.locator('.maintenance-code').evaluate((d) => d.open), true);
    assert.equal(await add.locator('input[name=rtsp]').inputValue(), 'rtsp://192.0.2.20:554/Streaming/channels/101', 'the sample recorder fills the form');
    await page.screenshot({ path: join(artifactDir(), 'cameras-preview.png'), fullPage: true });

    // "Set up RTSP" brings the form above into view with the cursor in the first empty field.
    await add.locator('input[name=name]').fill('');
    await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
    await card.locator(':scope > .dialog-actions button', { hasText: 'Set up RTSP' }).click();
    assert.equal(await page.evaluate(() => document.activeElement?.name), 'username');
    const formTop = await add.evaluate((f) => f.getBoundingClientRect().top);
    const barBottom = await page.locator('#topbar').evaluate((b) => b.getBoundingClientRect().bottom);
    assert.ok(formTop >= barBottom - 1 && formTop < 800, `the form starts at ${formTop}`);

    // Preview refuses the camera IDs the appliance refuses.
    await add.locator('input[name=name]').fill('Front Door');
    await add.locator('input[name=code]').fill('597304862719530648271953');
    await add.locator('button', { hasText: 'Save and start recorder' }).click();
    await add.locator('input[name=name] ~ .field-error', { hasText: 'such as "front-door"' }).waitFor();
    assert.equal(await statusOf(add).textContent(), '');
    await add.locator('input[name=name]').fill('front-door');

    await add.locator('input[name=code]').fill('111111111111111111111111');
    await add.locator('button', { hasText: 'Save and start recorder' }).click();
    await sees(add, 'Use the displayed sample approval code.');
    await add.locator('input[name=code]').fill('597304862719530648271953');
    await add.locator('button', { hasText: 'Save and start recorder' }).click();
    await sees(add, 'Sample camera setup complete. Local preview only.');
    assert.equal(await add.locator('input[name=rtsp]').inputValue(), '');
    await page.locator('.discovery button', { hasText: 'Scan LAN' }).click();
    await eventually(async () => (await page.locator('.discovery .status-line').textContent()) === 'Sample devices · Local preview', 15000, 'rescan');
    assert.deepEqual([...new Set(sent)].filter((s) => s !== 'POST /api/health/dashboard-ready'), ['POST /api/cameras/discover']);
    assert.deepEqual(unexpected(problems, { missingRoutes: ['/api/cameras/bound'] }), []);
  } finally {
    await context.close();
    await server.close();
  }
});
