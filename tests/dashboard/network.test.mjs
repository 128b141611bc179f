// The network page: the real program's preview samples, then a stand-in appliance for the
// Wi-Fi join, the scan, a failed refresh and the IPv4 form.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { startStandIn } from './support/stand_in.mjs';
import { startPreview } from './support/preview_server.mjs';
import { artifactDir, eventually, launchBrowser, openShell } from './support/browser.mjs';

const executable = process.env.VORN_EXECUTABLE ?? '';
const available = executable !== '' && existsSync(executable);

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const facts = (page) => page.locator('dl.network-facts').evaluate((dl) => [...dl.children].map((n) => n.textContent));

test('preview: the sample network, the sample Wi-Fi list and a join that sends nothing', { skip: available ? false : 'korvel-vorn is not built' }, async () => {
  const server = await startPreview(executable);
  const { page, context } = await openShell(browser, server.url, { hash: '#network' });
  const sent = [];
  page.on('request', (r) => { if (r.method() !== 'GET') sent.push(new URL(r.url()).pathname); });
  try {
    await eventually(async () => (await page.locator('.network-status .status-line').first().textContent()) === 'Sample network · Local preview', 8000, 'sample status');
    assert.deepEqual(await facts(page), [
      'Pairing address', 'https://192.168.1.20:8788',
      'IPv4 assignment', '192.168.1.20 (Dynamic (DHCP))',
      'Gateway', '192.168.1.1',
      'DNS servers', '192.168.1.1',
      'Ethernet (enp2s0)', 'Connected · 192.168.1.20/24',
      'Wi-Fi (wlp3s0)', 'Disconnected',
    ]);
    const wifi = page.locator('.wifi-panel');
    await wifi.locator('button.wifi-network').first().waitFor();
    assert.deepEqual(await wifi.locator('button.wifi-network').allTextContents(), [
      'Home-WiFi · Connected96% · WPA2', 'Guest-WiFi72% · WPA2', 'Office-5G54% · WPA2',
    ]);
    assert.equal(await wifi.locator('.wifi-guidance').textContent(), 'Local preview · Enter password or test mobile QR sharing.');
    await wifi.locator('button.wifi-network', { hasText: 'Office-5G' }).click();
    assert.equal(await wifi.locator('input[name=ssid]').inputValue(), 'Office-5G');
    assert.deepEqual(await wifi.locator('button.wifi-network').evaluateAll((bs) => bs.map((b) => b.getAttribute('aria-pressed'))), ['false', 'false', 'true']);
    assert.equal(await page.evaluate(() => document.activeElement?.name), 'password');
    await wifi.locator('input[name=password]').fill('sample-pass');
    await wifi.locator('button', { hasText: 'Join network' }).click();
    assert.equal(await wifi.locator('.wifi-form .status-line').textContent(), 'Sample Wi-Fi join complete. Local preview only.');
    assert.equal(await wifi.locator('input[name=password]').inputValue(), '');
    // The IPv4 panel shows the sample lease and cannot change anything here.
    const ipv4 = page.locator('.ipv4-panel');
    await eventually(async () => (await ipv4.locator('.status-line').textContent()) === 'IPv4 settings can be changed on the installed appliance.', 5000, 'ipv4 preview');
    assert.equal(await ipv4.locator('.ipv4-adapter').textContent(), 'Adapter enp2s0');
    assert.equal(await ipv4.locator('select[name=mode]').isDisabled(), true);
    assert.equal(await ipv4.locator('input[name=address]').inputValue(), '192.168.1.20');
    assert.deepEqual(sent, []);
    await page.locator('.network-status').screenshot({ path: join(artifactDir(), 'network-preview.png') });
  } finally {
    await context.close();
    await server.close();
  }
});

