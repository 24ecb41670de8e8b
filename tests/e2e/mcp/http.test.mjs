// The local HTTP/SSE transport as a whole process: `transport http serve
// --profile <id> --port <free port>` over a fixture configuration directory
// (tests/drivers/mcp_fixture.cpp, its profile with `localhost = true`, the
// transport enabled with `transport http enable --confirm`), against curl,
// `ss`, signals, the app's liveness pipe, the SDK's Streamable HTTP client,
// the OpenAPI validator and headless Chromium on the playground.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { appendFileSync, existsSync, mkdirSync, readFileSync, realpathSync, renameSync, writeFileSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { createConnection, createServer } from 'node:net';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { ElicitRequestSchema, ToolListChangedNotificationSchema } from '@modelcontextprotocol/sdk/types.js';
import { until } from './support.mjs';
import { filesHolding, scratchDir } from './scratch.mjs';

const BIN = process.env.QUILLMERE_BIN;
const FIXTURE = process.env.MCP_FIXTURE;
const DECIDER = process.env.SPOOL_DECIDER;
const ARTEFACTS = process.env.E2E_ARTEFACTS || join(dirname(fileURLToPath(import.meta.url)), 'artefacts');

const HEALTH = '{"service":"quillmere-http-transport","status":"ok"}';
const KNOWN_PATHS = '{"error":"not_found","message":"known paths: /mcp , /healthz , /playground/"}';
const MISSING = '{"error":"unauthorized","message":"missing bearer token"}';
const INVALID = '{"error":"forbidden","message":"invalid bearer token"}';
const BAD_HOST = '{"error":"forbidden","message":"invalid Host header"}';
const BAD_ORIGIN = '{"error":"forbidden","message":"invalid Origin header"}';

// Bearer tokens are keychain items named by profile, and other tests share
// the keyring: this run's profile id is its own.
const P = `h${randomBytes(5).toString('hex')}`;

