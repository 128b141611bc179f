// The AI workspace: the add-on strip as the hardware profile reports it, the known faces with
// their removal and enrolment from a photo, and the plate and AI zone records.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { startStandIn, applianceHealth } from './support/stand_in.mjs';
import { launchBrowser, openShell, artifactDir, eventually, unexpected } from './support/browser.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const Addons = [
  ['openvino', 'OpenVINO Turbo', '~80 MB'],
  ['lpr', 'License Plate Recognition (LPR)', '~47 MB'],
  ['face', 'Face Recognition (ArcFace)', '~46 MB'],
  ['ppe', 'Industrial PPE Safety Pack', '~10 MB'],
  ['forensic-clip', 'Forensic Visual Search Pack', '~66 MB'],
];

function profile(states = {}) {
  return {
    cpuModel: 'Intel(R) N100', cpuCores: 4, ramGb: 16, activeAccelerator: 'CPU', disks: [],
    addons: Addons.map(([id, name, sizeLabel]) => ({ id, name, sizeLabel, supported: true, status: 'idle', ...(states[id] ?? {}) })),
  };
}

async function withWorkspace(setup, body, hash = '#ai') {
  const standIn = await startStandIn();
  setup(standIn);
  let context;
  try {
    let page;
    let problems;
    ({ page, context, problems } = await openShell(browser, standIn.url, { hash }));
    await body({ standIn, page, problems });
  } finally {
    await context?.close();
    await standIn.close();
  }
}

const strip = (page) => page.locator('.ai-strip');
const texts = (locator) => locator.evaluateAll((nodes) => nodes.map((n) => n.textContent));

test('the strip shows the four add-ons, installs one and reloads while it is busy', async () => {
  let installing = false;
  await withWorkspace((s) => {
    s.answer('GET /api/hardware/profile', () => ({
      json: profile({ lpr: { status: 'installed' }, face: installing ? { status: 'installing' } : {}, ppe: { status: 'downloading' } }),
    }));
    s.answer('POST /api/hardware/addons/face/install', () => { installing = true; return { json: { status: 'downloading' } }; });
  }, async ({ page, standIn, problems }) => {
    await strip(page).locator('.addon').first().waitFor();
    assert.deepEqual(await texts(strip(page).locator('.addon-state')),
      ['Active & Ready', 'Not installed (~46 MB)', 'Downloading…', 'Not installed (~66 MB)']);
    assert.deepEqual(await texts(strip(page).locator('.addon-actions > *')), ['Open →', 'Install', 'Install', 'Install']);
    assert.equal(await strip(page).locator('button[data-addon="ppe"]').isDisabled(), true, 'busy add-ons offer no install');

    // Busy: the strip asks again by itself.
    const before = standIn.requests('GET /api/hardware/profile').length;
    await eventually(() => standIn.requests('GET /api/hardware/profile').length > before, 8000, 'a reload while busy');

    await strip(page).locator('button[data-addon="face"]').click();
    await strip(page).locator('.addon[data-addon="face"] .addon-state', { hasText: 'Installing…' }).waitFor();
    assert.equal(standIn.requests('POST /api/hardware/addons/face/install').length, 1);

    await strip(page).locator('.addon[data-addon="lpr"] button', { hasText: 'Open →' }).click();
    await page.locator('.ai-tab[aria-selected="true"]', { hasText: 'License Plates (LPR)' }).waitFor();
    assert.deepEqual(unexpected(problems), []);
  });
});

test('without the hardware profile the strip says so', async () => {
  await withWorkspace((s) => s.answer('GET /api/hardware/profile', { status: 500, text: 'broken' }), async ({ page }) => {
    await strip(page).locator('.status-line', { hasText: 'AI status unavailable.' }).waitFor();
  });
});

