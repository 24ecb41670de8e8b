// `quillmere manage serve` as a process, against curl, Node's fetch and raw
// sockets: start-up texts, the request pipeline, enrolment, the refused
// peers, descriptor exhaustion and (in network namespaces of their own) mDNS.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync, execFile, execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, statSync, writeFileSync, readdirSync } from 'node:fs';
import net from 'node:net';
import { randomBytes } from 'node:crypto';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';
import { ManageClient } from '../peers/manage_client.mjs';
import { hintLine } from './support.mjs';
import { filesHolding, scratchDir } from './scratch.mjs';

const BIN = process.env.QUILLMERE_BIN;
const here = dirname(fileURLToPath(import.meta.url));
const isRoot = process.getuid() === 0;

async function freePort() {
  const srv = net.createServer();
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  const { port } = srv.address();
  await new Promise((r) => srv.close(r));
  return port;
}

function configDir() {
  return scratchDir('qm-manage-');
}

// Every plane this file started: one a failed test left running is killed
// at the end, so the file ends.
const planes = [];
after(() => {
  for (const p of planes) if (p.child.exitCode === null && p.child.signalCode === null) p.child.kill('SIGKILL');
});

// A running `manage serve`; `stop()` sends SIGINT and resolves with the exit.
async function startPlane(args, { dir = configDir(), shell } = {}) {
  const env = { PATH: process.env.PATH, QUILLMERE_CONFIG_DIR: dir };
  const child = shell
    ? spawn('sh', ['-c', `${shell}; exec "$0" "$@"`, BIN, 'manage', 'serve', ...args], { env })
    : spawn(BIN, ['manage', 'serve', ...args], { env });
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  child.stdout.resume();
  const exited = new Promise((r) => child.on('close', (code, signal) => r({ code, signal })));
  const plane = {
    child,
    dir,
    get err() {
      return err;
    },
    exited,
    async stop() {
      child.kill('SIGINT');
      return exited;
    },
  };
  planes.push(plane);
  return plane;
}

async function until(what, check, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(25);
  }
}

async function listening(plane, port) {
  await until('the plane to listen', async () => {
    try {
      return (await fetch(`http://127.0.0.1:${port}/healthz`)).status === 200;
    } catch {
      return false;
    }
  });
}

// One curl request, without blocking this process: the waits of tests run
// side by side.
function curl(args, { prefix = [] } = {}) {
  const argv = [...prefix.slice(1), ...(prefix.length ? ['curl'] : []), '-s', '-o', '-', '-w', '\n%{http_code}', ...args];
  return new Promise((resolve) => {
    execFile(prefix[0] ?? 'curl', argv, { encoding: 'utf8', maxBuffer: 64 * 1024 * 1024 }, (_error, stdout) => {
      const at = stdout.lastIndexOf('\n');
      resolve({ status: Number(stdout.slice(at + 1)), body: stdout.slice(0, at) });
    });
  });
}

const HEALTH = '{"ok":true,"service":"quillmere-manage","version":"0.7.6"}';
const NOT_FOUND = '{"error":"not_found","message":"unknown manage route"}';
const A5 =
  'non-loopback manage bind requires TLS at a reverse proxy in front of a loopback bind, or the explicit lab flag ' +
  '--insecure-lab (never default). Refusing to serve plaintext on a non-loopback address.\n';

