// The top bar: alert bell, network indicators, clock, weather, disk, Guard badge, update toasts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStandIn, applianceHealth } from './support/stand_in.mjs';
import { join } from 'node:path';
import { artifactDir, launchBrowser, openShell, pauseClock, runClock, eventually, unexpected } from './support/browser.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

async function withShell(setup, body, options = {}) {
  const standIn = await startStandIn();
  setup(standIn);
  const { page, context, problems } = await openShell(browser, standIn.url, { clock: new Date('2025-06-01T12:00:00Z'), ...options });
  try {
    await pauseClock(page);
    await body({ standIn, page, problems });
  } finally {
    await context.close();
    await standIn.close();
  }
}

test('the alert bell counts the alerts and its dialog links each to its section', async () => {
  let snapshot = {
    preview: false, partial: false, alerts: [
      { message: 'Ethernet cable is unplugged.', section: 'network' },
      { message: 'Camera driveway is offline.', section: 'live' },
      { message: 'LAN discovery failed.', section: 'health' },
      { message: 'Recordings disk is low on space.', section: 'storage' },
      { message: 'Vorn restored the previous backend after the last update attempt.', section: 'settings' },
      { message: 'Something new.', section: 'elsewhere' },
    ],
  };
  await withShell((s) => s.answer('GET /api/health/alerts', () => ({ json: snapshot })), async ({ page, problems }) => {
    await runClock(page, 1000);
    await page.locator('#alerts-count', { hasText: '6' }).waitFor();
    assert.equal(await page.locator('#alerts-button').evaluate((b) => b.classList.contains('alerting')), true);
    await page.click('#alerts-button');
    const dialog = page.locator('#alerts-dialog');
    assert.equal(await dialog.locator('h2').textContent(), 'System Alerts (6)');
    const links = await dialog.locator('.alert-items a').evaluateAll((as) => as.map((a) => [a.getAttribute('href'), a.textContent]));
    assert.deepEqual(links, [
      ['#network', 'Network'], ['#live', 'Cameras'], ['#health', 'System Health'], ['#storage', 'Storage'],
      ['#settings', 'Settings'], ['#health', 'System Health'],
    ]);
    await dialog.locator('a', { hasText: 'Open System Health' }).click();
    await page.locator('#main h1', { hasText: 'System Health' }).waitFor();
    assert.equal(await dialog.evaluate((d) => d.open), false);

    // Nothing to report but a check that could not be made: alerting, no count.
    snapshot = { preview: false, partial: true, alerts: [] };
    await runClock(page, 8500);
    await eventually(() => page.locator('#alerts-count').isHidden(), 3000, 'count hidden');
    assert.equal(await page.locator('#alerts-button').evaluate((b) => b.classList.contains('alerting')), true);

    snapshot = { preview: false, partial: false, alerts: [] };
    await runClock(page, 8500);
    await eventually(async () => !(await page.locator('#alerts-button').evaluate((b) => b.classList.contains('alerting'))), 3000, 'not alerting');
    await page.click('#alerts-button');
    assert.equal(await page.locator('#alerts-dialog h2').textContent(), 'System Alerts (0)');
    assert.equal(await page.locator('#alerts-dialog .status-line').textContent(), 'All systems healthy. No active alerts.');
    assert.deepEqual(unexpected(problems), []);
  });
});

