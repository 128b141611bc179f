// Every screen of the dashboard at the kiosk's 1280×800, against the real program in both
// modes: preview, and appliance mode in a private mount namespace whose writable folders
// are tmpfs. A screen fails on a console error, an uncaught exception, a content policy
// refusal or a request that failed without the page expecting it, on a hidden element that
// still shows, and on a header that takes more than one row. Each screen is kept as a
// screenshot under test-artifacts/kiosk/.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { SourceDir } from './support/stand_in.mjs';
import { startPreview } from './support/preview_server.mjs';
import { startKorvelVorn } from './support/program.mjs';
import { launchBrowser, openShell } from './support/browser.mjs';

const executable = process.env.VORN_EXECUTABLE ?? '';
const built = executable !== '' && existsSync(executable);
const canUnshare = process.getuid?.() === 0 && spawnSync('unshare', ['-m', '--propagation', 'private', 'true']).status === 0;
// Screenshots are named after-<mode>-<screen>.png; another prefix keeps a set taken of an older build.
const shotPrefix = process.env.VORN_KIOSK_SHOTS ?? 'after';
const Kiosk = { width: 1280, height: 800 };
const Screens = ['overview', 'cameras', 'explore', 'recordings', 'guard', 'ai', 'playback', 'media', 'storage', 'network',
  'devices', 'health', 'settings', 'start'];

function shotDir() {
  const dir = join(SourceDir, 'test-artifacts', 'kiosk');
  mkdirSync(dir, { recursive: true });
  return dir;
}

// Refusals a mode answers by design, each of which the page turns into its own sentence:
// "METHOD /path status".
const Expected = {
  preview: [],
  appliance: [
    // This process was not started as the dashboard service, so it keeps no boot marker.
    'POST /api/health/dashboard-ready 405',
    // Started without its LAN side: the pairing routes do not exist (the Devices screen says why).
    'GET /api/pairing/setup 404', 'GET /api/pairing 404',
    // No discovery helper, media disk or service manager inside the test's namespace.
    'POST /api/cameras/discover 503', 'GET /api/media 503', 'GET /api/health/services 503',
  ],
};