test('start-up texts and exit statuses', async () => {
  // Refusals before serving: status 2, no announcement.
  for (const [args, text] of [
    [['--bind', '0.0.0.0'], A5],
    [['--bind', 'localhost'], 'Invalid --bind localhost\n'],
    [['--tls-cert', 'c.pem'], null],
  ]) {
    const r = spawnSync(BIN, ['manage', 'serve', ...args], { env: { PATH: process.env.PATH, QUILLMERE_CONFIG_DIR: configDir() }, encoding: 'utf8' });
    assert.equal(r.status, 2, args.join(' '));
    if (text) assert.equal(r.stderr, text);
    assert.ok(!r.stderr.includes('Serving MANAGE'), r.stderr);
  }

  // Loopback: the announcement and nothing else; Ctrl-C ends it with 0 and no output.
  const port = await freePort();
  const plane = await startPlane(['--port', String(port)]);
  await listening(plane, port);
  const before = plane.err;
  assert.ok(before.startsWith(`Serving MANAGE plane on 127.0.0.1:${port} (operator Bearer; Ctrl-C to stop).\n`), before);
  assert.ok(!before.includes('WARN'), before);
  assert.deepEqual(await plane.stop(), { code: 0, signal: null });
  assert.equal(plane.err, before);

  // A held port: the announcement, then the conflict, status 1.
  const held = net.createServer();
  await new Promise((r) => held.listen(0, '127.0.0.1', r));
  const heldPort = held.address().port;
  const conflict = spawnSync(BIN, ['manage', 'serve', '--port', String(heldPort)], {
    env: { PATH: process.env.PATH, QUILLMERE_CONFIG_DIR: configDir() },
    encoding: 'utf8',
  });
  held.close();
  assert.equal(conflict.status, 1);
  assert.ok(conflict.stderr.startsWith(`Serving MANAGE plane on 127.0.0.1:${heldPort}`), conflict.stderr);
  assert.match(conflict.stderr, new RegExp(`manage serve failed: manage serve port conflict on 127\\.0\\.0\\.1:${heldPort}: .+\\n$`));

  // An audit log that cannot take appends stops the start.
  const dir = configDir();
  mkdirSync(join(dir, 'manage', 'audit.jsonl'), { recursive: true });
  const audit = spawnSync(BIN, ['manage', 'serve', '--port', String(await freePort())], {
    env: { PATH: process.env.PATH, QUILLMERE_CONFIG_DIR: dir },
    encoding: 'utf8',
  });
  assert.equal(audit.status, 1);
  assert.match(audit.stderr, /manage serve failed: .*audit\.jsonl/);

  // Lab mode on a non-loopback address: both warning lines and both WARN events.
  const labPort = await freePort();
  const lab = await startPlane(['--bind', '0.0.0.0', '--insecure-lab', '--no-advertise', '--port', String(labPort)]);
  await listening(lab, labPort);
  await until('the second WARN', () => lab.err.includes('TLS fail-closed bypassed'));
  assert.ok(lab.err.includes(`WARNING: --insecure-lab plaintext on non-loopback 0.0.0.0:${labPort} (lab only).\n`), lab.err);
  assert.ok(lab.err.includes(`WARNING: manage serve --insecure-lab on 0.0.0.0:${labPort} (plaintext, lab only)\n`), lab.err);
  assert.match(lab.err, /WARN quillmere_host::manage: manage serve running with --insecure-lab on non-loopback \(lab only\)/);
  assert.ok(!lab.err.includes('mDNS'), lab.err);
  await lab.stop();
});

const canUnshare = spawnSync('unshare', ['-rn', 'true']).status === 0;

// Ctrl-C is caught before the start-up line is written: an interrupt sent at
// any later point of the start (before the listener, while it binds, once it
// serves) ends the plane at once, with 0. Planes started side by side, each
// interrupted a few milliseconds later than the one before.
test('an interrupt at any point after the start-up line ends the plane with 0', async () => {
  const runs = await Promise.all(Array.from({ length: 12 }, async (_, i) => {
    // Port 0: twelve planes binding side by side, beside the rest of the
    // suite, must not race anyone for a port picked in advance.
    const plane = await startPlane(['--port', '0']);
    let sent = false;
    plane.child.stderr.on('data', () => {
      if (sent || !plane.err.includes('Serving MANAGE plane')) return;
      sent = true;
      setTimeout(() => plane.child.kill('SIGINT'), i * 4);
    });
    const r = await Promise.race([plane.exited, sleep(15000).then(() => `still running 15 s after the interrupt: ${plane.err}`)]);
    return typeof r === 'string' ? r : { ...r, err: r.code === 0 ? '' : plane.err };
  }));
  for (const r of runs) assert.deepEqual(r, { code: 0, signal: null, err: '' });
});

