// The tunnel's serve loop as a process (tests/drivers/tunnel_serve_driver)
// over raw sockets: every admission step in its order, with tokens of a real
// OpenID Connect provider's published keys, the relaxed budget set, the
// lifetime ceiling and the drain on shutdown.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import readline from 'node:readline';

import { makeTlsPair, signingKeys, startIdp } from '../peers/idp.mjs';
import { joseToken, unpublishedKey } from '../peers/mint.mjs';
import { exchange, procStats, abusePatterns } from '../peers/tunnel_abuse.mjs';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { EmptyResultSchema } from '@modelcontextprotocol/sdk/types.js';
import { execFileSync } from 'node:child_process';
import { scratchDir } from './scratch.mjs';
import { until } from './support.mjs';

const DRIVER = process.env.TUNNEL_SERVE_DRIVER;
const FIXTURE = process.env.MCP_FIXTURE;
const work = scratchDir('qm-tunnel-adm-');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const AUDIENCE = 'https://tunnel.test/mcp';
const SUBJECTS = ['alice', 'bob'];

let idp, keys, idpTls;

// One serve loop; its budgets live as long as it does.
class Tunnel {
  static async start({ env = {}, args = [] } = {}) {
    const t = new Tunnel();
    const clean = { ...process.env };
    for (const k of ['http_proxy', 'https_proxy', 'HTTP_PROXY', 'HTTPS_PROXY', 'ALL_PROXY', 'all_proxy',
                     'QUILLMERE_TUNNEL_DOGFOOD_RELAXED'])
      delete clean[k];
    const argv = ['--issuer', idp.issuer, '--audience', AUDIENCE];
    if (!args.includes('--config-dir')) argv.push('--config-dir', fs.mkdtempSync(path.join(work, 'cfg-')));
    for (const s of SUBJECTS) argv.push('--subject', s);
    t.child = spawn(DRIVER, [...argv, ...args], {
      env: { ...clean, SSL_CERT_FILE: idpTls.caFile, QUILLMERE_LOG: 'debug', ...env },
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    t.stderr = '';
    t.child.stderr.on('data', (d) => { t.stderr += d; });
    t.lines = [];
    t.waiters = [];
    readline.createInterface({ input: t.child.stdout }).on('line', (line) => {
      const w = t.waiters.shift();
      if (w) w(JSON.parse(line));
      else t.lines.push(JSON.parse(line));
    });
    t.port = (await t.next()).port;
    return t;
  }
  next() {
    return new Promise((resolve) => {
      if (this.lines.length) resolve(this.lines.shift());
      else this.waiters.push(resolve);
    });
  }
  async ask(cmd) {
    this.child.stdin.write(cmd + '\n');
    return this.next();
  }
  warnings(text) { return this.stderr.split('\n').filter((l) => l.includes(text)).length; }
  // The count of log lines holding `text`, once there is at least one (the
  // log arrives through a pipe, a little after the answer).
  async logged(text) {
    for (let i = 0; i < 250 && this.warnings(text) === 0; i++) await sleep(20);
    return this.warnings(text);
  }
  async stop() {
    this.child.stdin.end();
    const ended = await this.next();
    await new Promise((resolve) => (this.child.exitCode !== null ? resolve() : this.child.on('close', resolve)));
    return ended;
  }
}

const JSON_TYPE = ['Content-Type', 'application/json'];
const HOST = ['Host', 'tunnel.example.test'];
const bearer = (token) => ['Authorization', `Bearer ${token}`];
const rpc = (method, params, id = 1) => JSON.stringify({ jsonrpc: '2.0', id, method, ...(params ? { params } : {}) });
const refusal = (error, message) => ({ error, message });
const now = () => Math.floor(Date.now() / 1000);
const claims = (extra = {}) => ({ iss: idp.issuer, aud: AUDIENCE, sub: 'alice', iat: now(), exp: now() + 600, ...extra });
const token = (extra = {}) => joseToken(keys.rsa, 'RS256', claims(extra));
const post = (tok, body, extra = []) => ({ headers: [HOST, JSON_TYPE, ...(tok ? [bearer(tok)] : []), ...extra], body });

// A ping of exactly `size` bytes.
const exactBody = (size) => {
  const bare = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping', pad: '' });
  return JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping', pad: 'x'.repeat(size - bare.length) });
};

// Headers whose names and values add up to exactly `total` bytes.
const sizedHeaders = (total) => [HOST, ['X-Pad', 'p'.repeat(total - 4 - HOST[1].length - 5)]];

const NO_TOKEN = refusal('unauthorized', 'a bearer token is required');
const REJECTED = refusal('unauthorized', 'the presented token was rejected');
const RATE = refusal('rate_limited', 'request rate exceeds the remote tunnel budget');
const POST_ONLY = refusal('method_not_allowed', 'the remote tunnel is stateless POST-only');
const MEDIA = refusal('unsupported_media_type', 'POST /mcp requires application/json');

before(async () => {
  assert.ok(DRIVER, 'TUNNEL_SERVE_DRIVER is set');
  idpTls = makeTlsPair(work, 'idp');
  keys = await signingKeys();
  idp = await startIdp({ tls: idpTls, keys, resources: { [AUDIENCE]: 'RS256' } });
});

after(async () => {
  await idp?.close();
  fs.rmSync(work, { recursive: true, force: true });
});

// Requests sent in turn to one fresh serve loop, each with its answer.
// `expect` is [status, body] (body compared whole; undefined skips it).
const single = (request, status, body) => ({ requests: [{ request, status, body }] });

const protectedDoc = () => ({
  authorization_servers: [idp.issuer], bearer_methods_supported: ['header'], resource: AUDIENCE,
});
const asDoc = () => ({
  authorization_endpoint: `${idp.issuer}/protocol/openid-connect/auth`,
  code_challenge_methods_supported: ['S256'],
  grant_types_supported: ['authorization_code', 'refresh_token'],
  issuer: idp.issuer,
  jwks_uri: `${idp.issuer}/protocol/openid-connect/certs`,
  registration_endpoint: `${idp.issuer}/clients-registrations/openid-connect`,
  response_types_supported: ['code'],
  scopes_supported: ['openid', 'profile', 'email'],
  token_endpoint: `${idp.issuer}/protocol/openid-connect/token`,
  token_endpoint_auth_methods_supported: ['none', 'client_secret_basic', 'client_secret_post'],
});

// Opens `n` POSTs of `tok`'s subject that hold their in-flight permit (the
// body never completes); the caller destroys the sockets.
async function holdInFlight(t, n, tok) {
  // The verifier's key cache is warm first, so that each holder reaches its
  // body read at once.
  assert.equal((await exchange(t.port, post(tok, rpc('ping')))).status, 200);
  const held = [];
  for (let i = 0; i < n; i++) {
    const socket = net.connect(t.port, '127.0.0.1');
    socket.on('error', () => {});
    await new Promise((resolve) => socket.on('connect', resolve));
    socket.write('POST /mcp HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nContent-Length: 100\r\n' +
                 `Authorization: Bearer ${tok}\r\n\r\n{`);
    held.push(socket);
  }
  // Each holds its permit once its token is verified and its body is being read.
  await sleep(500);
  return held;
}

// Sends requests in waves of `wave` until one is refused 429: how many
// passed before it and how long it took. A bucket of `burst` refilling at
// `rate` per second lets through `burst` plus what refilled meanwhile.
async function untilLimited(t, request, { wave = 4, max = 400 } = {}) {
  const started = Date.now();
  let passed = 0;
  for (let sent = 0; sent < max; sent += wave) {
    const rs = await Promise.all(Array.from({ length: wave }, async () => exchange(t.port, await request())));
    for (const r of rs) assert.notEqual(r.status, 503, 'never over the in-flight ceiling');
    const limited = rs.filter((r) => r.status === 429);
    passed += rs.length - limited.length;
    if (limited.length) {
      assert.deepEqual(limited[0].body, RATE);
      return { passed, seconds: (Date.now() - started) / 1000 };
    }
  }
  throw new Error(`no 429 after ${max} requests`);
}
const assertBudget = ({ passed, seconds }, burst, rate, what) => {
  assert.ok(passed >= burst && passed <= burst + Math.ceil(seconds * rate) + 4,
    `${what}: ${passed} passed in ${seconds} s (burst ${burst}, ${rate}/s)`);
};

// The ordered checks, one row each (the step number first).
const rows = () => [
  ['1 a head of exactly 16,384 bytes passes', single({ method: 'GET', target: '/healthz', headers: sizedHeaders(16384) }, 200, { status: 'ok' })],
  ['1 16,385 bytes: 431 on /healthz', single({ method: 'GET', target: '/healthz', headers: sizedHeaders(16385) }, 431,
    refusal('header_fields_too_large', 'request headers exceed the 16 KiB limit'))],
  ['1 16,385 bytes: 431 on a document path', single({ method: 'GET', target: '/.well-known/openid-configuration', headers: sizedHeaders(16385) }, 431,
    refusal('header_fields_too_large', 'request headers exceed the 16 KiB limit'))],
  ['1 more than 64 header fields: 431', {
    requests: [{ request: { method: 'GET', target: '/healthz', headers: [HOST, ...Array.from({ length: 64 }, (_, i) => [`X-F${i}`, 'v'])] }, status: 431 }],
  }],
  ['2 the fixed documents and paths', {
    requests: [
      { request: { method: 'GET', target: '/healthz', headers: [HOST] }, status: 200, body: { status: 'ok' } },
      { request: { method: 'POST', target: '/healthz', headers: [HOST] }, status: 405, body: POST_ONLY },
      { request: { method: 'GET', target: '/.well-known/oauth-protected-resource/mcp', headers: [HOST] }, status: 200, body: protectedDoc },
      { request: { method: 'HEAD', target: '/.well-known/oauth-protected-resource', headers: [HOST] }, status: 405, body: POST_ONLY },
      { request: { method: 'GET', target: '/.well-known/openid-configuration', headers: [HOST] }, status: 200, body: asDoc },
      { request: { method: 'GET', target: '/x/.well-known/oauth-authorization-server?q=1', headers: [HOST] }, status: 200, body: asDoc },
      { request: { method: 'POST', target: '/mcp/', headers: [HOST, JSON_TYPE], body: rpc('ping') }, status: 404,
        body: refusal('not_found', 'known paths: /mcp , /healthz , /.well-known/oauth-protected-resource , /.well-known/oauth-authorization-server , /.well-known/openid-configuration') },
    ],
  }],
  ['11 a fifth concurrent authenticated POST is refused at once', {
    run: async (t) => {
      const held = await holdInFlight(t, 4, await token());
      const other = await token({ sub: 'bob' });
      const r = await exchange(t.port, post(other, rpc('ping')));
      assert.equal(r.status, 503);
      assert.deepEqual(r.body, refusal('overloaded', 'the remote tunnel is at its concurrency ceiling'));
      assert.equal(await t.logged('in-flight concurrency ceiling reached'), 1);
      held.pop().destroy();
      await sleep(200);
      assert.equal((await exchange(t.port, post(other, rpc('ping')))).status, 200, 'a freed permit is taken again');
      for (const h of held) h.destroy();
    },
  }],
  ['11 callers without a bearer hold no permit while their bodies trickle', {
    run: async (t) => {
      // Each announces 100 bytes and sends one: refused from its head at
      // once, while a valid caller still gets in.
      const began = Date.now();
      const slow = Array.from({ length: 8 }, () => exchange(t.port, {
        headers: [HOST, JSON_TYPE, ['Content-Length', '100']], chunks: [{ data: '{' }, { data: ' ', delayMs: 20000 }],
        timeoutMs: 20000 }));
      const ok = await exchange(t.port, post(await token(), rpc('ping', undefined, 9)));
      assert.equal(ok.status, 200, ok.text);
      assert.deepEqual(ok.body, { jsonrpc: '2.0', id: 9, result: {} });
      for (const r of await Promise.all(slow)) {
        assert.equal(r.status, 401, r.text);
        assert.deepEqual(r.body, NO_TOKEN);
        assert.equal(r.headers.connection, 'close');
      }
      assert.ok(Date.now() - began < 10000, 'answered from the head, not after the body window');
      assert.equal(t.warnings('in-flight concurrency ceiling reached'), 0);
    },
  }],
  ['connections that send nothing give their permits to a valid bearer', {
    run: async (t) => {
      const tok = await token();
      // The verifier's key cache is warm first.
      assert.equal((await exchange(t.port, post(tok, rpc('ping')))).status, 200);
      // Twice the 16 connection permits, connected and silent.
      const idle = await Promise.all(Array.from({ length: 32 }, () => new Promise((resolve) => {
        const s = net.connect(t.port, '127.0.0.1');
        s.got = '';
        s.on('error', () => {});
        s.on('data', (d) => { s.got += d; });
        s.on('close', () => { s.gone = true; });
        s.on('connect', () => resolve(s));
      })));
      const ok = await exchange(t.port, post(tok, rpc('ping', undefined, 4)));
      assert.equal(ok.status, 200, ok.text);
      assert.deepEqual(ok.body, { jsonrpc: '2.0', id: 4, result: {} });
      // Served by taking the place of a silent connection (told 503), not
      // after their 5 s head deadline closed them without a word.
      const silentlyClosed = idle.filter((s) => s.gone && !s.got.startsWith('HTTP/1.1 503'));
      assert.equal(silentlyClosed.length, 0, 'a head deadline passed before the valid call was served');
      // The displaced connection's 503 is written beside the valid answer:
      // it may reach its client a moment after that answer.
      await until('a silent connection told 503', () => idle.some((s) => s.got.startsWith('HTTP/1.1 503')), 4000);
      for (const s of idle) s.destroy();
    },
  }],
  ['12 a body of 1,048,577 bytes: 413; 1,048,576 is read', {
    requests: [
      { request: async () => post(await token(), exactBody(1048576)), status: 200, body: { jsonrpc: '2.0', id: 1, result: {} } },
      { request: async () => post(await token(), 'x'.repeat(1048577)), status: 413,
        body: refusal('payload_too_large', 'request body exceeds the 1 MiB limit') },
    ],
  }],
  ['3 GET /mcp', single({ method: 'GET', headers: [HOST] }, 405, POST_ONLY)],
  ['4 media types', {
    requests: [
      { request: { headers: [HOST], body: rpc('ping') }, status: 415, body: MEDIA },
      { request: { headers: [HOST, ['Content-Type', 'text/plain']], body: rpc('ping') }, status: 415, body: MEDIA },
      { request: { headers: [HOST, ['Content-Type', 'application/json-patch+json']], body: rpc('ping') }, status: 415, body: MEDIA },
      { request: { headers: [HOST, ['Content-Type', 'Application/JSON; charset=x']], body: rpc('ping') }, status: 401, body: NO_TOKEN },
    ],
  }],
  ['5 an Origin, without a token', single(post(null, rpc('ping'), [['Origin', 'https://evil.test']]), 403,
    refusal('forbidden', 'origin not allowed'))],
  ['6 no usable bearer', {
    run: async (t) => {
      for (const auth of [null, ['Authorization', 'BEARER x'], ['Authorization', 'Bearer    ']]) {
        const r = await exchange(t.port, { headers: [HOST, JSON_TYPE, ...(auth ? [auth] : [])], body: rpc('ping') });
        assert.equal(r.status, 401);
        assert.deepEqual(r.body, NO_TOKEN);
        assert.equal(r.headers['www-authenticate'],
          'Bearer resource_metadata="https://tunnel.example.test/.well-known/oauth-protected-resource"');
      }
    },
  }],
  ['7 the 11th token in the first second; one passes a second later', {
    run: async (t) => {
      assertBudget(await untilLimited(t, () => post('not-a-jwt', rpc('ping'))), 10, 1, 'pre-authentication');
      assert.ok(await t.logged('pre-auth validation budget exceeded') >= 1);
      await sleep(1100);
      assert.equal((await exchange(t.port, post(await token(), rpc('ping')))).status, 200);
    },
  }],
  ['8 refused tokens carry no challenge', {
    run: async (t) => {
      const stranger = await unpublishedKey('RS256', 'not-published');
      const refused = [
        await token({ iat: now() - 7200, exp: now() - 3600 }),
        await token({ aud: 'https://other.test/mcp' }),
        await joseToken(stranger, 'RS256', claims()),
      ];
      for (const tok of refused) {
        const r = await exchange(t.port, post(tok, rpc('ping')));
        assert.equal(r.status, 401);
        assert.deepEqual(r.body, REJECTED);
        assert.equal(r.headers['www-authenticate'], undefined);
      }
    },
  }],
  ['9 a subject outside the policy', { requests: [
    { request: async () => post(await token({ sub: 'mallory' }), rpc('ping')), status: 403, body: refusal('forbidden', 'subject not authorized') },
  ] }],
  ['10 the sixth quick request of one subject; one passes two seconds later', {
    run: async (t) => {
      const tok = await token();
      assertBudget(await untilLimited(t, () => post(tok, rpc('ping')), { wave: 2 }), 5, 0.5, 'per subject');
      assert.ok(await t.logged('per-subject request budget exceeded') >= 1);
      assert.equal((await exchange(t.port, post(await token({ sub: 'bob' }), rpc('ping')))).status, 200, 'another subject passes');
      await sleep(2100);
      assert.equal((await exchange(t.port, post(tok, rpc('ping')))).status, 200);
    },
  }],
  ['13 a batch: refused with a token, a bearer asked for without one', { requests: [
    { request: async () => post(await token(), ' [{"jsonrpc":"2.0","id":1,"method":"ping"}]'), status: 400,
      body: refusal('invalid_request', 'JSON-RPC batching is not supported') },
    { request: post(null, ' [{"jsonrpc":"2.0","id":1,"method":"ping"}]'), status: 401, body: NO_TOKEN },
  ] }],
  ['14 a repeated member', { requests: [
    { request: async () => post(await token(), '{"jsonrpc":"2.0","id":1,"method":"ping","method":"ping"}'), status: 400,
      body: refusal('invalid_request', 'malformed or duplicate-keyed JSON body') },
  ] }],
  ['15 no JSON-RPC method', { requests: [
    { request: async () => post(await token(), '"ping"'), status: 400, body: refusal('invalid_request', 'missing JSON-RPC method') },
    { request: async () => post(await token(), '{"jsonrpc":"2.0","id":1,"method":5}'), status: 400, body: refusal('invalid_request', 'missing JSON-RPC method') },
  ] }],
  ['16 a method outside the list', { requests: [
    { request: async () => post(await token(), rpc('prompts/list')), status: 403,
      body: refusal('method_not_allowed', 'this MCP method is not available on the remote tunnel') },
  ] }],
  ['17 a modern version header without _meta', {
    run: async (t) => {
      const r = await exchange(t.port, post(await token(), rpc('tools/list'), [['MCP-Protocol-Version', '2026-07-28']]));
      assert.equal(r.status, 400);
      assert.equal(r.headers['content-type'], 'application/json');
      assert.equal(r.body.jsonrpc, '2.0');
      assert.equal(typeof r.body.error.code, 'number');
      assert.deepEqual(await t.ask(`count ${r.body.error.code}`), { count: 1 });
    },
  }],
  ['18 notifications are acknowledged without a body', { requests: [
    { request: async () => post(await token(), JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' })), status: 202, text: '' },
  ] }],
  ['admitted requests reach the handler', { requests: [
    { request: async () => post(await token(), rpc('ping', undefined, 7)), status: 200, body: { jsonrpc: '2.0', id: 7, result: {} } },
    { request: async () => post(await token(), rpc('initialize', { protocolVersion: '2025-03-26', capabilities: {}, clientInfo: { name: 't', version: '1' } })),
      status: 200, check: (b) => {
        assert.equal(b.result.protocolVersion, '2025-03-26');
        assert.deepEqual(b.result.serverInfo, { name: 'quillmere-tunnel', version: '0.7.6' });
      } },
  ] }],
];

async function runRow(spec) {
  const t = await Tunnel.start(spec.env ? { env: spec.env } : {});
  try {
    if (spec.run) await spec.run(t);
    for (const { request, status, body, text, check } of spec.requests ?? []) {
      const req = typeof request === 'function' ? await request() : request;
      const r = await exchange(t.port, req);
      assert.equal(r.status, status, r.text);
      if (body !== undefined) assert.deepEqual(r.body, typeof body === 'function' ? body() : body);
      if (text !== undefined) assert.equal(r.text, text);
      if (check) check(r.body);
      if (body !== undefined) assert.match(r.headers['content-type'], /^application\/json/);
    }
  } finally {
    await t.stop();
  }
}

// Each of these runs serve loops of its own and mostly waits (on deadlines,
// refills and trickled bodies): they run side by side.
describe('independent serve loops', { concurrency: true }, () => {
  test('admission answers each check in its order', async () => {
    // Each row on a serve loop of its own; the rows that count against a
    // bucket's refill run one at a time after the others ran side by side.
    const all = rows();
    const timed = all.filter(([name]) => /^(7|10) /.test(name));
    const results = await Promise.allSettled(all.filter((r) => !timed.includes(r)).map(([name, spec]) =>
      runRow(spec).catch((e) => {
        e.message = `${name}: ${e.message}`;
        throw e;
      })));
    for (const [name, spec] of timed)
      results.push(await runRow(spec).then(() => ({ status: 'fulfilled' }), (e) => ({ status: 'rejected', reason: new Error(`${name}: ${e.message}`) })));
    const failed = results.filter((r) => r.status === 'rejected');
    assert.deepEqual(failed.map((r) => r.reason.message), []);
  });

  test('a body trickled past 15 s gets 408', async () => {
    const t = await Tunnel.start();
    try {
      const chunks = Array.from({ length: 17 }, () => ({ data: ' ', delayMs: 1000 }));
      const r = await exchange(t.port, { headers: [HOST, JSON_TYPE, bearer(await token()), ['Content-Length', '100']], chunks,
                                         timeoutMs: 25000 });
      assert.equal(r.status, 408);
      assert.deepEqual(r.body, refusal('request_timeout', 'the request body was not received in time'));
      assert.equal(await t.logged('request body exceeded the completion timeout'), 1);
    } finally {
      await t.stop();
    }
  });

  test('the relaxed set moves the ceilings', async () => {
    const env = { QUILLMERE_TUNNEL_DOGFOOD_RELAXED: 'YES' };
    const specs = [
      ['17th request in flight', { env, run: async (t) => {
        const held = await holdInFlight(t, 16, await token());
        assert.equal((await exchange(t.port, post(await token({ sub: 'bob' }), rpc('ping')))).status, 503);
        for (const h of held) h.destroy();
      } }],
      ['101st token', { env, run: async (t) => {
        assertBudget(await untilLimited(t, () => post('not-a-jwt', rpc('ping')), { wave: 8 }), 100, 10, 'relaxed pre-authentication');
      } }],
      ["a subject's 51st request", { env, run: async (t) => {
        const tok = await token();
        assertBudget(await untilLimited(t, () => post(tok, rpc('ping')), { wave: 8 }), 50, 5, 'relaxed per subject');
      } }],
    ];
    await Promise.all(specs.map(([name, spec]) => runRow(spec).catch((e) => { e.message = `${name}: ${e.message}`; throw e; })));
  });

  test('a connection past its lifetime is dropped without an answer', async () => {
    const t = await Tunnel.start({ args: ['--lifetime', '2'] });
    const ceiling = 'connection exceeded the 2s lifetime ceiling';
    // A ping passes. On a loaded machine one can itself outlive the 2 s
    // ceiling (dropped, no answer: tried again); any other answer fails.
    // The number of pings dropped.
    const pingPasses = async (what) => {
      const end = Date.now() + 20000;
      for (let drops = 0; ; drops++) {
        const r = await exchange(t.port, post(await token(), rpc('ping')));
        if (r.status === 200) return drops;
        assert.equal(r.status, 0, `${what}: ${r.text}`);
        assert.ok(Date.now() < end, `${what}: every ping for 20 s outlived the lifetime ceiling`);
      }
    };
    try {
      // The key cache is warm before the connection under test, and the
      // warning of every ping dropped on the way has arrived (the host's
      // standard error may come after the closed connection).
      const drops = await pingPasses('the first ping');
      for (let i = 0; i < 250 && t.warnings(ceiling) < drops; i++) await sleep(20);
      const dropped = t.warnings(ceiling);
      assert.equal(dropped, drops, t.stderr);
      const chunks = Array.from({ length: 4 }, () => ({ data: ' ', delayMs: 1000 }));
      const r = await exchange(t.port, { headers: [HOST, JSON_TYPE, bearer(await token()), ['Content-Length', '100']], chunks,
                                         timeoutMs: 10000 });
      assert.equal(r.status, 0, 'no answer');
      assert.ok(!r.timedOut, 'the connection was closed');
      // Its drop is logged. (On a loaded machine a second line has been seen
      // two seconds later; the count is not asserted exactly.)
      for (let i = 0; i < 250 && t.warnings(ceiling) === dropped; i++) await sleep(20);
      assert.ok(t.warnings(ceiling) >= dropped + 1, t.stderr);
      // Its permits are back: the next request passes.
      await pingPasses('the ping after the dropped connection');
    } finally {
      await t.stop();
    }
  });

  test('shutdown finishes the request in progress, closes idle connections and ends', async () => {
    const t = await Tunnel.start();
    const idle = net.connect(t.port, '127.0.0.1');
    const idleClosed = new Promise((resolve) => idle.on('close', resolve));
    await new Promise((resolve) => idle.on('connect', resolve));
    const tok = await token();
    // The key cache is warm, so that the request below is reading its body
    // when the shutdown comes.
    assert.equal((await exchange(t.port, post(tok, rpc('ping')))).status, 200);
    const body = rpc('ping', undefined, 3);
    const inProgress = exchange(t.port, { headers: [HOST, JSON_TYPE, bearer(tok)],
                                          chunks: [{ data: body.slice(0, 5) }, { data: body.slice(5), delayMs: 1500 }] });
    await sleep(500);
    const stopped = t.stop();
    await idleClosed;
    const r = await inProgress;
    assert.equal(r.status, 200);
    assert.deepEqual(r.body, { jsonrpc: '2.0', id: 3, result: {} });
    assert.deepEqual(await stopped, { ended: true });
  });

  test('abuse patterns get their answers and leave the process as it was', async () => {
    const legitSubjects = abusePatterns.map((_, i) => `legit-${i}`);
    const t = await Tunnel.start({ args: ['--subject', 'flooder', ...legitSubjects.flatMap((s) => ['--subject', s])] });
    try {
      const subjectToken = (sub) => token({ sub });
      // Warm the verifier's key cache and the process before the first reading.
      assert.equal((await exchange(t.port, post(await subjectToken('alice'), rpc('ping')))).status, 200);
      await sleep(500);
      const start = procStats(t.child.pid);
      const expected = {
        'oversized heads': (r) => r['431'] === 24,
        // Without a bearer, refused from the head before any body is read.
        'oversized bodies': (r) => r['401'] === 8,
        batches: (r) => r['401'] === 32,
        origins: (r) => r['403'] === 32,
        // The shared pre-authentication bucket may be part spent by then.
        'token flood': (r) => r['429'] >= 40 && (r['401'] ?? 0) + r['429'] === 64,
        // The subject's burst of 5, unless the shared pre-authentication
        // bucket (spent by every request with a bearer) runs dry first.
        "one subject's flood": (r) => r['200'] >= 1 && r['200'] <= 8 && r['429'] >= 20 && r['200'] + r['429'] === 40,
        '300 subjects': (r) => (r['403'] ?? 0) + (r['429'] ?? 0) === 300 && r['429'] > 0,
        'slow bodies': (r) => r['401'] === 8,
        'connection flood': (r) => r.closedByServer >= 16,
        'slow heads': (r) => r.closedByServer >= 16,
      };
      for (const [i, [name, pattern]] of abusePatterns.entries()) {
        const began = Date.now();
        const report = await pattern({ port: t.port, post, subjectToken });
        assert.ok(Date.now() - began <= 10500, `${name} ran within 10 s`);
        assert.ok(expected[name](report), `${name}: ${JSON.stringify(report)}`);
        // A legitimate call passes within 2 s.
        const tok = await subjectToken(legitSubjects[i]);
        const deadline = Date.now() + 2000;
        let r;
        do {
          r = await exchange(t.port, post(tok, rpc('ping')));
          if (r.status === 200) break;
          await sleep(100);
        } while (Date.now() < deadline);
        assert.equal(r.status, 200, `a legitimate call after ${name}: ${r.text}`);
      }
      // Descriptors and memory settle back near where they started.
      let end = procStats(t.child.pid);
      for (let i = 0; i < 50 && end.fds > start.fds + 2; i++) {
        await sleep(100);
        end = procStats(t.child.pid);
      }
      assert.ok(end.fds <= start.fds + 2, `descriptors ${start.fds} -> ${end.fds}`);
      assert.ok(end.rss <= start.rss + 32 * 1024, `resident memory ${start.rss} KiB -> ${end.rss} KiB`);
      assert.equal(t.child.exitCode, null, 'the process survived');
    } finally {
      await t.stop();
    }
  });
});

test('the SDK client over the tunnel, and no bearer or subject past admission', async () => {
  assert.ok(FIXTURE, 'MCP_FIXTURE is set');
  const cfg = path.join(work, 'fixture');
  execFileSync(FIXTURE, [cfg, '0']);
  const scenarioPath = path.join(cfg, 'profile-data', 'p1', 'scenario.json');
  const envDump = path.join(work, 'plugin-env.json');
  const scenario = JSON.parse(fs.readFileSync(scenarioPath, 'utf8'));
  fs.writeFileSync(scenarioPath, JSON.stringify({ ...scenario, env_dump: envDump }));
  const subject = 'subject-7f3e9c1d';
  const t = await Tunnel.start({
    env: { QUILLMERE_TUNNEL_DOGFOOD_RELAXED: '1' },
    args: ['--config-dir', cfg, '--profile', 'p1', '--serve-profile', '1', '--subject', subject,
           '--expose', 'echo', '--expose', 'wipe'],
  });
  const tok = await token({ sub: subject });
  try {
    const client = new Client({ name: 'tunnel-test', version: '1.0.0' });
    await client.connect(new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${t.port}/mcp`), {
      requestInit: { headers: { Authorization: `Bearer ${tok}` } },
    }));
    assert.deepEqual(client.getServerVersion(), { name: 'quillmere-tunnel', version: '0.7.6' });
    assert.match(client.getInstructions(), /^Quillmere remote tunnel: a READ-only/);

    const listed = await client.listTools();
    assert.deepEqual(listed.tools.map((x) => x.name), ['echo'], 'only the exposed, ungated READ tool');
    assert.equal(listed.nextCursor, undefined);
    await assert.rejects(client.listTools({ cursor: 'page-2' }), (e) => e.code === -32602 && /single complete page/.test(e.message));
    await assert.rejects(client.request({ method: 'server/discover', params: {} }, EmptyResultSchema), (e) => e.code === -32601);

    const called = await client.callTool({ name: 'echo', arguments: { text: 'from afar' } });
    assert.notEqual(called.isError, true, JSON.stringify(called));
    assert.match(JSON.stringify(called.content), /from afar/);
    const off = await client.callTool({ name: 'progress', arguments: {} });
    assert.equal(off.isError, true, 'a tool off the exposure list is refused');
    assert.match(JSON.stringify(off.content), /tool_not_exposed/);
    await client.close();

    // Revisions: 2025-03-26 is echoed, anything else gets 2025-06-18.
    for (const [asked, answered] of [['2025-03-26', '2025-03-26'], ['1999-01-01', '2025-06-18']]) {
      const r = await exchange(t.port, post(tok, rpc('initialize', { protocolVersion: asked, capabilities: {}, clientInfo: { name: 'x', version: '1' } })));
      assert.equal(r.body.result.protocolVersion, answered);
    }
  } finally {
    await t.stop();
  }
  // Nothing the plugin saw or the host wrote holds the bearer or its subject.
  const places = {
    'plugin frames': fs.readFileSync(path.join(cfg, 'profile-data', 'p1', 'frames-acme.log'), 'utf8'),
    'plugin environment': fs.readFileSync(envDump, 'utf8'),
    'host log': t.stderr,
  };
  for (const f of fs.readdirSync(path.join(cfg, 'stats')))
    places[`journal ${f}`] = fs.readFileSync(path.join(cfg, 'stats', f)).toString('latin1');
  assert.match(places['plugin frames'], /from afar/, 'the call reached the plugin');
  assert.ok(Object.keys(places).some((k) => k.startsWith('journal')), 'the call journal exists');
  const signature = tok.split('.')[2];
  for (const [where, text] of Object.entries(places)) {
    assert.ok(!text.includes(signature) && !text.includes(tok.split('.')[1]), `${where} holds no part of the bearer`);
    assert.ok(!text.includes(subject), `${where} holds no subject`);
  }
});