async function freePort() {
  const s = createServer();
  await new Promise((r) => s.listen(0, '127.0.0.1', r));
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

function quillmere(dir, args, extraEnv = {}) {
  return spawnSync(BIN, args, {
    env: { ...process.env, QUILLMERE_CONFIG_DIR: dir, QUILLMERE_LOG: 'info', ...extraEnv },
    encoding: 'utf8',
  });
}

// A configuration directory with profile P (a local listener allowed unless
// `localhost` is false) and, unless `enable` is false, the transport enabled
// with its token. `transport` is appended to transport.toml afterwards.
function fixture({ localhost = true, enable = true, transport = '' } = {}) {
  const dir = scratchDir('qm-http-');
  execFileSync(FIXTURE, [dir]);
  renameSync(join(dir, 'profiles', 'p1.toml'), join(dir, 'profiles', `${P}.toml`));
  renameSync(join(dir, 'profile-data', 'p1'), join(dir, 'profile-data', P));
  if (localhost) appendFileSync(join(dir, 'profiles', `${P}.toml`), 'localhost = true\n');
  writeFileSync(join(dir, 'transport.toml'), `profile = "${P}"\n`);
  if (enable) {
    const r = quillmere(dir, ['transport', 'http', 'enable', '--confirm']);
    assert.equal(r.status, 0, r.stderr);
  }
  if (transport) appendFileSync(join(dir, 'transport.toml'), transport);
  return dir;
}

function setTransportKey(dir, key, value) {
  const file = join(dir, 'transport.toml');
  const lines = readFileSync(file, 'utf8').split('\n').filter((l) => l && !l.startsWith(`${key} `));
  lines.push(`${key} = ${value}`);
  writeFileSync(file, `${lines.join('\n')}\n`);
}

function token(dir) {
  const r = quillmere(dir, ['transport', 'http', 'token', 'show', '--reveal', '--json']);
  assert.equal(r.status, 0, r.stderr);
  return JSON.parse(r.stdout).token;
}

// Starts the transport; resolves once it listens (or has exited).
async function serve(dir, { port, args, env = {}, stdin = 'ignore' } = {}) {
  port ??= await freePort();
  const argv = args ?? ['transport', 'http', 'serve', '--profile', P, '--port', String(port)];
  const child = spawn(BIN, argv, {
    env: { ...process.env, QUILLMERE_CONFIG_DIR: dir, QUILLMERE_LOG: 'info', ...env },
    stdio: [stdin, 'ignore', 'pipe'],
  });
  const s = { child, port, stderr: '', status: null, url: `http://127.0.0.1:${port}` };
  child.stderr.on('data', (d) => (s.stderr += d));
  s.exited = new Promise((r) => child.on('close', (code, signal) => r((s.status = code ?? 128 + (signal ? 15 : 0)))));
  await until('the listening line or the exit', () => s.status !== null || /transport listening/.test(s.stderr), 20000);
  s.stop = async () => {
    if (s.status === null) child.kill('SIGTERM');
    return s.exited;
  };
  return s;
}

// One request through curl: status, lower-cased headers, body.
function curl(url, { method = 'GET', headers = [], data, dataFile, http10 = false } = {}) {
  const args = ['-s', '-i', '-X', method, '--max-time', '20', '-H', 'Expect:'];
  if (http10) args.push('-0');
  for (const h of headers) args.push('-H', h);
  if (data !== undefined) args.push('--data-binary', data);
  if (dataFile) args.push('--data-binary', `@${dataFile}`);
  args.push(url);
  const out = execFileSync('curl', args, { encoding: 'latin1', maxBuffer: 64 << 20 });
  const cut = out.indexOf('\r\n\r\n');
  const head = out.slice(0, cut).split('\r\n');
  const status = Number(head[0].split(' ')[1]);
  const hdrs = {};
  for (const line of head.slice(1)) {
    const i = line.indexOf(':');
    hdrs[line.slice(0, i).toLowerCase()] = line.slice(i + 1).trim();
  }
  return { status, headers: hdrs, body: out.slice(cut + 4) };
}

const stopLines = (stderr) => ({
  signal: stderr.split('HTTP/SSE transport: shutdown signal received.').length - 1,
  stopped: stderr.includes('INFO quillmere_host::http_transport::server: HTTP/SSE transport stopped.'),
});

test('start-up refusals and their exit statuses', async (t) => {
  const held = await freePort();
  const blocker = createServer();
  await new Promise((r) => blocker.listen(held, '127.0.0.1', r));
  const cases = [
    {
      name: 'transport disabled',
      setup: (dir) => assert.equal(quillmere(dir, ['transport', 'http', 'disable', '--confirm']).status, 0),
      status: 2,
      line: 'ERROR quillmere_host: HTTP/SSE transport is disabled. Enable it first: `QM transport http enable --confirm`.',
    },
    {
      // `enable` refuses such a profile: the file is written by hand.
      name: 'profile without a local listener',
      opts: { localhost: false, enable: false, transport: 'enabled = true\n' },
      status: 2,
      line: 'HTTP/SSE transport refused: the bound profile does not permit a local listener. Set `localhost = true` in the profile to allow it. profile=' + P,
    },
    {
      // P's token exists from the cases above, so this case binds a
      // profile that never had one. The transport's commands make the token
      // of the transport's profile (here P, the default), so the hint says how
      // this one gets its own rather than naming `enable`, which makes none.
      name: 'no token stored',
      opts: { enable: false, transport: 'enabled = true\n' },
      setup: (dir) => writeFileSync(join(dir, 'profiles', `${P}x.toml`), readFileSync(join(dir, 'profiles', `${P}.toml`))),
      args: ['transport', 'http', 'serve', '--profile', `${P}x`],
      status: 2,
      line: 'ERROR quillmere_host: No HTTP/SSE bearer token is configured for profile `' + P + 'x`. The transport\'s ' +
        'commands make the token of the profile transport.toml names (`' + P + '`): to serve this one on its own, ' +
        'set `profile = "' + P + 'x"` in ',
    },
    {
      name: 'invalid transport.toml',
      setup: (dir) => appendFileSync(join(dir, 'transport.toml'), 'enabled = "yes"\n'),
      status: 2,
      line: 'ERROR quillmere_host: cannot start HTTP transport: ',
    },
    {
      name: 'unreadable transport.toml',
      setup: (dir) => {
        const f = join(dir, 'transport.toml');
        execFileSync('rm', [f]);
        mkdirSync(f);
      },
      status: 2,
      line: 'ERROR quillmere_host: cannot start HTTP transport: ',
    },
    {
      name: '--port 0',
      args: ['transport', 'http', 'serve', '--profile', P, '--port', '0'],
      status: 2,
      line: 'ERROR quillmere_host: cannot start HTTP transport: ',
    },
    {
      name: 'no profile named, a default profile set',
      setup: (dir) => {
        writeFileSync(join(dir, 'settings.toml'), `default_profile = "${P}"\n`);
        writeFileSync(join(dir, 'transport.toml'), 'enabled = true\n');
      },
      args: ['transport', 'http', 'serve'],
      status: 2,
      line: 'cannot start MCP server: `serve` requires an explicit `--profile <id>`',
    },
    {
      name: 'port held by another process',
      port: held,
      status: 3,
      line: `ERROR quillmere_host::http_transport::server: FATAL: the HTTP/SSE transport cannot bind 127.0.0.1:${held} because another process already holds that port.`,
      // This test runner holds the port: an unrelated program.
      also: `ANOTHER PROCESS HOLDS THE TRANSPORT PORT - pid ${process.pid} is listening on 127.0.0.1:${held} but runs `,
    },
  ];
  try {
    for (const c of cases) {
      await t.test(c.name, async () => {
        const dir = fixture(c.opts);
        c.setup?.(dir);
        const s = await serve(dir, { port: c.port, args: c.args });
        const status = await s.stop();
        assert.equal(status, c.status, s.stderr);
        // `QM ` stands for this program by its path in this configuration
        // directory, as its hints name it (nothing may be on PATH).
        const line = c.line.replaceAll('`QM ', `\`QUILLMERE_CONFIG_DIR=${dir} ${realpathSync(BIN)} `);
        assert.ok(s.stderr.includes(line), s.stderr);
        if (c.also) assert.ok(s.stderr.includes(c.also), s.stderr);
        assert.ok(!/transport listening/.test(s.stderr), s.stderr);
      });
    }
  } finally {
    blocker.close();
  }
});

test('SIGTERM, SIGINT, SIGHUP and the closing of the liveness pipe stop the transport with status 0', async (t) => {
  const dir = fixture();
  for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
    await t.test(signal, async () => {
      const s = await serve(dir);
      assert.equal(curl(`${s.url}/healthz`).status, 200);
      s.child.kill(signal);
      assert.equal(await s.exited, 0, s.stderr);
      assert.deepEqual(stopLines(s.stderr), { signal: 1, stopped: true }, s.stderr);
    });
  }
  await t.test('QUILLMERE_APP_MANAGED_HTTP=1: bytes change nothing, the end of input stops it', async () => {
    const s = await serve(dir, { env: { QUILLMERE_APP_MANAGED_HTTP: '1' }, stdin: 'pipe' });
    s.child.stdin.write('keepalive\n');
    await sleep(200);
    assert.equal(s.status, null, s.stderr);
    assert.equal(curl(`${s.url}/healthz`).status, 200);
    s.child.stdin.end();
    assert.equal(await s.exited, 0, s.stderr);
    assert.ok(s.stderr.includes('HTTP/SSE transport: app parent-liveness pipe closed; shutting down.'), s.stderr);
    assert.deepEqual(stopLines(s.stderr), { signal: 0, stopped: true }, s.stderr);
  });
  await t.test('QUILLMERE_APP_MANAGED_HTTP=true watches nothing', async () => {
    const s = await serve(dir, { env: { QUILLMERE_APP_MANAGED_HTTP: 'true' }, stdin: 'pipe' });
    s.child.stdin.end();
    await sleep(500);
    assert.equal(s.status, null, 'still serving');
    assert.equal(curl(`${s.url}/healthz`).status, 200);
    assert.equal(await s.stop(), 0);
  });
});

// One request through curl, run in the background: resolves with its status and body.
function curlLater(url, { method = 'POST', headers = [], data } = {}) {
  return new Promise((resolve) => {
    const args = ['-s', '-o', '-', '-w', '\n%{http_code}', '-X', method, '--max-time', '30', '-H', 'Expect:'];
    for (const h of headers) args.push('-H', h);
    if (data !== undefined) args.push('--data-binary', data);
    args.push(url);
    const child = spawn('curl', args, { stdio: ['ignore', 'pipe', 'ignore'] });
    let out = '';
    child.stdout.on('data', (d) => (out += d));
    child.on('close', () => {
      const cut = out.lastIndexOf('\n');
      resolve({ status: Number(out.slice(cut + 1)), body: out.slice(0, cut) });
    });
  });
}