test('the request pipeline answers byte for byte', async () => {
  const port = await freePort();
  const plane = await startPlane(['--port', String(port)]);
  await listening(plane, port);
  const url = (p) => `http://127.0.0.1:${port}${p}`;
  const big = join(configDir(), 'big');
  writeFileSync(big, Buffer.alloc(262145, 120));
  const rows = [
    [['GET', '/healthz'], [], 200, HEALTH],
    [['GET', '/v1/manage/healthz'], [], 200, HEALTH],
    [['GET', '/v1/manage/health'], [], 404, NOT_FOUND],
    [['GET', '/v1/manage/nothing'], [], 404, NOT_FOUND],
    [['DELETE', '/v1/manage/status'], [], 404, NOT_FOUND],
    [['POST', '/v1/manage/files/plugin-stage'], ['-H', 'Content-Length: 41943041', '--max-time', '5'], 413,
      '{"error":"body_too_large","message":"request body exceeds max size (41943040 bytes)"}'],
    [['POST', '/v1/manage/exec'], ['-H', 'Transfer-Encoding: chunked', '--data-binary', `@${big}`], 413,
      '{"error":"body_too_large","message":"request body exceeds max size (262144 bytes)"}'],
    [['GET', '/v1/manage/status'], ['-H', 'Authorization: BEARER x'], 401,
      '{"error":"unauthorized","message":"missing manage operator Bearer token"}'],
    [['GET', '/v1/manage/status'], ['-H', 'Content-Length: 300000', '--max-time', '5'], 413,
      '{"error":"body_too_large","message":"request body exceeds max size (262144 bytes)"}'],
  ];
  for (const [[method, path], extra, status, body] of rows) {
    const r = await curl(['-X', method, ...extra, url(path)]);
    assert.equal(r.status, status, `${method} ${path}`);
    assert.equal(r.body, body, `${method} ${path}`);
  }
  await plane.stop();

  // The 31st request without a bearer header from one address is refused;
  // a bearer header of any spelling is not counted.
  const fresh = await freePort();
  const p2 = await startPlane(['--port', String(fresh)]);
  await listening(p2, fresh);
  const codes = [];
  for (let i = 0; i < 31; i++) codes.push((await fetch(`http://127.0.0.1:${fresh}/v1/manage/x`)).status);
  assert.deepEqual(codes, [...Array(30).fill(404), 429]);
  const bearer = await fetch(`http://127.0.0.1:${fresh}/v1/manage/status`, { headers: { authorization: 'BEARER x' } });
  assert.equal(bearer.status, 401);
  await p2.stop();
});

// One request on a raw socket: the head, then the body in writes of `chunk`
// bytes; with `cut`, the socket is destroyed after that many body bytes once
// `cutWhen` holds. Resolves with the status and body of the answer.
function rawPost(port, path, token, body, { chunk = 997, cut, cutWhen } = {}) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1');
    let got = '';
    sock.setEncoding('utf8');
    sock.on('data', (d) => (got += d));
    sock.on('error', () => {});
    sock.on('close', () => {
      const at = got.indexOf('\r\n\r\n');
      resolve({ status: Number(got.slice(9, 12)), body: at < 0 ? '' : got.slice(at + 4) });
    });
    sock.on('connect', async () => {
      try {
        sock.write(`POST ${path} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nAuthorization: Bearer ${token}\r\n` +
          `Content-Type: application/json\r\nContent-Length: ${body.length}\r\nConnection: close\r\n\r\n`);
        const end = cut ?? body.length;
        for (let i = 0; i < end; i += chunk) {
          if (!sock.write(body.subarray(i, Math.min(i + chunk, end)))) await new Promise((r) => sock.once('drain', r));
        }
        if (cut !== undefined) {
          await until('the cut point', cutWhen);
          sock.destroy();
        }
      } catch (e) {
        reject(e);
      }
    });
  });
}

// A stage's body streams into its files: one sent in many small writes
// arrives whole; one whose client goes away half way leaves no temporary
// file and no stage.
test('a stage streams in chunks; a body cut short leaves nothing', async () => {
  const port = await freePort();
  const plane = await startPlane(['--port', String(port)]);
  await listening(plane, port);
  const c = new ManageClient(`http://127.0.0.1:${port}`);
  const { token } = (await c.enrollComplete((await c.enrollStart()).body.code)).body;
  const blob = randomBytes(3 * 1024 * 1024 + 1);
  const body = Buffer.from(JSON.stringify({
    label: 'chunks',
    files: [
      { relative_path: 'lib/blob.bin', content_b64: blob.toString('base64') },
      { relative_path: 'manifest.json', content_b64: Buffer.from('{}').toString('base64') },
    ],
  }));
  const tmp = join(plane.dir, 'manage', 'tmp');
  const staging = join(plane.dir, 'manage', 'staging');
  const entries = (d) => { try { return readdirSync(d); } catch { return []; } };

  const cut = await rawPost(port, '/v1/manage/files/plugin-stage', token, body, {
    cut: body.length >> 1,
    cutWhen: () => entries(tmp).length > 0,
  });
  assert.ok(Number.isNaN(cut.status) || cut.status === 0, JSON.stringify(cut));
  await until('the cut stage\'s temporary files to go', () => entries(tmp).length === 0);
  assert.deepEqual(entries(staging), []);

  const whole = await rawPost(port, '/v1/manage/files/plugin-stage', token, body);
  assert.equal(whole.status, 200, whole.body);
  const dir = JSON.parse(whole.body).staging_path;
  assert.ok(readFileSync(join(dir, 'lib', 'blob.bin')).equals(blob));
  assert.equal(readFileSync(join(dir, 'manifest.json'), 'utf8'), '{}');
  assert.deepEqual(entries(tmp), []);
  await plane.stop();
});

