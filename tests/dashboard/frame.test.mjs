// The frame, the navigation, fragment routing and module loading, against the stand-in.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startStandIn, DashboardDir, SampleBuild, SourceDir, VendorFiles } from './support/stand_in.mjs';
import { eventually, launchBrowser, openShell, unexpected } from './support/browser.mjs';

const Navigation = [
  ['overview', 'Overview', 'grid'], ['cameras', 'Cameras', 'camera'], ['explore', 'Explore', 'play'],
  ['recordings', 'Recordings', 'record'], ['guard', 'Guard', 'health'], ['ai', 'Smart AI & Pendrix', 'health'],
  ['playback', 'Playback', 'play'], ['media', 'Media Library', 'media'], ['storage', 'Storage', 'disk'],
  ['network', 'Network', 'wifi'], ['devices', 'Devices', 'device'], ['health', 'System Health', 'health'],
  ['settings', 'Settings', 'settings'], ['start', 'Start', 'grid'],
];

let standIn;
let browser;
before(async () => {
  standIn = await startStandIn();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await standIn?.close();
});

test('the frame renders with the navigation in order and no console errors', async () => {
  const { page, problems, context } = await openShell(browser, standIn.url);
  try {
    assert.equal(await page.title(), 'KORVEL VORN');
    const links = await page.locator('#nav a').evaluateAll((as) => as.map((a) => [
      a.getAttribute('href'), a.textContent.trim(), a.querySelector('use').getAttribute('href'),
    ]));
    assert.deepEqual(links, Navigation.map(([key, title, icon]) => [`#${key}`, title, `assets/icons.svg#${icon}`]));
    assert.equal(await page.locator('#breadcrumb').textContent(), 'Home / Overview');
    assert.equal(await page.locator('#nav a[aria-current="page"]').textContent(), 'Overview');
    await page.locator('#appliance-status', { hasText: 'Agent online' }).waitFor();
    assert.equal(await page.locator('#version-line').textContent(), 'Vorn OS 2.4.1');
    assert.equal(await page.locator('#version-line').getAttribute('title'), `Running agent ${SampleBuild}`);
    assert.equal(await page.locator('#version-button').textContent(), 'Vorn OS - 12');
    assert.equal(await page.locator('#version-button').isEnabled(), true);
    await page.locator('#header-metrics', { hasText: 'CPU 12% · RAM 25%' }).waitFor();
    assert.equal(await page.locator('#preview-badge').isHidden(), true);
    // Six dialogs, empty until opened; a toast region for update messages.
    assert.deepEqual(await page.locator('dialog').evaluateAll((ds) => ds.map((d) => [d.id, d.childElementCount])), [
      ['reboot-dialog', 0], ['disk-dialog', 0], ['alerts-dialog', 0], ['network-dialog', 0], ['weather-dialog', 0], ['language-dialog', 0],
    ]);
    assert.equal(await page.locator('#ota-toast').getAttribute('role'), 'alert');
    // The brand mark is the 256-pixel image and the sprite's icons are drawn.
    assert.equal(await page.locator('.brand-mark').evaluate((img) => img.complete && img.naturalWidth), 256);
    const iconBox = await page.locator('#nav a .icon').first().boundingBox();
    assert.equal(Math.round(iconBox.width), 20);
    // Nothing at start asks an outside service, so the content policy refuses nothing.
    assert.deepEqual(await page.evaluate(() => window.__cspRefusals.map((r) => r.blockedURI)), []);
    assert.deepEqual(unexpected(problems), []);
  } finally {
    await context.close();
  }
});

test('the icon sprite holds every named fragment', () => {
  const sprite = readFileSync(join(DashboardDir, 'assets', 'icons.svg'), 'utf8');
  const ids = [...sprite.matchAll(/<symbol id="([a-z]+)"/g)].map((m) => m[1]);
  for (const name of ['vorn', 'grid', 'camera', 'record', 'play', 'media', 'disk', 'wifi', 'device', 'health',
    'settings', 'arrow', 'expand', 'bell', 'pie', 'lan']) {
    assert.ok(ids.includes(name), `icons.svg lacks #${name}`);
  }
});

test('fragments pick the screen, cut at "?", and move the focus to the main area', async () => {
  const cases = [
    // [fragment, stored startup screen, breadcrumb]
    ['#live', null, 'Home / Overview'],
    ['#ai?tab=lpr', null, 'Home / Smart AI & Pendrix'],
    ['#playback', null, 'Home / Playback'],
    ['#no-such-screen', 'storage', 'Home / Storage'],
    ['', 'devices', 'Home / Devices'],
    ['#no-such-screen', 'start', 'Home / Overview'],
    ['#no-such-screen', 'junk', 'Home / Overview'],
  ];
  for (const [hash, startup, crumb] of cases) {
    const storage = startup ? { 'korvel-vorn-startup': startup } : {};
    const { page, context } = await openShell(browser, standIn.url, { hash, storage });
    try {
      await page.locator('#breadcrumb', { hasText: crumb }).waitFor({ timeout: 4000 });
    } catch {
      assert.fail(`${hash || '(none)'} with startup ${startup}: breadcrumb is "${await page.locator('#breadcrumb').textContent()}", want "${crumb}"`);
    } finally {
      if (hash === '#live') {
        await page.evaluate(() => { location.hash = '#guard'; });
        await page.locator('#breadcrumb', { hasText: 'Home / Guard' }).waitFor();
        assert.equal(await page.evaluate(() => document.activeElement?.id), 'main');
      }
      await context.close();
    }
  }
});

