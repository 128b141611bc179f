// The hardware panel of the settings view: the profile as the appliance reports it, the
// add-on buttons and their install requests, and the refresh that runs only while an
// add-on is busy.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { startStandIn } from './support/stand_in.mjs';
import { launchBrowser, openShell, runClock, artifactDir, eventually, unexpected } from './support/browser.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const Catalogue = [
  ['openvino', 'OpenVINO Turbo', 'Intel iGPU/CPU hardware-accelerated AI inference', '~80 MB'],
  ['cuda', 'NVIDIA CUDA / TensorRT', 'Dedicated NVIDIA GPU acceleration for multi-camera AI', '~195 MB'],
  ['lpr', 'License Plate Recognition (LPR)', 'Reads vehicle number plates in Guard Zones', '~47 MB'],
  ['face', 'Face Recognition (ArcFace)', 'Identifies known vs unknown people in Guard Zones', '~46 MB'],
  ['ppe', 'Industrial PPE Safety Pack', 'Detects helmet, hairnet, safety vest, gloves, mask & safety shoes in PPE Guard Zones', '~10 MB'],
  ['forensic-clip', 'Forensic Visual Search Pack', 'Visual similarity, object & color search across recordings', '~66 MB'],
];

function profile(states = {}, overrides = {}) {
  return {
    cpuModel: 'Intel(R) N100', cpuCores: 4, ramGb: 16, intelIgpu: true, nvidiaGpu: false, vaapiReady: true,
    activeAccelerator: 'Intel Hardware Acceleration (VAAPI)',
    disks: [
      { name: 'nvme0n1', type: 'SSD', role: 'OS & Database', capacityGb: 238 },
      { name: 'sda', type: 'HDD', role: 'CCTV Recordings', capacityGb: 3726 },
    ],
    totalStorageGb: 3964, maxRecommendedCameras: 12, estimatedRetentionDays: 37,
    go2rtcInstalled: true, baseAiInstalled: true,
    addons: Catalogue.map(([id, name, description, sizeLabel]) => ({
      id, name, description, sizeLabel, supported: id !== 'cuda', status: 'idle', ...(states[id] ?? {}),
    })),
    ...overrides,
  };
}

async function withPanel(setup, body, options = {}) {
  const standIn = await startStandIn();
  setup(standIn);
  let context;
  try {
    let page;
    let problems;
    ({ page, context, problems } = await openShell(browser, standIn.url, { hash: '#settings', ...options }));
    await body({ standIn, page, problems, panel: page.locator('#hardware-wizard') });
  } finally {
    await context?.close();
    await standIn.close();
  }
}

const buttonOf = (panel, id) => panel.locator(`button[data-addon="${id}"]`);

test('the panel shows the profile, each add-on with its state, and the feature links', async () => {
  const states = {
    lpr: { status: 'installed' },
    face: { status: 'error', error: 'Download did not finish. Try again.' },
    ppe: { status: 'installing' },
    'forensic-clip': { status: 'downloading' },
  };
  await withPanel((s) => s.answer('GET /api/hardware/profile', () => ({ json: profile(states) })), async ({ page, panel, problems, standIn }) => {
    await panel.locator('h3', { hasText: 'Hardware Discovery & AI Add-ons' }).waitFor();
    assert.equal(await panel.locator('.status-line').textContent(),
      'Active AI & Video Engine: Intel Hardware Acceleration (VAAPI) · Streaming Engine: Ready');
    const facts = await panel.locator('dl.facts').evaluate((dl) => [...dl.children].map((n) => n.textContent));
    assert.deepEqual(facts, [
      'Processor', 'Intel(R) N100 (4 cores)', 'Memory', '16 GB RAM',
      'Storage Split', 'nvme0n1 (SSD · 238 GB → OS & Database), sda (HDD · 3726 GB → CCTV Recordings)',
      'Capacity', 'Up to 12 cameras · ~37 days 24/7 recording',
    ]);
    const labels = await panel.locator('.addon button').evaluateAll((bs) => bs.map((b) => [b.textContent, b.disabled]));
    assert.deepEqual(labels, [
      ['Install (~80 MB)', false], ['Not supported', true], ['Installed', true],
      ['Install (~46 MB)', false], ['Installing…', true], ['Downloading…', true],
    ]);
    assert.equal(await panel.locator('.addon strong').first().textContent(), 'OpenVINO Turbo');
    assert.equal(await panel.locator('.addon-error').textContent(), 'Download did not finish. Try again.');
    assert.equal(await panel.locator('.addon-error').evaluate((e) => getComputedStyle(e).color), 'rgb(239, 68, 68)');
    // Only the installed add-on with a feature page links to it.
    assert.deepEqual(await panel.locator('.addon a').evaluateAll((as) => as.map((a) => [a.textContent, a.getAttribute('href')])),
      [['Open →', '#ai?tab=lpr']]);
    assert.equal(standIn.requests('GET /api/hardware/profile')[0].headers['cache-control'], 'no-cache');
    await panel.scrollIntoViewIfNeeded();
    await panel.screenshot({ path: join(artifactDir(), 'hardware-panel.png') });
    assert.deepEqual(unexpected(problems, { missingRoutes: ['/api/updates/status', '/api/system/reboot-policy'] }), []);
  });
});

