// `transport gateway status|enable|set-worker|remove-worker|reconcile`
// through the built binary: their texts, one-line JSON with sorted keys,
// exit statuses, what they write to gateway.toml (nothing without
// --confirm or on failure), the liveness probe against the running gateway
// and against listeners that answer wrongly or never, and changes racing
// reconciles.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { spawn } from 'node:child_process';
import { existsSync, readFileSync, realpathSync, rmSync } from 'node:fs';
import {
  BIN, installation, writeGateway, freePort, startGateway, killWorkers, pinnedProfile, reserveWorker, join, writeFileSync,
} from './gateway_support.mjs';

const skip = !BIN;
const AUD = 'https://gw.example.test/mcp';
const INVALID_ISSUER = 'issuer must be a non-empty https:// URL (OIDC discovery is HTTPS-only)';
const INVALID_AUDIENCE = 'audience must be a non-empty resource identifier (public MCP audience)';
const AUDIENCE_WITHOUT_ORIGIN = 'audience must be an https:// URL with a host when no --issuer is given: the local ' +
  "sign-in issuer is the audience's https origin (or give --issuer https://<host>)";
// `QM ` stands for this program by its path in this configuration directory,
// as its hints name it (nothing may be on PATH).
const LOCAL_HINTS = 'Local OAuth (default): enroll users with `QM identity local-auth set-password <id>` then `… enroll-totp <id>`.\n' +
  'Claude/Grok: MCP URL = audience; discovery at {issuer}/.well-known/openid-configuration\n';
const WORKERS_NEED_TRANSPORT = 'Workers serve only while the HTTP transport is enabled: `QM transport http enable --confirm`.\n';
const TAIL_HINTS = 'Attach workers with `QM transport gateway set-worker --profile <id> --upstream http://127.0.0.1:<port> --confirm`.\n' +
  WORKERS_NEED_TRANSPORT +
  'Start with `QM transport gateway serve` (or via supervisor).\n';

const file = (dir) => join(dir, 'gateway.toml');
const readCfg = (dir) => (existsSync(file(dir)) ? readFileSync(file(dir), 'utf8') : null);

// A file written as the gateway's own writer writes it (PORT: the test's port).
function toml({ enabled = false, port = 'PORT', auth_mode = 'local_oauth', issuer = '', audience = '', workers = [] }) {
  let text = `schema = 1\nenabled = ${enabled}\nport = ${port}\nauth_mode = "${auth_mode}"\nissuer = ${JSON.stringify(issuer)}\naudience = ${JSON.stringify(audience)}\n`;
  if (!workers.length) return `${text}workers = []\n`;
  for (const [p, u] of workers) text += `\n[[workers]]\nprofile_id = ${JSON.stringify(p)}\nupstream = ${JSON.stringify(u)}\n`;
  return text;
}

const ROWS = [['alpha', 'http://127.0.0.1:9411'], ['beta', 'http://localhost:9412']];
const json1 = (o) => `${JSON.stringify(o)}\n`;
const fail = (message) => json1({ error: message });

