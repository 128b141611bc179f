// The terminal page end to end: xterm.js on /terminal.html in the real dashboard, through the
// real terminal bridge, to the real `korvel-vorn terminal-session` with a stand-in login
// program in a private mount namespace (root only; skipped elsewhere).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, readlinkSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { join } from 'node:path';
import { artifactDir, eventually, launchBrowser, watchPage } from './support/browser.mjs';
import { skipUnlessCI } from './support/suite.mjs';

const executable = process.env.VORN_EXECUTABLE ?? '';
const tool = process.env.VORN_TERMINAL_DASHBOARD ?? '';
const skip = skipUnlessCI(!existsSync(executable) || !existsSync(tool) ? 'korvel-vorn or the terminal dashboard is not built'
  : process.getuid?.() !== 0 ? 'needs root for a private mount namespace' : false);

let browser;
before(async () => { if (!skip) browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// Starts the dashboard in a mount namespace of its own; resolves with its address.
async function startDashboard() {
  const child = spawn('unshare', ['--mount', tool, executable], {
    env: { ...process.env, VORN_TERMINAL_OUTER_NAMESPACE: readlinkSync('/proc/self/ns/mnt') },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const line = await new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once('line', resolve);
    exited.then((code) => reject(new Error(`the terminal dashboard exited with ${code}`)));
  });
  return {
    url: `http://${line}/`,
    async close() {
      child.stdin.end();
      const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
      await exited;
      clearTimeout(timer);
    },
  };
}

test('keys typed on the terminal page reach the session and its output comes back', { skip }, async () => {
  const server = await startDashboard();
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  try {
    const page = await context.newPage();
    const problems = await watchPage(page);
    // Every message the terminal page sends, by length and type byte.
    await page.addInitScript(() => {
      window.__sent = [];
      const send = WebSocket.prototype.send;
      WebSocket.prototype.send = function (data) {
        window.__sent.push([data.byteLength ?? data.length, new Uint8Array(data.buffer ?? data)[0]]);
        return send.call(this, data);
      };
    });
    await page.goto(server.url + 'terminal.html');
    const screen = page.locator('.xterm-rows');
    await screen.locator('text=stand-in login:').waitFor({ timeout: 15000 });
    assert.equal(await page.locator('#terminal-status').textContent(), 'Connected');
    const sent = () => page.evaluate(() => window.__sent);
    assert.deepEqual((await sent())[0], [5, 1], 'the window size goes first');

    await page.locator('.xterm-helper-textarea').focus();
    await page.keyboard.type('vorn');
    await page.keyboard.press('Enter');
    await screen.locator('text=welcome vorn').waitFor({ timeout: 10000 });

    const before = (await sent()).length;
    await page.locator('.xterm-helper-textarea').evaluate((ta) => {
      const data = new DataTransfer();
      data.setData('text/plain', 'x'.repeat(40000));
      ta.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
    });
    await screen.locator('text=pasted 40000').waitFor({ timeout: 15000 });
    assert.deepEqual((await sent()).slice(before), [[16385, 0], [16385, 0], [7233, 0]]);

    // The session ended by itself: the bridge closes with 1000.
    await page.locator('#terminal-status', { hasText: 'Session ended. Close this window to return.' }).waitFor({ timeout: 15000 });
    await page.screenshot({ path: join(artifactDir(), 'terminal-session.png') });
    // Opened on its own, the page has no icon; the router's policy names the IPv6 loopback in
    // a form chromium does not take (the page connects on the IPv4 loopback all the same).
    const expected = (p) => /invalid source: 'ws:\/\/\[::1\]:\*'/.test(p.text) || p.url.endsWith('/favicon.ico');
    assert.deepEqual(problems.filter((p) => !expected(p)), []);
  } finally {
    await context.close();
    await server.close();
  }
});

test('a foreign close message leaves the dialog open; Escape ends the session', { skip }, async () => {
  const server = await startDashboard();
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  try {
    const page = await context.newPage();
    await page.goto(server.url + '#health');
    await page.locator('#main button', { hasText: 'Open Terminal' }).click();
    const frame = page.frameLocator('dialog.terminal-dialog iframe');
    await frame.locator('.xterm-rows', { hasText: 'stand-in login:' }).waitFor({ timeout: 15000 });
    await page.evaluate(() => {
      const frameWindow = document.querySelector('dialog.terminal-dialog iframe').contentWindow;
      window.dispatchEvent(new MessageEvent('message', { data: 'korvel-terminal-close', origin: 'http://elsewhere.example', source: frameWindow }));
      window.postMessage('korvel-terminal-close', window.location.origin);
    });
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(await page.locator('dialog.terminal-dialog').evaluate((d) => d.open), true);
    await frame.locator('.xterm-helper-textarea').focus();
    await page.keyboard.press('Escape');
    await eventually(async () => (await page.locator('dialog.terminal-dialog').count()) === 0, 5000, 'dialog closed');
  } finally {
    await context.close();
    await server.close();
  }
});
