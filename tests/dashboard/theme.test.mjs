// Themes: the schedule under a fake clock, day and night from the weather, the button.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStandIn } from './support/stand_in.mjs';
import { launchBrowser, openShell, pauseClock, runClock } from './support/browser.mjs';

let browser;
let standIn;
before(async () => {
  browser = await launchBrowser();
  standIn = await startStandIn();
});
after(async () => {
  await browser?.close();
  await standIn?.close();
});

const theme = (page) => page.evaluate(() => document.documentElement.dataset.theme);
const prefs = (p) => ({ 'korvel-vorn-theme-prefs': JSON.stringify(p) });

test('a scheduled theme switches at its times, wrapping past midnight', async () => {
  // Light from 20:00 until 06:00 the next morning, in the browser's own zone.
  const { page, context } = await openShell(browser, standIn.url, {
    hash: '#settings',
    clock: new Date('2025-06-01T19:59:40+05:00'),
    timezoneId: 'Asia/Karachi',
    storage: prefs({ mode: 'schedule', manualTheme: 'dark', lightStart: '20:00', darkStart: '06:00' }),
  });
  try {
    await pauseClock(page);
    assert.equal(await theme(page), 'dark');
    assert.equal(await page.locator('#theme-button').textContent(), 'Light');
    await page.locator('#theme-status', { hasText: 'Time schedule active · Light 20:00, Dark 06:00 (Currently Dark)' }).waitFor();
    await runClock(page, 30000, 1000); // the theme is looked at again every 30 s
    assert.equal(await theme(page), 'light');
    assert.equal(await page.locator('#theme-button').textContent(), 'Dark');
    await page.locator('#theme-status', { hasText: '(Currently Light)' }).waitFor();
    // 23:00 is still light; after 06:00 the next morning it is dark.
    await page.clock.fastForward('03:00:00');
    await runClock(page, 30000, 1000);
    assert.equal(await theme(page), 'light');
    await page.clock.fastForward('06:59:00');
    await runClock(page, 30000, 1000);
    assert.equal(await theme(page), 'dark');
    assert.equal(await page.evaluate(() => localStorage.getItem('korvel-vorn-theme')), 'dark');
  } finally {
    await context.close();
  }
});

test('day and night follows the weather, and the local daylight hours without it', async () => {
  const cases = [
    // [weather answer, local time, theme, status reason]
    [{ available: true, isDay: false, condition: 'clear_night', tempC: 9, city: 'Leeds' }, '2025-06-01T13:00:00Z', 'dark', 'Nighttime'],
    [{ available: true, isDay: true, condition: 'sunny', tempC: 21, city: 'Leeds' }, '2025-06-01T23:00:00Z', 'light', 'Daytime'],
    [null, '2025-06-01T12:00:00Z', 'light', '06:00–18:00 local daylight'],
    [null, '2025-06-01T18:30:00Z', 'dark', '06:00–18:00 local daylight'],
  ];
  for (const [weather, time, want, reason] of cases) {
    standIn.answer('GET /api/weather', weather ? { json: weather } : { status: 404, text: '404 page not found' });
    const { page, context } = await openShell(browser, standIn.url, {
      hash: '#settings', clock: new Date(time), storage: prefs({ mode: 'day_night', manualTheme: 'dark' }),
    });
    try {
      await pauseClock(page);
      await runClock(page, 1500);
      assert.equal(await theme(page), want, `${time} with ${JSON.stringify(weather)}`);
      await page.locator('#theme-status', { hasText: `(${reason})` }).waitFor();
    } finally {
      await context.close();
    }
  }
  delete standIn.routes['GET /api/weather'];
});

test('the theme button switches to the other theme in manual mode and is remembered', async () => {
  // A fixed clock: the 00:00–23:59 schedule is dark in its last minute of the day.
  const { page, context } = await openShell(browser, standIn.url, {
    hash: '#settings', clock: new Date('2025-06-01T12:00:00Z'),
    storage: prefs({ mode: 'schedule', manualTheme: 'dark', lightStart: '00:00', darkStart: '23:59' }),
  });
  try {
    assert.equal(await theme(page), 'light');
    await page.click('#theme-button');
    assert.equal(await theme(page), 'dark');
    assert.equal(await page.locator('#theme-status').textContent(), 'Manual mode · Dark');
    assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('korvel-vorn-theme-prefs'))),
      { mode: 'manual', manualTheme: 'dark', lightStart: '00:00', darkStart: '23:59' });
    await page.reload();
    await page.locator('#main h1').waitFor();
    assert.equal(await theme(page), 'dark');
    assert.equal(await page.locator('input[name="theme-mode"][value="manual"]').isChecked(), true);
    // Choosing the schedule shows its two times.
    assert.equal(await page.locator('.theme-times').isHidden(), true);
    await page.check('input[name="theme-mode"][value="schedule"]');
    assert.equal(await page.locator('.theme-times').isVisible(), true);
  } finally {
    await context.close();
  }
});
