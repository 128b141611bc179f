// The live wall's layouts in the browser: the server's layout taken or the browser's sent,
// camera order, grids with sponsored tiles in the last row, the focus view and its strip,
// the slideshow under a fake clock, arranging and the jump to a Guard alert.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { artifactDir, launchBrowser, openShell, eventually, pauseClock, runClock, unexpected } from './support/browser.mjs';
import { DashboardDir } from './support/stand_in.mjs';
import { startLiveStandIn } from './live_stand_in.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const LayoutKey = 'korvel-vorn-overview-layout';
const camerasOf = (...names) => names.map((name) => ({ name, online: true, recording: true }));
const wallNames = (page) => page.locator('.live-grid .live-tile').evaluateAll((t) => t.map((n) => n.dataset.camera));
const layout = (over) => ({ mode: 'auto', order: [], selected: '', seconds: 10, sliding: false, alerts: true, ...over });
const feed = {
  enabled: true, rotationSeconds: 15, bannerAds: [],
  blockAds: [{ id: 'b1', title: 'One', placement: 'VORN_OS_BLOCK', creativeType: 'RICH_CARD', targetUrl: '/x', accentColor: '#38bdf8' },
    { id: 'b2', title: 'Two', placement: 'VORN_OS_BLOCK', creativeType: 'RICH_CARD', targetUrl: '/y', accentColor: 'red' }],
};

async function wall() {
  const s = await startLiveStandIn();
  s.live.frame = join(DashboardDir, 'assets', 'sample-cameras.jpg');
  s.shell.answer('GET /api/ads/qr', { text: '' });
  return s;
}

test('the server\'s layout orders the wall; grids fill their last row with sponsored tiles', async () => {
  const s = await wall();
  s.shell.answer('GET /api/cameras', { json: camerasOf('cam10', 'cam2', 'Door', 'cam1') });
  s.shell.answer('GET /api/live/layout', { json: layout({ mode: '3', order: ['Door'] }) });
  s.shell.answer('GET /api/ads', { json: feed });
  const { page, context, problems } = await openShell(browser, s.url, { hash: '#overview' });
  try {
    await eventually(async () => (await page.locator('.live-grid .live-tile').count()) === 4, 8000, 'four tiles');
    await eventually(async () => (await page.locator('.ad-tile').count()) === 2, 5000, 'two sponsored tiles');
    assert.deepEqual(await wallNames(page), ['Door', 'cam1', 'cam2', 'cam10'], 'order first, then names by number');
    assert.equal(await page.locator('.live-grid').evaluate((g) => getComputedStyle(g).gridTemplateColumns.split(' ').length), 3);
    assert.deepEqual(await page.locator('.ad-tile').evaluateAll((t) => t.map((n) => n.dataset.ad)), ['b1', 'b2']);
    assert.equal(await page.locator('.ad-tile[data-ad="b1"]').evaluate((n) => n.style.getPropertyValue('--ad-accent')), '#38bdf8');
    assert.equal(await page.locator('.ad-tile[data-ad="b2"]').evaluate((n) => n.style.getPropertyValue('--ad-accent')), '',
      'an accent that is not #rrggbb is ignored');
    assert.equal(await page.locator('.ad-tile img.ad-qr').first().getAttribute('alt'), 'Scan ad QR');
    const stored = JSON.parse(await page.evaluate((k) => localStorage.getItem(k), LayoutKey));
    assert.equal(stored.mode, '3');
    assert.equal(s.shell.requests('PUT /api/live/layout').length, 0, 'a taken server layout is not sent back');
    await page.screenshot({ path: join(artifactDir(), 'live-layout-grid.png') });

    // A click on a sponsored tile reports its id.
    await page.locator('.ad-tile[data-ad="b1"]').click();
    await eventually(async () => s.shell.requests('POST /api/ads/click').length === 1, 3000, 'the click report');
    assert.deepEqual(JSON.parse(s.shell.requests('POST /api/ads/click')[0].body), { id: 'b1' });

    // Three cameras in three columns leave no cell free.
    s.shell.answer('GET /api/cameras', { json: camerasOf('cam2', 'Door', 'cam1') });
    await eventually(async () => (await page.locator('.live-grid .live-tile').count()) === 3, 5000, 'three tiles');
    assert.equal(await page.locator('.ad-tile').count(), 0);

    // Choosing "2 columns" is stored and sent.
    await page.getByLabel('Layout').selectOption({ label: '2 columns' });
    await eventually(async () => s.shell.requests('PUT /api/live/layout').length === 1, 3000, 'the layout sent');
    assert.equal(JSON.parse(s.shell.requests('PUT /api/live/layout')[0].body).mode, '2');
    assert.equal(await page.locator('.live-grid').evaluate((g) => getComputedStyle(g).gridTemplateColumns.split(' ').length), 2);
    assert.equal(await page.locator('.ad-tile').count(), 1, 'one free cell in the last row of two columns');
    assert.deepEqual(unexpected(problems, { missingRoutes: ['/api/ads/click'] }), []);
  } finally {
    await context.close();
    await s.close();
  }
});

