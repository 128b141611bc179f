// A minimal WebSocket server end for the stand-in's upgrades: it accepts the handshake,
// collects the browser's binary messages (unmasked) and sends binary messages and closes.
import { createHash } from 'node:crypto';

const Guid = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';

export function acceptWebSocket(req, socket) {
  const key = req.headers['sec-websocket-key'];
  const accept = createHash('sha1').update(key + Guid).digest('base64');
  socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n'
    + `Sec-WebSocket-Accept: ${accept}\r\n\r\n`);
  const messages = [];
  const waiters = [];
  let buffer = Buffer.alloc(0);
  let closed = false;
  const notify = () => { for (const w of waiters.splice(0)) w(); };

  socket.on('data', (chunk) => {
    buffer = Buffer.concat([buffer, chunk]);
    for (;;) {
      if (buffer.length < 2) return;
      const opcode = buffer[0] & 0x0f;
      let length = buffer[1] & 0x7f;
      let at = 2;
      if (length === 126) {
        if (buffer.length < 4) return;
        length = buffer.readUInt16BE(2);
        at = 4;
      } else if (length === 127) {
        if (buffer.length < 10) return;
        length = Number(buffer.readBigUInt64BE(2));
        at = 10;
      }
      const masked = (buffer[1] & 0x80) !== 0;
      const mask = masked ? buffer.subarray(at, at + 4) : null;
      if (masked) at += 4;
      if (buffer.length < at + length) return;
      const payload = Buffer.from(buffer.subarray(at, at + length));
      if (mask) for (let i = 0; i < payload.length; i += 1) payload[i] ^= mask[i % 4];
      buffer = buffer.subarray(at + length);
      if (opcode === 0x8) {
        closed = true;
        socket.end();
      } else if (opcode === 0x2 || opcode === 0x1) {
        messages.push(payload);
      }
      notify();
    }
  });
  socket.on('close', () => { closed = true; notify(); });

  const frame = (opcode, payload) => {
    const head = payload.length < 126 ? Buffer.from([0x80 | opcode, payload.length])
      : Buffer.concat([Buffer.from([0x80 | opcode, 126]), Buffer.from([payload.length >> 8, payload.length & 0xff])]);
    socket.write(Buffer.concat([head, payload]));
  };

  return {
    messages,
    get closed() { return closed; },
    send(bytes) { frame(0x2, Buffer.from(bytes)); },
    close(code) {
      frame(0x8, Buffer.from([code >> 8, code & 0xff]));
      socket.end();
    },
    destroy() { socket.destroy(); },
    // Resolves once `check(messages)` holds.
    async until(check, ms = 5000, what = 'messages') {
      const end = Date.now() + ms;
      while (!check(messages)) {
        if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
        await new Promise((resolve) => { waiters.push(resolve); setTimeout(resolve, 50); });
      }
    },
  };
}
