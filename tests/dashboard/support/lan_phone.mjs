// A paired phone's one call to the appliance's LAN API, run inside the test's LAN namespace.
// The argument is JSON: {url, method, body, credential, from (the phone's own address)}. The appliance's key is
// pinned as the app pins it (SHA-256 of its public key, base64url) instead of a CA check.
// Prints one JSON line: {status, body, fingerprint}.
import https from 'node:https';
import { X509Certificate, createHash } from 'node:crypto';

const call = JSON.parse(process.argv[2]);
const payload = call.body === undefined ? '' : JSON.stringify(call.body);
const headers = { 'Content-Type': 'application/json' };
if (call.credential) headers.Authorization = `Bearer ${call.credential}`;
const req = https.request(call.url, {
  method: call.method ?? 'POST', headers, localAddress: call.from, rejectUnauthorized: false, minVersion: 'TLSv1.3', timeout: 20000,
}, (res) => {
  const cert = res.socket.getPeerCertificate();
  const spki = cert?.raw ? new X509Certificate(cert.raw).publicKey.export({ type: 'spki', format: 'der' }) : null;
  const fingerprint = spki ? createHash('sha256').update(spki).digest('base64url') : '';
  let text = '';
  res.setEncoding('utf8');
  res.on('data', (d) => { text += d; });
  res.on('end', () => {
    let body = null;
    try { body = JSON.parse(text); } catch { body = text; }
    process.stdout.write(`${JSON.stringify({ status: res.statusCode, body, fingerprint })}\n`);
  });
});
req.on('timeout', () => req.destroy(new Error('timed out')));
req.on('error', (e) => { process.stdout.write(`${JSON.stringify({ status: 0, body: String(e), fingerprint: '' })}\n`); });
req.end(payload || undefined);
