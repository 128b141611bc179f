// The Media Library page against the stand-in (folders, pages, thumbnails, the viewer and the
// organise dialog) and its preview samples as the real program serves them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { DashboardDir, startStandIn } from './support/stand_in.mjs';
import { startPreview } from './support/preview_server.mjs';
import { artifactDir, eventually, launchBrowser, openShell, unexpected } from './support/browser.mjs';

const executable = process.env.VORN_EXECUTABLE ?? '';
const available = executable !== '' && existsSync(executable);
const sample = readFileSync(join(DashboardDir, 'assets', 'sample-cameras.jpg'));

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const photos = (n) => Array.from({ length: n }, (_, i) => ({ name: `IMG_${String(i).padStart(3, '0')}.jpg`, kind: 'image', size: 1000 + i }));

test('the media page browses folders, pages, thumbnails and organises Phone uploads', async () => {
  const standIn = await startStandIn();
  const many = photos(61);
  let organizeCalls = 0;
  standIn.answer('GET /api/media', (req) => {
    const q = new URLSearchParams(req.query);
    const path = q.get('path');
    if (path === '.') return { json: { entries: [{ name: 'Phone uploads', kind: 'folder' }, { name: 'Empty', kind: 'folder' }, { name: 'Gone', kind: 'folder' }, { name: 'song.mp3', kind: 'audio', size: 3 }] } };
    if (path === 'Empty') return { json: { entries: [] } };
    if (path === 'Gone') return { status: 503, text: 'Media disk unavailable. Check Storage.\n' };
    if (path === 'Phone uploads') {
      const offset = Number(q.get('offset') ?? 0);
      return offset === 0 ? { json: { entries: many.slice(0, 60), next: 60 } } : { json: { entries: many.slice(60) } };
    }
    return { status: 404, text: '404 page not found\n' };
  });
  standIn.answer('GET /api/media/file', (req) => {
    const q = new URLSearchParams(req.query);
    if (q.get('path') === 'Phone uploads/IMG_001.jpg') return { status: 404, text: '404 page not found\n' };
    return { bytes: sample, type: 'image/jpeg' };
  });
  standIn.answer('POST /api/media/organize', () => {
    organizeCalls += 1;
    return organizeCalls === 1 ? { status: 409, text: 'That name is already in use.\n' } : { status: 204 };
  });
  const { page, context, problems } = await openShell(browser, standIn.url, { hash: '#media' });
  try {
    const tiles = page.locator('.media-tile');
    await eventually(async () => (await tiles.count()) === 4, 5000, 'top folder');
    assert.deepEqual(await page.locator('.media-kind').allTextContents(), ['Folder', 'Folder', 'Folder', 'Audio']);
    assert.equal(await page.getByRole('button', { name: 'New folder' }).count(), 0, 'organising only inside Phone uploads');

    await page.getByRole('button', { name: 'Folder: Empty' }).click();
    await eventually(async () => (await page.locator('.media-status').textContent()) === 'This folder has no supported media.', 5000, 'empty text');
    await page.locator('.media-crumbs').getByRole('button', { name: 'Media Library' }).click();
    await page.getByRole('button', { name: 'Folder: Gone' }).click();
    await eventually(async () => (await page.locator('.media-status').textContent()) === 'Media disk unavailable. Check Storage.', 5000, '503 text');

    await page.locator('.media-crumbs').getByRole('button', { name: 'Media Library' }).click();
    await page.getByRole('button', { name: 'Folder: Phone uploads' }).click();
    await eventually(async () => (await tiles.count()) === 60, 5000, 'first page');
    const more = page.getByRole('button', { name: 'Load more' });
    assert.equal(await more.isVisible(), true);
    await more.click();
    await eventually(async () => (await tiles.count()) === 61, 5000, 'second page');
    assert.equal(await more.isVisible(), false);
    assert.deepEqual(await page.locator('.media-crumbs').textContent(), 'Media Library / Phone uploads');
    // Thumbnails load lazily; the one that fails is dropped, leaving the label.
    await eventually(async () => (await tiles.nth(0).locator('img.media-thumb').evaluate((i) => i.complete && i.naturalWidth > 0)), 5000, 'thumbnail');
    await eventually(async () => (await tiles.nth(1).locator('img').count()) === 0, 5000, 'failed thumbnail dropped');
    const thumbs = standIn.requests('GET /api/media/file');
    assert.ok(thumbs.every((e) => new URLSearchParams(e.query).get('thumbnail') === '1'));
    await page.screenshot({ path: join(artifactDir(), 'media-phone-uploads.png') });

    await tiles.nth(0).getByRole('button', { name: 'Move or rename' }).click();
    const field = page.getByLabel('New path within Phone uploads');
    assert.equal(await field.inputValue(), 'IMG_000.jpg');
    await field.fill('Trip/IMG_000.jpeg');
    await page.getByRole('button', { name: 'Move', exact: true }).click();
    await eventually(async () => (await page.locator('.media-dialog [role=alert]').textContent()) === 'That name is already in use.', 5000, '409 text');
    await page.getByRole('button', { name: 'Move', exact: true }).click();
    await eventually(async () => (await page.locator('.media-dialog').count()) === 0, 5000, 'dialog closed');
    const sent = standIn.requests('POST /api/media/organize').map((e) => JSON.parse(e.body));
    assert.deepEqual(sent[1], { action: 'move', source: 'Phone uploads/IMG_000.jpg', target: 'Phone uploads/Trip/IMG_000.jpeg' });

    await page.getByRole('button', { name: 'New folder' }).click();
    await page.getByLabel('New folder name').fill('a/b');
    await page.getByRole('button', { name: 'Create' }).click();
    assert.equal(await page.locator('.media-dialog [role=alert]').textContent(), 'Enter a single folder name.');
    await page.getByLabel('New folder name').fill('Trip');
    await page.getByRole('button', { name: 'Create' }).click();
    await eventually(async () => (await page.locator('.media-dialog').count()) === 0, 5000, 'folder dialog closed');
    const last = standIn.requests('POST /api/media/organize').map((e) => JSON.parse(e.body)).at(-1);
    assert.deepEqual(last, { action: 'folder', source: '', target: 'Phone uploads/Trip' });

    await tiles.nth(0).getByRole('button', { name: /^Photo: / }).click();
    await eventually(async () => page.locator('.media-dialog img.media-view').evaluate((i) => i.complete && i.naturalWidth > 0), 5000, 'photo in the viewer');
    await page.screenshot({ path: join(artifactDir(), 'media-viewer.png') });
    // The refusals this test asked for show in the console; nothing else may.
    const asked = (p) => /status of (503|409)/.test(p.text) && /\/api\/media(\?path=Gone|\/organize)/.test(p.url);
    assert.deepEqual(unexpected(problems.filter((p) => !asked(p)), { missingRoutes: ['/api/media/file'] }), []);
  } finally {
    await context.close();
    await standIn.close();
  }
});

test('the preview shows the two samples and calls nothing', { skip: available ? false : 'korvel-vorn is not built' }, async () => {
  const server = await startPreview(executable);
  const { page, context } = await openShell(browser, server.url, { hash: '#media' });
  const calls = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname.startsWith('/api/media')) calls.push(r.url()); });
  try {
    await eventually(async () => (await page.locator('.media-tile').count()) === 2, 5000, 'samples');
    assert.equal(await page.locator('.media-status').textContent(), 'Sample media · Local preview');
    assert.deepEqual(await page.locator('.media-kind').allTextContents(), ['Folder', 'Photo']);
    assert.equal(await page.getByRole('button', { name: 'Load more' }).isVisible(), false);
    await eventually(async () => page.locator('.media-tile img').evaluate((i) => i.complete && i.naturalWidth > 0), 5000, 'sample image');
    assert.deepEqual(calls, []);
    await page.screenshot({ path: join(artifactDir(), 'media-preview.png') });
  } finally {
    await context.close();
    await server.close();
  }
});
