// The recordings page's own behaviour against the stand-in: its messages for an unavailable
// or empty library, paging with the cursor header in both views, a clip of a codec the
// browser lacks, and saving the clip length; and its samples in the real preview mode.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { artifactDir, launchBrowser, openShell, eventually } from './support/browser.mjs';
import { join } from 'node:path';
import { startStandIn } from './support/stand_in.mjs';
import { startKorvelVorn } from './support/program.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

function clipsFrom(start, count) {
  const base = Date.parse('2026-05-02T12:00:00Z');
  return Array.from({ length: count }, (_, k) => {
    const i = start + k;
    return { camera: i % 2 ? 'yard' : 'door', name: `20260502T${String(i).padStart(6, '0')}Z-RUN-C-${String(i).padStart(6, '0')}.mp4`,
      at: new Date(base - i * 3600_000 / 4).toISOString(), timeKind: i % 3 ? 'estimated-start' : 'saved', bytes: 10 };
  });
}

async function withPage(setup, run, options = {}) {
  const s = await startStandIn();
  setup(s);
  const { page, context } = await openShell(browser, s.url, { hash: '#recordings', ...options });
  try {
    await run(page, s);
  } finally {
    await context.close();
    await s.close();
  }
}

const messageIs = (page, text) => async () => (await page.locator('.rec-message').textContent()) === text;

test('until the list answers the page says it is loading, and the empty text comes only with an empty answer', async () => {
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await withPage((s) => {
    s.answer('GET /api/recordings', async () => { await held; return { json: [] }; });
  }, async (page, s) => {
    await eventually(() => s.requests('GET /api/recordings').length === 1, 8000, 'the list request');
    assert.equal(await page.locator('.rec-message').textContent(), 'Loading recordings…');
    release();
    await eventually(messageIs(page, 'No completed recordings yet.'), 8000, 'the empty answer');
    s.answer('GET /api/recordings', { json: clipsFrom(0, 2) });
    await page.locator('select[aria-label="Camera"]').dispatchEvent('change');
    await eventually(async () => (await page.locator('.rec-item').count()) === 2, 8000, 'two clips');
    assert.equal(await page.locator('.rec-message').textContent(), '');
  });
});

test('an unavailable and an empty library say so', async () => {
  await withPage((s) => {
    s.answer('GET /api/recordings/cameras', { json: ['door'] });
    s.answer('GET /api/recordings', { status: 503, text: 'Recording volume is unavailable.\n' });
  }, async (page, s) => {
    await eventually(messageIs(page, 'Recordings unavailable. Check Recording storage.'), 8000, 'unavailable');
    s.answer('GET /api/recordings', { json: [] });
    await page.locator('select[aria-label="Camera"]').selectOption('');
    await page.locator('select[aria-label="Camera"]').dispatchEvent('change');
    await eventually(messageIs(page, 'No completed recordings yet.'), 8000, 'empty library');
    await page.locator('select[aria-label="Camera"]').selectOption('door');
    await eventually(messageIs(page, 'No recordings match these filters.'), 8000, 'no match');
    assert.equal(s.requests('GET /api/recordings').at(-1).query, '?camera=door');
    // A day sends its bounds in UTC: local midnight to the next (the page runs in UTC here).
    await page.locator('input[aria-label="Date"]').fill('2026-05-02');
    await page.locator('input[aria-label="Date"]').dispatchEvent('change');
    await eventually(async () => s.requests('GET /api/recordings').at(-1).query.includes('from='), 8000, 'a dated request');
    const q = new URLSearchParams(s.requests('GET /api/recordings').at(-1).query);
    assert.equal(q.get('from'), '2026-05-02T00:00:00.000Z');
    assert.equal(q.get('until'), '2026-05-03T00:00:00.000Z');
    await page.locator('input[aria-label="To"]').fill('09:30');
    await page.locator('input[aria-label="To"]').dispatchEvent('change');
    await eventually(async () => new URLSearchParams(s.requests('GET /api/recordings').at(-1).query).get('until') === '2026-05-02T09:31:00.000Z', 8000, 'a To time plus one minute');
  });
});

test('older pages follow the cursor in the list and the thumbnail view', async () => {
  await withPage((s) => {
    s.answer('GET /api/recordings/cameras', { json: ['door', 'yard'] });
    s.answer('GET /api/recordings', (req) => (new URLSearchParams(req.query).get('after') === 'CURSOR1'
      ? { json: clipsFrom(100, 12) }
      : { json: clipsFrom(0, 100), headers: { 'X-Vorn-Recording-After': 'CURSOR1' } }));
  }, async (page, s) => {
    await eventually(async () => (await page.locator('.rec-item').count()) === 100, 8000, 'the first page');
    const first = await page.locator('.rec-item').first().textContent();
    assert.equal(first, 'door · Saved 12:00:00');
    assert.equal(await page.locator('.rec-item').nth(1).textContent(), 'yard · Around 11:45:00');
    assert.ok(await page.locator('.rec-day').count() >= 2, 'clips grouped under day headings');
    await page.getByRole('button', { name: 'Load older clips' }).click();
    await eventually(async () => (await page.locator('.rec-item').count()) === 112, 8000, 'the older page');
    assert.equal(await page.locator('.rec-more').isHidden(), true);

    await page.getByRole('button', { name: 'Thumbnails' }).click();
    await eventually(async () => (await page.locator('.rec-thumb').count()) === 9, 8000, 'nine thumbnails');
    // The stand-in has no thumbnails: each shows its fallback.
    await eventually(async () => (await page.locator('.rec-thumb-missing').count()) === 9, 8000, 'fallbacks');
    assert.equal(await page.locator('.rec-thumb-missing').first().textContent(), 'Preview unavailable');
    for (let i = 0; i < 12; i++) await page.getByRole('button', { name: 'Next' }).click();
    assert.equal(await page.locator('.rec-thumb').count(), 4, 'the last of 112 clips');
    assert.equal(await page.getByRole('button', { name: 'Next' }).isDisabled(), true);
    await page.reload();
    await eventually(async () => (await page.locator('.rec-thumb').count()) === 9, 8000, 'the view is remembered');
  });
});