// The tests that wait on a deadline of the plane (or on the network) spend
// their time waiting, not working: they run side by side, each on a plane
// of its own.
test('deadlines, run side by side', { concurrency: true, timeout: 180000 }, async (t) => {
  await Promise.all([
    t.test('a body slower than its 5 s deadline', async () => {
      const port = await freePort();
      const plane = await startPlane(['--port', String(port)]);
      await listening(plane, port);
      const slow = join(configDir(), 'slow');
      writeFileSync(slow, Buffer.alloc(12 * 1024, 120));
      const t0 = Date.now();
      const r = await curl(['--limit-rate', '1K', '--data-binary', `@${slow}`, `http://127.0.0.1:${port}/v1/manage/exec`]);
      assert.equal(r.status, 408);
      assert.equal(r.body, '{"error":"request_timeout","message":"request body did not arrive in time"}');
      assert.ok(Date.now() - t0 < 9000, `${Date.now() - t0} ms`);
      await plane.stop();
    }),

    t.test('a head that never ends is closed after about 10 s', async () => {
      const port = await freePort();
      const plane = await startPlane(['--port', String(port)]);
      await listening(plane, port);
      const sock = net.connect(port, '127.0.0.1');
      const closed = new Promise((res) => sock.on('close', res));
      sock.write('GET /healthz HTTP/1.1\r\nHost: x\r\n');
      const s0 = Date.now();
      await closed;
      const took = Date.now() - s0;
      // Not sooner, and well before the server's 30 s default.
      assert.ok(took > 9000 && took < 20000, `${took} ms`);
      await plane.stop();
    }),

    t.test('a stdin body has 60 s', async () => {
      const port = await freePort();
      const plane = await startPlane(['--port', String(port)]);
      await listening(plane, port);
      const slow = join(configDir(), 'slow');
      writeFileSync(slow, Buffer.alloc(70 * 1024, 120));
      const t0 = Date.now();
      const r = await curl(['--limit-rate', '1K', '--data-binary', `@${slow}`, `http://127.0.0.1:${port}/v1/manage/exec-stdin`]);
      const took = Date.now() - t0;
      assert.equal(r.status, 408);
      assert.equal(r.body, '{"error":"request_timeout","message":"request body did not arrive in time"}');
      assert.ok(took > 58000 && took < 65000, `${took} ms`);
      await plane.stop();
    }),

    t.test('running out of descriptors does not end the plane', async () => {
      const port = await freePort();
      const plane = await startPlane(['--port', String(port)], { shell: 'ulimit -n 64' });
      await listening(plane, port);
      const socks = [];
      for (let i = 0; i < 80; i++) {
        const s = net.connect(port, '127.0.0.1');
        s.on('error', () => {});
        socks.push(s);
      }
      // The idle connections time out after 10 s, freeing descriptors; the
      // plane answers again.
      await until('health after the idle connections timed out', async () => {
        try {
          return (await fetch(`http://127.0.0.1:${port}/healthz`, { signal: AbortSignal.timeout(3000) })).status === 200;
        } catch {
          return plane.child.exitCode !== null;
        }
      }, 30000);
      for (const s of socks) s.destroy();
      assert.equal(plane.child.exitCode, null, plane.err);
      await plane.stop();
    }),

    t.test('mDNS: a plane advertises, answers and says goodbye', { skip: !canUnshare && 'no network namespaces' }, async () => {
      const r = await inNamespace(['resolve', BIN, '19193']);
      const full = 'B-ro-PC._quillmere-manage._tcp.local';
      assert.ok(r.ptr.every((x) => x === full) && r.ptr.length > 0, JSON.stringify(r));
      assert.ok(r.srv.length > 0 && r.srv.every((x) => x.name === full && x.port === 19193 && x.target === 'B-ro-PC.local' && x.flush));
      assert.ok(r.txt.length > 0);
      for (const t of r.txt) assert.deepEqual(t.strings, ['path=/v1/manage', 'v=1', 'proto=manage', 'tls=0']);
      assert.ok(r.a.some((a) => a.name === 'B-ro-PC.local' && a.data === '127.0.0.1'), JSON.stringify(r.a));
      assert.equal(r.health, 200);  // the hostile packets sent before did not stop it
      for (const g of ['PTR _quillmere-manage._tcp.local', `SRV ${full}`, `TXT ${full}`, 'A B-ro-PC.local'])
        assert.ok(r.goodbyes.includes(g), g);
      assert.deepEqual(r.exit, { code: 0, signal: null });
    }),

    t.test('mDNS: discover lists manage planes by name', { skip: !canUnshare && 'no network namespaces' }, async () => {
      const r = await inNamespace(['publish', BIN]);
      assert.equal(r.code, 0, r.err);
      const out = JSON.parse(r.out);
      assert.equal(out.service_type, '_quillmere-manage._tcp.local.');
      assert.equal(out.timeout_ms, 2000);
      assert.deepEqual(out.servers.map((s) => [s.name, s.base_url, s.path]), [
        ['alpha', 'http://127.0.0.1:9001', '/v1/manage'],
        ['beta', 'http://127.0.0.1:9002', '/v1/manage'],
      ]);
    }),

    t.test('discover: browse time and texts', { skip: !canUnshare && 'no network namespaces' }, async () => {
      const cases = [
        [['--timeout', '0'], 0, /browsed _quillmere-manage\._tcp\.local\. for 500ms\)\./],
        [['--timeout', '1h', '--json'], 0, /"timeout_ms":30000/],
        [['--timeout', '1.5h'], 2, null],
      ];
      await Promise.all(cases.map(async ([args, status, pattern]) => {
        const r = await run('unshare', ['-rn', 'sh', '-c', 'ip link set lo up && ip link set lo multicast on && exec "$@"', 'sh', BIN, 'manage', 'discover', ...args], {
          env: { PATH: process.env.PATH, QUILLMERE_CONFIG_DIR: configDir() },
          timeout: 40000,
        });
        assert.equal(r.status, status, args.join(' ') + r.stderr);
        if (pattern) assert.match(r.stdout, pattern);
        else assert.equal(r.stderr, 'invalid ttl hours: 1.5h\n');
      }));
    }),
  ]);
});

