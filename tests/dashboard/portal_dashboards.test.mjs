// The portal's control rooms against the real program in appliance mode (a private mount
// namespace whose /run is the test's folder): the attendance, industrial safety and
// hospitality pages read their routes on opening, on "Refresh" and every 5 s, show the rows
// laid into the link's store with their snapshots, and a table needing cleaning is marked
// clean; the AI workspace's PPE tab saves a rule. Screenshots go under test-artifacts/.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { artifactDir, eventually, launchBrowser, openShell, unexpected, watchPage } from './support/browser.mjs';
import { startKorvelVorn } from './support/program.mjs';
import { skipUnlessCI } from './support/suite.mjs';
import { ppeRuleBody } from '../../dashboard/ai-ppe.js';
import { tableBadge } from '../../dashboard/hospitality.js';

const executable = process.env.VORN_EXECUTABLE ?? '';
const built = executable !== '' && existsSync(executable);
const canUnshare = process.getuid?.() === 0 && spawnSync('unshare', ['-m', '--propagation', 'private', 'true']).status === 0;
const haveSqlite = spawnSync('sqlite3', ['-version']).status === 0;
const skip = skipUnlessCI(!built ? 'korvel-vorn is not built' : !canUnshare ? 'needs root and a private mount namespace'
  : !haveSqlite ? 'sqlite3 is not installed' : false);

// Routes of the shell that this program does not have yet.
const missingRoutes = ['/api/health/alerts', '/api/weather', '/api/storage/breakdown', '/api/network', '/api/pairing/setup',
  '/api/recordings/export/usb'];

let dir;
let server;
let browser;
let snapshot = '';

const store = () => join(dir, 'state', 'pendrix_bridge.db');
const sql = (text) => execFileSync('sqlite3', [store(), text]);
const quote = (s) => `'${String(s).replace(/'/g, "''")}'`;

