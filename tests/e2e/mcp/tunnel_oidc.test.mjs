// The remote tunnel's bearer verifier as a process (tests/drivers/
// oidc_verify_driver) against a real OpenID Connect provider, against tokens
// minted to be refused, and against a scripted key-set server whose request
// log gives the fetch counts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';

import { makeTlsPair, signingKeys, startIdp, jose } from '../peers/idp.mjs';
import { joseToken, handToken, unpublishedKey } from '../peers/mint.mjs';
import { startJwksServer, startConnectProxy } from '../peers/jwks_server.mjs';
import { scratchDir } from './scratch.mjs';

const DRIVER = process.env.OIDC_VERIFY_DRIVER;
const work = scratchDir('qm-oidc-');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const now = () => Math.floor(Date.now() / 1000);

// One verifier process; its key cache lives as long as it does.
class Driver {
  constructor(issuer, audience, { caFile, allowMultiple = false, env = {} }) {
    const args = [issuer, audience, ...(allowMultiple ? ['--allow-multiple-audiences'] : [])];
    const clean = { ...process.env };
    for (const k of ['http_proxy', 'https_proxy', 'HTTP_PROXY', 'HTTPS_PROXY', 'ALL_PROXY', 'all_proxy', 'no_proxy',
                     'NO_PROXY', 'QUILLMERE_TUNNEL_IDP_ALLOW_PROXY'])
      delete clean[k];
    this.child = spawn(DRIVER, args, {
      env: { ...clean, SSL_CERT_FILE: caFile, QUILLMERE_LOG: 'info', ...env },
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.stderr = '';
    this.child.stderr.on('data', (d) => { this.stderr += d; });
    this.answers = [];
    this.waiters = [];
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
      const w = this.waiters.shift();
      if (w) w(JSON.parse(line));
      else this.answers.push(JSON.parse(line));
    });
  }
  send(line) {
    this.child.stdin.write(line + '\n');
    return new Promise((resolve) => {
      if (this.answers.length) resolve(this.answers.shift());
      else this.waiters.push(resolve);
    });
  }
  rejections() { return this.stderr.split('\n').filter((l) => l.includes('remote token rejected')); }
  // Verifies; for a refusal waits for its one warning and gives its class too.
  async verify(token) {
    const before = this.rejections().length;
    const r = await this.send(`verify ${token}`);
    if (r.ok) return r;
    for (let i = 0; i < 100 && this.rejections().length === before; i++) await sleep(20);
    const lines = this.rejections().slice(before);
    assert.equal(lines.length, 1, `one warning per refusal: ${this.stderr}`);
    const m = /class="?([a-z_]+)/.exec(lines[0]);
    return { ...r, cls: m && m[1] };
  }
  async close() {
    this.child.stdin.end();
    await new Promise((resolve) => this.child.on('close', resolve));
    return this.stderr;
  }
}

let idp, keys, idpTls;
const RESOURCES = {
  'https://tunnel.test/rs256': 'RS256',
  'https://tunnel.test/ps256': 'PS256',
  'https://tunnel.test/es256': 'ES256',
};

before(async () => {
  assert.ok(DRIVER, 'OIDC_VERIFY_DRIVER is set');
  idpTls = makeTlsPair(work, 'idp');
  keys = await signingKeys();
  idp = await startIdp({ tls: idpTls, keys, resources: RESOURCES });
});

after(async () => {
  await idp?.close();
  fs.rmSync(work, { recursive: true, force: true });
});

test('access tokens of oidc-provider verify to their subject', async () => {
  for (const [audience, alg] of Object.entries(RESOURCES)) {
    const token = await idp.token(audience);
    const header = jose.decodeProtectedHeader(token);
    assert.equal(header.alg, alg);
    assert.equal(header.typ, 'at+jwt');
    const d = new Driver(idp.issuer, audience, { caFile: idpTls.caFile });
    assert.deepEqual(await d.send(`verify ${token}`), { ok: true, subject: 'tunnel-client' }, alg);
    await d.close();
  }
});