test('a clip the browser cannot decode names its codec', async () => {
  const [clip] = clipsFrom(0, 1);
  await withPage((s) => {
    s.answer('GET /api/recordings', { json: [clip] });
    s.answer(`GET /api/recordings/door/${clip.name}/codec`, { json: { codec: 'vp9' } });
  }, async (page, s) => {
    await page.locator('.rec-item').first().click();
    await eventually(async () => (await page.locator('.rec-player-message').textContent()) === 'This recording could not be played. Video codec vp9', 8000, 'the codec message');
    assert.equal(s.requests(`GET /api/recordings/door/${clip.name}/codec`).length, 1);
    assert.equal(await page.locator('.rec-download').getAttribute('href'), `api/recordings/door/${clip.name}`);
  });
});

test('the clip length is saved and read back', async () => {
  let minutes = 10;
  await withPage((s) => {
    s.answer('GET /api/recordings', { json: [] });
    s.answer('GET /api/recordings/settings', () => ({ json: { minutes } }));
    s.answer('PUT /api/recordings/settings', (req) => {
      const asked = JSON.parse(req.body).minutes;
      if (asked !== 60) minutes = asked;
      return { json: { message: 'Clip duration saved for all cameras. Recorders are restarting.', ok: true } };
    });
  }, async (page, s) => {
    await page.locator('.rec-settings summary').click();
    const length = page.locator('select[aria-label="Clip duration"]');
    await eventually(async () => !(await length.isDisabled()), 8000, 'the setting');
    await length.selectOption('30');
    await eventually(async () => (await page.locator('.rec-settings-status').textContent()) === 'Clip duration saved for all cameras. Recorders are restarting.', 8000, 'saved');
    const put = s.requests('PUT /api/recordings/settings').at(-1);
    assert.equal(put.body, '{"minutes":30}');
    assert.equal(put.headers['content-type'], 'application/json');
    await length.selectOption('60');
    await eventually(async () => (await page.locator('.rec-settings-status').textContent()) === 'The duration was not applied. Try saving again.', 8000, 'not applied');
    assert.equal(await length.inputValue(), '30');
  });
});

const executable = process.env.VORN_EXECUTABLE ?? '';
test('preview mode shows two sample clips and plays the sample video', { skip: existsSync(executable) ? false : 'korvel-vorn is not built' }, async () => {
  const server = await startKorvelVorn((port) => ({ command: executable, args: ['--preview', '--listen', `127.0.0.1:${port}`] }), 'preview');
  try {
    const { url } = server;
    const { page, context } = await openShell(browser, url, { hash: '#recordings', viewport: { width: 1280, height: 800 } });
    try {
      await eventually(async () => (await page.locator('.rec-item').count()) === 2, 8000, 'two samples');
      assert.match(await page.locator('.rec-item').first().textContent(), /^Front Door · Around /);
      assert.equal(await page.locator('.rec-message').textContent(), '', 'no empty-library text above the samples');
      await page.locator('.rec-item').first().click();
      await eventually(() => page.locator('.rec-stage video').evaluate((v) => v.currentTime > 0.2), 15000, 'the sample video');
      // The player with its title and buttons fits the kiosk's one screen, below the top bar,
      // and its buttons are the dashboard's own.
      const fits = await page.evaluate(() => {
        const top = document.getElementById('topbar').getBoundingClientRect().bottom;
        const title = document.querySelector('.rec-player-title').getBoundingClientRect();
        const actions = document.querySelector('.rec-actions').getBoundingClientRect();
        return { top: title.top >= top - 1, bottom: actions.bottom <= innerHeight };
      });
      assert.deepEqual(fits, { top: true, bottom: true });
      assert.deepEqual(await page.locator('.rec-actions button').evaluateAll((bs) => bs.filter((b) => !b.hidden)
        .map((b) => b.classList.contains('button') && getComputedStyle(b).borderRadius)), ['9px', '9px', '9px']);
      await page.screenshot({ path: join(artifactDir(), 'recordings-preview-player.png') });
      await page.locator('.rec-settings summary').click();
      await page.locator('select[aria-label="Clip duration"]').selectOption('20');
      await eventually(async () => (await page.locator('.rec-settings-status').textContent()) === 'Sample recording settings saved.', 8000, 'sample save');
    } finally {
      await context.close();
    }
  } finally {
    await server.close();
  }
});
