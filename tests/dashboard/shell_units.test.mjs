// The shell's pure rules and the shared poll helper, run in node without a browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { readPrefs, resolveTheme, themeStatus } from '../../dashboard/shell/theme.js';
import { decimalSize, diskShares, headerMetrics, healthRows, retentionText } from '../../dashboard/shell/format.js';
import { resolveScreen } from '../../dashboard/shell/routing.js';
import { fetchJSON, fetchWithin, startPoll } from '../../dashboard/shell/poll.js';
import { guessRegion, recommendedLanguage, regionFlag, searchLanguages, Languages, ZoneCountries, CountryLanguages } from '../../dashboard/i18n.js';

const at = (hhmm) => new Date(`2025-06-01T${hhmm}:00`);
const memory = (items) => ({ getItem: (k) => items[k] ?? null });

test('theme resolution', () => {
  const schedule = (lightStart, darkStart) => ({ mode: 'schedule', manualTheme: 'dark', lightStart, darkStart });
  const cases = [
    [schedule('20:00', '06:00'), '23:00', null, 'light'],
    [schedule('20:00', '06:00'), '12:00', null, 'dark'],
    [schedule('20:00', '06:00'), '06:00', null, 'dark'],
    [schedule('20:00', '06:00'), '20:00', null, 'light'],
    [schedule('07:00', '19:00'), '06:59', null, 'dark'],
    [schedule('07:00', '19:00'), '07:00', null, 'light'],
    [schedule('09:00', '09:00'), '12:00', null, 'dark'], // equal times: the manual theme
    [schedule('junk', '18:30'), '06:29', null, 'dark'], // unreadable counts as 06:30
    [schedule('junk', '25:00'), '18:29', null, 'light'], // and 18:30
    [{ mode: 'day_night', manualTheme: 'dark' }, '12:00', { available: true, isDay: false }, 'dark'],
    [{ mode: 'day_night', manualTheme: 'dark' }, '03:00', { available: true, isDay: true }, 'light'],
    [{ mode: 'day_night', manualTheme: 'dark' }, '17:59', { available: false, isDay: false }, 'light'],
    [{ mode: 'day_night', manualTheme: 'dark' }, '18:00', null, 'dark'],
    [{ mode: 'day_night', manualTheme: 'dark' }, '06:00', null, 'light'],
    [{ mode: 'manual', manualTheme: 'light' }, '23:00', null, 'light'],
  ];
  for (const [prefs, time, weather, want] of cases) {
    assert.equal(resolveTheme(prefs, at(time), weather).theme, want, `${JSON.stringify(prefs)} at ${time}`);
  }
  assert.equal(themeStatus({ mode: 'day_night' }, { theme: 'light', reason: 'Daytime' }), 'Auto Day/Night active · Currently Light (Daytime)');
});

test('stored theme preferences', () => {
  assert.deepEqual(readPrefs(memory({})), { mode: 'manual', manualTheme: 'dark', lightStart: '06:30', darkStart: '18:30' });
  // A browser with no preferences yet uses its last theme as the manual one.
  assert.equal(readPrefs(memory({ 'korvel-vorn-theme': 'light' })).manualTheme, 'light');
  assert.deepEqual(readPrefs(memory({ 'korvel-vorn-theme-prefs': '{"mode":"bogus","manualTheme":"blue"}', 'korvel-vorn-theme': 'light' })),
    { mode: 'manual', manualTheme: 'light', lightStart: '06:30', darkStart: '18:30' });
  assert.equal(readPrefs(memory({ 'korvel-vorn-theme-prefs': 'not json' })).mode, 'manual');
  assert.equal(readPrefs({ getItem() { throw new Error('denied'); } }).mode, 'manual');
});

test('screen resolution', () => {
  const cases = [
    ['#live', {}, 'overview'], ['#ai?tab=lpr', {}, 'ai'], ['', { startup: 'guard' }, 'guard'],
    ['#nope', { startup: 'start' }, 'overview'], ['#storage', { setupRequired: true }, 'setup'],
    ['#network?x', { setupRequired: true }, 'network'], ['#live', { setupRequired: true }, 'setup'],
  ];
  for (const [hash, options, want] of cases) assert.equal(resolveScreen(hash, options), want, `${hash} ${JSON.stringify(options)}`);
});

test('figures', () => {
  const sizes = [[999, '999 B'], [1000, '1.0 KB'], [99_940, '99.9 KB'], [100_000, '100 KB'], [2e12, '2.0 TB'], [512e9, '512 GB'], [3.2e15, '3.2 PB'], [-1, '—']];
  for (const [bytes, want] of sizes) assert.equal(decimalSize(bytes), want);
  // Figures that disagree never add up to more than the whole.
  const shares = diskShares({ totalBytes: 100, osAndModelsReserveBytes: 30, aiModelsUsedBytes: 10, recordingsUsedBytes: 50, recordingsAvailableBytes: 40 });
  assert.deepEqual(shares.map((s) => s.percent), [20, 10, 50, 20]);
  assert.deepEqual(diskShares({ totalBytes: 0 }).map((s) => s.percent), [0, 0, 0, 0]);
  assert.equal(retentionText({ retentionStatus: 'Loop full', estimatedRetentionDays: 3 }), 'Loop full');
  assert.equal(retentionText({ estimatedRetentionDays: 0 }), 'Calculating…');
  const health = { metrics: { memoryTotalKiB: 4_194_304, memoryAvailableKiB: 1_048_576, load1: 1.234 }, agentSeconds: 125.9, platform: 'linux/amd64', buildId: 'b' };
  assert.equal(headerMetrics(health, true), 'CPU — · RAM 75%');
  assert.equal(headerMetrics(health, false), 'CPU — · RAM —');
  const rows = Object.fromEntries(healthRows(health, true).map((r) => [r.key, r.value]));
  assert.deepEqual(rows, { platform: 'linux/amd64', build: 'b', boot: 'Unavailable', uptime: '2 min 5 sec', memory: '3.00 GiB', cpu: 'Unavailable', load: '1.23' });
  assert.equal(Object.fromEntries(healthRows({ ...health, metrics: undefined }, true).map((r) => [r.key, r.value])).memory, 'Linux appliance only');
});

