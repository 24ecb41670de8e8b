// A local stand-in for the push service, reached the way the fetch helper
// reaches the real one: through an HTTPS proxy.
//
// Usage: node apns_standin.mjs <work dir>
//
// At start it makes, with the `openssl` command line, a throw-away CA, a
// server certificate for both push host names signed by it, and two P-256
// provider keys (.p8, PKCS#8 PEM): `key-lf.p8` (kid KEYLF00001) and
// `key-crlf.p8` (kid KEYCRLF001, CRLF line ends). It then prints one JSON line
// {proxy, ca_file, keys: {kid: path}} and serves until killed:
//
// - a CONNECT proxy (give it to the helper as HTTPS_PROXY) that records the
//   target host of each tunnel and tunnels the two push hosts only;
// - an HTTP/2 TLS server behind it that checks each provider token (ES256,
//   header {alg, kid}, claims {iat, iss}) against the public half of its
//   kid's key, and answers 200 with an `apns-id`, 403 InvalidProviderToken for
//   a token that does not verify, 400 BadDeviceToken for a device token
//   starting with "badd" and 410 Unregistered for one starting with "dead".
//
// Every tunnel and every push is appended as one JSON line to
// <work dir>/events.jsonl.
import { execFileSync } from 'node:child_process';
import { createPrivateKey, createPublicKey, randomUUID } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import http2 from 'node:http2';
import net from 'node:net';
import path from 'node:path';
import { createRequire } from 'node:module';
import { pathToFileURL } from 'node:url';

const HOSTS = ['api.push.apple.com', 'api.sandbox.push.apple.com'];
const work = process.argv[2];
if (!work) {
  console.error('usage: node apns_standin.mjs <work dir>');
  process.exit(2);
}
fs.mkdirSync(work, { recursive: true });

// jose comes from the end-to-end suite's installed packages.
const requireFromSuite = createRequire(new URL('../mcp/package.json', import.meta.url));
const jose = await import(pathToFileURL(requireFromSuite.resolve('jose')).href);

const at = (name) => path.join(work, name);
const openssl = (...args) => execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'] });

// The CA and the server certificate for both push hosts.
openssl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '2',
        '-subj', '/CN=Quillmere test push CA', '-keyout', at('ca.key'), '-out', at('ca.pem'));
openssl('req', '-new', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
        '-subj', '/CN=api.push.apple.com', '-keyout', at('server.key'), '-out', at('server.csr'));
fs.writeFileSync(at('server.ext'), `subjectAltName=${HOSTS.map((h) => 'DNS:' + h).join(',')}\n` +
                 'extendedKeyUsage=serverAuth\n');
openssl('x509', '-req', '-in', at('server.csr'), '-CA', at('ca.pem'), '-CAkey', at('ca.key'), '-CAcreateserial',
        '-days', '2', '-extfile', at('server.ext'), '-out', at('server.pem'));

// The provider keys; the second is written with CRLF line ends.
const keys = {};
const publicKeys = {};
for (const [kid, file, crlf] of [['KEYLF00001', 'key-lf.p8', false], ['KEYCRLF001', 'key-crlf.p8', true]]) {
  openssl('genpkey', '-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-256', '-out', at(file));
  if (crlf) fs.writeFileSync(at(file), fs.readFileSync(at(file), 'utf8').replace(/\r?\n/g, '\r\n'));
  const spki = createPublicKey(createPrivateKey(fs.readFileSync(at(file)))).export({ type: 'spki', format: 'pem' });
  publicKeys[kid] = await jose.importSPKI(spki, 'ES256');
  keys[kid] = at(file);
}

const events = at('events.jsonl');
const record = (event) => fs.appendFileSync(events, JSON.stringify({ ...event, at: Date.now() }) + '\n');