test('the browser\'s own layout goes to a server that has none, and the slideshow walks the online cameras', async () => {
  const s = await wall();
  const cameras = [...camerasOf('a', 'b'), { name: 'c', online: false }, ...camerasOf('d')];
  s.shell.answer('GET /api/cameras', { json: cameras });
  const mine = layout({ mode: 'focus', selected: 'a', seconds: 5, sliding: true });
  const { page, context, problems } = await openShell(browser, s.url, {
    hash: '#overview', storage: { [LayoutKey]: JSON.stringify(mine) }, clock: new Date('2026-12-27T12:00:00Z'),
  });
  try {
    await eventually(async () => s.shell.requests('PUT /api/live/layout').length === 1, 8000, 'the stored layout sent');
    assert.deepEqual(JSON.parse(s.shell.requests('PUT /api/live/layout')[0].body), mine);
    await eventually(async () => (await page.locator('.layout-large .live-tile').count()) === 1, 8000, 'the large camera');
    const large = () => page.locator('.layout-large .live-tile').getAttribute('data-camera');
    assert.equal(await large(), 'a');
    assert.deepEqual(await page.locator('.layout-strip .live-tile').evaluateAll((t) => t.map((n) => n.dataset.camera)), ['b', 'c', 'd']);

    // From here on only the test moves the clock.
    await pauseClock(page);
    const until = async (name) => {
      for (let i = 0; i < 12 && (await large()) !== name; i += 1) await runClock(page, 1000);
      assert.equal(await large(), name);
    };
    await until('b');
    assert.equal(await page.locator('.layout-note').textContent(), 'Slideshow · b');
    await runClock(page, 3500);
    assert.equal(await large(), 'b', 'five seconds on each camera');
    await runClock(page, 2500);
    assert.equal(await large(), 'd', 'the offline camera skipped');
    await runClock(page, 6000);
    assert.equal(await large(), 'a', 'after the last comes the first');
    await page.screenshot({ path: join(artifactDir(), 'live-layout-slideshow.png') });

    // Choosing a grid ends the slideshow; a click on a small camera in focus features it.
    // (The wall went to its idle kiosk state meanwhile: a touch brings the toolbar back.)
    await page.mouse.move(30, 300);
    await page.mouse.move(40, 310);
    await page.getByLabel('Layout').waitFor({ state: 'visible', timeout: 5000 });
    await page.getByLabel('Layout').selectOption({ label: 'Auto grid' });
    assert.equal(await page.getByLabel('Slideshow', { exact: true }).isChecked(), false);
    await page.getByLabel('Layout').selectOption({ label: 'One large + small cameras' });
    await page.locator('.layout-strip .live-tile[data-camera="d"] .live-picture').click();
    await eventually(async () => (await large()) === 'd', 3000, 'd featured');
    assert.equal(await page.locator('dialog.live-dialog').count(), 0, 'no camera dialog opened');
    assert.equal(JSON.parse(await page.evaluate((k) => localStorage.getItem(k), LayoutKey)).selected, 'd');

    // Arranging: moving d up rewrites the whole order, and the server gets it.
    await page.getByRole('button', { name: 'Arrange cameras' }).click();
    await page.getByRole('button', { name: 'Move d up' }).click();
    const puts = s.shell.requests('PUT /api/live/layout');
    await eventually(async () => JSON.parse(s.shell.requests('PUT /api/live/layout').at(-1).body).order.length === 4, 3000, 'the order sent');
    assert.deepEqual(JSON.parse(s.shell.requests('PUT /api/live/layout').at(-1).body).order, ['a', 'b', 'd', 'c']);
    assert.ok(puts.length >= 2);
    await page.getByRole('button', { name: 'Done' }).click();
    assert.deepEqual(await page.locator('.layout-strip .live-tile').evaluateAll((t) => t.map((n) => n.dataset.camera)), ['a', 'b', 'c']);

    // A fresh Guard event on a camera of the wall features it; an old one, or one for a
    // camera elsewhere, does nothing.
    const publish = (detail) => page.evaluate((d) => {
      document.dispatchEvent(new CustomEvent('vorn-guard-latest', { detail: { ...d, at: Date.now() + d.at } }));
    }, detail);
    await publish({ camera: 'b', name: 'Person at b', at: -31000 });
    await publish({ camera: 'elsewhere', name: 'Person', at: 0 });
    assert.equal(await large(), 'd');
    await publish({ camera: 'b', name: 'Person at b', at: 0 });
    await eventually(async () => (await large()) === 'b', 3000, 'the alert camera featured');
    assert.equal(await page.locator('.layout-note').textContent(), 'Guard alert · Person at b');
    assert.deepEqual(unexpected(problems), []);
  } finally {
    await context.close();
    await s.close();
  }
});

