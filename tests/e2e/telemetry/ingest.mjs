// A local HTTPS ingest endpoint for telemetry uploads: a certificate from a
// throw-away CA made with `openssl req` (trusted by the host's fetch helper
// through SSL_CERT_FILE), a free port, every request kept with its method,
// path, headers and raw body, and a scripted answer.
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { join } from 'node:path';
import { scratchDir } from '../mcp/scratch.mjs';

export function throwawayCa() {
  const dir = scratchDir('qm-ingest-ca-');
  const key = join(dir, 'key.pem');
  const cert = join(dir, 'cert.pem');
  execFileSync('openssl', [
    'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert, '-days', '1',
    '-subj', '/CN=quillmere test ingest', '-addext', 'subjectAltName=IP:127.0.0.1',
    '-addext', 'basicConstraints=critical,CA:TRUE',
  ], { stdio: 'ignore' });
  return { key: readFileSync(key), cert: readFileSync(cert), certFile: cert };
}

// `answer` is a status (202, 422, 503...) or 'hang'.
export async function startIngest(ca, answer = 202) {
  const requests = [];
  const server = createServer({ key: ca.key, cert: ca.cert }, (req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      requests.push({ method: req.method, path: req.url, headers: req.headers, body: Buffer.concat(chunks).toString('utf8') });
      if (answer === 'hang') return;
      res.writeHead(answer, { 'content-type': 'application/json' });
      res.end('{}');
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const port = server.address().port;
  return {
    port,
    requests,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}
