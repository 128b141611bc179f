// The recordings page's USB export dialog against the stand-in: the drive list and its
// sentences, the preselected single drive, saving a clip and a photo of the frame on
// screen, no closing while saving, and the answers it shows. Screenshots go under
// test-artifacts/.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { artifactDir, eventually, launchBrowser, openShell, unexpected } from './support/browser.mjs';
import { SourceDir, startStandIn } from './support/stand_in.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const video = readFileSync(join(SourceDir, 'dashboard/assets/sample-recording.mp4'));
const clip = { camera: 'door', name: '20260502T120000Z-RUN-C-000001.mp4', at: '2026-05-02T12:00:00Z', timeKind: 'saved', bytes: video.length };
const exportKey = `POST /api/recordings/door/${clip.name}/export`;
const driveA = { id: 'a'.repeat(64), name: 'CLIPS', size: 64000000000 };
const driveB = { id: 'b'.repeat(64), name: 'Stick', size: 8000000000 };

async function withPlayer(setup, run) {
  const s = await startStandIn();
  s.answer('GET /api/recordings', { json: [clip] });
  s.answer(`GET /api/recordings/door/${clip.name}`, { bytes: video, type: 'video/mp4' });
  setup(s);
  const { page, context, problems } = await openShell(browser, s.url, { hash: '#recordings' });
  try {
    await page.locator('.rec-item').first().click();
    await run(page, s);
    assert.deepEqual(unexpected(problems, { missingRoutes: ['/api/recordings/export/usb', `/api/recordings/door/${clip.name}/export`] })
      .filter((p) => !/status of (409|500|503)/.test(p.text)), []);
  } finally {
    await context.close();
    await s.close();
  }
}

const status = (page) => page.locator('.usb-export-dialog .usb-status').textContent();
const note = (page) => page.locator('.usb-export-dialog .usb-note').textContent();

test('a clip goes to the one drive, preselected, and the dialog cannot close while saving', async () => {
  let drives = [];
  let release;
  const held = new Promise((r) => { release = r; });
  await withPlayer((s) => {
    s.answer('GET /api/recordings/export/usb', () => ({ json: drives }));
    s.answer(exportKey, async () => {
      await held;
      return { json: { message: 'Saved to Korvel Vorn OS/Korvel-01.mp4. You can remove the USB drive.', ok: true } };
    });
  }, async (page, s) => {
    await page.getByRole('button', { name: 'Export clip to USB' }).click();
    const dialog = page.locator('.usb-export-dialog');
    await eventually(async () => (await dialog.locator('h2').textContent()) === 'Export clip to USB', 8000, 'the dialog');
    await eventually(async () => (await note(page)) === 'Plug a FAT32, exFAT or ext4 USB drive into Vorn OS.', 8000, 'no drive');
    assert.equal(await dialog.getByRole('button', { name: 'Save to USB' }).isDisabled(), true);
    drives = [driveA];
    // The list is asked again every 3 s.
    await eventually(async () => (await dialog.locator('.usb-drive').count()) === 1, 8000, 'the drive appears');
    assert.equal(await dialog.locator('.usb-drive').textContent(), ' CLIPS · 64.0 GB');
    assert.equal(await note(page), 'Files are saved in the Korvel Vorn OS folder.');
    assert.equal(await dialog.locator('input[type=radio]').isChecked(), true, 'a single drive is preselected');
    await page.screenshot({ path: join(artifactDir(), 'usb-export-one-drive.png') });

    await dialog.getByRole('button', { name: 'Save to USB' }).click();
    await eventually(async () => (await status(page)) === 'Saving… Keep the USB drive plugged in.', 8000, 'saving');
    assert.equal(await dialog.getByRole('button', { name: 'Close' }).isDisabled(), true);
    await page.keyboard.press('Escape');
    assert.equal(await dialog.evaluate((d) => d.open), true, 'Escape does not close it while saving');
    const post = s.requests(exportKey)[0];
    assert.deepEqual(JSON.parse(post.body), { volume: driveA.id, format: 'mp4', offset: null });
    assert.equal(post.headers['content-type'], 'application/json');
    release();
    await eventually(async () => (await status(page)) === 'Saved to Korvel Vorn OS/Korvel-01.mp4. You can remove the USB drive.', 8000, 'saved');
    assert.equal(await dialog.getByRole('button', { name: 'Done' }).isDisabled(), false);
    assert.equal(await dialog.getByRole('button', { name: 'Save to USB' }).isDisabled(), true, 'no second save');
    await page.screenshot({ path: join(artifactDir(), 'usb-export-saved.png') });
    await dialog.getByRole('button', { name: 'Done' }).click();
    await eventually(async () => (await page.locator('.usb-export-dialog').count()) === 0, 8000, 'the dialog goes');
  });
});

test('a photo of the frame on screen, with refusals shown as the appliance words them', async () => {
  let drivesAnswer = { status: 503, text: 'USB drives are temporarily unavailable.\n' };
  const answers = [
    { status: 409, json: { message: 'The USB drive is full. Free some space or use a different drive.', ok: false } },
    { status: 409, text: 'Another export is being prepared. Try again shortly\n' },
    { status: 500, text: '' },
  ];
  await withPlayer((s) => {
    s.answer('GET /api/recordings/export/usb', () => drivesAnswer);
    s.answer(exportKey, () => answers.shift());
  }, async (page, s) => {
    const photo = page.getByRole('button', { name: 'Save photo to USB' });
    await eventually(async () => !(await photo.isDisabled()), 15000, 'a frame on screen');
    await eventually(() => page.locator('.rec-stage video').evaluate((v) => v.currentTime > 0.5), 15000, 'playing');
    await photo.click();
    assert.equal(await page.locator('.rec-stage video').evaluate((v) => v.paused), true, 'the video pauses');
    const shownAt = await page.locator('.rec-stage video').evaluate((v) => v.currentTime);
    const dialog = page.locator('.usb-export-dialog');
    assert.equal(await dialog.locator('h2').textContent(), 'Save photo to USB');
    await eventually(async () => (await note(page)) === 'Could not read USB drives. Retrying…', 8000, 'unreadable');
    drivesAnswer = { json: [driveA, driveB] };
    await eventually(async () => (await dialog.locator('.usb-drive').count()) === 2, 8000, 'two drives');
    assert.equal(await dialog.getByRole('button', { name: 'Save to USB' }).isDisabled(), true, 'nothing chosen yet');
    await dialog.getByLabel(/Stick/).check();
    for (const expected of ['The USB drive is full. Free some space or use a different drive.',
      'Another export is being prepared. Try again shortly', 'Export failed. Check the USB drive and try again.']) {
      await dialog.getByRole('button', { name: 'Save to USB' }).click();
      await eventually(async () => (await status(page)) === expected, 8000, expected);
      await eventually(async () => !(await dialog.getByRole('button', { name: 'Save to USB' }).isDisabled()), 8000, 'a new try');
    }
    const posts = s.requests(exportKey).map((r) => JSON.parse(r.body));
    assert.equal(posts.length, 3);
    assert.equal(posts[0].volume, driveB.id);
    assert.equal(posts[0].format, 'jpg');
    assert.ok(Math.abs(posts[0].offset - shownAt) < 0.01, `offset ${posts[0].offset}, frame at ${shownAt}`);
    assert.equal(await dialog.getByRole('button', { name: 'Close' }).textContent(), 'Close');
    await page.screenshot({ path: join(artifactDir(), 'usb-export-photo-refused.png') });
  });
});