function status(overrides = {}) {
  return {
    interfaces: [{ name: 'eth0', addresses: ['192.168.1.20/24'] }],
    adapters: [
      { name: 'br0', kind: 'network', state: 'no-address', addresses: [] },
      { name: 'eth0', kind: 'ethernet', state: 'connected', addresses: ['192.168.1.20/24', 'fe80::1/64'] },
      { name: 'wlan0', kind: 'wifi', state: 'down', addresses: [] },
    ],
    ip: '192.168.1.20', ipMode: 'static', internet: 'online',
    ipv4: { interface: 'eth0', profile: '11111111-2222-3333-4444-555555555555', mode: 'dynamic', address: '192.168.1.20/24', gateway: '192.168.1.1', dns: null },
    ...overrides,
  };
}

async function withPage(setup, body) {
  const standIn = await startStandIn();
  setup(standIn);
  const { page, context, problems } = await openShell(browser, standIn.url, { hash: '#network' });
  try {
    await body({ standIn, page, problems });
  } finally {
    await context.close();
    await standIn.close();
  }
}

test('the Wi-Fi join checks its fields, sends the adapter, name and password once and clears the password', async () => {
  let networkOk = true;
  await withPage((s) => {
    s.answer('GET /api/network', () => (networkOk ? { json: status() } : { status: 503, json: { error: 'Unable to read network interfaces.' } }));
    s.answer('GET /api/network/wifi/scan', { json: { networks: [{ ssid: 'Cafe:1', signal: 40, inUse: true }] } });
    s.answer('POST /api/network/wifi', { status: 502, json: { message: 'Could not join Wi-Fi. Check the network name and password.', ok: false } });
  }, async ({ page, standIn }) => {
    await eventually(async () => (await facts(page)).length === 12, 8000, 'rows');
    assert.deepEqual(await facts(page), [
      'Pairing address', 'Unavailable', 'IPv4 assignment', '192.168.1.20 (Static IP)', 'Gateway', '192.168.1.1',
      'Network adapter (br0)', 'No local address', 'Ethernet (eth0)', 'Connected · 192.168.1.20/24 · fe80::1/64',
      'Wi-Fi (wlan0)', 'Interface down',
    ]);
    const wifi = page.locator('.wifi-panel');
    await wifi.locator('button.wifi-network').waitFor();
    assert.equal(await wifi.locator('button.wifi-network').textContent(), 'Cafe:1 · Connected40% · WPA2');
    const form = wifi.locator('.wifi-form');
    const refuse = 'Use a network name up to 32 bytes and a password with 8–63 printable ASCII characters.';
    for (const [name, password] of [['Home', '1234567'], ['Home', 'pässwörd1'], ['é'.repeat(17), '12345678']]) {
      await form.locator('input[name=ssid]').fill(name);
      await form.locator('input[name=password]').fill(password);
      await form.locator('button', { hasText: 'Join network' }).click();
      assert.equal(await form.locator('.status-line').textContent(), refuse);
    }
    assert.equal(standIn.requests('POST /api/network/wifi').length, 0);
    await form.locator('input[name=ssid]').fill('Home');
    await form.locator('input[name=password]').fill('correct horse');
    await form.locator('button', { hasText: 'Join network' }).click();
    assert.equal(await form.locator('input[name=password]').inputValue(), '');
    await eventually(async () => (await form.locator('.status-line').textContent()) === 'Could not join Wi-Fi. Check the network name and password.', 5000, 'answer');
    const [post] = standIn.requests('POST /api/network/wifi');
    assert.deepEqual(JSON.parse(post.body), { wifi: { interface: 'wlan0', ssid: 'Home', password: 'correct horse' } });
    // Refreshes do not scan again; a failed one hides the panel until the next success.
    await page.waitForTimeout(5600);
    assert.equal(standIn.requests('GET /api/network/wifi/scan').length, 1);
    networkOk = false;
    await eventually(async () => await wifi.isHidden(), 8000, 'hidden panel');
    assert.equal(await page.locator('.network-status .status-line').first().textContent(), 'Network status unavailable.');
    assert.deepEqual(await facts(page), []);
    networkOk = true;
    await eventually(async () => await wifi.isVisible(), 8000, 'panel back');
    await page.locator('.wifi-panel').screenshot({ path: join(artifactDir(), 'network-wifi.png') });
  });
});

