// The manage plane as a remote operator uses it, through the built binary on
// a private keyring: the operator's main road with the Node client (enrol,
// stage a signed plugin, install it through exec, move configuration and
// statistics, run both services), the two services as children of the plane
// looked at through /proc, and the commands whose confirmation or secret the
// plane changes (a password that never reaches a command line, a policy edit
// that only a proven plane child makes without the ceremony).
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { appendFileSync, existsSync, readFileSync, readdirSync, readlinkSync, realpathSync, renameSync, writeFileSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import net from 'node:net';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { ManageClient } from '../peers/manage_client.mjs';
import { connect, until } from './support.mjs';
import { filesHolding, scratchDir } from './scratch.mjs';

const BIN = process.env.QUILLMERE_BIN;
const FIXTURE = process.env.MCP_FIXTURE;

async function freePort() {
  const srv = net.createServer();
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  const { port } = srv.address();
  await new Promise((r) => srv.close(r));
  return port;
}

// Whatever a failed test left running ends with the run.
const leftovers = new Set();
after(() => {
  for (const pid of leftovers) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
});

const env = (dir, extra = {}) => ({ ...process.env, QUILLMERE_CONFIG_DIR: dir, QUILLMERE_LOG: 'info', ...extra });

function quillmere(dir, args, { input, extra } = {}) {
  return spawnSync(BIN, args, { env: env(dir, extra), input, encoding: 'utf8' });
}

// The transport's token is a keychain item named by profile: this run's
// profile id is its own.
const P = `m${randomBytes(5).toString('hex')}`;

// The MCP fixture with its profile renamed to P and allowed a local listener,
// and the transport enabled (token in the keyring) on `transportPort`.
function fixture(transportPort) {
  const dir = scratchDir('qm-manage-remote-');
  execFileSync(FIXTURE, [dir]);
  renameSync(join(dir, 'profiles', 'p1.toml'), join(dir, 'profiles', `${P}.toml`));
  renameSync(join(dir, 'profile-data', 'p1'), join(dir, 'profile-data', P));
  appendFileSync(join(dir, 'profiles', `${P}.toml`), 'localhost = true\n');
  writeFileSync(join(dir, 'transport.toml'), `profile = "${P}"\n`);
  const r = quillmere(dir, ['transport', 'http', 'enable', '--confirm']);
  assert.equal(r.status, 0, r.stderr);
  if (transportPort) setTransportPort(dir, transportPort);
  return dir;
}

// `transport http enable` wrote its own port line.
function setTransportPort(dir, port) {
  const file = join(dir, 'transport.toml');
  const lines = readFileSync(file, 'utf8').split('\n').filter((l) => l && !l.startsWith('port '));
  writeFileSync(file, `${lines.join('\n')}\nport = ${port}\n`);
}

// `manage serve` on `port`; resolves once it answers its health check.
async function startPlane(dir, port) {
  const child = spawn(BIN, ['manage', 'serve', '--port', String(port)], { env: env(dir), stdio: ['ignore', 'ignore', 'pipe'] });
  leftovers.add(child.pid);
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  const exited = new Promise((r) => child.on('exit', (code, signal) => r({ code, signal })));
  const base = `http://127.0.0.1:${port}`;
  await until('the plane to listen', async () => child.exitCode !== null || (await fetch(`${base}/healthz`).then((r) => r.ok, () => false)));
  assert.equal(child.exitCode, null, err);
  return {
    child,
    base,
    exited,
    get err() {
      return err;
    },
    stop: async () => {
      if (child.exitCode === null) child.kill('SIGINT');
      return exited;
    },
  };
}

async function operator(plane) {
  const c = new ManageClient(plane.base);
  const { code } = (await c.enrollStart({ label: 'road' })).body;
  assert.equal((await c.enrollComplete(code)).status, 200);
  return c;
}

function curlStatus(url) {
  const r = spawnSync('curl', ['-s', '-o', '/dev/null', '-w', '%{http_code}', '--max-time', '5', url], { encoding: 'utf8' });
  return Number(r.stdout);
}

const alive = (pid) => existsSync(`/proc/${pid}`) && !/\) Z /.test(readFileSync(`/proc/${pid}/stat`, 'utf8'));
const gone = (pid) => !existsSync(`/proc/${pid}`);
const nulSplit = (text) => text.split('\0').filter((s, i, a) => i < a.length - 1 || s !== '');