test('known faces are listed, removed and enrolled from a photo', async () => {
  let faces = [
    { id: 'PORTALFACE', personId: 'P-7', name: 'Ada Lovelace', createdAt: '2026-03-02T10:00:00Z' },
    { id: 'LOCALFACE', name: 'Grace Hopper', createdAt: '2026-03-01T09:00:00Z' },
  ];
  await withWorkspace((s) => {
    s.answer('GET /api/hardware/profile', { json: profile({ face: { status: 'installed' } }) });
    s.answer('GET /api/guard/faces', () => ({ json: { faces } }));
    s.answer('DELETE /api/guard/faces/LOCALFACE', () => { faces = faces.filter((f) => f.id !== 'LOCALFACE'); return { json: { deleted: true } }; });
    s.answer('POST /api/guard/faces', (req) => {
      const body = JSON.parse(req.body);
      if (body.name === 'Nobody') return { status: 400, json: { message: 'Provide a face embedding or imageBase64.' } };
      faces = [{ id: 'NEWFACE', name: body.name, createdAt: '2026-03-03T08:00:00Z' }, ...faces];
      return { status: 201, json: faces[0] };
    });
  }, async ({ page, standIn, problems }) => {
    const items = page.locator('.ai-list .ai-item');
    await items.first().waitFor();
    assert.deepEqual(await texts(page.locator('.ai-list .ai-item strong')), ['Ada Lovelace', 'Grace Hopper']);
    assert.deepEqual(await texts(page.locator('.ai-list .ai-sub')), ['Pendrix ID · 02/03/2026', 'Local · 01/03/2026']);

    await items.nth(1).locator('button', { hasText: 'Remove' }).click();
    await eventually(async () => (await items.count()) === 1, 5000, 'the list without the removed face');
    assert.equal(standIn.requests('DELETE /api/guard/faces/LOCALFACE').length, 1);

    const photo = Buffer.from([0xff, 0xd8, 0xff, 0xe0, 1, 2, 3, 4]);
    await page.fill('.ai-enrol input[name="name"]', '  Katherine Johnson ');
    await page.setInputFiles('.ai-enrol input[name="photo"]', { name: 'face.jpg', mimeType: 'image/jpeg', buffer: photo });
    await page.click('.ai-enrol button[type="submit"]');
    await page.locator('.ai-enrol .status-line', { hasText: 'Enrolled Katherine Johnson.' }).waitFor();
    const sent = standIn.requests('POST /api/guard/faces')[0];
    assert.equal(sent.headers['content-type'], 'application/json');
    assert.deepEqual(JSON.parse(sent.body), { name: 'Katherine Johnson', imageBase64: photo.toString('base64') });
    await eventually(async () => (await items.count()) === 2, 5000, 'the list with the new face');
    await page.locator('.ai-panel').screenshot({ path: join(artifactDir(), 'ai-workspace-faces.png') });

    await page.fill('.ai-enrol input[name="name"]', 'Nobody');
    await page.setInputFiles('.ai-enrol input[name="photo"]', { name: 'face.png', mimeType: 'image/png', buffer: photo });
    await page.click('.ai-enrol button[type="submit"]');
    await page.locator('.ai-enrol .status-line', { hasText: 'Provide a face embedding or imageBase64.' }).waitFor();
    assert.deepEqual(unexpected(problems, { missingRoutes: [] }).filter((p) => !/status of 400/.test(p.text ?? '')), []);
  });
});

test('with no faces the tab says how to add them', async () => {
  await withWorkspace(() => {}, async ({ page }) => {
    await page.locator('.ai-list .empty', {
      hasText: 'No faces enrolled yet. Upload a clear front-facing photo or sync roster from Pendrix Cloud.',
    }).waitFor();
  });
});

test('the plates tab lists AI events from the fragment and on Refresh', async () => {
  let events = [];
  await withWorkspace((s) => s.answer('GET /api/guard/ai/events', () => ({ json: { events } })), async ({ page, standIn, problems }) => {
    await page.locator('.ai-tab[aria-selected="true"]', { hasText: 'License Plates (LPR)' }).waitFor();
    await page.locator('.ai-list .empty', {
      hasText: 'No LPR or AI zone events recorded yet. Guard rules automatically read plates when vehicles enter protected zones.',
    }).waitFor();
    events = [
      { id: 'A', camera: 'gate', label: 'car', confidence: 0.876, plate: 'KV 42', createdAt: '2026-03-02T10:00:00Z' },
      { id: 'B', camera: 'yard', label: 'person', confidence: 0.5, faceLabel: 'Unknown Stranger', createdAt: '2026-03-02T09:00:00Z' },
      { id: 'C', camera: 'yard', label: '', confidence: 0.35, createdAt: '2026-03-02T08:00:00Z' },
    ];
    await page.click('.ai-head button', { hasText: 'Refresh' });
    await page.locator('.ai-list .ai-item').nth(2).waitFor();
    assert.deepEqual(await texts(page.locator('.ai-list .ai-item strong')), ['Plate: KV 42', 'person · Unknown Stranger', 'Detection']);
    assert.deepEqual(await texts(page.locator('.ai-list .ai-sub')),
      ['gate · 88% · 02/03/2026, 10:00:00', 'yard · 50% · 02/03/2026, 09:00:00', 'yard · 35% · 02/03/2026, 08:00:00']);
    assert.equal(standIn.requests('GET /api/guard/ai/events').length, 2);
    await page.locator('.ai-panel').screenshot({ path: join(artifactDir(), 'ai-workspace-plates.png') });
    assert.deepEqual(unexpected(problems), []);
  }, '#ai?tab=lpr');
});

test('in preview the faces and plates stay on the appliance and nothing can be installed', async () => {
  await withWorkspace((s) => {
    s.answer('GET /api/health', () => ({ json: applianceHealth({ mode: 'preview' }) }));
    s.answer('GET /api/hardware/profile', { json: profile() });
  }, async ({ page, standIn, problems }) => {
    await page.locator('.ai-panel .placeholder', {
      hasText: 'Known faces and plate records are kept on the appliance, not in the local preview.',
    }).waitFor();
    await strip(page).locator('.addon').first().waitFor();
    assert.deepEqual(await strip(page).locator('.addon-actions button').evaluateAll((bs) => bs.map((b) => b.disabled)),
      [true, true, true, true]);
    await page.click('.ai-tab[data-tab="lpr"]');
    await page.locator('.ai-panel .placeholder', { hasText: 'not in the local preview' }).waitFor();
    await standIn.settled();
    assert.equal(standIn.requests('GET /api/guard/faces').length + standIn.requests('GET /api/guard/ai/events').length, 0);
    assert.deepEqual(unexpected(problems), []);
  });
});