// Each case: the file before (null: none; an object for writeGateway; a
// string as it stands), the arguments, the exit status, standard output
// and error (exact text, or a RegExp), and the file after (undefined: as
// before; else the writer's text).
const CASES = [
  { what: 'enable derives the issuer, keeps port and rows', before: { port: 7777, workers: ROWS },
    args: ['enable', '--confirm', '--json', '--audience', `  ${AUD} `],
    status: 0, out: json1({ audience: AUD, auth_mode: 'local_oauth', enabled: true, issuer: 'https://gw.example.test', port: 7777, workers: 2 }),
    after: toml({ enabled: true, port: 7777, issuer: 'https://gw.example.test', audience: AUD, workers: ROWS }) },
  { what: 'enable without a file creates it on 9090', before: null,
    args: ['enable', '--confirm', '--json', '--audience', 'https://gw.example.test:8443/mcp'],
    status: 0, out: json1({ audience: 'https://gw.example.test:8443/mcp', auth_mode: 'local_oauth', enabled: true, issuer: 'https://gw.example.test:8443', port: 9090, workers: 0 }),
    after: toml({ enabled: true, port: 9090, issuer: 'https://gw.example.test:8443', audience: 'https://gw.example.test:8443/mcp' }) },
  { what: 'bundled is stored as local_oauth; the hint keeps {issuer} literal', before: null,
    args: ['enable', '--confirm', '--auth-mode', 'bundled', '--audience', AUD, '--port', '8181'],
    status: 0,
    out: `Gateway enabled on http://127.0.0.1:8181/mcp (auth_mode=local_oauth, issuer + audience written to gateway.toml).\n${LOCAL_HINTS}${TAIL_HINTS}`,
    after: toml({ enabled: true, port: 8181, issuer: 'https://gw.example.test', audience: AUD }) },
  { what: 'oidc keeps the trailing slash and prints its hint', before: null,
    args: ['enable', '--confirm', '--auth-mode', 'oidc', '--issuer', ' https://idp.example.test/realms/main/ ', '--audience', AUD],
    status: 0,
    out: `Gateway enabled on http://127.0.0.1:9090/mcp (auth_mode=oidc, issuer + audience written to gateway.toml).\nBYO IdP: point Claude/Grok at your Entra/Keycloak issuer (OIDC).\n${TAIL_HINTS}`,
    after: toml({ enabled: true, port: 9090, auth_mode: 'oidc', issuer: 'https://idp.example.test/realms/main/', audience: AUD }) },
  { what: 'local_oauth drops the trailing slashes of a given issuer', before: null,
    args: ['enable', '--confirm', '--json', '--issuer', 'https://idp.example.test/realms/main//', '--audience', AUD],
    status: 0, out: json1({ audience: AUD, auth_mode: 'local_oauth', enabled: true, issuer: 'https://idp.example.test/realms/main', port: 9090, workers: 0 }),
    after: toml({ enabled: true, port: 9090, issuer: 'https://idp.example.test/realms/main', audience: AUD }) },
  { what: 'an http audience gives no issuer, and is what is refused', before: { port: 7777 },
    args: ['enable', '--confirm', '--json', '--audience', 'http://gw.example.test/mcp'], status: 1, out: fail(AUDIENCE_WITHOUT_ORIGIN) },
  { what: 'an https audience without a host gives no issuer either', before: null,
    args: ['enable', '--confirm', '--audience', 'https:///mcp'], status: 1, err: `error: ${AUDIENCE_WITHOUT_ORIGIN}\n` },
  { what: 'an http issuer is refused (local_oauth)', before: null,
    args: ['enable', '--confirm', '--issuer', 'http://idp.example.test', '--audience', AUD], status: 1, err: `error: ${INVALID_ISSUER}\n` },
  { what: 'an http issuer is refused (oidc)', before: null,
    args: ['enable', '--confirm', '--json', '--auth-mode', 'oidc', '--issuer', 'http://idp.example.test', '--audience', AUD], status: 1, out: fail(INVALID_ISSUER) },
  { what: 'a bare https:// issuer is refused', before: null,
    args: ['enable', '--confirm', '--json', '--auth-mode', 'oidc', '--issuer', 'https://', '--audience', AUD], status: 1, out: fail(INVALID_ISSUER) },
  { what: 'a blank audience wins over port 0', before: null,
    args: ['enable', '--confirm', '--json', '--audience', '   ', '--port', '0'], status: 1, out: fail(INVALID_AUDIENCE) },
  { what: 'port 0 is refused', before: null,
    args: ['enable', '--confirm', '--json', '--audience', AUD, '--port', '0'], status: 1, out: fail('invalid port 0: must be between 1 and 65535') },
  { what: 'oidc without an issuer', before: { port: 7777 },
    args: ['enable', '--confirm', '--auth-mode', 'oidc', '--issuer', '  ', '--audience', AUD], status: 1,
    err: 'error: --issuer is required when --auth-mode oidc (Entra/Keycloak)\n' },
  { what: "the file's port 0 is checked on save", before: 'port = 0\n',
    args: ['enable', '--confirm', '--json', '--audience', AUD], status: 1, out: fail('invalid port 0: must be between 1 and 65535') },
  { what: 'an untouched row off loopback is checked on save', before: { workers: [['far', 'http://10.0.0.5:9000']] },
    args: ['enable', '--confirm', '--json', '--audience', AUD], status: 1,
    out: fail('invalid upstream http://10.0.0.5:9000 for profile far: must be http://127.0.0.1 or http://localhost') },
  { what: 'an unknown auth mode is the parser\'s refusal', before: null,
    args: ['enable', '--confirm', '--auth-mode', 'saml', '--audience', AUD], status: 2, err: /saml/ },
  { what: 'enable requires the audience', before: null, args: ['enable', '--confirm'], status: 2, err: /--audience/ },

  { what: 'set-worker replaces a row where it stands', before: { workers: [[' alpha ', 'http://127.0.0.1:1'], ['beta', 'http://localhost:9412']] },
    args: ['set-worker', '--confirm', '--json', '--profile', 'alpha', '--upstream', ' http://127.0.0.1:9500 '], status: 0,
    out: json1({ profile_id: 'alpha', upstream: 'http://127.0.0.1:9500', workers: [{ profile_id: 'alpha', upstream: 'http://127.0.0.1:9500' }, { profile_id: 'beta', upstream: 'http://localhost:9412' }] }),
    after: toml({ workers: [['alpha', 'http://127.0.0.1:9500'], ['beta', 'http://localhost:9412']] }) },
  { what: 'set-worker appends a new profile, trimmed', before: { workers: ROWS },
    args: ['set-worker', '--confirm', '--profile', ' work ', '--upstream', 'http://localhost'], status: 0,
    out: 'Worker route set: work → http://localhost\nWorkers: 3\n',
    after: toml({ workers: [...ROWS, ['work', 'http://localhost']] }) },
  { what: 'set-worker refuses an https upstream', before: { workers: ROWS },
    args: ['set-worker', '--confirm', '--profile', 'alpha', '--upstream', 'https://127.0.0.1:9411'], status: 1,
    err: 'error: invalid upstream https://127.0.0.1:9411 for profile alpha: must be http://127.0.0.1 or http://localhost\n' },
  { what: 'set-worker refuses another address', before: null,
    args: ['set-worker', '--confirm', '--json', '--profile', 'alpha', '--upstream', 'http://127.0.0.2:9411'], status: 1,
    out: fail('invalid upstream http://127.0.0.2:9411 for profile alpha: must be http://127.0.0.1 or http://localhost') },
  { what: 'set-worker refuses a blank profile', before: null,
    args: ['set-worker', '--confirm', '--json', '--profile', ' ', '--upstream', 'http://127.0.0.1:9411'], status: 1,
    out: fail('profile id must be non-empty') },

  { what: 'remove-worker removes every row of the profile', before: { workers: [['alpha', 'http://127.0.0.1:1'], ...ROWS] },
    args: ['remove-worker', '--confirm', '--json', '--profile', ' alpha '], status: 0,
    out: json1({ removed: 'alpha', workers: [{ profile_id: 'beta', upstream: 'http://localhost:9412' }] }),
    after: toml({ workers: [['beta', 'http://localhost:9412']] }) },
  { what: 'remove-worker in text', before: { workers: ROWS },
    args: ['remove-worker', '--confirm', '--profile', 'beta'], status: 0,
    out: 'Worker route removed: beta\nWorkers remaining: 1\n', after: toml({ workers: [ROWS[0]] }) },
  { what: 'remove-worker without a row', before: { workers: ROWS },
    args: ['remove-worker', '--confirm', '--profile', 'gamma'], status: 1, err: 'error: no worker route for profile gamma\n' },

  { what: 'reconcile with nothing to remove or skip', before: { port: 7777 },
    args: ['reconcile', '--confirm'], status: 0,
    out: 'Gateway workers reconciled from identity remote pins × localhost checkboxes.\nWorkers: 0\n' +
      WORKERS_NEED_TRANSPORT +
      'Start workers with `QM transport http serve --profile <id> --port <n>`, then `QM transport gateway serve` (or Start in the app).\n',
    after: toml({ port: 7777 }) },
  { what: 'reconcile reports a removed row', before: { workers: ROWS },
    args: ['reconcile', '--confirm', '--json'], status: 0,
    out: json1({ count: 0, removed: ['alpha', 'beta'], skipped: [], workers: [] }), after: toml({}) },

  ...['enable', 'set-worker', 'remove-worker', 'reconcile'].flatMap((verb) => [null, { workers: ROWS }].map((before) => ({
    what: `${verb} without --confirm (${before ? 'a file' : 'no file'})`, before,
    args: [verb, '--json', ...({ enable: ['--audience', AUD], 'set-worker': ['--profile', 'alpha', '--upstream', 'http://127.0.0.1:1'],
      'remove-worker': ['--profile', 'alpha'], reconcile: [] })[verb]],
    status: 2, out: '', err: `\`transport gateway ${verb}\` changes the gateway config. Re-run with --confirm.\n` }))),

  { what: 'status of an unset file', before: {}, args: ['status'], status: 0,
    out: 'Gateway (single-connector demux)\n  enabled:   false\n  port:      PORT\n  running:   false\n  auth_mode: local_oauth\n' +
      '  issuer:    (unset)\n  audience:  (unset)\n  workers:   0\n' },
  { what: 'status shows rows, url and the pairing base', before: { enabled: true, issuer: 'https://gw.example.test/base/', audience: AUD, workers: ROWS },
    args: ['status'], status: 0,
    out: 'Gateway (single-connector demux)\n  enabled:   true\n  port:      PORT\n  running:   false\n  auth_mode: local_oauth\n' +
      `  issuer:    https://gw.example.test/base/\n  audience:  ${AUD}\n  workers:   2\n    - alpha → http://127.0.0.1:9411\n` +
      '    - beta → http://localhost:9412\n  url:       http://127.0.0.1:PORT/mcp\n' +
      '  pairing:   https://gw.example.test  (APP /v1/app/* co-hosted; same public route as OAuth)\n' },
  { what: 'status of an unreadable file', before: 'enabled = "yes"\n', args: ['status', '--json'], status: 1, out: /^\{"error":".* is not valid TOML: / },
  { what: 'a bare transport gateway prints its help', before: null, args: [], status: 2, out: '', err: /status.*\n(.|\n)*set-worker/ },
];

// pairing_base_url of status --json: [gateway.toml keys, expected].
const PAIRING = [
  [{ enabled: false, issuer: 'https://gw.example.test' }, null],
  [{ enabled: true, issuer: 'https://gw.example.test/x' }, 'https://gw.example.test'],
  [{ enabled: true, issuer: ' ', audience: 'https://someone@gw.example.test:8443/mcp/' }, 'https://gw.example.test:8443'],
  [{ enabled: true, issuer: 'http://LocalHost:9090' }, null],
  [{ enabled: true, issuer: '', audience: 'https://[::1]:8443/mcp' }, null],
  [{ enabled: true, issuer: 'http://127.0.0.1/', audience: AUD }, null],
  [{ enabled: true, issuer: 'not a url', audience: 'http://gw.example.test:8080/mcp' }, 'http://gw.example.test:8080'],
  [{ enabled: true, issuer: '', audience: 'gw.example.test' }, null],
];

test('gateway commands: texts, JSON, statuses and what they write', { skip }, async () => {
  const inst = await installation('qm-gwcmd-');
  try {
    const port = await freePort();
    for (const c of CASES) {
      rmSync(file(inst.dir), { force: true });
      if (typeof c.before === 'string') writeFileSync(file(inst.dir), c.before);
      else if (c.before) writeGateway(inst.dir, { port, ...c.before });
      const before = readCfg(inst.dir);
      const r = inst.run(['transport', 'gateway', ...c.args]);
      const where = `${c.what}: status ${r.status}\nstdout ${r.stdout}\nstderr ${r.stderr}`;
      assert.equal(r.status, c.status, where);
      const sub = (t) => (typeof t === 'string'
        ? t.replaceAll('PORT', String(port)).replaceAll('`QM ', `\`QUILLMERE_CONFIG_DIR=${inst.dir} ${realpathSync(BIN)} `)
        : t);
      for (const [got, want] of [[r.stdout, sub(c.out)], [r.stderr, sub(c.err)]]) {
        if (want instanceof RegExp) assert.match(got, want, where);
        else if (want !== undefined) assert.equal(got, want, where);
      }
      if (c.err === undefined && c.status === 0) assert.equal(r.stderr, '', where);
      assert.equal(readCfg(inst.dir), c.after === undefined ? before : sub(c.after), where);
    }

    // status --json: its keys in order, and the pairing base URL.
    for (const [cfg, want] of PAIRING) {
      writeGateway(inst.dir, { port, audience: AUD, ...cfg });
      const r = inst.run(['transport', 'gateway', 'status', '--json']);
      assert.equal(r.status, 0, r.stderr);
      assert.ok(r.stdout.endsWith('}\n') && !r.stdout.slice(0, -1).includes('\n'), r.stdout);
      const got = JSON.parse(r.stdout);
      assert.deepEqual(Object.keys(got), ['audience', 'auth_mode', 'enabled', 'issuer', 'pairing_base_url', 'port', 'running', 'service', 'workers']);
      assert.equal(got.pairing_base_url, want, JSON.stringify(cfg));
      assert.equal(got.service, 'quillmere-gateway');
      assert.equal(got.running, false);
    }
  } finally {
    await inst.close();
  }
});

// A listener on `port` that does `behaviour` with each connection.
async function listener(port, behaviour) {
  const sockets = new Set();
  const server = net.createServer((s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
    s.on('error', () => {});
    behaviour(s);
  });
  await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
  return { close: () => new Promise((resolve) => { for (const s of sockets) s.destroy(); server.close(resolve); }) };
}

test('status probes the port: the gateway, an error page naming it, silence, nothing', { skip }, async () => {
  const inst = await installation('qm-gwcmd-');
  let g;
  try {
    const port = await freePort();
    // Run asynchronously: the listeners below live in this process.
    const status = () => new Promise((resolve, reject) => {
      const started = Date.now();
      const child = spawn(BIN, ['transport', 'gateway', 'status', '--json'], { env: inst.env, stdio: ['ignore', 'pipe', 'pipe'] });
      let out = '';
      let err = '';
      child.stdout.on('data', (d) => (out += d));
      child.stderr.on('data', (d) => (err += d));
      child.on('close', (code) => {
        if (code !== 0) reject(new Error(`status exited ${code}: ${err}`));
        else resolve({ running: JSON.parse(out).running, ms: Date.now() - started });
      });
    });
    writeGateway(inst.dir, { enabled: true, port, audience: AUD });
    assert.equal((await status()).running, false, 'nothing listens');

    g = await startGateway(inst);
    assert.equal(g.port, port);
    assert.equal((await status()).running, true, 'the gateway');
    await g.stop();

    const errorPage = await listener(port, (s) => s.once('data', () => s.end('HTTP/1.1 500 Oops\r\nConnection: close\r\n\r\nquillmere-gateway broke\n')));
    assert.equal((await status()).running, true, 'any answer naming the service');
    await errorPage.close();

    const other = await listener(port, (s) => s.once('data', () => s.end('HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{"status":"ok"}')));
    assert.equal((await status()).running, false, 'another service');
    await other.close();

    // Accepts, reads, never answers nor closes: the read times out.
    const silent = await listener(port, () => {});
    const r = await status();
    assert.equal(r.running, false, 'a listener that never answers');
    assert.ok(r.ms >= 200, `gave up after ${r.ms} ms, before the read timeout`);
    await silent.close();
  } finally {
    await g?.stop();
    await inst.close();
  }
});

test('enable and set-worker racing reconciles keep enabled, the audience and the row', { skip }, async () => {
  const inst = await installation('qm-gwcmd-');
  try {
    await reserveWorker(inst, 'amy');
    inst.cli(['identity', 'create', 'amy', '--kind', 'human']);
    inst.cli(['identity', 'ensure-remote', 'amy']);
    killWorkers(inst.dir);
    const profile = pinnedProfile(inst, 'amy');
    const spawnRun = (args) => new Promise((resolve) => {
      const child = spawn(BIN, ['transport', 'gateway', ...args], { env: inst.env, stdio: ['ignore', 'pipe', 'pipe'] });
      let err = '';
      child.stderr.on('data', (d) => (err += d));
      child.on('close', (code) => resolve({ code, err }));
    });
    for (let round = 0; round < 8; round++) {
      writeGateway(inst.dir, { enabled: false, port: 7000 + round, workers: [[profile, 'http://127.0.0.1:9411']] });
      const upstream = `http://127.0.0.1:${9600 + round}`;
      const audience = `https://gw${round}.example.test/mcp`;
      let stop = false;
      const loop = async () => {
        let n = 0;
        while (!stop) {
          const r = await spawnRun(['reconcile', '--confirm', '--json']);
          assert.equal(r.code, 0, r.err);
          n++;
        }
        return n;
      };
      // Two reconcile loops, so one is mid-edit whenever a command saves.
      const reconciles = Promise.all([loop(), loop()]).then(([a, b]) => a + b);
      const [e, s] = await Promise.all([
        spawnRun(['enable', '--confirm', '--audience', audience]),
        spawnRun(['set-worker', '--confirm', '--profile', profile, '--upstream', upstream]),
      ]);
      stop = true;
      assert.ok((await reconciles) > 0);
      assert.equal(e.code, 0, e.err);
      assert.equal(s.code, 0, s.err);
      const after = readCfg(inst.dir);
      assert.match(after, /^enabled = true$/m, after);
      assert.ok(after.includes(`audience = "${audience}"`), after);
      assert.ok(after.includes(`profile_id = "${profile}"\nupstream = "${upstream}"`), after);
    }
  } finally {
    await inst.close();
  }
});