test('the Guard badge counts the incidents, publishes them for the screens, and keeps them through a failure', async () => {
  let answer = { json: { cameraCounts: {}, cursor: 0, events: [], nextBefore: 0, total: 0 } };
  await withShell((s) => s.answer('GET /api/guard/events', () => answer), async ({ standIn, page }) => {
    await page.evaluate(() => {
      window.__guard = { counts: [], latest: [] };
      document.addEventListener('vorn-guard-counts', (e) => window.__guard.counts.push(e.detail));
      document.addEventListener('vorn-guard-latest', (e) => window.__guard.latest.push(e.detail));
    });
    await runClock(page, 500);
    await eventually(async () => standIn.requests('GET /api/guard/events').length >= 1, 3000, 'the first ask');
    assert.equal(await page.locator('#guard-badge').isHidden(), true, 'no incidents, no badge');
    const at = '2025-06-01T11:59:50.000+00:00';
    answer = { json: {
      cameraCounts: { front: 2, yard: 1 }, cursor: 3, nextBefore: 0, total: 3,
      events: [{ id: 'C'.repeat(26), sequence: 3, camera: 'yard', name: 'Yard gate', at }],
    } };
    await runClock(page, 3500);
    await page.locator('#guard-badge', { hasText: '● 🔔 3 incidents' }).waitFor();
    assert.equal(await page.locator('#guard-badge').getAttribute('href'), '#guard');
    assert.deepEqual(await page.evaluate(() => window.vornGuardCounts), { front: 2, yard: 1 });
    assert.equal(await page.evaluate(() => window.vornGuardLatest.name), 'Yard gate');
    const seen = await page.evaluate(() => window.__guard);
    assert.deepEqual(seen.counts.at(-1), { front: 2, yard: 1 });
    assert.deepEqual(seen.latest.at(-1), { camera: 'yard', name: 'Yard gate', at: Date.parse(at) });
    answer = { status: 503, json: { message: 'Guard is unavailable.' } };
    const asked = standIn.requests('GET /api/guard/events').length;
    await runClock(page, 3500);
    await eventually(async () => standIn.requests('GET /api/guard/events').length > asked, 3000, 'the failed ask');
    assert.equal(await page.locator('#guard-badge').textContent(), '● 🔔 3 incidents', 'a failure keeps the count');
    assert.deepEqual(await page.evaluate(() => window.vornGuardCounts), { front: 2, yard: 1 });
  });
});

test('the network indicators follow the adapters, and show their failure texts', async () => {
  const adapter = (name, kind, state, addresses = []) => ({ name, kind, state, addresses });
  const cases = [
    // [adapters (or null for a failed request), LAN state, LAN title, Wi-Fi state, Wi-Fi title]
    [[adapter('enp2s0', 'ethernet', 'connected', ['192.168.1.20/24']), adapter('wlp3s0', 'wifi', 'no-link')],
      'active', 'LAN connected · IP 192.168.1.20', 'off', 'Wi-Fi off'],
    [[adapter('wlp3s0', 'wifi', 'connected', ['10.0.0.7/24']), adapter('br0', 'network', 'no-address')],
      'blinking', 'LAN connecting', 'active', 'Wi-Fi connected (wlp3s0) · IP 10.0.0.7'],
    [[adapter('enp1s0', 'ethernet', 'no-link')], 'unplugged', 'LAN unplugged', 'off', 'No Wi-Fi adapter'],
    [[adapter('wlp3s0', 'wifi', 'no-address')], 'unplugged', 'LAN unplugged', 'blinking', 'Wi-Fi connecting'],
    [null, 'blinking', 'LAN status unavailable', 'off', 'Wi-Fi status unavailable'],
  ];
  let current = cases[0][0];
  await withShell((s) => s.answer('GET /api/network', () => (current ? { json: { adapters: current, ip: '192.168.1.20' } } : { status: 503, text: 'x' })),
    async ({ page }) => {
      for (const [adapters, lan, lanTitle, wifi, wifiTitle] of cases) {
        current = adapters;
        await runClock(page, 20000);
        await eventually(async () => (await page.locator('#wifi-button').getAttribute('title')) === wifiTitle &&
          (await page.locator('#lan-button').getAttribute('title')) === lanTitle, 3000, `titles for ${JSON.stringify(adapters)}`);
        assert.equal(await page.locator('#lan-button').getAttribute('data-state'), lan);
        assert.equal(await page.locator('#wifi-button').getAttribute('data-state'), wifi);
      }
    });
});

test('the network dialog lists the address, Internet state, adapters and pairing address', async () => {
  await withShell((s) => s.answer('GET /api/network', {
    json: {
      adapters: [{ name: 'enp2s0', kind: 'ethernet', state: 'connected', addresses: ['192.168.1.20/24'] }],
      internet: 'sign-in', ip: '192.168.1.20', ipMode: 'static',
      ipv4: { gateway: '192.168.1.1', dns: ['192.168.1.1', '1.1.1.1'] }, pairingEndpoint: 'https://192.168.1.20:8788',
    },
  }), async ({ page }) => {
    await runClock(page, 1000);
    await page.locator('#lan-button[data-state="active"]').waitFor();
    await page.click('#lan-button');
    const rows = await page.locator('#network-dialog dl').evaluate((dl) => [...dl.querySelectorAll('dt')].map((dt) => [dt.textContent, dt.nextElementSibling.textContent]));
    assert.deepEqual(rows, [
      ['IP address', '192.168.1.20 (Static)'], ['Internet', 'Portal sign-in required'],
      ['Ethernet', 'enp2s0 · 192.168.1.20/24'], ['Wi-Fi', 'No Wi-Fi adapter'], ['Gateway', '192.168.1.1'],
      ['DNS servers', '192.168.1.1, 1.1.1.1'], ['Pairing address', 'https://192.168.1.20:8788'],
    ]);
    assert.equal(await page.locator('#network-dialog a').getAttribute('href'), '#network');
  });
});