test('every screen loads its modules without a loading failure', async () => {
  const { page, problems, context } = await openShell(browser, standIn.url);
  try {
    for (const [key, title] of Navigation) {
      await page.click(`#nav a[href="#${key}"]`);
      await page.locator('#main h1', { hasText: title }).waitFor();
      // Once the network is quiet every module of the screen has arrived; one more turn of the
      // page's event loop lets its import settle into the section.
      await page.waitForLoadState('networkidle').catch(() => {});
      await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
      assert.equal(await page.locator('#main .panel-error').count(), 0, `${key} shows a loading failure`);
      assert.equal(await page.locator('#breadcrumb').textContent(), `Home / ${title}`);
    }
    assert.deepEqual(unexpected(problems), []);
  } finally {
    await context.close();
  }
});

test('a module that fails to load leaves the retry line in its section', async () => {
  const { page, context } = await openShell(browser, standIn.url);
  try {
    await page.route('**/guard.js', (route) => route.fulfill({ status: 404, body: 'missing' }));
    await page.evaluate(() => { location.hash = '#guard'; });
    await page.locator('.panel.guard .panel-error', { hasText: 'Unable to load this panel. Reopen this screen to retry.' }).waitFor();
    await page.route('**/discovery.js', (route) => route.fulfill({ status: 404, body: 'missing' }));
    await page.evaluate(() => { location.hash = '#cameras'; });
    await page.locator('.camera-tools .panel-error', { hasText: 'Camera setup unavailable. Reopen Cameras to retry.' }).waitFor();
  } finally {
    await context.close();
  }
});

test('the start screen stores the startup screen', async () => {
  const { page, context } = await openShell(browser, standIn.url, { hash: '#start' });
  try {
    const options = await page.locator('#startup-choice option').allTextContents();
    assert.deepEqual(options, Navigation.filter(([k]) => k !== 'start').map(([, t]) => t));
    await page.selectOption('#startup-choice', 'guard');
    await page.click('text=Save startup screen');
    await page.locator('text=Startup screen saved.').waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem('korvel-vorn-startup')), 'guard');
    await page.evaluate(() => { location.hash = '#unknown'; });
    await page.locator('#breadcrumb', { hasText: 'Home / Guard' }).waitFor();
  } finally {
    await context.close();
  }
});

test('the version button opens Settings for the update check', async () => {
  standIn.answer('POST /api/updates/check', { json: { ok: true, message: 'Update check started.' } });
  const { page, context } = await openShell(browser, standIn.url, { hash: '#devices' });
  try {
    await page.locator('#version-button:enabled').waitFor();
    await page.click('#version-button');
    await page.locator('#main h1', { hasText: 'Settings' }).waitFor();
    assert.equal(await page.evaluate(() => location.hash), '#settings');
    await eventually(() => standIn.requests('POST /api/updates/check').length === 1, 5000, 'the update check');
  } finally {
    await context.close();
  }
});

test('the embedded browser libraries load as modules at their pinned versions', async () => {
  const pins = JSON.parse(readFileSync(join(SourceDir, 'package.json'), 'utf8')).dependencies;
  for (const [name, version] of Object.entries(pins)) {
    const installed = JSON.parse(readFileSync(join(SourceDir, 'node_modules', name, 'package.json'), 'utf8')).version;
    assert.equal(installed, version, `${name} in node_modules`);
  }
  assert.deepEqual(Object.keys(VendorFiles).sort(), ['assets/hls/hls.light.js', 'assets/terminal/addon-fit.js', 'assets/terminal/xterm.css', 'assets/terminal/xterm.js']);
  const { page, context, problems } = await openShell(browser, standIn.url);
  try {
    const exported = await page.evaluate(async () => {
      const xterm = await import('./assets/terminal/xterm.js');
      const fit = await import('./assets/terminal/addon-fit.js');
      const hls = await import('./assets/hls/hls.light.js');
      return [typeof xterm.Terminal, typeof fit.FitAddon, typeof hls.default, typeof hls.default.isSupported];
    });
    assert.deepEqual(exported, ['function', 'function', 'function', 'function']);
    assert.equal((await page.request.get(`${standIn.url}assets/terminal/xterm.css`)).status(), 200);
    assert.deepEqual(unexpected(problems), []);
  } finally {
    await context.close();
  }
});
