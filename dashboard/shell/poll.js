// Request helpers shared by the shell and the screen modules.
//
// Every request gets its own time limit, and a poll schedules its next run a fixed time
// after the previous one has finished, so a slow appliance never sees two of the same
// request at once. A poll tied to an element stops by itself once that element has left
// the page, which is how a screen's polls end when the shell replaces the screen.

// Runs fetch and then `read` on the response under one time limit, so a stalled body is
// cut off as well as a stalled answer. `init.signal` still cancels from outside.
export async function fetchWithin(url, limitMs, init = {}, read = (response) => response) {
  const controller = new AbortController();
  const outer = init.signal;
  const forward = () => controller.abort(outer.reason);
  if (outer) {
    if (outer.aborted) controller.abort(outer.reason);
    else outer.addEventListener('abort', forward, { once: true });
  }
  const timer = limitMs > 0
    ? setTimeout(() => controller.abort(new DOMException('The time limit passed.', 'TimeoutError')), limitMs)
    : null;
  try {
    const response = await fetch(url, { ...init, signal: controller.signal });
    return await read(response);
  } finally {
    if (timer !== null) clearTimeout(timer);
    if (outer) outer.removeEventListener('abort', forward);
  }
}

// Fetches and decodes JSON within the limit. Network failures and time-outs reject;
// an answer that is not JSON gives `data` null so callers can still see the status.
export function fetchJSON(url, limitMs, init = {}) {
  return fetchWithin(url, limitMs, init, async (response) => {
    let data = null;
    try {
      data = await response.json();
    } catch (err) {
      if (err?.name === 'AbortError' || err?.name === 'TimeoutError') throw err;
      data = null;
    }
    return { status: response.status, ok: response.ok, data };
  });
}

// Calls `run(signal)` now (or after `firstDelay` ms) and again `every` ms after each run
// has settled. `every` may be a function, asked after each run (for example to slow down
// while the page is hidden); a run that returns a number sets the next delay itself.
// Returns the function that stops the poll and cancels a request under way.
export function startPoll(run, { every, element = null, firstDelay = 0 } = {}) {
  const controller = new AbortController();
  let timer = null;
  let stopped = false;

  const stop = () => {
    stopped = true;
    if (timer !== null) clearTimeout(timer);
    timer = null;
    controller.abort();
  };
  const gone = () => element !== null && !element.isConnected;

  const tick = async () => {
    timer = null;
    if (stopped) return;
    if (gone()) { stop(); return; }
    let next;
    try {
      next = await run(controller.signal);
    } catch {
      // The run shows its own failure; the poll carries on.
    }
    if (stopped) return;
    if (gone()) { stop(); return; }
    const delay = typeof next === 'number' ? next : (typeof every === 'function' ? every() : every);
    timer = setTimeout(tick, delay);
  };

  timer = setTimeout(tick, firstDelay);
  return stop;
}