before(async () => {
  browser = await launchBrowser();
  if (skip) return;
  dir = mkdtempSync(join(tmpdir(), 'vorn-portal-pages-'));
  mkdirSync(join(dir, 'state'));
  mkdirSync(join(dir, 'run'));
  const jpeg = join(dir, 'face.jpg');
  execFileSync('/usr/bin/ffmpeg', ['-hide_banner', '-loglevel', 'error', '-nostdin', '-y', '-f', 'lavfi',
    '-i', 'testsrc2=size=96x96', '-frames:v', '1', jpeg]);
  snapshot = readFileSync(jpeg).toString('base64');
  writeFileSync(join(dir, 'state', 'pendrix-bridge.json'), JSON.stringify({
    enabled: true, pendrixUrl: 'http://127.0.0.1:9', tenantId: 'T-1', apiKey: 'pk_test_key', hmacSecret: 'secret',
  }), { mode: 0o600 });
  server = await startKorvelVorn((port) => ({
    command: 'unshare',
    args: ['-m', '--propagation', 'private', 'sh', '-c', [
      'set -e', 'mount -t tmpfs tmpfs /srv', `mount --bind ${join(dir, 'run')} /run`,
      `exec ${executable} --listen 127.0.0.1:${port}`,
    ].join('\n')],
    env: { ...process.env, STATE_DIRECTORY: join(dir, 'state') },
  }), 'appliance');
  // The routes make their tables; the rows are laid in afterwards, as a recogniser would.
  for (const path of ['api/attendance/logs', 'api/industrial/logs', 'api/hospitality/dashboard']) {
    assert.equal((await fetch(server.url + path)).status, 200, path);
  }
});
after(async () => {
  await browser?.close();
  await server?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

async function openPage(path) {
  const context = await browser.newContext({ timezoneId: 'UTC', locale: 'en-GB', viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const problems = await watchPage(page);
  await page.goto(server.url + path);
  return { context, page, problems };
}

const texts = (locator) => locator.evaluateAll((nodes) => nodes.map((n) => n.textContent));
const stats = async (page) => Object.fromEntries(await page.locator('.room-stat').evaluateAll((nodes) =>
  nodes.map((n) => [n.dataset.stat, n.querySelector('.room-stat-value').textContent])));
// True once every snapshot shown has been decoded.
const snapshotsDrawn = (page) => page.locator('img.room-snapshot').evaluateAll((imgs) =>
  imgs.length > 0 && imgs.every((i) => i.complete && i.naturalWidth === 96));

test('the PPE rule body and the table badges', () => {
  assert.deepEqual(ppeRuleBody({ cameraName: ' line-3 ', zoneName: ' Welding ', shiftName: ' Night ' }, ['gloves', 'helmet', 'cape']),
    { cameraName: 'line-3', zoneName: 'Welding', shiftName: 'Night', requiredPpe: ['helmet', 'gloves'] });
  assert.deepEqual(tableBadge({ status: 'NEEDS_CLEANING' }), ['cleaning', 'Needs Cleaning']);
  assert.deepEqual(tableBadge({ status: 'OCCUPIED', dwellSeconds: 42 }), ['occupied', 'Occupied (42s)']);
  assert.deepEqual(tableBadge({ status: 'RESERVED' }), ['vacant', 'Vacant / Ready']);
});

test('attendance: empty, then the day\'s check-ins with counters, snapshots and badges, also by the 5 s read', { skip }, async () => {
  const { context, page, problems } = await openPage('attendance.html');
  try {
    await page.locator('.room-empty', { hasText: 'No attendance check-ins recorded today yet.' }).waitFor();
    const today = new Date().toISOString().slice(0, 10);
    assert.deepEqual(await stats(page), { date: today, present: '0', late: '0', queued: '0' });

    const row = (id, name, status, checkOut, synced, snap) => `INSERT INTO attendance_logs VALUES (${[
      id, `P-${id}`, name, 'student', 'Class 7B', 'gate', `${today}T07:55:00Z`, `${today}T${checkOut}:00Z`, status].map(quote).join(', ')
    }, ${synced}, ${quote(snap)}, ${quote(today)});`;
    sql(row('A', 'Ada Lovelace', 'PRESENT', '15:10', 1, snapshot) + row('B', 'Alan Turing', 'LATE', '16:20', 0, ''));
    await page.getByRole('button', { name: 'Refresh' }).click();
    await page.locator('.room-line').nth(1).waitFor();
    assert.deepEqual(await stats(page), { date: today, present: '1', late: '1', queued: '0' });
    assert.deepEqual(await texts(page.locator('.room-line .room-title')), ['Alan Turing', 'Ada Lovelace']);
    assert.deepEqual(await texts(page.locator('.room-line .room-badge:not(.late)')), ['Local Queue', 'Pendrix Synced']);
    assert.deepEqual(await texts(page.locator('.room-line').first().locator('.room-time')), ['In 07:55:00', 'Out 16:20:00']);
    await eventually(() => snapshotsDrawn(page), 5000, 'the snapshot');
    assert.equal(await page.locator('img.room-snapshot').count(), 1);

    // No click: the page reads again by itself.
    sql(row('C', 'Grace Hopper', 'PRESENT', '17:00', 0, ''));
    await eventually(async () => (await page.locator('.room-line').count()) === 3, 12000, 'the next 5 s read');
    await page.screenshot({ path: join(artifactDir(), 'portal-attendance.png') });
    assert.deepEqual(unexpected(problems), []);
  } finally {
    await context.close();
  }
});

test('industrial: all compliant, then ten violations score 80%', { skip }, async () => {
  const { context, page, problems } = await openPage('industrial.html');
  try {
    await page.locator('.room-empty', { hasText: 'All monitored zones are PPE compliant.' }).waitFor();
    assert.deepEqual(await stats(page), { score: '100%', violations: '0', queued: '0' });
    let rows = '';
    for (let i = 0; i < 10; i++) {
      rows += `INSERT INTO industrial_ppe_logs VALUES (${quote(`L${i}`)}, 'line-3', 'Welding Bay', 'Night', `
        + `${quote(JSON.stringify(i === 9 ? ['helmet', 'safety_vest'] : ['gloves']))}, ${i % 2}, ${quote(i === 9 ? snapshot : '')}, `
        + `${quote(`2026-03-02T10:0${i}:00Z`)});`;
    }
    sql(rows);
    await page.getByRole('button', { name: 'Refresh' }).click();
    await page.locator('.room-line').nth(9).waitFor();
    assert.deepEqual(await stats(page), { score: '80%', violations: '10', queued: '0' });
    const first = page.locator('.room-line').first();
    assert.equal(await first.locator('.room-title').textContent(), 'helmet, safety_vest');
    assert.equal(await first.locator('.room-sub').textContent(), 'Welding Bay · Night');
    assert.equal(await first.locator('.room-camera').textContent(), 'line-3');
    assert.equal(await first.locator('.room-badge').textContent(), 'Pendrix Synced');
    await eventually(() => snapshotsDrawn(page), 5000, 'the snapshot');
    await page.screenshot({ path: join(artifactDir(), 'portal-industrial.png') });
    assert.deepEqual(unexpected(problems), []);
  } finally {
    await context.close();
  }
});

test('hospitality: the floor grid, a table marked clean, the hygiene, VIP and valet lists', { skip }, async () => {
  const { context, page, problems } = await openPage('hospitality.html');
  try {
    await page.locator('.room-empty', { hasText: 'No table zones configured yet (e.g. Table-01, VIP-05).' }).waitFor();
    await page.locator('.room-empty', { hasText: 'All kitchen zones compliant.' }).waitFor();
    await page.locator('.room-empty', { hasText: 'No VIP arrivals or valet plates logged yet.' }).waitFor();

    const table = (zone, status, dwell) => `INSERT INTO hospitality_tables VALUES (${quote(zone)}, 'dining-cam', ${quote(status)}, `
      + `${dwell}, '', '', '2026-03-02T12:00:00Z');`;
    sql(table('Table-01', 'NEEDS_CLEANING', 0) + table('Table-02', 'OCCUPIED', 95) + table('VIP-05', 'VACANT', 0)
      + `INSERT INTO hospitality_hygiene_logs VALUES ('H1', 'kitchen-cam', 'Prep Line', '["hairnet","gloves"]', 0, ${quote(snapshot)}, '2026-03-02T11:00:00Z');`
      + "INSERT INTO hospitality_vip_logs VALUES ('V1', 'P-9', 'Ada Lovelace', 'lobby-cam', 1, '', '2026-03-02T11:30:00Z');"
      + "INSERT INTO hospitality_valet_logs VALUES ('C1', 'KV 1234', 'drive-cam', 0, '', '2026-03-02T11:45:00Z');");
    await page.getByRole('button', { name: 'Refresh' }).click();
    await page.locator('.room-table').nth(2).waitFor();
    assert.deepEqual(await texts(page.locator('.room-table .room-badge')), ['Needs Cleaning', 'Occupied (95s)', 'Vacant / Ready']);
    assert.equal(await page.locator('.room-table.cleaning button', { hasText: 'Mark Clean' }).count(), 1);
    assert.deepEqual(await texts(page.locator('#room-hygiene .room-title')), ['hairnet, gloves']);
    assert.deepEqual(await texts(page.locator('#room-hygiene .room-sub')), ['Prep Line · kitchen-cam']);
    assert.deepEqual(await texts(page.locator('#room-guests .room-title')), ['VIP: Ada Lovelace', 'KV 1234']);
    assert.deepEqual(await texts(page.locator('#room-guests .room-badge')), ['Synced', 'Queued']);
    await eventually(() => snapshotsDrawn(page), 5000, 'the snapshot');
    await page.screenshot({ path: join(artifactDir(), 'portal-hospitality.png') });

    const posted = page.waitForRequest((r) => r.url().endsWith('/api/hospitality/tables') && r.method() === 'POST');
    await page.locator('.room-table.cleaning button', { hasText: 'Mark Clean' }).click();
    const request = await posted;
    assert.equal(request.headers()['content-type'], 'application/json');
    assert.deepEqual(JSON.parse(request.postData()), { zoneName: 'Table-01', cameraName: 'dining-cam', action: 'mark_clean' });
    await page.locator('.room-table[data-zone="Table-01"] .room-badge', { hasText: 'Vacant / Ready' }).waitFor();
    assert.equal(await page.locator('.room-table.cleaning').count(), 0);
    // The tracker started vacant after this start, so freeing the table changed nothing it knew of.
    assert.equal(String(sql('SELECT status FROM hospitality_tables WHERE zone_name = \'Table-01\';')).trim(), 'VACANT');
    assert.deepEqual(unexpected(problems), []);
  } finally {
    await context.close();
  }
});

test('the PPE tab lists the rules, saves one from the form and shows the industrial counters', { skip }, async () => {
  const { page, context, problems } = await openShell(browser, server.url, { hash: '#ai?tab=ppe' });
  try {
    const rules = page.locator('.ai-list[aria-label="PPE zone rules"]');
    await rules.locator('.empty', { hasText: 'No PPE zone rules yet.' }).waitFor();
    await page.locator('.ppe-counters', { hasText: 'Zone Compliance Score 80%' }).waitFor();
    assert.equal(await page.locator('.ai-list[aria-label="PPE violations"] .ai-item').count(), 10);
    assert.equal(await page.locator('.ppe-form input[name="shiftName"]').inputValue(), 'All Shifts');

    await page.fill('.ppe-form input[name="cameraName"]', '  line-3 ');
    await page.fill('.ppe-form input[name="zoneName"]', ' Welding Bay ');
    await page.check('.ppe-form input[value="helmet"]');
    await page.check('.ppe-form input[value="safety_vest"]');
    await page.click('.ppe-form button[type="submit"]');
    await page.locator('.ppe-form .status-line', { hasText: 'PPE zone rule saved.' }).waitFor();
    await rules.locator('.ai-item').first().waitFor();
    assert.deepEqual(await texts(rules.locator('.ai-item strong')), ['Welding Bay']);
    assert.deepEqual(await texts(rules.locator('.ai-sub')), ['line-3 · All Shifts', 'Helmet, Safety vest']);
    const stored = await (await fetch(`${server.url}api/integrations/pendrix/ppe-rules`)).json();
    assert.equal(stored.length, 1);
    assert.deepEqual({ ...stored[0], id: undefined },
      { id: undefined, cameraName: 'line-3', zoneName: 'Welding Bay', shiftName: 'All Shifts', requiredPpe: ['helmet', 'safety_vest'] });
    await page.screenshot({ path: join(artifactDir(), 'portal-ppe-tab.png') });
    assert.deepEqual(unexpected(problems, { missingRoutes }).filter((p) => !p.url.endsWith('/api/health/dashboard-ready')), []);
  } finally {
    await context.close();
  }
});