test('minted tokens are refused with their class', async () => {
  const audience = 'https://tunnel.test/rs256';
  const iss = idp.issuer;
  const t = now();
  const claims = (extra = {}) => ({ iss, aud: audience, sub: 'minted', iat: t, exp: t + 600, ...extra });
  const json = (o) => JSON.stringify(o);
  const rsaHeader = (extra = {}) => json({ alg: 'RS256', kid: keys.rsa.kid, typ: 'at+jwt', ...extra });
  const stranger = await unpublishedKey('RS256', keys.rsa.kid);
  const strangerKid = await unpublishedKey('RS256', 'not-published');

  // A token of exactly `size` bytes, padded in a claim and a header member
  // (base64url never ends a segment at 4k+1 characters, so both are needed).
  const sized = (size) => {
    const b64len = (text) => Math.ceil((Buffer.byteLength(text) * 4) / 3);
    const sigLen = handToken(keys.rsa, rsaHeader(), json(claims())).split('.')[2].length;
    for (let hp = 0; hp < 4; hp++)
      for (let pad = 0; pad < size; pad++) {
        const header = rsaHeader({ hp: 'h'.repeat(hp) });
        const body = json(claims({ pad: 'p'.repeat(pad) }));
        const len = b64len(header) + b64len(body) + 2 + sigLen;
        if (len === size) return handToken(keys.rsa, header, body);
        if (len > size) break;
      }
    throw new Error(`no token of ${size} bytes`);
  };
  const padded = handToken(keys.rsa, rsaHeader(), json(claims({ x: 'a' })), { pad: true });
  assert.ok(padded.includes('='), 'the padded token carries padding');

  const cases = [
    ['jose RS256', await joseToken(keys.rsa, 'RS256', claims()), null],
    ['jose ES256', await joseToken(keys.ec, 'ES256', claims()), null],
    ['typ in capitals', await joseToken(keys.rsa, 'RS256', claims(), { typ: 'AT+JWT' }), null],
    ['8192 bytes', sized(8192), null],
    ['8193 bytes', sized(8193), 'jwt_malformed'],
    ['padded segments', padded, 'jwt_malformed'],
    ['duplicate claim', handToken(keys.rsa, rsaHeader(), `{"iss":"${iss}","sub":"a","sub":"b"}`), 'jwt_duplicate_member'],
    ['duplicate header member', handToken(keys.rsa, `{"alg":"RS256","alg":"RS256","kid":"${keys.rsa.kid}"}`, json(claims())),
     'jwt_duplicate_member'],
    ['jku', handToken(keys.rsa, rsaHeader({ jku: `${iss}/jwks` }), json(claims())), 'jwt_header_key_material'],
    ['x5c', handToken(keys.rsa, rsaHeader({ x5c: ['MIIB'] }), json(claims())), 'jwt_header_key_material'],
    ['crit', handToken(keys.rsa, rsaHeader({ crit: ['exp'], exp: 1 }), json(claims())), 'jwt_unknown_crit'],
    ['lower-case alg', handToken(keys.rsa, rsaHeader({ alg: 'rs256' }), json(claims()), { signAs: 'RS256' }),
     'jwt_alg_not_allowed'],
    ['unpublished key, published kid', await joseToken(stranger, 'RS256', claims()), 'jwt_bad_signature'],
    ['unpublished kid', await joseToken(strangerKid, 'RS256', claims()), 'jwks_kid_not_found'],
    ['other issuer', await joseToken(keys.rsa, 'RS256', claims({ iss: `${iss}/` })), 'jwt_issuer'],
    ['extra audience', await joseToken(keys.rsa, 'RS256', claims({ aud: [audience, 'https://other.test'] })), 'jwt_audience'],
    ['no typ', handToken(keys.rsa, json({ alg: 'RS256', kid: keys.rsa.kid }), json(claims())), 'jwt_token_profile'],
    ['iat +60', await joseToken(keys.rsa, 'RS256', claims({ iat: t + 60 })), null],
    ['iat +61', await joseToken(keys.rsa, 'RS256', claims({ iat: t + 61, exp: t + 661 })), 'jwt_time'],
    ['exp -60', await joseToken(keys.rsa, 'RS256', claims({ iat: t - 600, exp: t - 60 })), null],
    ['exp -61', await joseToken(keys.rsa, 'RS256', claims({ iat: t - 600, exp: t - 61 })), 'jwt_time'],
    ['lifetime 7201', await joseToken(keys.rsa, 'RS256', claims({ exp: t + 7201 })), 'jwt_time'],
    ['no sub', await joseToken(keys.rsa, 'RS256', claims({ sub: undefined })), 'jwt_time'],
  ];
  // The verifier's wall clock stays at `t`, so the time edges are exact.
  const d = new Driver(iss, audience, { caFile: idpTls.caFile });
  await d.send(`wall ${t}`);
  for (const [name, token, cls] of cases) {
    const r = await d.verify(token);
    if (cls === null) {
      assert.equal(r.ok, true, `${name}: ${JSON.stringify(r)}`);
      continue;
    }
    assert.deepEqual({ ok: r.ok, error: r.error, cls: r.cls }, { ok: false, error: 'token_invalid', cls }, name);
  }
  const log = await d.close();
  // No log line holds token bytes (claims and signature segments; headers repeat across tokens).
  for (const [name, token] of cases)
    for (const segment of token.split('.').slice(1))
      assert.ok(!log.includes(segment.replace(/=+$/, '')), `${name}: a token segment in the log`);

  // The gateway's verifier accepts the extra audience.
  const gateway = new Driver(iss, audience, { caFile: idpTls.caFile, allowMultiple: true });
  await gateway.send(`wall ${t}`);
  const extra = cases.find(([name]) => name === 'extra audience')[1];
  assert.equal((await gateway.verify(extra)).ok, true);
  await gateway.close();
});

