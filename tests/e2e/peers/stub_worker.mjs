// A stand-in worker on a loopback port: every request it receives is appended
// to a record file as one JSON line { method, url, headers, body }, then it
// answers as its mode says: `echo` (200, the request as JSON), `notfound`
// (404 with a chunked body), `hang` (never answers). Bytes that do not form a request are recorded
// too ({ raw }). Usage: node stub_worker.mjs <port> <record file> <mode>
import http from 'node:http';
import { appendFileSync } from 'node:fs';

const [port, record, mode] = process.argv.slice(2);
const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const seen = { method: req.method, url: req.url, headers: req.headers, body: Buffer.concat(chunks).toString('utf8') };
    appendFileSync(record, `${JSON.stringify(seen)}\n`);
    if (mode === 'hang') return;
    if (mode === 'notfound') {
      res.writeHead(404, { 'content-type': 'text/plain', 'x-stub': 'notfound' });
      res.write('no such ');
      res.end('path at the stub');
      return;
    }
    const body = JSON.stringify(seen);
    res.writeHead(200, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) });
    res.end(body);
  });
});
server.on('clientError', (err, socket) => {
  appendFileSync(record, `${JSON.stringify({ raw: String(err.rawPacket ?? err.code) })}\n`);
  socket.destroy();
});
server.listen(Number(port), '127.0.0.1', () => process.stdout.write('listening\n'));