test('the clock shows the appliance time with its zone offset, and moves on every second', async () => {
  const clockUnixMs = Date.parse('2025-06-01T12:00:00Z');
  await withShell((s) => s.answer('GET /api/health', () => ({ json: applianceHealth({ clockUnixMs, clockOffsetSeconds: 5 * 3600 + 1800 }) })),
    async ({ page }) => {
      await page.locator('#clock', { hasText: /^17:3[0-9]:[0-9]{2}$/ }).waitFor();
      await page.clock.runFor(1000); // land on a tick of the one-second timer
      const before = await page.locator('#clock').textContent();
      await page.clock.runFor(2000);
      const after = await page.locator('#clock').textContent();
      const seconds = (t) => t.split(':').reduce((a, v) => a * 60 + Number(v), 0);
      assert.equal(seconds(after) - seconds(before), 2, `${before} -> ${after}`);
    }, { timezoneId: 'America/New_York' });
});

test('weather, disk, CPU and RAM figures fill the header', async () => {
  await withShell(() => {}, async ({ page }) => {
    await runClock(page, 1000);
    await page.locator('#weather-label', { hasText: '15°C · Leeds' }).waitFor();
    assert.equal(await page.locator('#weather-icon').textContent(), '⛅');
    await page.locator('#disk-label', { hasText: 'Disk · 2.0 TB' }).waitFor();
    assert.equal(await page.locator('#header-metrics').textContent(), 'CPU 12% · RAM 25%');
    await page.click('#disk-button');
    await page.locator('#disk-dialog .legend').waitFor();
    const legend = await page.locator('#disk-dialog .legend').evaluate((dl) => Object.fromEntries([...dl.querySelectorAll('dt')].map((dt) => [dt.textContent, dt.nextElementSibling.textContent])));
    assert.equal(legend['Estimated retention'], '~18.4 days');
    assert.equal(legend.Loop, 'Active · Filling Loop');
    assert.equal(legend.Recordings, '900 GB · 4210 clips');
    const widths = await page.locator('#disk-dialog .disk-bar span').evaluateAll((spans) => spans.map((s) => parseFloat(s.style.width)));
    assert.ok(Math.abs(widths.reduce((a, b) => a + b, 0) - 100) < 0.01, `shares add up to ${widths}`);
  });
});

test('the language button shows the region and the language, and a pack download fails offline', async () => {
  await withShell(() => {}, async ({ page }) => {
    assert.equal(await page.locator('#language-button').textContent(), '🇵🇰 UR');
    assert.deepEqual(await page.evaluate(() => [document.documentElement.lang, document.documentElement.dir]), ['ur', 'rtl']);
    await page.click('#language-button');
    assert.equal(await page.locator('#language-dialog .language-choice').count(), 7);
    await page.fill('#language-dialog input[type="search"]', 'turk');
    await page.locator('#language-dialog .language-choice[data-code="tr"]').click();
    await page.locator('#language-dialog [role="status"]', { hasText: 'Download failed (offline)' }).waitFor();
    await page.fill('#language-dialog input[type="search"]', '');
    await page.locator('#language-dialog .language-choice[data-code="en"]').click();
    assert.equal(await page.locator('#language-button').textContent(), '🇵🇰 EN');
    assert.deepEqual(await page.evaluate(() => [document.documentElement.dir, localStorage.getItem('korvel_vorn_locale')]), ['ltr', 'en']);
  }, { timezoneId: 'Asia/Karachi' });
});