// A child's status and whole output, without blocking this process.
function run(file, args, { env = process.env, timeout } = {}) {
  return new Promise((resolve) => {
    const child = spawn(file, args, { env, timeout });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    child.on('close', (status, signal) => resolve({ status, signal, stdout, stderr }));
  });
}

// Runs the multicast-dns peer in a network namespace of its own.
async function inNamespace(args) {
  const peer = join(here, '..', 'peers', 'mdns_peer.mjs');
  const r = await run('unshare', ['-rn', 'sh', '-c', 'ip link set lo up && ip link set lo multicast on && exec node "$@"', 'sh', peer, ...args], {
    timeout: 60000,
  });
  assert.equal(r.status, 0, r.stderr);
  return JSON.parse(r.stdout);
}

test('enrolment, revocation in another process and the lockout', async () => {
  const port = await freePort();
  const plane = await startPlane(['--port', String(port)]);
  await listening(plane, port);
  const base = `http://127.0.0.1:${port}`;
  const c = new ManageClient(base);
  const start = await c.enrollStart({ label: 'desk' });
  assert.equal(start.status, 200);
  const done = await c.enrollComplete(start.body.code);
  assert.equal(done.status, 200);
  assert.equal(done.body.token.length, 43);
  const st = await c.status();
  assert.equal(st.status, 200);
  assert.match(st.body.peer, /^127\.0\.0\.1:\d+$/);
  assert.equal(st.body.authenticated_as, done.body.operator_id);

  // A code minted by the command in another process completes over HTTP.
  const env = { PATH: process.env.PATH, QUILLMERE_CONFIG_DIR: plane.dir };
  const minted = JSON.parse(execFileSync(BIN, ['manage', 'enroll-start', '--json'], { env, encoding: 'utf8' }));
  const second = new ManageClient(base);
  assert.equal((await second.enrollComplete(minted.code.toLowerCase())).status, 200);

  // A revoke in another process takes effect on the next request.
  execFileSync(BIN, ['manage', 'operator', 'revoke', done.body.operator_id], { env });
  const after = await c.status();
  assert.equal(after.status, 401);
  assert.equal(after.raw, '{"error":"unauthorized","message":"invalid, revoked, or non-manage credential"}');

  // Eight bad codes are 401, the ninth attempt is locked out even with a valid code.
  const valid = (await new ManageClient(base).enrollStart()).body.code;
  const bad = new ManageClient(base);
  for (let i = 0; i < 8; i++) assert.equal((await bad.enrollComplete('ZZZZZZZZ')).status, 401);
  const locked = await bad.enrollComplete(valid);
  assert.equal(locked.status, 429);
  assert.equal(locked.raw, '{"error":"enroll_locked","message":"too many failed enroll attempts from this peer; try again later"}');

  // Private store files, indented, no trailing newline; the token is stored nowhere.
  const mdir = join(plane.dir, 'manage');
  assert.equal(statSync(mdir).mode & 0o777, 0o700);
  for (const f of ['operators.json', 'pending.json']) {
    assert.equal(statSync(join(mdir, f)).mode & 0o777, 0o600, f);
    const text = readFileSync(join(mdir, f), 'utf8');
    assert.ok(text.startsWith('{\n  "'), f);
    assert.ok(!text.endsWith('\n'), f);
  }
  assert.deepEqual(filesHolding(plane.dir, done.body.token), []);
  // The enrolment left its audit row.
  const rows = readFileSync(join(mdir, 'audit.jsonl'), 'utf8').trim().split('\n').map((l) => JSON.parse(l));
  assert.deepEqual(rows[0].args, ['manage-enroll', 'complete']);
  assert.equal(rows[0].operator_id, done.body.operator_id);
  await plane.stop();
});

