// A real OpenID Connect provider (oidc-provider) behind Node `https` on
// 127.0.0.1, for the bearer-verifier tests.
//
// - `makeTlsPair(dir, name)` makes, with the `openssl` command line, a
//   throw-away CA and a leaf certificate for IP 127.0.0.1 signed by it; the
//   host processes trust the CA through SSL_CERT_FILE.
// - `signingKeys()` generates the provider's RSA-2048 and P-256 private JWKs
//   with jose.
// - `startIdp({tls, keys, resources})` serves the provider with issuer
//   `https://127.0.0.1:<port>`. One client (`tunnel-client`, secret
//   `tunnel-secret`) may use client_credentials; with a resource indicator it
//   gets a JWT access token (`typ` at+jwt, `aud` the resource, 600 s) signed
//   with the algorithm `resources` names for that resource (RS256, PS256 or
//   ES256). `token(resource)` asks for one.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { createRequire } from 'node:module';
import { pathToFileURL } from 'node:url';

const requireFromSuite = createRequire(new URL('../mcp/package.json', import.meta.url));
const load = async (name) => import(pathToFileURL(requireFromSuite.resolve(name)).href);
export const jose = await load('jose');

export function makeTlsPair(dir, name) {
  fs.mkdirSync(dir, { recursive: true });
  const at = (f) => path.join(dir, `${name}-${f}`);
  const openssl = (...args) => execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'] });
  openssl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '2',
          '-subj', `/CN=Quillmere test ${name} CA`, '-keyout', at('ca.key'), '-out', at('ca.pem'));
  openssl('req', '-new', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
          '-subj', '/CN=127.0.0.1', '-keyout', at('leaf.key'), '-out', at('leaf.csr'));
  fs.writeFileSync(at('leaf.ext'), 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n');
  openssl('x509', '-req', '-in', at('leaf.csr'), '-CA', at('ca.pem'), '-CAkey', at('ca.key'), '-CAcreateserial',
          '-days', '2', '-extfile', at('leaf.ext'), '-out', at('leaf.pem'));
  return { caFile: at('ca.pem'), ca: fs.readFileSync(at('ca.pem')), key: fs.readFileSync(at('leaf.key')),
           cert: fs.readFileSync(at('leaf.pem')) };
}

export async function signingKeys() {
  const rsa = await jose.generateKeyPair('RS256', { modulusLength: 2048, extractable: true });
  const ec = await jose.generateKeyPair('ES256', { extractable: true });
  const rsaJwk = { ...(await jose.exportJWK(rsa.privateKey)), kid: 'idp-rsa-1' };
  const ecJwk = { ...(await jose.exportJWK(ec.privateKey)), kid: 'idp-ec-1' };
  return { rsa: rsaJwk, ec: ecJwk };
}

// A JSON POST/GET over https trusting `ca`.
export function request(url, { method = 'GET', headers = {}, body, ca } = {}) {
  return new Promise((resolve, reject) => {
    const req = https.request(url, { method, headers, ca }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8') }));
    });
    req.on('error', reject);
    if (body) req.write(body);
    req.end();
  });
}

export async function startIdp({ tls, keys, resources }) {
  const { default: Provider } = await load('oidc-provider');
  const server = https.createServer({ key: tls.key, cert: tls.cert });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const issuer = `https://127.0.0.1:${server.address().port}`;
  const provider = new Provider(issuer, {
    clients: [{
      client_id: 'tunnel-client', client_secret: 'tunnel-secret', grant_types: ['client_credentials'],
      redirect_uris: [], response_types: [], token_endpoint_auth_method: 'client_secret_basic',
    }],
    jwks: { keys: [keys.rsa, keys.ec] },
    cookies: { keys: ['quillmere-test-cookie-key'] },
    features: {
      devInteractions: { enabled: false },
      clientCredentials: { enabled: true },
      resourceIndicators: {
        enabled: true,
        defaultResource: () => undefined,
        useGrantedResource: () => true,
        getResourceServerInfo: (ctx, resource) => {
          const alg = resources[resource];
          if (!alg) throw new Error(`unknown resource ${resource}`);
          return { scope: 'mcp', audience: resource, accessTokenTTL: 600, accessTokenFormat: 'jwt', jwt: { sign: { alg } } };
        },
      },
    },
    enabledJWA: { idTokenSigningAlgValues: ['RS256', 'PS256', 'ES256'] },
  });
  server.on('request', provider.callback());
  const token = async (resource) => {
    const r = await request(`${issuer}/token`, {
      method: 'POST', ca: tls.ca,
      headers: {
        'content-type': 'application/x-www-form-urlencoded',
        authorization: 'Basic ' + Buffer.from('tunnel-client:tunnel-secret').toString('base64'),
      },
      body: new URLSearchParams({ grant_type: 'client_credentials', resource, scope: 'mcp' }).toString(),
    });
    if (r.status !== 200) throw new Error(`token endpoint answered ${r.status}: ${r.body}`);
    return JSON.parse(r.body).access_token;
  };
  return { issuer, token, provider, close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }) };
}