test('without a Wi-Fi adapter the panel stays hidden and the QR cannot be opened', async () => {
  await withPage((s) => {
    s.answer('GET /api/network', { json: status({ adapters: [{ name: 'eth0', kind: 'ethernet', state: 'connected', addresses: ['192.168.1.20/24'] }] }) });
  }, async ({ page, standIn }) => {
    await eventually(async () => (await facts(page)).length > 0, 8000, 'rows');
    assert.equal(await page.locator('.wifi-panel').isHidden(), true);
    assert.equal(standIn.requests('GET /api/network/wifi/scan').length, 0);
  });
});

test('the IPv4 form fills a static address from the lease and sends the DNS list', async () => {
  let applied = false;
  await withPage((s) => {
    s.answer('GET /api/network', () => ({ json: applied ? status({ ipv4: { ...status().ipv4, mode: 'static', address: '192.168.1.50/24', dns: ['192.168.1.1', '1.1.1.1'] } }) : status() }));
    s.answer('POST /api/network/ipv4', () => { applied = true; return { json: { message: 'IPv4 settings applied. Current address 192.168.1.50.', ok: true } }; });
  }, async ({ page, standIn }) => {
    const form = page.locator('.ipv4-panel form');
    await eventually(async () => !(await form.locator('select[name=mode]').isDisabled()), 8000, 'enabled');
    assert.equal(await form.locator('button[type=submit]').textContent(), 'Use Dynamic (DHCP)');
    assert.equal(await form.locator('fieldset').isHidden(), true);
    // An emptied form takes the current lease when static is chosen.
    await form.evaluate((f) => { for (const n of ['address', 'prefix', 'gateway']) f.elements[n].value = ''; });
    await form.locator('select[name=mode]').selectOption('static');
    assert.equal(await form.locator('input[name=address]').inputValue(), '192.168.1.20');
    assert.equal(await form.locator('input[name=prefix]').inputValue(), '24');
    assert.equal(await form.locator('input[name=gateway]').inputValue(), '192.168.1.1');
    assert.equal(await page.evaluate(() => { const a = document.activeElement; return a.value.slice(a.selectionStart, a.selectionEnd); }), '20');
    assert.equal(await form.locator('button[type=submit]').textContent(), 'Save as Static IP');
    await form.locator('input[name=address]').fill('192.168.1.50');
    await form.locator('input[name=dns]').fill('192.168.1.1, 1.1.1.1,');
    await form.locator('button[type=submit]').click();
    await eventually(async () => (await form.locator('.status-line').textContent()) === 'IPv4 settings applied. Current address 192.168.1.50.', 5000, 'applied');
    const [post] = standIn.requests('POST /api/network/ipv4');
    assert.deepEqual(JSON.parse(post.body), { ipv4: {
      interface: 'eth0', profile: '11111111-2222-3333-4444-555555555555', mode: 'static',
      address: '192.168.1.50/24', gateway: '192.168.1.1', dns: ['192.168.1.1', '1.1.1.1'],
    } });
    await eventually(async () => (await form.locator('input[name=dns]').inputValue()) === '192.168.1.1, 1.1.1.1', 5000, 'reloaded');
    assert.equal(await form.locator('select[name=mode]').isDisabled(), false);
    await page.locator('.ipv4-panel').screenshot({ path: join(artifactDir(), 'network-ipv4.png') });
  });
});

test('a status without ipv4 leaves the IPv4 form disabled with its sentence', async () => {
  await withPage((s) => s.answer('GET /api/network', { json: status({ ipv4: undefined, ip: undefined, ipMode: undefined }) }), async ({ page }) => {
    const form = page.locator('.ipv4-panel form');
    await eventually(async () => (await form.locator('.status-line').textContent()) === 'No active Ethernet or Wi-Fi connection is available for IPv4 configuration.', 8000, 'sentence');
    assert.equal(await form.locator('select[name=mode]').isDisabled(), true);
    assert.equal(await form.locator('button[type=submit]').isDisabled(), true);
  });
});