let browser;
let dir;
const servers = {};
before(async () => {
  if (!built) return;
  browser = await launchBrowser();
  servers.preview = await startPreview(executable);
  if (canUnshare) {
    dir = mkdtempSync(join(tmpdir(), 'vorn-every-screen-'));
    mkdirSync(join(dir, 'state'));
    const volume = '/srv/korvel-vorn/recordings';
    servers.appliance = await startKorvelVorn((port) => ({
      command: 'unshare',
      args: ['-m', '--propagation', 'private', 'sh', '-c', [
        'set -e', 'mount -t tmpfs tmpfs /srv', 'mount -t tmpfs tmpfs /run',
        `mkdir -p ${volume}`, `mount -t tmpfs -o size=64m tmpfs ${volume}`, `mkdir -p ${volume}/korvel-recordings`,
        `exec ${executable} --listen 127.0.0.1:${port}`,
      ].join('\n')],
      env: { ...process.env, STATE_DIRECTORY: join(dir, 'state') },
    }), 'appliance');
  }
});
after(async () => {
  await browser?.close();
  for (const s of Object.values(servers)) await s.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

// Requests of the page that failed (no answer, or a 4xx/5xx answer), except those the page
// cancels itself when a screen closes, and the answers each mode is expected to refuse.
function watchRequests(page, expected) {
  const failed = [];
  const open = new Set();
  page.on('request', (r) => open.add(r));
  page.on('requestfinished', async (r) => {
    open.delete(r);
    const response = await r.response().catch(() => null);
    const seen = `${r.method()} ${new URL(r.url()).pathname} ${response?.status()}`;
    if (response && response.status() >= 400 && !expected.includes(seen)) failed.push(seen);
  });
  page.on('requestfailed', (r) => {
    open.delete(r);
    if (r.failure()?.errorText !== 'net::ERR_ABORTED') failed.push(`${r.method()} ${r.url()} ${r.failure()?.errorText}`);
  });
  // Quiet: no request but the long-lived streams and media has been open for `ms`.
  const quiet = async (ms = 400, limit = 15000) => {
    const busy = () => [...open].some((r) => !['eventsource', 'media'].includes(r.resourceType()));
    const until = Date.now() + limit;
    let since = 0;
    while (Date.now() < until) {
      await new Promise((resolve) => setTimeout(resolve, 20));
      if (busy()) since = 0;
      else if (!since) since = Date.now();
      else if (Date.now() - since >= ms) return;
    }
    throw new Error(`requests still open: ${[...open].map((r) => r.url()).join(', ')}`);
  };
  return { failed, quiet };
}

// Elements carrying `hidden` that still take space, and the header's rows.
function layoutFaults(page) {
  return page.evaluate(() => {
    const shown = [...document.querySelectorAll('[hidden]')]
      .filter((e) => !e.closest('dialog:not([open])') && e.getClientRects().length > 0)
      .map((e) => e.id || e.className || e.tagName);
    const tops = new Set([...document.querySelectorAll('#topbar .topbar-left > *, #topbar .topbar-right > *')]
      .filter((e) => e.getClientRects().length > 0)
      .map((e) => { const r = e.getBoundingClientRect(); return Math.round(r.top + r.height / 2); }));
    const spread = Math.max(...tops) - Math.min(...tops);
    // A checkbox or radio button that sits far from its own words.
    const far = [...document.querySelectorAll('label > input[type="checkbox"], label > input[type="radio"]')]
      .filter((input) => input.getClientRects().length > 0)
      .filter((input) => {
        const text = [...input.parentElement.childNodes].find((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim());
        if (!text) return false;
        const range = document.createRange();
        range.selectNodeContents(text);
        const words = range.getClientRects()[0];
        const box = input.getBoundingClientRect();
        return words && Math.hypot(words.left - box.right, (words.top + words.bottom - box.top - box.bottom) / 2) > 24;
      })
      .map((input) => input.parentElement.textContent.trim());
    // Typed fields carry the length the appliance accepts, so nothing longer is ever sent.
    const unbounded = [...document.querySelectorAll('input[type="text"], input[type="password"], input:not([type])')]
      .filter((i) => i.getClientRects().length > 0 && !i.readOnly && !(i.maxLength > 0))
      .map((i) => i.name || i.id || i.getAttribute('aria-label'));
    return { shown, far, unbounded, headerRows: spread > 8 ? 2 : 1, headerHeight: document.getElementById('topbar').getBoundingClientRect().height };
  });
}

for (const mode of ['preview', 'appliance']) {
  const skip = !built ? 'korvel-vorn is not built'
    : mode === 'appliance' && !canUnshare ? 'needs root and a private mount namespace' : false;
  test(`every ${mode} screen opens at 1280×800 without errors or unexpected failed requests`, { skip }, async () => {
    const { page, context, problems } = await openShell(browser, servers[mode].url, { viewport: Kiosk });
    const requests = watchRequests(page, Expected[mode]);
    const faults = [];
    try {
      for (const screen of Screens) {
        await page.evaluate((key) => { location.hash = `#${key}`; }, screen);
        await page.locator(`body[data-screen="${screen}"] #main h1`).waitFor();
        await requests.quiet();
        const layout = await layoutFaults(page);
        if (layout.shown.length) faults.push(`${screen}: hidden yet shown: ${layout.shown.join(', ')}`);
        for (const name of layout.unbounded) faults.push(`${screen}: the field "${name}" has no length limit`);
        for (const words of layout.far) faults.push(`${screen}: a checkbox sits far from "${words}"`);
        if (screen === 'settings') {
          const panel = await page.locator('#hardware-wizard').textContent();
          if (/Could not load hardware profile/.test(panel)) faults.push('settings: no hardware profile');
          const installable = await page.locator('#hardware-wizard .addon button:enabled').count();
          if (mode === 'preview' && (!/Sample hardware · Local preview/.test(panel) || installable > 0)) faults.push('settings: the sample offers installs');
        }
        if (layout.headerRows !== 1) faults.push(`${screen}: the header takes ${layout.headerRows} rows (${layout.headerHeight} px)`);
        const refused = await page.evaluate(() => window.__cspRefusals.splice(0));
        for (const r of refused) faults.push(`${screen}: content policy refused ${r.blockedURI} (${r.directive})`);
        for (const p of problems.splice(0)) {
          // The browser logs every refused load; the expected ones are matched by their request.
          const load = p.text.match(/^Failed to load resource: the server responded with a status of (\d+)/);
          if (load && p.url && Expected[mode].some((e) => e.endsWith(` ${new URL(p.url).pathname} ${load[1]}`))) continue;
          faults.push(`${screen}: ${p.kind}: ${p.text} ${p.url}`);
        }
        if (mode === 'appliance' && screen === 'devices') {
          const status = await page.locator('.panel.devices .status-line').textContent();
          if (!/^Pairing is unavailable: this appliance was started without its LAN side/.test(status)) faults.push(`devices: status "${status}"`);
          if (!(await page.getByRole('button', { name: 'Pair a phone' }).isDisabled())) faults.push('devices: pairing offered without a LAN side');
        }
        for (const f of requests.failed.splice(0)) faults.push(`${screen}: request failed: ${f}`);
        await page.screenshot({ path: join(shotDir(), `${shotPrefix}-${mode}-${screen}.png`) });
      }
      assert.deepEqual(faults, []);
    } finally {
      await context.close();
    }
  });
}
