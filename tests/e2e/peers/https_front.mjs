// A small TLS front in front of the gateway, as deployments put one: Node
// `https` on 127.0.0.1 with a certificate of a throw-away CA (`makeTlsPair`
// of idp.mjs), relaying every request to the gateway's plain loopback port.
// It keeps the client's `Host` (the front's own address), adds
// `x-forwarded-for` and `x-forwarded-proto`, and passes the answer back as it
// comes. `startFront({ tls, target })` resolves with { base, port, close() };
// `base` is `https://127.0.0.1:<port>`.
import http from 'node:http';
import https from 'node:https';

export async function startFront({ tls, target }) {
  const upstream = new URL(target);
  const agent = new http.Agent({ keepAlive: true });
  const server = https.createServer({ key: tls.key, cert: tls.cert }, (req, res) => {
    const headers = { ...req.headers };
    headers['x-forwarded-for'] = req.socket.remoteAddress;
    headers['x-forwarded-proto'] = 'https';
    const out = http.request({ host: upstream.hostname, port: upstream.port, method: req.method, path: req.url,
      headers, agent }, (answer) => {
      res.writeHead(answer.statusCode, answer.headers);
      answer.pipe(res);
    });
    out.on('error', (err) => {
      if (!res.headersSent) res.writeHead(502, { 'content-type': 'text/plain' });
      res.end(`front: ${err.message}`);
    });
    req.pipe(out);
  });
  // An idle client connection stays open for the whole test: closed after
  // Node's default 5 s, it could close just as a client on a loaded machine
  // sent its next request there ("other side closed", never retried).
  server.keepAliveTimeout = 10 * 60 * 1000;
  server.headersTimeout = server.keepAliveTimeout + 1000;
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const port = server.address().port;
  return {
    port,
    base: `https://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => { agent.destroy(); server.closeAllConnections(); server.close(resolve); }),
  };
}