test('SIGTERM lets the calls in progress finish and answers them, refusing new requests meanwhile', async () => {
  const dir = fixture();
  const tok = token(dir);
  const s = await serve(dir);
  const { client } = await sdkClient(s.url, tok);
  const auth = [`Authorization: Bearer ${tok}`, 'Content-Type: application/json'];
  try {
    // One call answered on an event stream (the SDK's session), one as a
    // plain JSON answer of a request without a session.
    const streamed = client.callTool({ name: 'slow', arguments: { ms: 2500 } });
    const plain = curlLater(`${s.url}/mcp`, {
      headers: [...auth, 'Accept: application/json'],
      data: JSON.stringify({ jsonrpc: '2.0', id: 7, method: 'tools/call', params: { name: 'slow', arguments: { ms: 2500 },
        _meta: { 'io.modelcontextprotocol/protocolVersion': '2025-06-18', 'io.modelcontextprotocol/clientCapabilities': {} } } }),
    });
    await until('both calls at the plugin',
      () => frames(dir).filter((f) => f.verb === 'call' && f.tool === 'slow').length === 2);
    s.child.kill('SIGTERM');
    await until('the shutdown to begin', () => s.stderr.includes('HTTP/SSE transport: shutdown signal received.'));
    const late = curl(`${s.url}/mcp`, { method: 'POST', headers: [...auth, 'Accept: application/json'],
      data: '{"jsonrpc":"2.0","id":8,"method":"ping"}' });
    assert.equal(late.status, 503);
    assert.equal(late.body, '{"error":"unavailable","message":"the transport is shutting down"}');
    assert.equal(curl(`${s.url}/healthz`).status, 200);

    const r = await streamed;
    assert.notEqual(r.isError, true, JSON.stringify(r));
    assert.match(JSON.stringify(r.content), /slept/);
    const p = await plain;
    assert.equal(p.status, 200, p.body);
    assert.match(JSON.stringify(JSON.parse(p.body).result.content), /slept/);
    assert.equal(await s.exited, 0, s.stderr);
    assert.deepEqual(stopLines(s.stderr), { signal: 1, stopped: true }, s.stderr);
    assert.ok(!s.stderr.includes('cut off'), s.stderr);
  } finally {
    await client.close().catch(() => {});
    await s.stop();
  }
});

test('the transport answers curl: health, bearer, body cap, paths, Host and Origin; loopback only', async () => {
  const dir = fixture();
  const tok = token(dir);
  const s = await serve(dir);
  try {
    const listeners = execFileSync('ss', ['-ltnH', `sport = :${s.port}`], { encoding: 'utf8' }).trim().split('\n');
    assert.equal(listeners.length, 1, listeners.join('\n'));
    assert.match(listeners[0], new RegExp(`\\s127\\.0\\.0\\.1:${s.port}\\s`));

    const ping = '{"jsonrpc":"2.0","id":1,"method":"ping"}';
    const json = ['Content-Type: application/json', 'Accept: application/json, text/event-stream'];
    const lastChanged = tok.slice(0, -1) + (tok.endsWith('a') ? 'b' : 'a');
    const cases = [
      { name: 'health', path: '/healthz', status: 200, body: HEALTH },
      { name: 'health with a query', path: '/healthz?x=1', status: 200, body: HEALTH },
      { name: 'health by POST without a bearer', method: 'POST', path: '/healthz', status: 401, body: MISSING },
      { name: 'health with a foreign Host', path: '/healthz', extra: ['Host: evil.example'], status: 200, body: HEALTH },
      { name: 'health by HTTP/1.0 without a Host', path: '/healthz', extra: ['Host:'], http10: true, status: 200, body: HEALTH },
      { name: 'Bearer', method: 'POST', path: '/mcp', auth: `Bearer ${tok}`, data: ping, status: 200 },
      { name: 'bearer', method: 'POST', path: '/mcp', auth: `bearer ${tok}`, data: ping, status: 200 },
      { name: 'BEARER', method: 'POST', path: '/mcp', auth: `BEARER ${tok}`, data: ping, status: 401, body: MISSING },
      { name: 'Basic', method: 'POST', path: '/mcp', auth: 'Basic dXNlcjpwdw==', data: ping, status: 401, body: MISSING },
      { name: 'the bare word', method: 'POST', path: '/mcp', auth: 'Bearer', data: ping, status: 401, body: MISSING },
      { name: 'an empty header', method: 'POST', path: '/mcp', rawAuth: 'Authorization;', data: ping, status: 401, body: MISSING },
      { name: 'two spaces', method: 'POST', path: '/mcp', auth: `Bearer  ${tok}`, data: ping, status: 403, body: INVALID },
      { name: 'the last character changed', method: 'POST', path: '/mcp', auth: `Bearer ${lastChanged}`, data: ping, status: 403, body: INVALID },
      { name: 'a byte above 0x7E', method: 'POST', path: '/mcp', auth: `Bearer ${tok.slice(0, -1)}é`, data: ping, status: 403, body: INVALID },
      { name: 'POST /mcp/', method: 'POST', path: '/mcp/', auth: `Bearer ${tok}`, data: ping, status: 404, body: KNOWN_PATHS },
      { name: 'an unknown path', path: '/nope', auth: `Bearer ${tok}`, status: 404, body: KNOWN_PATHS },
      {
        name: 'a modern header without _meta',
        method: 'POST',
        path: '/mcp',
        auth: `Bearer ${tok}`,
        extra: ['MCP-Protocol-Version: 2026-07-28'],
        data: '{"jsonrpc":"2.0","id":7,"method":"tools/list"}',
        status: 400,
        code: -32022,
      },
      ...['1999-01-01', '1', '2025-06-18x'].map((v) => ({
        name: `an unsupported version header ${v}`,
        method: 'POST',
        path: '/mcp',
        auth: `Bearer ${tok}`,
        extra: [`MCP-Protocol-Version: ${v}`],
        data: '{"jsonrpc":"2.0","id":8,"method":"tools/list"}',
        status: 400,
        code: -32022,
      })),
      {
        name: 'a single answer to a client taking JSON or a stream',
        method: 'POST',
        path: '/mcp',
        auth: `Bearer ${tok}`,
        extra: ['MCP-Protocol-Version: 2025-06-18'],
        data: '{"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"quillmere_status"}}',
        status: 200,
        type: 'application/json',
      },
      { name: 'a foreign Host on /mcp', method: 'POST', path: '/mcp', auth: `Bearer ${tok}`, extra: ['Host: evil.example'], data: ping, status: 403, body: BAD_HOST },
      { name: 'a foreign Host on the document', path: '/playground/openapi.json', extra: [`Host: evil.example:${s.port}`], status: 403, body: BAD_HOST },
      { name: 'a foreign Origin on /mcp', method: 'POST', path: '/mcp', auth: `Bearer ${tok}`, extra: ['Origin: http://evil.example'], data: ping, status: 403, body: BAD_ORIGIN },
      { name: 'a foreign Origin on the document', path: '/playground/openapi.json', extra: ['Origin: http://evil.example'], status: 403, body: BAD_ORIGIN },
      { name: 'the loopback Origin on the document', path: '/playground/openapi.json', extra: [`Origin: http://localhost:${s.port}`], status: 200 },
    ];
    for (const c of cases) {
      const headers = [...json, ...(c.extra ?? [])];
      if (c.auth !== undefined) headers.push(`Authorization: ${c.auth}`);
      if (c.rawAuth) headers.push(c.rawAuth);
      const r = curl(`${s.url}${c.path}`, { method: c.method, headers, data: c.data, http10: c.http10 });
      assert.equal(r.status, c.status, `${c.name}: ${r.body}`);
      if (c.body) assert.equal(r.body, c.body, c.name);
      if (c.code) assert.equal(JSON.parse(r.body).error.code, c.code, c.name);
      if (c.type) assert.equal(r.headers['content-type'], c.type, c.name);
      assert.equal('www-authenticate' in r.headers, c.status === 401, c.name);
      if (c.status === 401) assert.equal(r.headers['www-authenticate'], 'Bearer', c.name);
    }

    // The cap: 4194304 bytes reach the era gate, one more is refused unread.
    const big = join(dir, 'big.json');
    for (const [size, status] of [[4194304, 200], [4194305, 413]]) {
      writeFileSync(big, ping + ' '.repeat(size - ping.length));
      const r = curl(`${s.url}/mcp`, { method: 'POST', headers: [...json, `Authorization: Bearer ${tok}`], dataFile: big });
      assert.equal(r.status, status, `${size}: ${r.body.slice(0, 200)}`);
      if (status === 413) {
        assert.equal(r.body, 'Payload Too Large: request body exceeds 4194304 bytes');
        assert.equal('content-type' in r.headers, false);
      } else {
        assert.equal(JSON.parse(r.body).id, 1);
      }
    }

    // The token lives only behind its keychain item.
    assert.deepEqual(filesHolding(dir, tok), [], 'the token is written nowhere in the configuration directory');
  } finally {
    assert.equal(await s.stop(), 0, s.stderr);
  }
});