// Checks a provider token; answers the reason it fails, or null.
async function checkToken(token) {
  const parts = token.split('.');
  if (parts.length !== 3) return { error: 'not three segments' };
  let header, claims;
  try {
    header = JSON.parse(Buffer.from(parts[0], 'base64url').toString('utf8'));
    claims = JSON.parse(Buffer.from(parts[1], 'base64url').toString('utf8'));
  } catch (e) {
    return { error: 'segments are not JSON: ' + e.message };
  }
  const shape = { header: Object.keys(header), claims: Object.keys(claims) };
  if (JSON.stringify(shape) !== JSON.stringify({ header: ['alg', 'kid'], claims: ['iat', 'iss'] }))
    return { error: 'unexpected members: ' + JSON.stringify(shape), header, claims };
  if (header.alg !== 'ES256') return { error: 'alg is not ES256', header, claims };
  const key = publicKeys[header.kid];
  if (!key) return { error: 'unknown kid', header, claims };
  if (!Number.isInteger(claims.iat) || Math.abs(claims.iat - Date.now() / 1000) > 3600)
    return { error: 'iat is not the current time', header, claims };
  if (typeof claims.iss !== 'string' || claims.iss === '') return { error: 'iss missing', header, claims };
  try {
    await jose.compactVerify(token, key, { algorithms: ['ES256'] });
  } catch (e) {
    return { error: 'signature: ' + e.message, header, claims };
  }
  return { error: null, header, claims };
}

const server = http2.createSecureServer({
  key: fs.readFileSync(at('server.key')),
  cert: fs.readFileSync(at('server.pem')),
  allowHTTP1: false,
});
server.on('stream', (stream, headers) => {
  const chunks = [];
  stream.on('data', (c) => chunks.push(c));
  stream.on('end', async () => {
    const body = Buffer.concat(chunks).toString('utf8');
    const auth = headers.authorization || '';
    const token = auth.startsWith('bearer ') ? auth.slice(7) : '';
    const check = await checkToken(token);
    const devicePath = /^\/3\/device\/([0-9A-Fa-f]+)$/.exec(headers[':path'] || '');
    const device = devicePath ? devicePath[1] : null;
    let status = 200;
    let reason = null;
    if (headers[':method'] !== 'POST' || !device) [status, reason] = [404, 'BadPath'];
    else if (check.error) [status, reason] = [403, 'InvalidProviderToken'];
    else if (device.startsWith('badd')) [status, reason] = [400, 'BadDeviceToken'];
    else if (device.startsWith('dead')) [status, reason] = [410, 'Unregistered'];
    const apnsId = randomUUID().toUpperCase();
    let payload = null;
    try {
      payload = JSON.parse(body);
    } catch {
      payload = body;
    }
    record({
      type: 'push',
      authority: headers[':authority'],
      servername: stream.session.socket.servername,
      http_version: '2',
      device,
      token,
      jwt_error: check.error,
      jwt_header: check.header ?? null,
      jwt_claims: check.claims ?? null,
      headers: Object.fromEntries(Object.entries(headers).filter(([k]) => k.startsWith('apns-') ||
                                                                  k === 'content-type')),
      payload,
      status,
      reason,
    });
    const reply = { ':status': status, 'apns-id': apnsId };
    if (reason) {
      stream.respond({ ...reply, 'content-type': 'application/json' });
      stream.end(JSON.stringify({ reason }));
    } else {
      stream.respond(reply);
      stream.end();
    }
  });
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const tlsPort = server.address().port;

// The CONNECT proxy in front of it.
const proxy = http.createServer((req, res) => {
  res.writeHead(405);
  res.end();
});
proxy.on('connect', (req, client, head) => {
  const [host, port] = req.url.split(':');
  const allowed = HOSTS.includes(host) && port === '443';
  record({ type: 'connect', host, port, allowed });
  if (!allowed) {
    client.end('HTTP/1.1 403 Forbidden\r\n\r\n');
    return;
  }
  const upstream = net.connect(tlsPort, '127.0.0.1', () => {
    client.write('HTTP/1.1 200 Connection Established\r\n\r\n');
    if (head && head.length) upstream.write(head);
    upstream.pipe(client);
    client.pipe(upstream);
  });
  upstream.on('error', () => client.destroy());
  client.on('error', () => upstream.destroy());
});
await new Promise((resolve) => proxy.listen(0, '127.0.0.1', resolve));

process.stdout.write(JSON.stringify({
  proxy: `http://127.0.0.1:${proxy.address().port}`,
  ca_file: at('ca.pem'),
  keys,
  events,
}) + '\n');
process.on('SIGTERM', () => process.exit(0));