test('language tables and region guess', () => {
  // The tables agree: each language is offered once, every recommendation is one of them,
  // every zone names a country, and a language that is not built in has a pack to fetch.
  const codes = Languages.map((l) => l.code);
  assert.equal(new Set(codes).size, codes.length, 'a language is listed twice');
  for (const [country, code] of Object.entries(CountryLanguages)) {
    assert.match(country, /^[A-Z]{2}$/);
    assert.ok(codes.includes(code), `${country} recommends ${code}, which is not offered`);
  }
  for (const [zone, country] of Object.entries(ZoneCountries)) assert.match(country, /^[A-Z]{2}$/, zone);
  for (const l of Languages) {
    assert.ok(l.english && l.native && l.flag, l.code);
    assert.ok(l.builtIn ? l.sizeKiB === 0 : l.sizeKiB > 0, `${l.code} pack size`);
  }
  assert.deepEqual(Languages.filter((l) => l.rtl).map((l) => l.code), ['ur', 'ar', 'fa']);
  assert.equal(guessRegion('Asia/Karachi', 'en-US'), 'PK');
  assert.equal(guessRegion('Etc/UTC', 'pt-BR'), 'BR');
  assert.equal(guessRegion('Etc/UTC', 'en'), '');
  assert.equal(recommendedLanguage('MX'), 'es');
  assert.equal(recommendedLanguage('GB'), 'en');
  assert.equal(regionFlag('DE'), '🇩🇪');
  assert.equal(regionFlag(''), '🌐');
  assert.deepEqual(searchLanguages('').map((l) => l.code), ['en', 'ur', 'ar', 'es', 'fr', 'de', 'pt']);
  assert.deepEqual(searchLanguages('IND').map((l) => l.code), ['hi', 'id']);
  assert.deepEqual(searchLanguages('deutsch').map((l) => l.code), ['de']);
  assert.deepEqual(searchLanguages('ko').map((l) => l.code), ['ko']);
});

// A loopback server whose answers stall in chosen ways.
async function stallingServer() {
  const server = http.createServer((req, res) => {
    if (req.url === '/stall-headers') return; // never answers
    if (req.url === '/stall-body') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.write('{"partial":');
      return;
    }
    res.writeHead(req.url === '/missing' ? 404 : 200, { 'Content-Type': 'application/json' });
    res.end(req.url === '/missing' ? 'not json' : '{"ok":true}');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { base: `http://127.0.0.1:${server.address().port}`, close: () => { server.closeAllConnections(); server.close(); } };
}

test('a request is cut off at its limit, also when the body stalls', async () => {
  const s = await stallingServer();
  try {
    for (const path of ['/stall-headers', '/stall-body']) {
      const started = Date.now();
      await assert.rejects(fetchJSON(`${s.base}${path}`, 150), (err) => err.name === 'TimeoutError' || err.name === 'AbortError');
      assert.ok(Date.now() - started < 15000, `${path} was not cut off`); // a stalled answer never ends by itself
    }
    assert.deepEqual(await fetchJSON(`${s.base}/ok`, 1000), { status: 200, ok: true, data: { ok: true } });
    assert.deepEqual(await fetchJSON(`${s.base}/missing`, 1000), { status: 404, ok: false, data: null });
    const outer = new AbortController();
    const pending = fetchWithin(`${s.base}/stall-headers`, 0, { signal: outer.signal });
    outer.abort();
    await assert.rejects(pending);
  } finally {
    s.close();
  }
});

test('a poll runs again a fixed time after each run, and stops when its element leaves', async () => {
  const element = { isConnected: true };
  const runs = [];
  let running = 0;
  let overlapped = false;
  startPoll(async () => {
    running += 1;
    overlapped ||= running > 1;
    runs.push(Date.now());
    await new Promise((r) => setTimeout(r, 30));
    running -= 1;
    if (runs.length === 3) element.isConnected = false;
  }, { every: 10, element });
  await new Promise((r) => setTimeout(r, 400));
  assert.equal(runs.length, 3, 'no run after the element left the page');
  assert.equal(overlapped, false);
  for (let i = 1; i < runs.length; i++) assert.ok(runs[i] - runs[i - 1] >= 38, 'the delay counts from the end of the previous run');

  // A failing run does not end the poll; the stop function ends it and cancels the run.
  let calls = 0;
  let aborted = false;
  const stop = startPoll(async (signal) => {
    calls += 1;
    signal.addEventListener('abort', () => { aborted = true; });
    if (calls < 3) throw new Error('failed');
    await new Promise(() => {});
  }, { every: () => 5 });
  await new Promise((r) => setTimeout(r, 100));
  stop();
  assert.equal(calls, 3);
  assert.equal(aborted, true);
});