// Descriptor number -> link target of a process.
function fds(pid) {
  const out = {};
  for (const n of readdirSync(`/proc/${pid}/fd`)) {
    try {
      out[n] = readlinkSync(`/proc/${pid}/fd/${n}`);
    } catch {
      // closed while listing
    }
  }
  return out;
}

// What a service child shows from outside: its command line, the plane's
// markers in its environment, descriptors 0-2 and the proof socket on 3, and
// none of the plane's own descriptors (the liveness pipe is one pipe seen
// from its two ends).
function checkChild(pid, args, { dir, planePid, stdin }) {
  assert.deepEqual(nulSplit(readFileSync(`/proc/${pid}/cmdline`, 'latin1')), [realpathSync(BIN), ...args]);
  const environ = nulSplit(readFileSync(`/proc/${pid}/environ`, 'latin1'));
  for (const v of [`QUILLMERE_CONFIG_DIR=${dir}`, 'QUILLMERE_MANAGE_RPC=1', 'QUILLMERE_MANAGE_RPC_FD=3'])
    assert.ok(environ.includes(v), v);
  const mine = fds(pid);
  assert.ok(mine['0'].startsWith(stdin), mine['0']);
  assert.equal(mine['1'], '/dev/null');
  assert.equal(mine['2'], '/dev/null');
  assert.match(mine['3'], /^socket:/);
  const plane = new Set(Object.values(fds(planePid)));
  for (const [n, target] of Object.entries(mine)) {
    // Files and anonymous inodes (one name for every epoll) say nothing here.
    if (n === '0' || target.startsWith('/') || target.startsWith('anon_inode:')) continue;
    assert.ok(!plane.has(target), `descriptor ${n} (${target}) is the plane's`);
  }
  return environ;
}