async function sdkClient(url, tok, capabilities = {}) {
  const transport = new StreamableHTTPClientTransport(new URL(`${url}/mcp`), {
    requestInit: { headers: { Authorization: `Bearer ${tok}` } },
  });
  const client = new Client({ name: 'e2e-http', version: '1.0.0' }, { capabilities });
  const errors = [];
  client.onerror = (e) => errors.push(e);
  await client.connect(transport);
  return { client, transport, errors };
}

function frames(dir) {
  const f = join(dir, 'profile-data', P, 'frames-acme.log');
  return existsSync(f) ? readFileSync(f, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : [];
}

test('the SDK Streamable HTTP client: listing, progress, elicitation, cancellation, list changes', async () => {
  const dir = fixture();
  const tok = token(dir);
  const s = await serve(dir);
  const { client, transport, errors } = await sdkClient(s.url, tok, { elicitation: {} });
  try {
    assert.deepEqual(client.getServerVersion(), { name: 'quillmere-host', version: '0.7.6' });
    assert.match(transport.sessionId, /^[0-9a-f]{32}$/);
    const names = (await client.listTools()).tools.map((x) => x.name);
    for (const n of ['echo', 'wipe', 'quillmere_status']) assert.ok(names.includes(n), n);

    const seen = [];
    const r = await client.callTool({ name: 'progress', arguments: {} }, undefined, { onprogress: (p) => seen.push(p) });
    assert.notEqual(r.isError, true, JSON.stringify(r));
    assert.ok(seen.length >= 2, JSON.stringify(seen));
    for (let k = 1; k < seen.length; k++) assert.ok(seen[k].progress > seen[k - 1].progress);

    const asked = [];
    client.setRequestHandler(ElicitRequestSchema, async (req) => {
      asked.push(req.params.message);
      return { action: 'accept', content: { company_id: 42 } };
    });
    await client.callTool({ name: 'needs', arguments: { limit: 5 } });
    assert.deepEqual(asked, ['Which company?']);
    const needs = frames(dir).filter((f) => f.verb === 'call' && f.tool === 'needs');
    assert.equal(needs.length, 2);
    assert.deepEqual(needs[1].args, { limit: 5, company_id: 42 });

    const ac = new AbortController();
    const slow = client.callTool({ name: 'slow', arguments: {} }, undefined, { signal: ac.signal });
    await until('the slow call at the plugin', () => frames(dir).some((f) => f.verb === 'call' && f.tool === 'slow'));
    ac.abort('changed my mind');
    await assert.rejects(slow);
    await until('$/cancel at the plugin', () => frames(dir).some((f) => f.verb === '$/cancel'));

    // A plugin that dies mid-call: the change arrives on the standalone stream.
    let changed = 0;
    client.setNotificationHandler(ToolListChangedNotificationSchema, () => changed++);
    const crash = await client.callTool({ name: 'crash', arguments: {} });
    assert.equal(crash.isError, true);
    await until('tools/list_changed', () => changed === 1, 15000);
    assert.deepEqual(errors, []);
  } finally {
    await client.close();
    assert.equal(await s.stop(), 0, s.stderr);
  }
});

test('sessions share one subscription registry and its cap of 8', async () => {
  const dir = fixture();
  const tok = token(dir);
  const s = await serve(dir);
  const meta = {
    'io.modelcontextprotocol/protocolVersion': '2025-06-18',
    'io.modelcontextprotocol/clientCapabilities': {},
  };
  // A listen without a session id is a session of its own that lasts as
  // long as the listen.
  const listen = (id, signal) =>
    fetch(`${s.url}/mcp`, {
      method: 'POST',
      signal,
      headers: {
        Authorization: `Bearer ${tok}`,
        'Content-Type': 'application/json',
        Accept: 'application/json, text/event-stream',
      },
      body: JSON.stringify({ jsonrpc: '2.0', id, method: 'subscriptions/listen', params: { _meta: meta } }),
    });
  const ac = new AbortController();
  try {
    let answered = 0;
    const held = [];
    for (let id = 1; id <= 8; id++)
      held.push(listen(id, ac.signal).then(async (r) => (answered++, await r.text())).catch(() => null));
    await sleep(500);
    assert.equal(answered, 0, 'eight listens are held open');
    const r = await listen(9);
    const text = await r.text();
    const answer = JSON.parse(text.includes('data:') ? text.split('data:').pop() : text);
    assert.equal(answer.error?.code, -32603, text);
    assert.equal(answered, 0, 'the refusal ended none of the eight');
  } finally {
    ac.abort();
    assert.equal(await s.stop(), 0, s.stderr);
  }
});

function playgroundCall(s, tok, tool, body = '{}') {
  return curl(`${s.url}/playground/v1/tools/${tool}`, {
    method: 'POST',
    headers: ['Content-Type: application/json', `Authorization: Bearer ${tok}`],
    data: body,
  });
}

test('the playground runs tools through the dispatch and publishes a valid OpenAPI 3.1 document', async () => {
  const { Validator } = await import('@seriousme/openapi-schema-validator');
  const dir = fixture();
  const tok = token(dir);
  let s = await serve(dir);
  try {
    const doc = curl(`${s.url}/playground/openapi.json`);
    assert.equal(doc.status, 200);
    const openapi = JSON.parse(doc.body);
    const result = await new Validator().validate(openapi);
    assert.equal(result.valid, true, JSON.stringify(result.errors));
    assert.equal(openapi.openapi.slice(0, 3), '3.1');
    // One operation per admitted tool, the method following the risk class.
    const ops = Object.entries(openapi.paths).flatMap(([p, item]) => Object.keys(item).map((m) => [p, m]));
    const byTool = Object.fromEntries(ops.map(([p, m]) => [p.split('/').pop(), m]));
    assert.equal(byTool.echo, 'get');
    assert.equal(byTool.wipe, 'post');
    assert.equal(byTool.quillmere_status, 'get');
    const tags = openapi.tags.map((x) => x.name);
    assert.ok(tags.includes('host') && tags.includes('acme'), JSON.stringify(tags));

    const read = playgroundCall(s, tok, 'echo', '{"a":1}');
    assert.equal(read.status, 200, read.body);
    assert.equal(JSON.parse(read.body).ok, true);
    assert.equal(JSON.parse(read.body).source, 'playground');
    assert.equal(playgroundCall(s, tok, 'echo', '').status, 200, 'an empty body is {}');
    const write = playgroundCall(s, tok, 'wipe');
    assert.equal(write.status, 403);
    assert.equal(JSON.parse(write.body).error, 'playground_writes_disabled');
    assert.equal(JSON.parse(write.body).risk_class, 'WRITE');
    assert.equal(playgroundCall(s, tok, 'nope').status, 404);
    assert.equal(JSON.parse(playgroundCall(s, tok, 'nope').body).message, 'tool `nope` is not registered');
    assert.equal(playgroundCall(s, 'x'.repeat(64), 'echo').status, 403, 'the endpoint needs the token');
  } finally {
    assert.equal(await s.stop(), 0, s.stderr);
  }

  // With writes allowed a WRITE tool still waits for the approval gate; a
  // denial is a 200 with ok false.
  setTransportKey(dir, 'playground_allow_writes', 'true');
  s = await serve(dir);
  try {
    assert.match(s.stderr, /playground_allow_writes=true/);
    const pending = new Promise((resolve) => {
      const c = spawn('curl', ['-s', '-X', 'POST', '-H', `Authorization: Bearer ${tok}`, '--data-binary', '{}',
        `${s.url}/playground/v1/tools/wipe`]);
      let out = '';
      c.stdout.on('data', (d) => (out += d));
      c.on('close', () => resolve(out));
    });
    const approvals = join(dir, 'approvals');
    const nonce = await until('a pending approval', () => {
      const out = execFileSync(DECIDER, [approvals, 'list'], { encoding: 'utf8' }).trim();
      return out ? out.split(/\s+/)[0] : null;
    });
    execFileSync(DECIDER, [approvals, 'deny', nonce]);
    const denied = JSON.parse(await pending);
    assert.equal(denied.ok, false, JSON.stringify(denied));
    assert.equal(denied.is_error, true);
    assert.equal(frames(dir).filter((f) => f.verb === 'call' && f.tool === 'wipe').length, 0);
  } finally {
    assert.equal(await s.stop(), 0, s.stderr);
  }
});

test('Chromium runs the playground against the loopback host only', async () => {
  const { chromium } = await import('playwright-core');
  const dir = fixture();
  const tok = token(dir);
  const s = await serve(dir);
  const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox'] });
  const left = [];
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
    // Nothing may leave the loopback host: the explorer's files are ours.
    await page.route('**/*', (route) => {
      const url = new URL(route.request().url());
      if (url.hostname !== '127.0.0.1') {
        left.push(url.href);
        return route.abort();
      }
      return route.continue();
    });
    const dialogs = [];
    page.on('dialog', (d) => (dialogs.push(d.message()), d.dismiss()));
    await page.goto(`${s.url}/playground/`);
    await page.waitForSelector('.opblock');
    assert.equal(await page.title(), 'Quillmere · Playground');
    assert.equal(await page.textContent('#qm-tool-count'), String(Object.keys(JSON.parse(curl(`${s.url}/playground/openapi.json`).body).paths).length));

    // Authorize through the header button and the explorer's own dialog.
    // The bearer lives in the page only: the field is not remembered by the
    // browser's autofill, nothing of it lands in storage, a reload forgets
    // it, and a bearer an earlier page left in storage is removed.
    const authorize = async () => {
      await page.click('#qm-auth');
      await page.waitForSelector('.modal-ux input');
      assert.equal(await page.getAttribute('.modal-ux input', 'autocomplete'), 'off');
      assert.equal(await page.$eval('.modal-ux input', (e) => e.closest('form')?.getAttribute('autocomplete')), 'off');
      await page.fill('.modal-ux input', tok);
      await page.click('.modal-ux .auth-btn-wrapper button.authorize');
      await page.click('.modal-ux button.btn-done');
      await page.waitForSelector('#qm-auth.qm-authorized');
      assert.equal(await page.textContent('#qm-auth-text'), 'Authorized');
    };
    const stored = () => page.evaluate(() => JSON.stringify({ ...window.localStorage, ...window.sessionStorage }));
    await authorize();
    assert.ok(!(await stored()).includes(tok), 'no bearer in storage after Authorize');
    await page.evaluate(() => window.localStorage.setItem('authorized', JSON.stringify({ bearerAuth: { value: 'left-behind' } })));
    await page.reload();
    await page.waitForSelector('.opblock');
    assert.equal(await page.textContent('#qm-auth-text'), 'Authorize', 'a reload forgets the bearer');
    assert.ok(!(await stored()).includes(tok), 'no bearer in storage after a reload');
    assert.ok(!(await stored()).includes('left-behind'), "an earlier page's stored bearer is removed");
    assert.match(await page.textContent('.qm-steps'), /localStorage/);
    await authorize();

    // Execute an operation and read the status the explorer shows.
    const run = async (path, query = {}) => {
      const block = page.locator('.opblock', { has: page.locator('.opblock-summary-path', { hasText: new RegExp(`^${path}$`) }) });
      if (!(await block.evaluate((e) => e.classList.contains('is-open')))) await block.locator('.opblock-summary').first().click();
      const tryOut = block.locator('button.try-out__btn');
      if (await tryOut.count() && (await tryOut.textContent()).trim() === 'Try it out') await tryOut.click();
      for (const [name, value] of Object.entries(query)) {
        const row = block.locator(`tr[data-param-name="${name}"]`);
        if (Array.isArray(value)) {
          // An array parameter: one input per item, added or removed to fit.
          const items = row.locator('.json-schema-form-item');
          while (await items.count() > value.length) await items.last().locator('.json-schema-form-item-remove').click();
          while (await items.count() < value.length) await row.locator('.json-schema-form-item-add').click();
          for (const [i, item] of value.entries()) await items.nth(i).locator('input').fill(item);
        } else if (await row.locator('select').count()) await row.locator('select').selectOption(value);
        else await row.locator('input').fill(value);
      }
      const answered = page.waitForResponse((r) => r.url().includes('/playground/v1/tools/'));
      await block.locator('button.execute').click();
      const response = await answered;
      await block.locator('.live-responses-table .response-col_status').first().waitFor();
      return { status: response.status(), request: response.request(), body: await response.json() };
    };
    const read = await run('/acme/echo');
    assert.equal(read.status, 200, JSON.stringify(read.body));
    assert.equal(read.request.method(), 'POST', 'the interceptor turned the GET into the POST');
    assert.equal(read.request.headers().authorization, `Bearer ${tok}`);
    assert.equal(read.body.ok, true);
    // A query value is typed only where its parameter's schema admits the
    // type: a string parameter keeps numeric-looking text as text.
    for (const { path, query, sent } of [
      { path: '/host/quillmere_meta', query: { plugin: '9001' }, sent: { plugin: '9001' } },
      { path: '/host/quillmere_calc', query: { operation: 'expression', expression: '42', decimals: '2' },
        sent: { operation: 'expression', expression: '42', decimals: 2 } },
      { path: '/host/quillmere_calc', query: { operation: 'round', expression: '', decimals: '0', value: '2.5' },
        sent: { operation: 'round', decimals: 0, value: 2.5 } },
      // An array parameter's repeated key becomes one array, each item typed
      // by the schema's items.
      { path: '/host/quillmere_calc', query: { operation: 'aggregate', decimals: '', value: '', values: ['1', '2', '3'] },
        sent: { operation: 'aggregate', values: [1, 2, 3] } },
      { path: '/host/quillmere_calc', query: { operation: 'weighted_sum', values: ['2', '4'], weights: ['0.5', '1.50'] },
        sent: { operation: 'weighted_sum', values: [2, 4], weights: [0.5, '1.50'] } },
    ]) {
      const r = await run(path, query);
      assert.deepEqual(r.request.postDataJSON(), sent, path);
      assert.equal(r.status, 200, JSON.stringify(r.body));
      if (path.endsWith('calc')) assert.equal(r.body.ok, true, JSON.stringify(r.body));
    }
    const write = await run('/acme/wipe');
    assert.equal(write.status, 403);
    assert.equal(write.body.error, 'playground_writes_disabled');

    mkdirSync(ARTEFACTS, { recursive: true });
    await page.screenshot({ path: join(ARTEFACTS, 'playground.png'), fullPage: true });
    assert.deepEqual(dialogs, []);
    assert.deepEqual(left, [], 'no request left the loopback host');
  } finally {
    await browser.close();
    assert.equal(await s.stop(), 0, s.stderr);
  }
});

