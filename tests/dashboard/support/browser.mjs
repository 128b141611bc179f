// Starts Debian's chromium through playwright-core for the dashboard tests.
//
// The browser resolves no host names at all (only 127.0.0.1 works), so
// even a page that tried to reach an outside service could not leave the machine.
import { statSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { SourceDir } from './stand_in.mjs';
import { scaled } from './suite.mjs';

export function findChromium() {
  for (const dir of (process.env.PATH ?? '').split(':')) {
    for (const name of ['chromium', 'chromium-browser']) {
      try {
        const p = join(dir, name);
        if (statSync(p).isFile()) return p;
      } catch { /* keep looking */ }
    }
  }
  throw new Error('chromium was not found on PATH');
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: findChromium(),
    headless: true,
    // Playwright adds --no-sandbox itself when the sandbox is off; only root needs that.
    chromiumSandbox: process.getuid?.() !== 0,
    args: [
      '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync',
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
    ],
  });
}

// Records what a page reports as wrong: console errors, uncaught exceptions and content
// policy refusals (with the refused address).
export async function watchPage(page) {
  const problems = [];
  page.on('console', (msg) => {
    if (msg.type() === 'error') problems.push({ kind: 'console', text: msg.text(), url: msg.location()?.url ?? '' });
  });
  page.on('pageerror', (err) => problems.push({ kind: 'exception', text: String(err?.stack ?? err), url: '' }));
  await page.addInitScript(() => {
    window.__cspRefusals = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__cspRefusals.push({ blockedURI: e.blockedURI, directive: e.violatedDirective });
    });
  });
  return problems;
}

// Problems other than the expected ones: refused calls to the outside services, and
// answers for API routes the given server does not have.
export function unexpected(problems, { missingRoutes = [] } = {}) {
  return problems.filter((p) => {
    if (p.kind !== 'console') return true;
    if (/Content Security Policy/.test(p.text) && /https:\/\/i18n\.korvel\.example\//.test(p.text)) return false;
    if (/Failed to load resource: the server responded with a status of 404/.test(p.text)) {
      const path = p.url ? new URL(p.url).pathname : '';
      return !missingRoutes.includes(path);
    }
    return true;
  });
}

export function artifactDir() {
  const dir = join(SourceDir, 'test-artifacts', 'dashboard');
  mkdirSync(dir, { recursive: true });
  return dir;
}

// Waits until `check()` is true, polling every 25 ms, for at most `ms` on the time scale.
export async function eventually(check, ms = 5000, what = 'condition') {
  const until = Date.now() + scaled(ms);
  for (;;) {
    if (await check()) return;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

// Opens the dashboard in a fresh context. `storage` seeds the browser's local storage once
// (a reload keeps what the page stored since); `clock` installs the fake clock at that time,
// and with `paused` the clock stands still from the start, so nothing runs until runClock.
// A paused clock is only paused at `clock` (that installs it too): installing it first would
// let real time run past `clock` before the pause, which then refuses to go back.
export async function openShell(browser, url, {
  hash = '', storage = {}, clock = null, paused = false, timezoneId = 'UTC', viewport = { width: 1440, height: 900 },
} = {}) {
  const context = await browser.newContext({ timezoneId, viewport, locale: 'en-GB' });
  try {
    const page = await context.newPage();
    const problems = await watchPage(page);
    if (Object.keys(storage).length) {
      await page.addInitScript((items) => {
        if (sessionStorage.getItem('seeded-by-test')) return;
        sessionStorage.setItem('seeded-by-test', '1');
        for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
      }, storage);
    }
    if (clock && paused) await page.clock.pauseAt(clock);
    else if (clock) await page.clock.install({ time: clock });
    await page.goto(url + hash);
    if (!paused) await page.locator('#main h1').waitFor();
    return { context, page, problems };
  } catch (err) {
    await context.close();
    throw err;
  }
}

// Advances the page's fake clock in small steps, letting real network answers land between.
export async function runClock(page, ms, step = 250) {
  for (let done = 0; done < ms; done += step) {
    await page.clock.runFor(Math.min(step, ms - done));
    await new Promise((r) => setTimeout(r, 8));
  }
}

// Stops the fake clock's own flow at the page's current time, so only runClock moves it.
// The page's clock keeps flowing while we ask, so aim a little ahead and ask again if late.
export async function pauseClock(page) {
  for (let attempt = 0; ; attempt++) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(now + 25);
      return;
    } catch (err) {
      if (attempt >= 5 || !/to the past/.test(String(err))) throw err;
    }
  }
}

// Answers the dashboard's question dialogs as they open: `decide(message, labels)` gives the
// label of the button to press (null or an unknown label presses Cancel). Install it once
// the shell has loaded; it holds for the page's document.
export async function answerQuestions(page, decide) {
  await page.exposeFunction('__answerQuestion', async (message, labels) => decide(message, labels));
  await page.evaluate(() => {
    new MutationObserver((records) => {
      for (const r of records) {
        for (const node of r.addedNodes) {
          if (!(node instanceof HTMLDialogElement) || !node.classList.contains('confirm-dialog')) continue;
          const buttons = [...node.querySelectorAll('.confirm-actions button')];
          const message = node.querySelector('.confirm-message')?.textContent ?? '';
          window.__answerQuestion(message, buttons.map((b) => b.textContent)).then((label) => {
            (buttons.find((b) => b.textContent === label) ?? buttons.at(-1)).click();
          });
        }
      }
    }).observe(document.body, { childList: true });
  });
}