test('the two services as children of the plane', { timeout: 180000 }, async () => {
  const transportPort = await freePort();
  const dir = fixture(transportPort);
  const port = await freePort();
  const plane = await startPlane(dir, port);
  const c = await operator(plane);

  // An approval app surface the test started itself.
  const outsidePort = await freePort();
  const outsideDir = scratchDir('qm-outside-');
  const outside = spawn(BIN, ['approval', 'app-serve', '--port', String(outsidePort)], { env: env(outsideDir), stdio: 'ignore' });
  leftovers.add(outside.pid);
  await until('the outside app-serve', () => curlStatus(`http://127.0.0.1:${outsidePort}/healthz`) === 200);

  // The transport: listening, still answering after 5 s, reported once.
  const t = await c.processStart({ kind: 'transport_http_serve' });
  assert.equal(t.status, 200, t.raw);
  assert.equal(t.body.started, true);
  await until('the transport child', () => curlStatus(`http://127.0.0.1:${transportPort}/healthz`) === 200);
  await sleep(5000);
  assert.equal(curlStatus(`http://127.0.0.1:${transportPort}/healthz`), 200);
  const again = await c.processStart({ kind: 'transport_http_serve' });
  assert.deepEqual([again.body.started, again.body.pid], [false, t.body.pid]);
  const environ = checkChild(t.body.pid, ['transport', 'http', 'serve'], { dir, planePid: plane.child.pid, stdin: 'pipe:' });
  assert.ok(environ.includes('QUILLMERE_APP_MANAGED_HTTP=1'));

  // Stopping a kind the plane never started leaves the outside surface alone.
  const none = await c.processStop('approval_app_serve');
  assert.equal(none.body.stopped, false);
  assert.equal(none.body.note, 'No manage-owned child for this kind; external processes are never signalled.');
  assert.ok(alive(outside.pid));
  assert.equal(curlStatus(`http://127.0.0.1:${outsidePort}/healthz`), 200);

  // The approval app surface of the plane's own.
  const appPort = await freePort();
  const a = await c.processStart({ kind: 'approval_app_serve', port: appPort, public_base_url: 'HTTP://Phone.Example' });
  assert.equal(a.status, 200, a.raw);
  leftovers.add(a.body.pid).add(t.body.pid);
  await until('the app-serve child', () => curlStatus(`http://127.0.0.1:${appPort}/healthz`) === 200);
  const appArgs = ['approval', 'app-serve', '--bind', '127.0.0.1', '--port', String(appPort), '--public-base-url', 'HTTP://Phone.Example'];
  assert.deepEqual(a.body.argv, appArgs);
  const appEnv = checkChild(a.body.pid, appArgs, { dir, planePid: plane.child.pid, stdin: '/dev/null' });
  assert.ok(!appEnv.includes('QUILLMERE_APP_MANAGED_HTTP=1'));
  const st = await c.processStatus();
  assert.deepEqual(st.body.processes.map((p) => [p.kind, p.running, p.pid]), [
    ['transport_http_serve', true, t.body.pid],
    ['approval_app_serve', true, a.body.pid],
  ]);

  // Stop kills and reaps: the pid is gone when the reply comes.
  const stopped = await c.processStop('transport_http_serve');
  assert.deepEqual([stopped.body.stopped, stopped.body.pid], [true, t.body.pid]);
  assert.ok(gone(t.body.pid));

  // Killed from outside: reported not running, and the next start is a new child.
  // (A many-threaded child is reported once its last thread has gone.)
  process.kill(a.body.pid, 'SIGKILL');
  const after = await until('the killed child to be reported', async () => {
    const r = await c.processStatus();
    return r.body.processes[1].running === false && r;
  });
  assert.deepEqual(after.body.processes[1], { kind: 'approval_app_serve', managed: false, running: false });
  assert.ok(gone(a.body.pid));
  const a2 = await c.processStart({ kind: 'approval_app_serve', port: appPort });
  assert.equal(a2.body.started, true);
  leftovers.add(a2.body.pid);
  assert.notEqual(a2.body.pid, a.body.pid);
  const t2 = await c.processStart({ kind: 'transport_http_serve' });
  assert.equal(t2.body.started, true);
  await until('both children to serve', () => curlStatus(`http://127.0.0.1:${appPort}/healthz`) === 200 &&
                                                 curlStatus(`http://127.0.0.1:${transportPort}/healthz`) === 200);

  // Ctrl-C on the plane: a new plane binds the same port at once; the
  // approval app surface runs on, the transport ends with its liveness pipe.
  assert.deepEqual(await plane.stop(), { code: 0, signal: null });
  const next = await startPlane(dir, port);
  assert.ok(!next.err.includes('port conflict'), next.err);
  assert.ok(alive(a2.body.pid));
  assert.equal(curlStatus(`http://127.0.0.1:${appPort}/healthz`), 200);
  await until('the transport child to exit', () => !alive(t2.body.pid));
  // The new plane starts with an empty table and never touches the old children.
  const c2 = await operator(next);
  const fresh = await c2.processStatus();
  assert.deepEqual(fresh.body.processes.map((p) => p.running), [false, false]);
  assert.equal((await c2.processStop('approval_app_serve')).body.stopped, false);
  assert.ok(alive(a2.body.pid));

  process.kill(a2.body.pid, 'SIGINT');
  outside.kill('SIGINT');
  await next.stop();
  await until('the app-serve processes to end', () => !alive(a2.body.pid) && !alive(outside.pid));
});

