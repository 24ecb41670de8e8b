// A scripted stand-in for a provider's two documents, over Node `https` on
// 127.0.0.1, for the key-cache tests, and a recording CONNECT proxy.
//
// `startJwksServer(tls)` serves whatever the test last set with `serve(doc)`:
//   GET /.well-known/openid-configuration  -> `doc.discovery` (an object, or
//                                             raw text when a string)
//   GET /jwks                               -> `doc.jwks` (the same)
//   GET /redirect-http                      -> 302 to http://127.0.0.1:<port>/jwks
//   GET /hop1 -> /hop2 -> /hop3 -> /jwks    -> three redirects in a row
//   GET /hop2                               -> two redirects in a row
//   `doc.down` true                         -> 503 for everything
// Every request is logged (`log`: {method, path}); `count(path)` counts them.
//
// `startConnectProxy()` tunnels every CONNECT and records its target in
// `targets`.
import https from 'node:https';
import net from 'node:net';

export async function startJwksServer(tls) {
  const log = [];
  let doc = {};
  const server = https.createServer({ key: tls.key, cert: tls.cert }, (req, res) => {
    log.push({ method: req.method, path: req.url });
    const send = (status, body, headers = {}) => {
      res.writeHead(status, { 'content-type': 'application/json', ...headers });
      res.end(body);
    };
    const text = (v) => (typeof v === 'string' ? v : JSON.stringify(v));
    if (doc.down) return send(503, '{}');
    const hops = { '/hop1': '/hop2', '/hop2': '/hop3', '/hop3': '/jwks' };
    if (hops[req.url]) return send(302, '', { location: `${base}${hops[req.url]}` });
    if (req.url === '/redirect-http') return send(302, '', { location: `http://127.0.0.1:${port}/jwks` });
    if (req.url === '/.well-known/openid-configuration' && doc.discovery !== undefined) return send(200, text(doc.discovery));
    if (req.url === '/jwks' && doc.jwks !== undefined) return send(200, text(doc.jwks));
    send(404, '{}');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const port = server.address().port;
  const base = `https://127.0.0.1:${port}`;
  return {
    base,
    log,
    serve: (next) => { doc = next; },
    count: (path) => log.filter((r) => r.path === path).length,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

export async function startConnectProxy() {
  const targets = [];
  const server = net.createServer((client) => {
    client.once('data', (head) => {
      const line = head.toString('latin1').split('\r\n')[0];
      const m = /^CONNECT (\S+):(\d+) HTTP\/1\.[01]$/.exec(line);
      if (!m) return client.end('HTTP/1.1 405 Method Not Allowed\r\n\r\n');
      targets.push(`${m[1]}:${m[2]}`);
      const upstream = net.connect(Number(m[2]), m[1], () => {
        client.write('HTTP/1.1 200 Connection Established\r\n\r\n');
        upstream.pipe(client);
        client.pipe(upstream);
      });
      upstream.on('error', () => client.destroy());
      client.on('error', () => upstream.destroy());
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    targets,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
