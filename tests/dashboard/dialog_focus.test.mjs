// Every dialog of the top bar takes the focus when it opens and, closed with Escape, gives
// it back to the button that opened it; the dashboard's own question dialog does the same.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStandIn } from './support/stand_in.mjs';
import { eventually, launchBrowser, openShell, unexpected } from './support/browser.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const focusIn = (page, selector) => page.evaluate((sel) => {
  const a = document.activeElement;
  return Boolean(a && a !== document.body && a.closest(sel));
}, selector);
const focusedId = (page) => page.evaluate(() => (document.activeElement === document.body ? 'body' : document.activeElement?.id || document.activeElement?.tagName));

test('header dialogs take the focus and give it back to their button on Escape', async () => {
  const standIn = await startStandIn();
  // The disk graph's answer comes late, after the dialog has opened with its reading line.
  let release;
  standIn.answer('GET /api/storage/breakdown', async () => {
    await new Promise((resolve) => { release = resolve; });
    return { json: { totalBytes: 2e12, osAndModelsReserveBytes: 64e9, aiModelsUsedBytes: 4e9, aiModelsHeadroomBytes: 8e9,
      recordingsUsedBytes: 9e11, recordingsAvailableBytes: 1.036e12, recordingsClipCount: 4, oldestClipAt: '', loopActive: true } };
  });
  const { page, context, problems } = await openShell(browser, standIn.url, { viewport: { width: 1280, height: 800 } });
  try {
    for (const [button, dialog] of [['disk-button', 'disk-dialog'], ['alerts-button', 'alerts-dialog'], ['lan-button', 'network-dialog'],
      ['weather-button', 'weather-dialog'], ['language-button', 'language-dialog']]) {
      if (button === 'disk-button') await eventually(() => typeof release === 'function' || standIn.requests('GET /api/storage/breakdown').length > 0, 5000, 'the label request');
      release?.();
      await page.locator(`#${button}`).click();
      await page.locator(`#${dialog}[open]`).waitFor();
      if (button === 'disk-button') {
        await eventually(() => standIn.requests('GET /api/storage/breakdown').length >= 2, 5000, 'the graph request');
        release();
        await page.locator('#disk-dialog .disk-ring').waitFor();
      }
      assert.equal(await focusIn(page, `#${dialog}`), true, `${dialog} has the focus`);
      await page.keyboard.press('Escape');
      await page.locator(`#${dialog}`).waitFor({ state: 'hidden' });
      assert.equal(await focusedId(page), button, `after ${dialog}`);
    }
    assert.deepEqual(unexpected(problems), []);
  } finally {
    await context.close();
    await standIn.close();
  }
});

test('a dialog whose opener is gone by the time it closes leaves the focus in the main area', async () => {
  const standIn = await startStandIn();
  const { page, context } = await openShell(browser, standIn.url, { hash: '#devices', viewport: { width: 1280, height: 800 } });
  try {
    // The pairing dialog's opener is taken away while the dialog is open, as a redrawn list does.
    standIn.answer('POST /api/pairing/phone', { bytes: Buffer.from('not a picture'), type: 'image/png' });
    await page.getByRole('button', { name: 'Pair a phone' }).click();
    await page.locator('dialog.pairing-dialog[open]').waitFor();
    await page.evaluate(() => document.querySelector('.panel.devices .dialog-actions').remove());
    await page.keyboard.press('Escape');
    await page.locator('dialog.pairing-dialog').waitFor({ state: 'hidden' });
    await eventually(async () => (await focusedId(page)) === 'main', 3000, 'the focus in the main area');
  } finally {
    await context.close();
    await standIn.close();
  }
});
