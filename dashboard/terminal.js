// The maintenance terminal page, shown in the terminal dialog: xterm.js joined to the
// appliance's terminal bridge. Messages to the bridge are a type byte and its body:
// 0 and typed bytes, 1 and the window size (columns and rows, 2 bytes big-endian each).
import { Terminal } from './assets/terminal/xterm.js';
import { FitAddon } from './assets/terminal/addon-fit.js';

export const InputPiece = 16384;
export const CloseMessage = 'korvel-terminal-close';

// The input messages of `text`: UTF-8 in pieces of at most InputPiece bytes, each after a 0.
export function inputMessages(text) {
  const bytes = new TextEncoder().encode(text);
  const out = [];
  for (let at = 0; at < bytes.length; at += InputPiece) {
    const piece = bytes.subarray(at, Math.min(at + InputPiece, bytes.length));
    const message = new Uint8Array(piece.length + 1);
    message.set(piece, 1);
    out.push(message);
  }
  return out;
}

export function sizeMessage(cols, rows) {
  const c = Math.max(0, Math.min(500, cols | 0));
  const r = Math.max(0, Math.min(200, rows | 0));
  return new Uint8Array([1, c >> 8, c & 0xff, r >> 8, r & 0xff]);
}

function start() {
  const area = document.getElementById('terminal');
  const status = document.getElementById('terminal-status');
  const term = new Terminal({
    fontSize: 15,
    fontFamily: 'ui-monospace, monospace',
    theme: { background: '#101419', foreground: '#eef3f2', cursor: '#77dfbc' },
  });
  const fit = new FitAddon();
  term.loadAddon(fit);
  term.open(area);
  const refit = () => {
    try { fit.fit(); } catch { /* not laid out yet */ }
  };
  refit();
  const watcher = new ResizeObserver(refit);
  watcher.observe(area);

  // Escape closes the dialog instead of reaching the session: caught before the terminal sees it.
  window.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape') return;
    event.preventDefault();
    event.stopPropagation();
    window.parent.postMessage(CloseMessage, window.location.origin);
  }, true);

  const scheme = window.location.protocol.replace(/^http/, 'ws');
  const socket = new WebSocket(`${scheme}//${window.location.host}/api/system/terminal`);
  socket.binaryType = 'arraybuffer';
  const open = () => socket.readyState === WebSocket.OPEN;
  const sendSize = () => { if (open()) socket.send(sizeMessage(term.cols, term.rows)); };

  socket.addEventListener('open', () => {
    status.textContent = 'Connected';
    refit();
    sendSize();
    term.focus();
  });
  term.onResize(sendSize);
  term.onData((data) => {
    if (!open()) return;
    for (const message of inputMessages(data)) socket.send(message);
  });
  socket.addEventListener('message', (event) => {
    if (event.data instanceof ArrayBuffer) term.write(new Uint8Array(event.data));
    else term.write(String(event.data));
  });
  socket.addEventListener('close', (event) => {
    status.textContent = event.code === 1000
      ? 'Session ended. Close this window to return.'
      : 'Terminal disconnected or unavailable. Close this window and try again.';
  });

  window.addEventListener('pagehide', (event) => {
    if (event.persisted) return;
    if (socket.readyState === WebSocket.CONNECTING || open()) socket.close();
    watcher.disconnect();
    term.dispose();
  });
}

start();