// A loosening that this build refuses for want of a native prompt names
// what works instead, and that works as written: the plane started and an
// operator enrolled by the hinted command lines, the same command with
// --confirm --json run through exec. Both owners of the refusal: a per-action
// override and a posture change.
test('a loosening refused for want of a native prompt is made as its refusal says', async () => {
  const dir = configDir();
  writeFileSync(join(dir, 'approval.toml'), 'mode = "strict"\nprovider = "cli_confirm"\n');
  const nobin = scratchDir('qm-manage-nobin-');
  const env = { PATH: nobin, QUILLMERE_CONFIG_DIR: dir, HOME: dir };
  const q = (args) => spawnSync(BIN, args, { env, encoding: 'utf8' });
  assert.equal(q(['approval', 'override', 'set', 'acme:echo', '--gated', 'true']).status, 0);
  const hinted = (text, words) => {
    const at = text.indexOf(`${words}\``);
    assert.notEqual(at, -1, `no \`… ${words}\` in:\n${text}`);
    return text.slice(text.lastIndexOf('`', at - 1) + 1, at + words.length);
  };
  let client;
  for (const change of [
    ['approval', 'override', 'set', 'acme:echo', '--gated', 'false'],
    ['approval', 'edit', '--off', '--confirm'],
  ]) {
    const refused = q(change);
    assert.equal(refused.status, 1, refused.stdout + refused.stderr);
    const text = refused.stdout + refused.stderr;
    assert.match(text, /--confirm --json through `POST \/v1\/manage\/exec`/, text);
    if (!client) {
      // The hinted lines, run as written from a shell with nothing on PATH
      // (a port of the test's own added).
      const port = await freePort();
      const shell = spawn('/bin/sh', ['-c', `${hinted(text, 'manage serve')} --port ${port}`], {
        env: { PATH: nobin },
        detached: true,
      });
      shell.stdout.resume();
      shell.stderr.resume();
      const exited = new Promise((r) => shell.on('close', (code, signal) => r({ code, signal })));
      // The shell and the plane it started are one process group, stopped together.
      const group = {
        get exitCode() {
          return shell.exitCode;
        },
        get signalCode() {
          return shell.signalCode;
        },
        kill: (signal) => process.kill(-shell.pid, signal),
      };
      planes.push({ child: group, exited });
      await listening(null, port);
      const minted = spawnSync('/bin/sh', ['-c', `${hinted(text, 'manage enroll-start')} --json`], {
        env: { PATH: nobin },
        encoding: 'utf8',
      });
      assert.equal(minted.status, 0, minted.stderr);
      client = new ManageClient(`http://127.0.0.1:${port}`);
      assert.equal((await client.enrollComplete(JSON.parse(minted.stdout).code)).status, 200);
    }
    const before = readFileSync(join(dir, 'approval.toml'), 'utf8');
    const ran = await client.exec([...change.filter((a) => a !== '--confirm'), '--confirm', '--json']);
    assert.equal(ran.status, 200, ran.raw);
    assert.equal(ran.body.exit_code, 0, ran.raw);
    assert.notEqual(readFileSync(join(dir, 'approval.toml'), 'utf8'), before, change.join(' '));
  }
  planes.at(-1).child.kill('SIGINT');
  await planes.at(-1).exited;
});