test('a gated call whose client leaves or cancels ends: its prompt is withdrawn, it never runs; ids in flight are refused', async () => {
  const dir = fixture();
  setTransportKey(dir, 'playground_allow_writes', 'true');
  const tok = token(dir);
  const s = await serve(dir);
  const post = (body, { sid, signal, accept = 'application/json, text/event-stream' } = {}) =>
    fetch(`${s.url}/mcp`, {
      method: 'POST',
      signal,
      headers: {
        Authorization: `Bearer ${tok}`,
        'Content-Type': 'application/json',
        Accept: accept,
        ...(sid ? { 'Mcp-Session-Id': sid } : {}),
      },
      body: JSON.stringify(body),
    });
  // A request outside any session carries the era's _meta fields.
  const meta = {
    'io.modelcontextprotocol/protocolVersion': '2025-06-18',
    'io.modelcontextprotocol/clientCapabilities': {},
  };
  const call = (id, name, args = {}, withMeta = false) =>
    ({ jsonrpc: '2.0', id, method: 'tools/call', params: { name, arguments: args, ...(withMeta ? { _meta: meta } : {}) } });
  const pending = () => {
    const r = quillmere(dir, ['approvals', '--json']);
    assert.equal(r.status, 0, r.stderr);
    return JSON.parse(r.stdout).pending;
  };
  try {
    const init = await post({
      jsonrpc: '2.0', id: 1, method: 'initialize',
      params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'e2e', version: '1' } },
    });
    assert.equal(init.status, 200, await init.clone().text());
    const sid = init.headers.get('mcp-session-id');
    await init.text();

    // A WRITE waiting for approval whose client goes away (a JSON answer, an
    // event stream, and a request outside any session): its prompt is
    // withdrawn, approving it later says so, and the plugin never sees it.
    const leavers = [
      { name: 'JSON answer', sid, accept: 'application/json' },
      { name: 'event stream', sid, accept: 'application/json, text/event-stream' },
      { name: 'no session', sid: undefined, accept: 'application/json' },
    ];
    for (const [k, c] of leavers.entries()) {
      const ac = new AbortController();
      const gone = post(call(10 + k, 'wipe', { target: `gone-${k}` }, !c.sid), { sid: c.sid, signal: ac.signal, accept: c.accept })
        .then((r) => r.text())
        .catch((e) => e);
      const asked = await until(`${c.name}: a pending request`, () => (pending().length === 1 ? pending()[0] : null));
      ac.abort();
      await gone;
      await until(`${c.name}: the request withdrawn`, () => pending().length === 0, 10000);
      const late = quillmere(dir, ['approve', asked.nonce, '--json']);
      assert.equal(late.status, 1, c.name);
      assert.equal(JSON.parse(late.stdout).error, 'request_cancelled', c.name);
    }
    // The playground's tool route: a client that leaves cancels its call too.
    {
      const ac = new AbortController();
      const gone = fetch(`${s.url}/playground/v1/tools/wipe`, {
        method: 'POST',
        signal: ac.signal,
        headers: { Authorization: `Bearer ${tok}`, 'Content-Type': 'application/json' },
        body: JSON.stringify({ target: 'gone-playground' }),
      }).then((r) => r.text()).catch((e) => e);
      const asked = await until('playground: a pending request', () => (pending().length === 1 ? pending()[0] : null));
      ac.abort();
      await gone;
      await until('playground: the request withdrawn', () => pending().length === 0, 10000);
      const late = quillmere(dir, ['approve', asked.nonce, '--json']);
      assert.equal(late.status, 1, 'playground');
      assert.equal(JSON.parse(late.stdout).error, 'request_cancelled', 'playground');
    }
    // A session's end (DELETE /mcp) withdraws its call waiting for approval
    // at once, as a dropped connection does: an approval right after finds
    // nothing to approve, and the write never runs.
    {
      const opened = await post({
        jsonrpc: '2.0', id: 1, method: 'initialize',
        params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'e2e', version: '1' } },
      });
      const other = opened.headers.get('mcp-session-id');
      await opened.text();
      const waiting = post(call(30, 'wipe', { target: 'gone-with-its-session' }), { sid: other, accept: 'application/json' })
        .then((r) => r.text()).catch((e) => e);
      const asked = await until('DELETE: a pending request', () => (pending().length === 1 ? pending()[0] : null));
      const del = await fetch(`${s.url}/mcp`, { method: 'DELETE', headers: { Authorization: `Bearer ${tok}`, 'Mcp-Session-Id': other } });
      assert.equal(del.status, 200);
      await until('DELETE: the request withdrawn before any drain', () => pending().length === 0, 1500);
      const late = quillmere(dir, ['approve', asked.nonce, '--json']);
      assert.equal(late.status, 1, late.stdout);
      assert.equal(JSON.parse(late.stdout).error, 'request_cancelled');
      await waiting;
    }
    // An HTTP/1.0 client that ends its sending side after its request: a
    // READ is carried out and answered; a WRITE that would wait for approval
    // is withdrawn and answered so, and never runs.
    const http10 = (body) => new Promise((resolve) => {
      const text = JSON.stringify(body);
      const sock = createConnection(s.port, '127.0.0.1');
      let got = '';
      sock.setEncoding('utf8');
      sock.on('data', (d) => (got += d));
      sock.on('error', () => {});
      sock.on('close', () => resolve(got));
      sock.on('connect', () => sock.end(`POST /mcp HTTP/1.0\r\nHost: 127.0.0.1:${s.port}\r\nAuthorization: Bearer ${tok}\r\n` +
        `Content-Type: application/json\r\nAccept: application/json\r\nContent-Length: ${Buffer.byteLength(text)}\r\n\r\n${text}`));
    });
    const read10 = await http10(call(40, 'echo', { text: 'half-closed' }, true));
    assert.match(read10, /^HTTP\/1\.0 200 /, read10);
    assert.match(read10, /half-closed/);
    const write10 = await http10(call(41, 'wipe', { target: 'half-closed-write' }, true));
    assert.match(write10, /^HTTP\/1\.0 200 /, write10);
    assert.match(write10, /request_cancelled/, write10);
    assert.equal(pending().length, 0);
    assert.equal(frames(dir).filter((f) => f.verb === 'call' && f.tool === 'wipe').length, 0, 'no WRITE ran');

    // An id still in flight is refused and the first request runs on; once
    // the client cancels it, its own exchange still ends (202, no answer).
    const first = post(call(20, 'slow'), { sid, accept: 'application/json' });
    await until('the slow call at the plugin', () => frames(dir).some((f) => f.verb === 'call' && f.tool === 'slow'));
    const dup = await post(call(20, 'echo', { text: 'second' }), { sid, accept: 'application/json' });
    assert.equal(dup.status, 400);
    const refusal = await dup.json();
    assert.equal(refusal.id, 20);
    assert.equal(refusal.error.code, -32600);
    const cancelled = await post({ jsonrpc: '2.0', method: 'notifications/cancelled', params: { requestId: 20 } }, { sid });
    assert.equal(cancelled.status, 202);
    const ended = await first;
    assert.equal(ended.status, 202);
    assert.equal(await ended.text(), '');
    await until('$/cancel at the plugin', () => frames(dir).some((f) => f.verb === '$/cancel'));
    // The id is free again, and its answer is its own.
    const again = await post(call(20, 'echo', { text: 'third' }), { sid, accept: 'application/json' });
    assert.equal(again.status, 200);
    assert.match(await again.text(), /third/);
    // No connection of the transport is left half-closed.
    await until('no CLOSE-WAIT socket', () =>
      execFileSync('ss', ['-tnH', 'state', 'close-wait', `sport = :${s.port}`], { encoding: 'utf8' }).trim() === '', 10000);
  } finally {
    assert.equal(await s.stop(), 0, s.stderr);
  }
});