test('in a right-to-left language figures, sizes and the clock still read left to right', async () => {
  await withShell(() => {}, async ({ page }) => {
    await runClock(page, 1000);
    assert.equal(await page.evaluate(() => document.documentElement.dir), 'rtl');
    const uptime = page.locator('#health-list dd', { hasText: ' min ' });
    await uptime.waitFor();
    // Where each character lands on the screen: the figures stay before their units.
    const order = (locator) => locator.evaluate((node) => {
      const text = node.firstChild;
      const at = (i) => {
        const r = document.createRange();
        r.setStart(text, i);
        r.setEnd(text, i + 1);
        return r.getBoundingClientRect().left;
      };
      const lefts = [...text.data].map((_, i) => at(i));
      return { text: text.data, leftToRight: lefts.every((x, i) => i === 0 || x >= lefts[i - 1]) };
    });
    assert.deepEqual(await order(uptime), { text: '12 min 34 sec', leftToRight: true });
    const memory = page.locator('#health-list dd', { hasText: 'GiB' });
    assert.deepEqual(await order(memory), { text: '1.91 GiB', leftToRight: true });
    assert.equal(await page.locator('#clock').evaluate((c) => getComputedStyle(c).direction), 'ltr');
    assert.equal(await page.locator('#disk-label').evaluate((c) => getComputedStyle(c).direction), 'ltr');
    await page.screenshot({ path: join(artifactDir(), 'health-rtl.png') });
  }, { timezoneId: 'Asia/Karachi', hash: '#health' });
});

test('the weather dialog sets the city and shows why a city was refused', async () => {
  await withShell((s) => s.answer('PUT /api/weather/location', (req) => {
    const { city } = JSON.parse(req.body);
    if (city === 'Atlantis') return { status: 400, json: { message: 'No weather station near Atlantis.' } };
    if (city === 'Nowhere') return { status: 404, text: 'not found' };
    return { json: { available: true, city, country: 'GB', tempC: 9.5, windKmh: 20, isDay: true, condition: 'rain', label: 'Rain', source: 'manual' } };
  }), async ({ standIn, page }) => {
    await runClock(page, 1000);
    await page.locator('#weather-label', { hasText: 'Leeds' }).waitFor();
    await page.click('#weather-button');
    const dialog = page.locator('#weather-dialog');
    for (const [city, message] of [['Atlantis', 'No weather station near Atlantis.'], ['Nowhere', 'City not found.']]) {
      await dialog.locator('input[name="city"]').fill(city);
      await dialog.locator('button[type="submit"]').click();
      await dialog.locator('[role="status"]', { hasText: message }).waitFor();
    }
    await dialog.locator('input[name="city"]').fill('York');
    await dialog.locator('button[type="submit"]').click();
    await page.locator('#weather-label', { hasText: '10°C · York' }).waitFor();
    assert.equal(await page.locator('#weather-icon').textContent(), '🌧️');
    const put = standIn.requests('PUT /api/weather/location').at(-1);
    assert.equal(put.headers['content-type'], 'application/json');
    assert.equal(put.headers.origin, standIn.url.replace(/\/$/, ''));
  });
});

test('the update toast shows each over-the-air message, and preview mode never opens the stream', async () => {
  await withShell(() => {}, async ({ standIn, page, problems }) => {
    await runClock(page, 1000);
    await eventually(() => standIn.sendTo('/api/ota/events', ': ping\n\n') === 1, 5000, 'the update stream');
    const toast = page.locator('#ota-toast');
    assert.equal(await toast.isHidden(), true);
    // A message that is no JSON, or has no text, leaves the toast as it was.
    standIn.sendTo('/api/ota/events', 'data: not json\n\n');
    standIn.sendTo('/api/ota/events', `data: ${JSON.stringify({ type: 'ota_reboot', message: '  ' })}\n\n`);
    standIn.sendTo('/api/ota/events', `data: ${JSON.stringify({ type: 'ota_reboot', message: 'System updating & rebooting in 5s...', countdownSec: 5 })}\n\n`);
    await toast.filter({ hasText: 'System updating & rebooting in 5s...' }).waitFor();
    assert.equal(await toast.getAttribute('role'), 'alert');
    assert.equal(await toast.textContent(), 'System updating & rebooting in 5s...');
    await page.screenshot({ path: join(artifactDir(), 'header-update-toast.png') });
    // The shell asks once per page, however many health polls pass.
    await runClock(page, 20000);
    assert.equal(standIn.requests('GET /api/ota/events').length, 1);
    assert.deepEqual(unexpected(problems), []);
  });
  await withShell((s) => s.answer('GET /api/health', () => ({ json: applianceHealth({ mode: 'preview' }) })), async ({ standIn, page }) => {
    await runClock(page, 6000);
    await page.locator('#preview-badge').waitFor();
    assert.equal(standIn.requests('GET /api/ota/events').length, 0);
  });
});