test('peers that must not mint enrol codes', async () => {
  const port = await freePort();
  const dir = configDir();
  const plane = await startPlane(['--port', String(port)], { dir });
  await listening(plane, port);
  const url = `http://127.0.0.1:${port}/v1/manage/enroll/start`;
  // The host's command for its operator, by its path: the peer may be anywhere.
  const localOnly = JSON.stringify({
    error: 'local_only',
    message: `enroll/start over HTTP is loopback-only; use \`${hintLine(dir, 'manage enroll-start')}\` on the host`,
  });
  const proxied = await curl(['-X', 'POST', '-H', 'X-Forwarded-For: 203.0.113.5', url]);
  assert.deepEqual(proxied, { status: 403, body: localOnly });
  if (isRoot) {
    const other = await curl(['-X', 'POST', url], { prefix: ['setpriv', '--reuid', '65534', '--regid', '65534', '--clear-groups'] });
    assert.deepEqual(other, { status: 403, body: localOnly });
  }
  assert.equal((await curl(['-X', 'POST', url])).status, 200);
  await plane.stop();
});

// What a web page in the user's browser sends, on every route: a page rebound
// to the loopback names its own host, a cross-site page sends its Origin
// (`null` from a sandboxed frame) or Sec-Fetch-Site. All refused 403 before
// anything runs; the chain a rebound page ran (a code, an operator token, an
// exec) gets nowhere. The plane's own loopback enrolment still works, and an
// operator on Node's fetch (Sec-Fetch-Mode alone) is served.
test('no web page reaches any route of the plane', async () => {
  const port = await freePort();
  const plane = await startPlane(['--port', String(port)]);
  await listening(plane, port);
  const base = `http://127.0.0.1:${port}`;
  const routes = [
    ['GET', '/healthz'], ['GET', '/v1/manage/healthz'], ['GET', '/v1/manage/status'],
    ['POST', '/v1/manage/enroll/start'], ['POST', '/v1/manage/enroll/complete'], ['POST', '/v1/manage/exec'],
    ['POST', '/v1/manage/exec-stdin'], ['POST', '/v1/manage/files/plugin-stage'],
    ['POST', '/v1/manage/files/config-import'], ['POST', '/v1/manage/files/config-export'],
    ['POST', '/v1/manage/files/stats-export'], ['POST', '/v1/manage/process/start'],
    ['POST', '/v1/manage/process/stop'], ['GET', '/v1/manage/process/status'],
  ];
  const BAD_HOST = '{"error":"forbidden","message":"invalid Host header: the manage plane answers only the names it is bound to"}';
  const BROWSER = '{"error":"forbidden","message":"requests from a web browser are refused by the manage plane"}';
  const rows = [
    ['a rebound page', [`Host: evil.example:${port}`, `Origin: http://evil.example:${port}`], BROWSER],
    ['a rebound page reading', [`Host: evil.example:${port}`], BAD_HOST],
    ['another port', [`Host: 127.0.0.1:${port + 1}`], BAD_HOST],
    ['a foreign Origin', ['Origin: http://evil.example'], BROWSER],
    ['a null Origin', ['Origin: null'], BROWSER],
    ['Sec-Fetch-Site', ['Sec-Fetch-Site: cross-site'], BROWSER],
  ];
  await Promise.all(routes.flatMap(([method, path]) => rows.map(async ([name, headers, body]) => {
    const r = await curl(['-X', method, ...headers.flatMap((h) => ['-H', h]), '-H', 'Content-Type: text/plain',
      '--data-binary', '{"args":["settings","list"]}', base + path]);
    assert.deepEqual(r, { status: 403, body }, `${method} ${path}: ${name}`);
  })));
  const audit = join(plane.dir, 'manage', 'audit.jsonl');
  assert.ok(!statSync(audit, { throwIfNoEntry: false })?.size, 'nothing ran, nobody enrolled');
  // The plane's own loopback enrolment, through Node's fetch.
  const c = new ManageClient(base);
  const start = await c.enrollStart();
  assert.equal(start.status, 200, start.raw);
  assert.equal((await c.enrollComplete(start.body.code)).status, 200);
  assert.equal((await c.status()).status, 200);
  for (const host of [`localhost:${port}`, `LOCALHOST`, `[::1]:${port}`]) {
    const r = await curl(['-H', `Host: ${host}`, '-H', `Authorization: Bearer ${c.token}`, `${base}/v1/manage/status`]);
    assert.equal(r.status, 200, host);
  }
  await plane.stop();
});