test('with no disks the storage row shows the total, and a missing total shows 0', async () => {
  for (const [overrides, want] of [[{ disks: null, totalStorageGb: 0 }, '0 GB'], [{ disks: null, totalStorageGb: undefined }, '0 GB'], [{ disks: [], totalStorageGb: 12 }, '12 GB']]) {
    await withPanel((s) => s.answer('GET /api/hardware/profile', { json: profile({}, overrides) }), async ({ panel }) => {
      await panel.locator('dl.facts').waitFor();
      assert.equal(await panel.locator('dd').nth(2).textContent(), want);
      assert.equal(await panel.locator('.status-line').textContent(),
        'Active AI & Video Engine: Intel Hardware Acceleration (VAAPI) · Streaming Engine: Ready');
    });
  }
});

test('a failed profile read says so', async () => {
  await withPanel((s) => s.answer('GET /api/hardware/profile', { status: 500, text: 'boom' }), async ({ panel }) => {
    await eventually(async () => (await panel.textContent()).includes('Could not load hardware profile.'), 5000, 'failure line');
    assert.equal(await panel.locator('.addon').count(), 0);
  });
});

test('Install disables its button, posts without a body and re-renders from a fresh profile even when the request fails', async () => {
  let installed = false;
  await withPanel((s) => {
    s.answer('GET /api/hardware/profile', () => ({ json: profile(installed ? { face: { status: 'error', error: 'Package temporarily unavailable. Try again shortly.' } } : {}) }));
    s.answer('POST /api/hardware/addons/face/install', () => ({ delayMs: 400, status: 500, text: 'no' }));
  }, async ({ panel, standIn }) => {
    const face = buttonOf(panel, 'face');
    await face.waitFor();
    await face.click();
    assert.equal(await face.textContent(), 'Starting…');
    assert.equal(await face.isDisabled(), true);
    installed = true;
    await eventually(async () => (await panel.locator('.addon-error').count()) === 1, 5000, 'fresh render');
    const [post] = standIn.requests('POST /api/hardware/addons/face/install');
    assert.equal(post.body, '');
    assert.equal(standIn.requests('POST /api/hardware/addons/face/install').length, 1);
    assert.equal(await buttonOf(panel, 'face').textContent(), 'Install (~46 MB)');
  });
});

test('the panel refreshes every 2.5 s while an add-on is busy and stops once none is', async () => {
  const answers = [{ lpr: { status: 'downloading' } }, { lpr: { status: 'installing' } }, { lpr: { status: 'installed' } }];
  let n = 0;
  await withPanel((s) => s.answer('GET /api/hardware/profile', () => ({ json: profile(answers[Math.min(n++, answers.length - 1)]) })),
    async ({ page, panel, standIn }) => {
      const count = () => standIn.requests('GET /api/hardware/profile').length;
      await runClock(page, 500, 100);
      await eventually(async () => (await buttonOf(panel, 'lpr').count()) === 1, 5000, 'first render');
      assert.equal(await buttonOf(panel, 'lpr').textContent(), 'Downloading…');
      assert.equal(count(), 1);
      await runClock(page, 2000, 100);
      assert.equal(count(), 1, 'not before 2.5 s');
      await runClock(page, 700, 100);
      await standIn.settled();
      assert.equal(count(), 2);
      await runClock(page, 2600, 100);
      await standIn.settled();
      assert.equal(count(), 3);
      assert.equal(await buttonOf(panel, 'lpr').textContent(), 'Installed');
      await runClock(page, 10000, 250);
      assert.equal(count(), 3, 'no refresh once nothing is busy');
      // Rescan still reads the profile again.
      await panel.locator('button', { hasText: 'Rescan' }).click();
      await runClock(page, 200, 100);
      await standIn.settled();
      assert.equal(count(), 4);
    }, { clock: new Date('2025-06-01T10:00:00Z'), paused: true });
});