test('the operator main road', { timeout: 300000 }, async () => {
  const dir = fixture();
  const port = await freePort();
  const plane = await startPlane(dir, port);
  const c = await operator(plane);

  // Stage the three files of a signed plugin and install it through exec.
  const pkg = scratchDir('qm-psa-');
  execFileSync(FIXTURE, ['--package', pkg]);
  const names = readdirSync(pkg).sort();
  assert.equal(names.length, 3);
  const files = Object.fromEntries(names.map((n) => [n, readFileSync(join(pkg, n))]));
  const staged = await c.pluginStage(files, 'psa');
  assert.equal(staged.status, 200, staged.raw);
  assert.equal(staged.body.file_count, 3);
  // An argument holding a NUL is refused whole: the staging check would see
  // the staged path and the child the path cut at the NUL.
  const [verb, action, stagedPath, ...rest] = staged.body.install_hint.args;
  const cut = await c.exec([verb, action, `${stagedPath}\u0000/../../../../tmp/elsewhere`, ...rest]);
  assert.equal(cut.status, 400, cut.raw);
  assert.equal(cut.body.error, 'bad_shape', cut.raw);
  const installed = await c.exec(staged.body.install_hint.args);
  assert.equal(installed.status, 200, installed.raw);
  assert.equal(installed.body.exit_code, 0, installed.body.stderr);
  const listed = await c.exec(['plugin', 'list', '--json']);
  assert.equal(listed.body.exit_code, 0, listed.body.stderr);
  assert.equal(listed.body.stdout, quillmere(dir, ['plugin', 'list', '--json']).stdout);
  assert.ok(JSON.stringify(JSON.parse(listed.body.stdout)).includes('"psa"'), listed.body.stdout);

  // A profile with nothing configured exports nothing: an empty file, not a failure.
  const empty = await c.configExport(P);
  assert.equal(empty.status, 200, empty.raw);
  assert.equal(empty.body.ok, true, empty.raw);
  assert.equal(empty.body.byte_len, 0, empty.raw);
  assert.equal(empty.body.content_b64, '', empty.raw);

  // Configuration in and out through the real keyring.
  const secret = `road-${randomBytes(6).toString('hex')}`;
  const imported = await c.configImport(P, `QUILLMERE_PSA_BASE_URL=https://vendor.example\nQUILLMERE_PSA_API_KEY=${secret}\n`);
  assert.equal(imported.status, 200, imported.raw);
  assert.equal(imported.body.ok, true, imported.body.stderr + imported.body.stdout);
  const exported = await c.configExport(P);
  assert.equal(exported.status, 200, exported.raw);
  assert.equal(exported.body.ok, true, exported.raw);
  const dotenv = Buffer.from(exported.body.content_b64, 'base64').toString('utf8');
  assert.match(dotenv, new RegExp(`^QUILLMERE_PSA_API_KEY="?${secret}"?$`, 'm'));
  assert.match(dotenv, /^QUILLMERE_PSA_BASE_URL="?https:\/\/vendor\.example"?$/m);
  assert.deepEqual(readdirSync(join(dir, 'manage', 'tmp')), []);
  assert.deepEqual(filesHolding(dir, secret), [], 'the secret is in no file of the configuration directory');

  // Statistics of a real journal: one call through `serve`.
  const session = await connect(dir, { profile: P });
  await session.client.callTool({ name: 'echo', arguments: { said: 'road' } });
  await session.close();
  const stats = await c.statsExport();
  assert.equal(stats.status, 200, stats.raw);
  assert.equal(stats.body.ok, true, stats.raw);
  const remote = JSON.parse(Buffer.from(stats.body.content_b64, 'base64').toString('utf8'));
  const out = join(scratchDir('qm-stats-'), 'export.json');
  assert.equal(quillmere(dir, ['stats', 'export', '--out', out]).status, 0);
  const local = JSON.parse(readFileSync(out, 'utf8'));
  delete remote.generated_ms;
  delete local.generated_ms;
  assert.deepEqual(remote, local);
  assert.equal(remote.kind, 'quillmere.stats.metadata_export');
  assert.ok(JSON.stringify(remote.tools).includes('echo'), JSON.stringify(remote.tools));

  // Both services on free ports, each answering its health route.
  const transportPort = await freePort();
  setTransportPort(dir, transportPort);
  const appPort = await freePort();
  const t = await c.processStart({ kind: 'transport_http_serve' });
  const a = await c.processStart({ kind: 'approval_app_serve', port: appPort });
  assert.deepEqual([t.status, a.status], [200, 200]);
  leftovers.add(t.body.pid).add(a.body.pid);
  await until('both children to serve', () => curlStatus(`http://127.0.0.1:${transportPort}/healthz`) === 200 &&
                                                 curlStatus(`http://127.0.0.1:${appPort}/healthz`) === 200);
  const st = await c.processStatus();
  assert.deepEqual(st.body.processes.map((p) => p.running), [true, true]);
  for (const kind of ['transport_http_serve', 'approval_app_serve']) {
    const s = await c.processStop(kind);
    assert.equal(s.body.stopped, true, kind);
    assert.ok(gone(s.body.pid), kind);
  }

  // Every decision left its row, and no request body is in the log.
  const rows = readFileSync(join(dir, 'manage', 'audit.jsonl'), 'utf8').trim().split('\n').map((l) => JSON.parse(l));
  // Each start and stop: a begin row before it acts, then its outcome.
  assert.deepEqual(rows.filter((r) => r.args[0] === 'manage-process').map((r) => [r.args[1], r.args[2], r.decision, r.confirm_tier]), [
    ['start', 'transport_http_serve', 'begin', 'convenience'],
    ['start', 'transport_http_serve', 'allow', 'convenience'],
    ['start', 'approval_app_serve', 'begin', 'convenience'],
    ['start', 'approval_app_serve', 'allow', 'convenience'],
    ['stop', 'transport_http_serve', 'begin', 'none'],
    ['stop', 'transport_http_serve', 'allow', 'none'],
    ['stop', 'approval_app_serve', 'begin', 'none'],
    ['stop', 'approval_app_serve', 'allow', 'none'],
  ]);
  await plane.stop();
});

