// The health poll: reload on a new build, the dashboard-ready report and set-up gating.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStandIn, applianceHealth } from './support/stand_in.mjs';
import { launchBrowser, openShell, pauseClock, runClock, eventually, unexpected } from './support/browser.mjs';

const Start = new Date('2025-06-01T09:00:00Z');
let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// Lets `rounds` more health polls run, each with its follow-up requests, one at a time.
async function pollRounds(page, standIn, rounds) {
  for (let i = 0; i < rounds; i++) {
    await standIn.settled();
    const before = standIn.requests('GET /api/health').length;
    await runClock(page, 5000);
    await eventually(() => standIn.requests('GET /api/health').length > before, 5000, 'the next health poll');
  }
  await standIn.settled();
}

async function withShell(setup, body, options = {}) {
  const standIn = await startStandIn();
  setup(standIn);
  const { page, context, problems } = await openShell(browser, standIn.url, { clock: Start, ...options });
  try {
    await pauseClock(page);
    await body({ standIn, page, problems });
  } finally {
    await context.close();
    await standIn.close();
  }
}

test('a changed build or release reloads the page exactly once, never in preview', async () => {
  const cases = [
    // [name, first answer, later answer, reloads]
    ['new build id', {}, { buildId: '20250602T080000Z-fedcba9876543210' }, 1],
    ['new release', {}, { backendRelease: 13 }, 1],
    ['release no longer reported', {}, { backendRelease: undefined }, 0],
    ['same build', {}, {}, 0],
    ['new build in preview', { mode: 'preview' }, { mode: 'preview', buildId: '20250602T080000Z-fedcba9876543210' }, 0],
  ];
  for (const [name, first, later, reloads] of cases) {
    let health = applianceHealth(first);
    await withShell((s) => s.answer('GET /api/health', () => ({ json: health })), async ({ standIn, page }) => {
      await eventually(() => standIn.requests('GET /api/health').length >= 1, 5000, 'first health poll');
      await page.locator('#appliance-status', { hasText: 'Agent online' }).waitFor();
      health = applianceHealth({ ...first, ...later });
      if (later.backendRelease === undefined && 'backendRelease' in later) delete health.backendRelease;
      // Four more polls: the changed answer, and three after any reload.
      await pollRounds(page, standIn, 4);
      assert.equal(standIn.indexLoads - 1, reloads, `${name}: page loads after the first`);
      // A reloaded page went on polling and settled on the new build.
      if (reloads) assert.ok(standIn.requests('GET /api/health').length >= 4, `${name}: polls after the reload`);
    });
  }
});

test('the dashboard-ready report stops once accepted or refused with 405', async () => {
  const cases = [
    // [name, answer, health overrides, reports over five polls]
    ['accepted', { status: 204 }, {}, 1],
    ['not marked by this process', { status: 405, text: 'Method Not Allowed' }, {}, 1],
    ['failing marker', { status: 503, text: 'System uptime unavailable.' }, {}, 5],
    ['foreign origin refusal', { status: 403, text: 'Open the local appliance dashboard.' }, {}, 5],
    ['already marked', { status: 204 }, { dashboardBootSeconds: 21.4 }, 0],
    ['preview', { status: 204 }, { mode: 'preview' }, 0],
  ];
  for (const [name, answer, overrides, reports] of cases) {
    await withShell((s) => {
      s.answer('GET /api/health', () => ({ json: applianceHealth(overrides) }));
      s.answer('POST /api/health/dashboard-ready', answer);
    }, async ({ standIn, page }) => {
      await eventually(() => standIn.requests('GET /api/health').length >= 1, 5000, 'first poll');
      await pollRounds(page, standIn, 4);
      assert.equal(standIn.requests('GET /api/health').length, 5);
      const posts = standIn.requests('POST /api/health/dashboard-ready');
      assert.equal(posts.length, reports, `${name}: reports`);
      for (const p of posts) assert.equal(p.headers.origin, standIn.url.replace(/\/$/, ''), `${name}: Origin`);
    });
  }
});