test('the key cache against a scripted key-set server', async (t) => {
  const tls = makeTlsPair(work, 'jwks');
  const server = await startJwksServer(tls);
  const base = server.base;
  const rsaPublic = (kid) => ({ kty: 'RSA', n: keys.rsa.n, e: keys.rsa.e, kid });
  const discovery = (extra = {}) => ({ issuer: base, jwks_uri: `${base}/jwks`, ...extra });
  const token = (kid, at = now()) =>
    handToken({ ...keys.rsa, kid }, JSON.stringify({ alg: 'RS256', kid, typ: 'at+jwt' }),
              JSON.stringify({ iss: base, aud: 'aud-1', sub: 'cached', iat: at, exp: at + 600 }));
  const driver = (opts = {}) => new Driver(base, 'aud-1', { caFile: tls.caFile, ...opts });
  const fetches = async (fn) => {
    const start = { d: server.count('/.well-known/openid-configuration'), k: server.count('/jwks') };
    await fn();
    return { discovery: server.count('/.well-known/openid-configuration') - start.d, keys: server.count('/jwks') - start.k };
  };
  t.after(() => server.close());

  await t.test('first token, repeated and many unknown kids, rotation', async () => {
    server.serve({ discovery: discovery(), jwks: { keys: [rsaPublic('k1')] } });
    const d = driver();
    assert.deepEqual(await fetches(async () => {
      assert.equal((await d.verify(token('k1'))).ok, true);
      assert.equal((await d.verify(token('k1'))).ok, true);
    }), { discovery: 1, keys: 1 });
    assert.deepEqual(await fetches(async () => {
      assert.equal((await d.verify(token('gone'))).cls, 'jwks_kid_not_found');
      assert.equal((await d.verify(token('gone'))).cls, 'jwks_kid_not_found');
    }), { discovery: 0, keys: 1 });
    server.serve({ discovery: discovery(), jwks: { keys: [rsaPublic('k2')] } });
    assert.deepEqual(await fetches(async () => {
      assert.equal((await d.verify(token('k2'))).ok, true);
      assert.equal((await d.verify(token('k2'))).ok, true);
    }), { discovery: 0, keys: 1 });
    await d.close();

    const e = driver();
    assert.deepEqual(await fetches(async () => {
      for (let i = 0; i < 7; i++) assert.equal((await e.verify(token(`unknown-${i}`))).cls, 'jwks_kid_not_found');
    }), { discovery: 1, keys: 6 });
    await e.close();
  });

  await t.test('a provider that is down: 7200 s of cache serve, 7201 s do not', async () => {
    for (const [age, want] of [[7200, true], [7201, false]]) {
      server.serve({ discovery: discovery(), jwks: { keys: [rsaPublic('k1')] } });
      const d = driver();
      // The cache's age is exactly `age`, however long the steps take.
      await d.send('hold');
      assert.equal((await d.verify(token('k1'))).ok, true);
      server.serve({ down: true });
      await d.send(`advance ${age}`);
      const r = await d.verify(token('k1', now() + age));
      if (want) assert.equal(r.ok, true, `${age}`);
      else assert.deepEqual({ error: r.error, cls: r.cls }, { error: 'idp_unreachable', cls: 'idp_unreachable' });
      await d.close();
    }
  });

  await t.test('a kid the last fetch missed is refused without a fetch for 60 s, then fetched again', async () => {
    server.serve({ discovery: discovery(), jwks: { keys: [rsaPublic('k1')] } });
    const d = driver();
    // The monotonic reading moves only with advance: the ages are exact.
    await d.send('hold');
    assert.equal((await d.verify(token('next'))).cls, 'jwks_kid_not_found');
    // The provider rotates to `next`; only tokens naming it arrive.
    server.serve({ discovery: discovery(), jwks: { keys: [rsaPublic('next')] } });
    assert.deepEqual(await fetches(async () => {
      await d.send('advance 59');
      assert.equal((await d.verify(token('next', now() + 59))).cls, 'jwks_kid_not_found');
    }), { discovery: 0, keys: 0 });
    assert.deepEqual(await fetches(async () => {
      await d.send('advance 1');
      assert.equal((await d.verify(token('next', now() + 60))).ok, true);
      assert.equal((await d.verify(token('next', now() + 60))).ok, true);
    }), { discovery: 0, keys: 1 });
    // Long after, with the cache stale, a kid still unpublished is fetched
    // for once, not for every token.
    assert.deepEqual(await fetches(async () => {
      await d.send('advance 86400');
      for (let i = 0; i < 3; i++)
        assert.equal((await d.verify(token('gone', now() + 86460))).cls, 'jwks_kid_not_found');
    }), { discovery: 0, keys: 1 });
    await d.close();
  });

  await t.test('documents and connections that leave the provider unreachable', async () => {
    const big = (size) => { const s = JSON.stringify({ keys: [rsaPublic('k1')] }); return s + ' '.repeat(size - s.length); };
    const bigDiscovery = (size) => { const s = JSON.stringify(discovery()); return s + ' '.repeat(size - s.length); };
    const foreign = makeTlsPair(work, 'foreign');
    const cases = [
      ['key set of 262,144 bytes', { discovery: discovery(), jwks: big(262144) }, {}, true],
      ['key set of 262,145 bytes', { discovery: discovery(), jwks: big(262145) }, {}, false],
      ['discovery of 65,536 bytes', { discovery: bigDiscovery(65536), jwks: { keys: [rsaPublic('k1')] } }, {}, true],
      ['discovery of 65,537 bytes', { discovery: bigDiscovery(65537), jwks: { keys: [rsaPublic('k1')] } }, {}, false],
      ['redirect to http', { discovery: discovery({ jwks_uri: `${base}/redirect-http` }), jwks: { keys: [rsaPublic('k1')] } }, {}, false],
      ['two redirects', { discovery: discovery({ jwks_uri: `${base}/hop2` }), jwks: { keys: [rsaPublic('k1')] } }, {}, true],
      ['a third redirect', { discovery: discovery({ jwks_uri: `${base}/hop1` }), jwks: { keys: [rsaPublic('k1')] } }, {}, false],
      ['issuer with a trailing /', { discovery: discovery({ issuer: `${base}/` }), jwks: { keys: [rsaPublic('k1')] } }, {}, false],
      ['no keys member', { discovery: discovery(), jwks: {} }, {}, 'jwks_kid_not_found'],
      ['a certificate of a foreign CA', { discovery: discovery(), jwks: { keys: [rsaPublic('k1')] } }, { caFile: foreign.caFile }, false],
    ];
    for (const [name, doc, opts, want] of cases) {
      server.serve(doc);
      const d = driver(opts);
      const r = await d.verify(token('k1'));
      if (want === true) assert.equal(r.ok, true, `${name}: ${JSON.stringify(r)} ${d.stderr}`);
      else if (want === false) assert.deepEqual({ error: r.error, cls: r.cls }, { error: 'idp_unreachable', cls: 'idp_unreachable' }, name);
      else assert.equal(r.cls, want, name);
      await d.close();
    }
  });

  await t.test('the proxy switch', async () => {
    server.serve({ discovery: discovery(), jwks: { keys: [rsaPublic('k1')] } });
    const proxy = await startConnectProxy();
    for (const [value, used] of [[' YES ', true], ['on', false]]) {
      const before = proxy.targets.length;
      const d = driver({ env: { https_proxy: proxy.url, HTTPS_PROXY: proxy.url, QUILLMERE_TUNNEL_IDP_ALLOW_PROXY: value } });
      assert.equal((await d.verify(token('k1'))).ok, true, value);
      await d.close();
      const tunnelled = proxy.targets.slice(before);
      if (used) assert.ok(tunnelled.includes(new URL(base).host), `${value}: ${tunnelled}`);
      else assert.deepEqual(tunnelled, [], value);
    }
    await proxy.close();
  });

  // The exact 60/61 s edge is the unit tests' (a fake clock); the real
  // clocks' whole seconds may differ by one from the verifier's anchor.
  await t.test('the clock latch', async () => {
    server.serve({ discovery: discovery(), jwks: { keys: [rsaPublic('k1')] } });
    const d = driver();
    await d.send('advance 120');
    await d.send('back 60');
    assert.equal((await d.verify(token('k1', now() + 60))).ok, true);
    await d.send('back 2');
    assert.equal((await d.verify(token('k1', now() + 58))).cls, 'clock_regressed');
    await d.send('advance 61');
    assert.equal((await d.verify(token('k1', now() + 120))).cls, 'clock_regressed');
    await d.close();
  });
});