test('the phone QR dialog shows the code, polls until the phone answers, and closing still cancels its token', async () => {
  let polls = 0;
  // A 1x1 PNG.
  const png = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
  await withPage((s) => {
    s.answer('GET /api/network', { json: status() });
    s.answer('POST /api/network/wifi/qr', { json: { token: 'tok-1', png } });
    s.answer('POST /api/network/wifi/qr/result', () => (++polls < 2 ? { status: 202, json: {} } : { json: { message: 'Vorn joined the Wi-Fi network.', ok: true } }));
    s.answer('DELETE /api/network/wifi/qr', { status: 204 });
  }, async ({ page, standIn }) => {
    const wifi = page.locator('.wifi-panel');
    await wifi.locator('select[name=adapter] option').first().waitFor({ state: 'attached' });
    await wifi.locator('input[name=ssid]').fill(' Home ');
    await wifi.locator('button', { hasText: 'Pair Wi-Fi via Phone QR' }).click();
    const dialog = page.locator('dialog.wifi-qr-dialog');
    assert.equal(await dialog.locator('h2').textContent(), 'Pair Wi-Fi via Korvel App QR');
    await dialog.locator('img[alt="Wi-Fi QR code"]').waitFor();
    assert.equal(await dialog.locator('p').first().textContent(), 'Scan with Korvel Vorn mobile app to share password for “Home”.');
    assert.deepEqual(JSON.parse(standIn.requests('POST /api/network/wifi/qr')[0].body), { adapter: 'wlan0', ssid: 'Home' });
    await eventually(async () => (await dialog.locator('.status-line').textContent()) === 'Vorn joined the Wi-Fi network.', 8000, 'phone answer');
    assert.equal(await wifi.locator('.wifi-form .status-line').textContent(), 'Vorn joined the Wi-Fi network.');
    assert.deepEqual(standIn.requests('POST /api/network/wifi/qr/result').map((r) => JSON.parse(r.body)), [{ token: 'tok-1' }, { token: 'tok-1' }]);
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    await eventually(async () => standIn.requests('DELETE /api/network/wifi/qr').length === 1, 5000, 'cancel');
    assert.deepEqual(JSON.parse(standIn.requests('DELETE /api/network/wifi/qr')[0].body), { token: 'tok-1' });
    // After the success the list is scanned again.
    assert.equal(standIn.requests('GET /api/network/wifi/scan').length, 2);
  });
});

test('the IPv4 dialog cannot be closed while a change is applied', async () => {
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await withPage((s) => {
    s.answer('GET /api/network', { json: status() });
    s.answer('POST /api/network/ipv4', async () => { await held; return { json: { message: 'Dynamic IPv4 (DHCP) is already active.', ok: true } }; });
  }, async ({ page, standIn }) => {
    await page.locator('.ipv4-panel select[name=mode]:not([disabled])').waitFor();
    await page.evaluate(async () => (await import('./ipv4.js')).openIPSettings(() => {}));
    const dialog = page.locator('#ipv4-dialog');
    assert.equal(await dialog.locator('h2').textContent(), 'IPv4 & Static IP settings');
    await dialog.locator('select[name=mode]:not([disabled])').waitFor();
    await dialog.locator('button[type=submit]').click();
    await eventually(async () => (await dialog.locator('.status-line').textContent()) === 'Applying IPv4 settings…', 5000, 'applying');
    assert.equal(await dialog.locator('button', { hasText: 'Close' }).isDisabled(), true);
    await page.keyboard.press('Escape');
    assert.equal(await dialog.count(), 1);
    release();
    await eventually(async () => (await dialog.locator('.status-line').textContent()) === 'Dynamic IPv4 (DHCP) is already active.', 5000, 'answer');
    assert.deepEqual(JSON.parse(standIn.requests('POST /api/network/ipv4')[0].body), { ipv4: { interface: 'eth0', profile: '11111111-2222-3333-4444-555555555555', mode: 'dynamic' } });
    await dialog.locator('button', { hasText: 'Close' }).click();
    await dialog.waitFor({ state: 'detached' });
  });
});