test('a never-paired appliance shows the set-up screen except on #network, then returns', async () => {
  let registered = false;
  await withShell((s) => s.answer('GET /api/pairing/setup', () => ({ json: { registered } })), async ({ standIn, page, problems }) => {
    await page.locator('#main h1', { hasText: 'Register your server' }).waitFor();
    assert.equal(await page.locator('#nav').isHidden(), true);
    assert.equal(await page.locator('#breadcrumb').textContent(), 'Home / Register your server');
    assert.deepEqual(await page.locator('.store-card img').evaluateAll((imgs) => imgs.map((i) => [i.getAttribute('src'), i.width])), [
      ['api/pairing/store-qr?platform=android', 96], ['api/pairing/store-qr?platform=ios', 96],
    ]);
    assert.equal(await page.locator('#version-button').isDisabled(), true);

    for (const hash of ['#cameras', '#live', '#settings?x=1']) {
      await page.evaluate((h) => { location.hash = h; }, hash);
      await page.locator('#main h1', { hasText: 'Register your server' }).waitFor();
    }
    await page.evaluate(() => { location.hash = '#network'; });
    await page.locator('#main h1', { hasText: 'Network' }).waitFor();
    assert.equal(await page.locator('.screen-links a').textContent(), 'Back to server registration');
    await page.click('.screen-links a');
    await page.locator('#main h1', { hasText: 'Register your server' }).waitFor();

    // The first phone pairs: the next poll shows the asked-for screen and drops the fragment.
    await page.evaluate(() => { location.hash = '#storage'; });
    await page.locator('#main h1', { hasText: 'Register your server' }).waitFor();
    registered = true;
    await runClock(page, 5000);
    await page.locator('#main h1', { hasText: 'Storage' }).waitFor();
    assert.equal(await page.evaluate(() => location.hash), '');
    assert.equal(await page.locator('#nav').isVisible(), true);
    const asked = standIn.requests('GET /api/pairing/setup').length;
    await runClock(page, 10000);
    assert.equal(standIn.requests('GET /api/pairing/setup').length, asked, 'set-up is not asked again once complete');
    assert.deepEqual(unexpected(problems, { missingRoutes: ['/api/pairing/store-qr'] }), []);
  });
});

test('a failing set-up check never gates the dashboard and is asked again', async () => {
  await withShell((s) => s.answer('GET /api/pairing/setup', { status: 503, text: 'Registration status unavailable' }), async ({ standIn, page }) => {
    await page.locator('#main h1', { hasText: 'Overview' }).waitFor();
    await pollRounds(page, standIn, 2);
    assert.equal(standIn.requests('GET /api/pairing/setup').length, 3);
    assert.equal(await page.locator('#main h1').textContent(), 'Overview');
  });
});

test('without the pairing routes (no LAN side) set-up is asked once and never forced', async () => {
  await withShell((s) => s.answer('GET /api/pairing/setup', { status: 404, text: '404 page not found' }), async ({ standIn, page }) => {
    await page.locator('#main h1', { hasText: 'Overview' }).waitFor();
    await pollRounds(page, standIn, 2);
    assert.equal(standIn.requests('GET /api/pairing/setup').length, 1);
    assert.equal(await page.locator('#main h1').textContent(), 'Overview');
  });
});

test('a failed health poll marks the shell unavailable and keeps polling', async () => {
  let healthy = true;
  await withShell((s) => s.answer('GET /api/health', () => (healthy ? { json: applianceHealth() } : { status: 500, text: 'broken' })),
    async ({ standIn, page }) => {
      await page.locator('#appliance-status', { hasText: 'Agent online' }).waitFor();
      await page.evaluate(() => { location.hash = '#health'; });
      await page.locator('#health-list dd').first().waitFor();
      assert.equal(await page.locator('#health-list dd').first().textContent(), 'linux/amd64');
      healthy = false;
      await runClock(page, 5000);
      await page.locator('#appliance-status', { hasText: 'Agent unavailable' }).waitFor();
      assert.equal(await page.locator('#header-metrics').textContent(), 'CPU — · RAM —');
      assert.ok((await page.locator('#health-list dd').allTextContents()).every((t) => t === 'Unavailable'));
      assert.equal(await page.locator('#status-dot').getAttribute('data-state'), 'offline');
      assert.equal(await page.locator('#version-button').isDisabled(), true);
      healthy = true;
      await runClock(page, 5000);
      await page.locator('#appliance-status', { hasText: 'Agent online' }).waitFor();
      assert.ok(standIn.requests('GET /api/health').length >= 3);
    });
});