// The wall's box, the room under the top bar, and whether captions cover pictures.
const wallBox = (page) => page.evaluate(() => {
  const grid = document.querySelector('.live-grid').getBoundingClientRect();
  const frame = document.querySelector('.live-grid').parentElement.getBoundingClientRect();
  const top = document.getElementById('topbar').getBoundingClientRect().bottom;
  const covered = [...document.querySelectorAll('.live-grid .live-tile')].some((t) => {
    const p = t.querySelector('.live-picture').getBoundingClientRect();
    const c = t.querySelector('.tile-caption').getBoundingClientRect();
    return c.height > 0 && c.top < p.bottom - 1;
  });
  return { width: grid.width, height: grid.height, frameWidth: frame.width, room: innerHeight - top, covered };
});
const columns = (page) => page.locator('.live-grid').evaluate((g) => getComputedStyle(g).gridTemplateColumns.split(' ').length);

test('at 1280×800 the auto grid fits the count, every layout fits the screen and full screen is only video', async () => {
  const s = await wall();
  let cameras = camerasOf('cam1', 'cam2');
  s.shell.answer('GET /api/cameras', () => ({ json: cameras }));
  s.shell.answer('GET /api/live/layout', { json: layout({ mode: 'auto' }) });
  const { page, context, problems } = await openShell(browser, s.url, { hash: '#overview', viewport: { width: 1280, height: 800 } });
  try {
    // 1, 2, 2×2, 3×3: no column is left empty.
    // Input now and then keeps the page out of idle kiosk mode, which hides the toolbar.
    let x = 0;
    const wake = () => page.mouse.move(100 + (x++ % 50), 300);
    for (const [count, want] of [[2, 2], [1, 1], [3, 2], [4, 2], [5, 3], [9, 3], [10, 4]]) {
      await wake();
      cameras = camerasOf(...Array.from({ length: count }, (_, i) => `cam${i + 1}`));
      await eventually(async () => (await page.locator('.live-grid .live-tile').count()) === count, 8000, `${count} tiles`);
      assert.equal(await columns(page), want, `${count} cameras`);
      if (count === 2) {
        const box = await wallBox(page);
        assert.ok(box.width > box.frameWidth - 2, 'two cameras use the whole panel');
        await page.locator('.live-grid').scrollIntoViewIfNeeded();
        await page.screenshot({ path: join(artifactDir(), 'live-auto-two.png') });
      }
    }
    // Every layout with four cameras fits the room under the top bar; captions sit below the pictures.
    cameras = camerasOf('cam1', 'cam2', 'cam3', 'cam4');
    for (const label of ['Auto grid', '2 columns', '3 columns', '4 columns', 'One large + small cameras']) {
      await wake();
      await page.getByLabel('Layout').selectOption({ label });
      await eventually(async () => (await page.locator('.live-grid .live-tile').count()) === 4, 8000, `${label}: four tiles`);
      const box = await wallBox(page);
      assert.ok(box.height <= box.room, `${label}: the wall is ${box.height} px high in ${box.room} px`);
      assert.equal(box.covered, false, `${label}: a caption covers a picture`);
    }
    await page.locator('.live-grid').scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(artifactDir(), 'live-focus.png') });

    // Full screen: only the pictures, filling the screen.
    await wake();
    await page.getByLabel('Layout').selectOption({ label: 'Auto grid' });
    await page.getByRole('button', { name: 'Full screen' }).click();
    await eventually(() => page.evaluate(() => document.fullscreenElement !== null), 5000, 'full screen');
    const shown = await page.evaluate(() => {
      const visible = (sel) => [...document.querySelectorAll(sel)].some((e) => e.getClientRects().length > 0);
      const grid = document.querySelector('.live-grid').getBoundingClientRect();
      return {
        toolbar: visible('.live-toolbar'), captions: visible('.live-grid .tile-caption'), notes: visible('.live-summary'),
        fills: grid.height >= innerHeight * 0.9 || grid.width >= innerWidth * 0.9,
      };
    });
    assert.deepEqual(shown, { toolbar: false, captions: false, notes: false, fills: true });
    await page.screenshot({ path: join(artifactDir(), 'live-full-screen.png') });
    await page.evaluate(() => document.exitFullscreen());
    assert.deepEqual(unexpected(problems), []);
  } finally {
    await context.close();
    await s.close();
  }
});

test('the auto grid leaves a cell for sponsored tiles only when there are some', async () => {
  const s = await wall();
  s.shell.answer('GET /api/cameras', { json: camerasOf('cam1', 'cam2') });
  s.shell.answer('GET /api/ads', { json: feed });
  const { page, context } = await openShell(browser, s.url, { hash: '#overview', viewport: { width: 1280, height: 800 } });
  try {
    await eventually(async () => (await page.locator('.ad-tile').count()) === 2, 8000, 'two sponsored tiles beside two cameras');
    assert.equal(await columns(page), 2);
    s.shell.answer('GET /api/ads', { json: { ...feed, enabled: false } });
  } finally {
    await context.close();
    await s.close();
  }
});
