// Polls never overlap: each is scheduled a fixed time after the previous answer (or after
// its own time limit cut the request off), whatever the appliance's speed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStandIn } from './support/stand_in.mjs';
import { launchBrowser, openShell, runClock } from './support/browser.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// [route, first request at, time limit, delay after the answer]
const Polls = [
  ['GET /api/health', 0, 3000, 5000],
  ['GET /api/health/alerts', 750, 4500, 8000],
  ['GET /api/network', 750, 4500, 15000],
  ['GET /api/storage/breakdown', 750, 4500, 30000],
  ['GET /api/weather', 750, 5000, 15 * 60 * 1000],
];

// Requests started within `duration` when every answer is slower than its limit.
function expectedStarts(first, limit, every, duration) {
  let n = 0;
  for (let t = first; t <= duration; t += limit + every) n += 1;
  return n;
}

test('with answers that never come in time, every poll waits for its limit and then its delay', async () => {
  const standIn = await startStandIn();
  for (const [route] of Polls) standIn.answer(route, { delayMs: Infinity });
  let context;
  try {
    let page;
    ({ page, context } = await openShell(browser, standIn.url, { clock: new Date('2025-06-01T10:00:00Z'), paused: true }));
    const duration = 60000;
    await runClock(page, duration);
    await page.waitForTimeout(100);
    for (const [route, first, limit, every] of Polls) {
      const requests = standIn.requests(route);
      assert.equal(standIn.maxInFlight(route), 1, `${route} overlapped`);
      assert.equal(requests.length, expectedStarts(first, limit, every, duration), `${route} requests`);
      assert.ok(requests.slice(0, -1).every((r) => r.aborted), `${route}: held requests are cut off at the limit`);
    }
    // With no health answer the shell is not connected, so it asks nothing that depends on it.
    assert.equal(standIn.requests('GET /api/pairing/setup').length, 0);
    assert.equal(standIn.requests('POST /api/health/dashboard-ready').length, 0);
    assert.equal(standIn.requests('GET /api/guard/events').length, 0);
    assert.equal(standIn.requests('GET /api/ota/events').length, 0, 'GET /api/ota/events');
    assert.equal(await page.locator('#appliance-status').textContent(), 'Agent unavailable');
  } finally {
    await context?.close();
    await standIn.close();
  }
});

test('a slow answer within the limit is waited for, and the next poll starts 5 s after it', async () => {
  const standIn = await startStandIn();
  const base = standIn.routes['GET /api/health'];
  // The boot time is known, so the answer asks nothing further before the next poll is set.
  standIn.answer('GET /api/health', () => {
    const answer = base();
    return { ...answer, json: { ...answer.json, dashboardBootSeconds: 9 }, delayMs: 700 };
  });
  let page;
  let context;
  const count = () => standIn.requests('GET /api/health').length;
  // The page has taken the answer (not merely been sent it) once the status dot shows it;
  // the next poll is set in the same turn.
  const answered = async (n) => {
    for (let i = 0; i < 400 && standIn.requests('GET /api/health').filter((r) => r.end && !r.aborted).length < n; i++) await page.waitForTimeout(20);
    if (n === 1) {
      for (let i = 0; i < 400 && (await page.locator('#status-dot').getAttribute('data-state')) !== 'online'; i++) await page.waitForTimeout(20);
      assert.equal(await page.locator('#status-dot').getAttribute('data-state'), 'online');
    }
  };
  try {
    ({ page, context } = await openShell(browser, standIn.url, { clock: new Date('2025-06-01T10:00:00Z'), paused: true }));
    // The answer is outstanding while 2.9 s pass on the page (below the 3 s limit).
    await runClock(page, 100, 100);
    await page.clock.runFor(2800);
    await answered(1);
    assert.equal(count(), 1);
    // 5.1 s after the request started, but only 2.2 s after its answer: nothing yet.
    await runClock(page, 2200, 100);
    assert.equal(count(), 1, 'the next poll waits for 5 s after the answer');
    await runClock(page, 2900, 100);
    assert.equal(count(), 2, 'the next poll starts 5 s after the answer');
    await answered(2);
    assert.equal(standIn.maxInFlight('GET /api/health'), 1);
    assert.ok(standIn.requests('GET /api/health').every((r) => !r.aborted), 'no answer within the limit is cut off');
  } finally {
    await context?.close();
    await standIn.close();
  }
});
