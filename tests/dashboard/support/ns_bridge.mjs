// Run inside a test network namespace: carries each connection made to a Unix socket (a file
// path, which every namespace sees alike) to a TCP port on that namespace's own loopback.
// Prints "READY" once it listens. Arguments: the socket path and the loopback port.
import net from 'node:net';
import { rmSync } from 'node:fs';

const [socketPath, port] = process.argv.slice(2);
rmSync(socketPath, { force: true });
const server = net.createServer((outer) => {
  const inner = net.connect(Number(port), '127.0.0.1');
  outer.pipe(inner).pipe(outer);
  const close = () => { outer.destroy(); inner.destroy(); };
  outer.on('error', close);
  inner.on('error', close);
});
server.listen(socketPath, () => process.stdout.write('READY\n'));
process.on('SIGTERM', () => process.exit(0));
