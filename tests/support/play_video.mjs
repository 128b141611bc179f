// Plays one video file in Debian's chromium with a plain <video src>, as the dashboard's
// player would, and prints what the element reports as JSON on one line:
//   node play_video.mjs <file> [screenshot.png]
import { pathToFileURL } from 'node:url';
import { launchBrowser } from '../dashboard/support/browser.mjs';

const [file, shot] = process.argv.slice(2);
const browser = await launchBrowser();
try {
  const page = await browser.newPage();
  await page.goto(pathToFileURL(file).href.replace(/[^/]*$/, ''));
  const result = await page.evaluate(async (src) => {
    const v = document.createElement('video');
    v.muted = true;
    v.src = src;
    document.body.append(v);
    try {
      await new Promise((ok, fail) => {
        v.onloadedmetadata = ok;
        v.onerror = () => fail(new Error(`media error ${v.error?.code}`));
      });
      await v.play();
      // Played on for a second of its own clock, or to its end.
      await new Promise((ok, fail) => {
        v.ontimeupdate = () => { if (v.currentTime >= Math.min(1, v.duration - 0.2)) ok(); };
        v.onended = ok;
        v.onerror = () => fail(new Error(`media error ${v.error?.code}`));
      });
      return { ok: true, duration: v.duration, currentTime: v.currentTime, width: v.videoWidth, height: v.videoHeight };
    } catch (e) {
      return { ok: false, error: String(e) };
    }
  }, pathToFileURL(file).href);
  if (shot) await page.screenshot({ path: shot });
  console.log(JSON.stringify(result));
} finally {
  await browser.close();
}