// An HTTP/1.0 client that ends its sending side after its request is
// answered, and a burst of execs is answered 200 each with every child
// reaped: no exec that ran is reported failed, no zombie is left.
test('HTTP/1.0 half-closed execs are answered; a burst of execs leaves no failure and no zombie', async () => {
  const port = await freePort();
  const plane = await startPlane(['--port', String(port)]);
  await listening(plane, port);
  const c = new ManageClient(`http://127.0.0.1:${port}`);
  await c.enrollComplete((await c.enrollStart()).body.code);
  const http10 = (args, path = '/v1/manage/exec', auth = true) => new Promise((resolve) => {
    const body = args === null ? '' : JSON.stringify({ args });
    const sock = net.connect(port, '127.0.0.1');
    let got = '';
    sock.setEncoding('utf8');
    sock.on('data', (d) => (got += d));
    sock.on('error', () => {});
    sock.on('close', () => resolve(got));
    sock.on('connect', () => {
      sock.end(`POST ${path} HTTP/1.0\r\nHost: 127.0.0.1:${port}\r\n${auth ? `Authorization: Bearer ${c.token}\r\n` : ''}` +
        `Content-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`);
    });
  });
  // A half-closed client is still the direct local peer it was: its
  // enrolment code is minted and answered.
  const enrol10 = await http10(null, '/v1/manage/enroll/start', false);
  assert.match(enrol10, /^HTTP\/1\.0 200 /, enrol10);
  assert.match(enrol10, /"code":"[A-Z0-9]+"/, enrol10);
  const locales = ['fr', 'en', 'fr', 'en', 'fr', 'en'];
  const answers = await Promise.all(locales.map((l) => http10(['settings', 'set', 'locale', l])));
  for (const a of answers) {
    assert.match(a, /^HTTP\/1\.0 200 /, a);
    assert.equal(JSON.parse(a.slice(a.indexOf('\r\n\r\n') + 4)).exit_code, 0, a);
  }
  const burst = await Promise.all(Array.from({ length: 120 }, () => c.exec(['settings', 'list', '--json'])));
  const statuses = burst.map((r) => r.status);
  assert.deepEqual(statuses.filter((s) => s !== 200), [], JSON.stringify(burst.find((r) => r.status !== 200)?.body));
  // The plane's own children only: none left, not even a zombie.
  const children = () => {
    const r = spawnSync('ps', ['-o', 'pid=,stat=', '--ppid', String(plane.child.pid)], { encoding: 'utf8' });
    return r.stdout.trim().split('\n').filter(Boolean);
  };
  await until('every child reaped', () => children().length === 0, 5000).catch(() => {});
  assert.deepEqual(children(), []);
  await plane.stop();
});

const avahiReady =
  isRoot && canUnshare && spawnSync('sh', ['-c', 'command -v avahi-daemon && command -v avahi-browse && command -v dbus-daemon']).status === 0;

test('Avahi sees the plane and discover sees Avahi', { skip: !avahiReady && 'needs real root and Avahi' }, async () => {
  const script = join(here, '..', 'peers', 'avahi_check.sh');
  const r = spawnSync('unshare', ['-nm', 'sh', script, BIN, '19391'], { encoding: 'utf8', timeout: 180000 });
  assert.equal(r.status, 0, r.stderr);
  const [browse, discover] = r.stdout.split('--- discover\n');
  assert.match(browse, /^=;v0;IPv4;avahi-check;_quillmere-manage\._tcp;local;avahi-check\.local;192\.0\.2\.1;19391;"tls=0" "proto=manage" "v=1" "path=\/v1\/manage"$/m);
  const names = JSON.parse(discover).servers.map((s) => [s.name, s.port]);
  assert.deepEqual(names, [['avahi-check', 19391], ['published', 9555]]);
});