test('through the built binary: a password off the command line, a policy edit without the ceremony', { timeout: 180000 }, async () => {
  const dir = scratchDir('qm-manage-bin-');
  const policy = 'mode = "strict"\nprovider = "cli_confirm"\n';
  writeFileSync(join(dir, 'approval.toml'), policy);
  assert.equal(quillmere(dir, ['identity', 'create', 'alice', '--kind', 'human']).status, 0);
  const port = await freePort();
  const plane = await startPlane(dir, port);
  const c = await operator(plane);

  // The password: the row masks it, no file holds it, the binary has it set.
  const password = `Road-${randomBytes(9).toString('hex')}`;
  const set = await c.exec(['identity', 'local-auth', 'set-password', 'alice', '--password', password, '--json']);
  assert.equal(set.status, 200, set.raw);
  assert.equal(set.body.exit_code, 0, set.body.stderr);
  assert.equal(JSON.parse(set.body.stdout).status, 'ok');
  const row = readFileSync(join(dir, 'manage', 'audit.jsonl'), 'utf8').trim().split('\n').map((l) => JSON.parse(l)).at(-1);
  assert.deepEqual(row.args, ['identity', 'local-auth', 'set-password', 'alice', '--password', '***redacted***', '--json']);
  assert.deepEqual(filesHolding(dir, password), [], 'the password is in no file');
  assert.ok(!plane.err.includes(password));
  const status = JSON.parse(quillmere(dir, ['identity', 'local-auth', 'status', 'alice', '--json']).stdout);
  assert.equal(status.has_password, true);

  // A loosening edit: through the plane it is confirmed by the plane ...
  const args = ['approval', 'edit', '--mode', 'write_and_intense', '--confirm', '--json'];
  // ... while the variable alone, set by any process, still meets the ceremony.
  const direct = quillmere(dir, args, { extra: { QUILLMERE_MANAGE_RPC: '1' } });
  assert.notEqual(direct.status, 0, direct.stdout);
  // The ceremony ran: here the native confirmation is unavailable and refuses.
  assert.match(JSON.parse(direct.stderr).error, /^(confirm_refused|confirm_unavailable|provider_unavailable)$/);
  assert.equal(readFileSync(join(dir, 'approval.toml'), 'utf8'), policy);

  const edited = await c.exec(args);
  assert.equal(edited.status, 200, edited.raw);
  assert.equal(edited.body.exit_code, 0, edited.body.stderr);
  assert.equal(edited.body.confirm_tier, 'security');
  assert.match(readFileSync(join(dir, 'approval.toml'), 'utf8'), /mode = "write_and_intense"/);
  const journal = readFileSync(join(dir, 'approval-gating-journal.jsonl'), 'utf8').trim().split('\n').map((l) => JSON.parse(l));
  assert.equal(journal.at(-1).ceremony, 'manage_client');
  await plane.stop();
});