test('SIGTERM with gated calls waiting: they are withdrawn at the signal, an approval meanwhile runs nothing, a running call finishes', async () => {
  const dir = fixture();
  setTransportKey(dir, 'playground_allow_writes', 'true');
  const tok = token(dir);
  const s = await serve(dir);
  const auth = [`Authorization: Bearer ${tok}`, 'Content-Type: application/json'];
  const pending = () => {
    const r = quillmere(dir, ['approvals', '--json']);
    assert.equal(r.status, 0, r.stderr);
    return JSON.parse(r.stdout).pending;
  };
  const meta = { _meta: { 'io.modelcontextprotocol/protocolVersion': '2025-06-18', 'io.modelcontextprotocol/clientCapabilities': {} } };
  const callBody = (id, name, args, withMeta) => JSON.stringify({
    jsonrpc: '2.0', id, method: 'tools/call', params: { name, arguments: args, ...(withMeta ? meta : {}) },
  });
  try {
    const init = curl(`${s.url}/mcp`, { method: 'POST', headers: [...auth, 'Accept: application/json'],
      data: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize',
        params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'e2e', version: '1' } } }) });
    assert.equal(init.status, 200, init.body);
    const sid = init.headers['mcp-session-id'];
    // A WRITE outside any session, one on a session's event stream, and one
    // through the playground, all waiting for the operator; and a READ
    // already running at the plugin.
    const calls = {
      plain: curlLater(`${s.url}/mcp`, { headers: [...auth, 'Accept: application/json'],
        data: callBody(5, 'wipe', { target: 'cut-plain' }, true) }),
      stream: curlLater(`${s.url}/mcp`, { headers: [...auth, 'Accept: text/event-stream', `Mcp-Session-Id: ${sid}`],
        data: callBody(6, 'wipe', { target: 'cut-stream' }, false) }),
      playground: curlLater(`${s.url}/playground/v1/tools/wipe`, { headers: auth, data: '{"target":"cut-playground"}' }),
      running: curlLater(`${s.url}/mcp`, { headers: [...auth, 'Accept: application/json'],
        data: callBody(7, 'slow', { ms: 2500 }, true) }),
    };
    const asked = await until('three pending requests', () => {
      const p = pending();
      return p.length === 3 ? p : null;
    });
    await until('the READ at the plugin', () => frames(dir).some((f) => f.verb === 'call' && f.tool === 'slow'));
    s.child.kill('SIGTERM');
    // Once a new request is refused the stop has begun: the operator's
    // approval of every waiting call, given now, runs none of them.
    await until('the stop to refuse requests', () => curl(`${s.url}/mcp`, { method: 'POST',
      headers: [...auth, 'Accept: application/json'], data: '{"jsonrpc":"2.0","id":8,"method":"ping"}' }).status === 503);
    for (const a of asked) quillmere(dir, ['approve', a.nonce, '--json']);
    // A repeated signal while the READ still runs waits for the teardown
    // rather than ending the process by the signal's default action.
    s.child.kill('SIGTERM');
    assert.equal(await s.exited, 0, s.stderr);
    // Nothing waited for the drain's bound to be cut off.
    assert.doesNotMatch(s.stderr, /requests still in progress after the shutdown drain are cut off/);
    const { plain, stream, playground, running } = Object.fromEntries(
      await Promise.all(Object.entries(calls).map(async ([k, v]) => [k, await v])));
    // The waiting calls are answered that they were cancelled before they ran.
    assert.equal(plain.status, 200, plain.body);
    assert.match(plain.body, /request_cancelled/, plain.body);
    assert.match(stream.body, /request_cancelled/, stream.body);
    assert.match(playground.body, /request_cancelled/, playground.body);
    // The call already running finished and was answered.
    assert.equal(running.status, 200, running.body);
    assert.match(running.body, /slept/, running.body);
    assert.deepEqual(pending(), []);
    for (const a of asked) {
      const late = quillmere(dir, ['approve', a.nonce, '--json']);
      assert.equal(late.status, 1, late.stdout);
      assert.match(JSON.parse(late.stdout).error, /^request_(cancelled|abandoned)$/, late.stdout);
    }
    assert.equal(frames(dir).filter((f) => f.verb === 'call' && f.tool === 'wipe').length, 0, 'no WRITE ran');
    // Each withdrawn call is in the operator's request history, gated and withdrawn.
    const rows = JSON.parse(quillmere(dir, ['approval', 'requests', '--json']).stdout).history
      .filter((r) => r.tool === 'wipe');
    assert.deepEqual(rows.map((r) => [r.gated, r.approval, r.error_class]),
                     Array(3).fill([true, null, 'request_cancelled']), JSON.stringify(rows));
  } finally {
    await s.stop();
  }
});

test('many clients at once over several sessions and connections: every answer is whole and its own', async () => {
  const dir = fixture();
  const tok = token(dir);
  const s = await serve(dir);
  const headers = (sid) => ({
    Authorization: `Bearer ${tok}`,
    'Content-Type': 'application/json',
    Accept: 'application/json, text/event-stream',
    ...(sid ? { 'Mcp-Session-Id': sid, 'MCP-Protocol-Version': '2025-06-18' } : {}),
  });
  const post = (sid, body, signal) =>
    fetch(`${s.url}/mcp`, { method: 'POST', headers: headers(sid), body: JSON.stringify(body), signal });
  const open = async () => {
    const r = await post(null, {
      jsonrpc: '2.0', id: 0, method: 'initialize',
      params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'e2e-load', version: '1' } },
    });
    assert.equal(r.status, 200, await r.clone().text());
    const sid = r.headers.get('mcp-session-id');
    await r.text();
    const n = await post(sid, { jsonrpc: '2.0', method: 'notifications/initialized' });
    assert.equal(n.status, 202);
    await n.text();
    return sid;
  };
  const call = (id, name, args) => ({ jsonrpc: '2.0', id, method: 'tools/call', params: { name, arguments: args } });
  // One request and what its answer must say: a sum by the calculator, or the
  // plugin's echo of the request's own arguments.
  const checked = async (sid, id) => {
    const calc = id % 2 === 0;
    const tag = `${sid.slice(0, 6)}-${id}`;
    const r = await post(sid, calc
      ? call(id, 'quillmere_calc', { operation: 'expression', expression: `${id} + 0.5` })
      : call(id, 'echo', { tag }));
    const text = await r.text();
    assert.equal(r.status, 200, text);
    assert.match(r.headers.get('content-type'), /^application\/json/, text);
    const msg = JSON.parse(text);
    assert.equal(msg.id, id, text);
    assert.notEqual(msg.result.isError, true, text);
    if (calc) assert.equal(JSON.parse(msg.result.content[0].text).result, `${id}.5`, text);
    else assert.deepEqual(msg.result.content[0].text.match(/"tag":\s*"[^"]*"/g), [`"tag": "${tag}"`], text);
  };
  // `workers` clients at once, each sending `each` requests one after the
  // other on its own session; fetch opens a connection per client in flight.
  const batch = (sessions, workers, each, base) =>
    Promise.all(Array.from({ length: workers }, async (_, w) => {
      for (let k = 0; k < each; k++) await checked(sessions[w % sessions.length], base + w * each + k);
    }));
  const slowCalls = () => frames(dir).filter((f) => f.verb === 'call' && f.tool === 'slow').length;
  const cancels = () => frames(dir).filter((f) => f.verb === '$/cancel').length;

  const streams = [];
  try {
    const sessions = await Promise.all(Array.from({ length: 6 }, open));
    // A standalone event stream on the session that will see the plugin die.
    const ac = new AbortController();
    const listen = await fetch(`${s.url}/mcp`, {
      headers: { ...headers(sessions[0]), Accept: 'text/event-stream' }, signal: ac.signal,
    });
    assert.equal(listen.status, 200);
    streams.push(ac);
    let events = '';
    const reader = listen.body.getReader();
    (async () => {
      for (;;) {
        const { value, done } = await reader.read().catch(() => ({ done: true }));
        if (done) return;
        events += Buffer.from(value).toString('utf8');
      }
    })();

    // Calls that end without their answers while the others run: two whose
    // clients leave, one cancelled by its session.
    const leaving = [new AbortController(), new AbortController()];
    const left = leaving.map((c, k) => post(sessions[1 + k], call(900 + k, 'slow', {}), c.signal).then((r) => r.text()).catch((e) => e));
    const cancelled = post(sessions[3], call(910, 'slow', {}));
    const load = batch(sessions, 24, 20, 1000);
    // Awaited below: a failure meanwhile must not end the test before its clean-up.
    cancelled.catch(() => {});
    load.catch(() => {});
    await until('the slow calls at the plugin', () => slowCalls() === 3, 15000);
    for (const c of leaving) c.abort();
    const note = await post(sessions[3], { jsonrpc: '2.0', method: 'notifications/cancelled', params: { requestId: 910 } });
    assert.equal(note.status, 202);
    await note.text();
    const ended = await cancelled;
    assert.equal(ended.status, 202);
    assert.equal(await ended.text(), '');
    await Promise.all(left);
    await load;
    await until('$/cancel of every slow call at the plugin', () => cancels() === 3, 15000);

    // A session deleted while the others go on: its id is unknown from then on.
    const del = await fetch(`${s.url}/mcp`, { method: 'DELETE', headers: headers(sessions[5]) });
    assert.equal(del.status, 200);
    await del.text();
    const gone = await post(sessions[5], call(1, 'echo', {}));
    assert.equal(gone.status, 404, await gone.text());
    const live = sessions.slice(0, 5);

    // The plugin dies mid-call: the change reaches the session, on the
    // call's own event stream (its progress report came first) or on the
    // standalone one.
    const crash = await post(sessions[0], call(920, 'crash', {}));
    const streamed = await crash.text();
    const crashed = streamed.split('\n').filter((l) => l.startsWith('data: '))
      .map((l) => JSON.parse(l.slice(6))).find((m) => m.id !== undefined);
    assert.equal(crashed.id, 920, streamed);
    assert.equal(crashed.result.isError, true, streamed);
    await until('tools/list_changed', () => (streamed + events).includes('notifications/tools/list_changed'), 15000);

    // And everything is answered again once the plugin is back.
    await batch(live, 16, 10, 5000);
    assert.equal(s.status, null, s.stderr);
  } finally {
    for (const c of streams) c.abort();
    assert.equal(await s.stop(), 0, s.stderr);
  }
});
