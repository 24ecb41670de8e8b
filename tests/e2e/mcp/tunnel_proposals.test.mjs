// Remote write proposals on the real road: the tunnel's host context as a
// process (tests/drivers/tunnel_context_driver, loaded from a profile signed
// and enabled through `transport tunnel` commands), `approval app-serve`, and
// the Node phone (tests/e2e/peers/phone.mjs) deciding through it:
// - a WRITE call answers pending with the record and the request, runs
//   nothing, and runs exactly once when approved, even when two approvals
//   race or one is replayed;
// - a denial runs nothing and writes "denied";
// - the posture off, a `read` entry and a missing phone refuse the call;
// - with WRITE calls gated by the phone, it also approves the call's own
//   request when the proposal runs;
// - the whole road through `transport tunnel serve`: a provider's token,
//   the SDK client, a READ call and a proposal the phone approves; callers
//   without a bearer trickling bodies hold no in-flight permit; a caller's
//   pending proposals and the arguments a record keeps are bounded.
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { appendFileSync, existsSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import readline from 'node:readline';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { BIN, sql, until } from './support.mjs';
import { PhoneHttp, enrollBody, keygen } from '../peers/phone.mjs';
import { makeTlsPair, signingKeys, startIdp } from '../peers/idp.mjs';
import { exchange } from '../peers/tunnel_abuse.mjs';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { scratchDir } from './scratch.mjs';

const STORE_DRIVER = process.env.MOBILE_STORE_DRIVER;
const CONTEXT_DRIVER = process.env.TUNNEL_CONTEXT_DRIVER;
const SEED = process.env.REMOTE_CONFIG_SEED;

// The digests an exposure entry pins for a tool of the installed `rem`: its
// artifact's, and its input schema's (SHA-256 of its compact JSON, members
// sorted), as the host serves an entry only while they match.
const sortedJson = (v) => (Array.isArray(v) ? `[${v.map(sortedJson).join(',')}]`
  : v && typeof v === 'object' ? `{${Object.keys(v).sort().map((k) => `${JSON.stringify(k)}:${sortedJson(v[k])}`).join(',')}}`
    : JSON.stringify(v));
function pins(dir, tool) {
  const base = join(dir, 'store', 'rem');
  const version = readdirSync(base).find((v) => existsSync(join(base, v, 'manifest.json')));
  const manifest = JSON.parse(readFileSync(join(base, version, 'manifest.json'), 'utf8'));
  const schema = manifest.tools.find((t) => t.name === tool).input_schema;
  return ['--artifact-digest', 'sha256:' + manifest.artifact.sha256.replace(/^sha256:/i, '').toLowerCase(),
          '--schema-digest', 'sha256:' + createHash('sha256').update(sortedJson(schema)).digest('hex')];
}

async function freePort() {
  const s = net.createServer();
  await new Promise((r) => s.listen(0, '127.0.0.1', r));
  const port = s.address().port;
  await new Promise((r) => s.close(r));
  return port;
}

// The MCP fixture with the remote test plugin, identity `op` pinned to p1.
function remoteFixture(policy) {
  const dir = scratchDir('qm-rpp-');
  execFileSync(process.env.MCP_FIXTURE, [dir, '--remote']);
  appendFileSync(join(dir, 'identities', 'op.toml'), 'remote_profile_id = "p1"\n');
  writeFileSync(join(dir, 'approval.toml'), policy);
  return dir;
}

function tunnelCli(dir, args) {
  const r = spawnSync(BIN, ['transport', 'tunnel', ...args], {
    env: { ...process.env, QUILLMERE_CONFIG_DIR: dir, QUILLMERE_DEV_REMOTE_CONFIG_SEED: SEED },
    encoding: 'utf8',
  });
  assert.equal(r.status, 0, `${args.join(' ')}: ${r.stdout}${r.stderr}`);
}

// The enable ceremony and the exposure list: tool -> mode, each pinned to company 7.
async function enableTunnel(dir, exposure) {
  tunnelCli(dir, ['enable', '--profile', 'p1', '--confirm', '--port', String(await freePort()), '--issuer',
                  'https://idp.example', '--audience', `aud-${dir}`]);
  for (const [tool, mode] of Object.entries(exposure))
    tunnelCli(dir, ['expose', 'add', '--profile', 'p1', '--tool', tool, '--company-id', '7', ...pins(dir, tool),
                    '--mode', mode, '--confirm']);
}

function start(args, env) {
  const proc = spawn(BIN, args, { env: { ...process.env, QUILLMERE_LOG: 'info', ...env } });
  const out = { stdout: '', stderr: '' };
  proc.stdout.on('data', (d) => (out.stdout += d));
  proc.stderr.on('data', (d) => (out.stderr += d));
  const exit = new Promise((resolve) => proc.once('close', (code, signal) => resolve(code ?? 128 + (signal === 'SIGINT' ? 2 : 9))));
  return { proc, out, exit };
}

async function appServe(dir) {
  const port = await freePort();
  const p = start(['approval', 'app-serve', '--port', String(port)], { QUILLMERE_CONFIG_DIR: dir });
  await until('app-serve to listen', () => p.out.stderr.includes('mobile APP surface listening') ||
                                            p.proc.exitCode !== null);
  assert.equal(p.proc.exitCode, null, p.out.stderr);
  return { ...p, base: `http://127.0.0.1:${port}`, stop: async () => { p.proc.kill('SIGINT'); return p.exit; } };
}

async function enrolledPhone(dir, base) {
  const key = await keygen();
  const body = await enrollBody({ key, identity_id: 'op', public_key_spki_b64: key.spki_b64 });
  const reply = execFileSync(STORE_DRIVER, ['enroll', dir, 'op'], { input: JSON.stringify(body), encoding: 'utf8' });
  return new PhoneHttp(base, key, JSON.parse(reply));
}

// The tunnel's host context as a process: one remote call per line.
class Tunnel {
  constructor(dir) {
    this.child = spawn(CONTEXT_DRIVER, [dir, 'p1'], {
      env: { ...process.env, QUILLMERE_CONFIG_DIR: dir, QUILLMERE_LOG: 'info' },
    });
    this.stderr = '';
    this.child.stderr.on('data', (d) => (this.stderr += d));
    this.lines = [];
    this.waiters = [];
    readline.createInterface({ input: this.child.stdout }).on('line', (l) => {
      const w = this.waiters.shift();
      if (w) w(l);
      else this.lines.push(l);
    });
  }
  next() {
    return new Promise((resolve) => (this.lines.length ? resolve(this.lines.shift()) : this.waiters.push(resolve)));
  }
  async ready() {
    const first = await Promise.race([this.next(), new Promise((r) => this.child.once('exit', () => r(null)))]);
    assert.equal(first, 'ready', this.stderr);
  }
  async call(tool, args) {
    this.child.stdin.write(`${tool} ${JSON.stringify(args)}\n`);
    return JSON.parse(await this.next());
  }
  async close() {
    this.child.stdin.end();
    await new Promise((r) => (this.child.exitCode !== null ? r() : this.child.once('exit', r)));
  }
}

const text = (r) => (r.content || []).map((c) => c.text || '').join('\n');
const errorClass = (r) => (r.isError ? JSON.parse(text(r)).error_class : null);
const callFrames = (dir, tool) => {
  const f = join(dir, 'profile-data', 'p1', 'frames-rem.log');
  return existsSync(f) ? readFileSync(f, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
    .filter((m) => m.verb === 'call' && m.tool === tool) : [];
};
const history = (dir) => {
  const f = join(dir, 'mobile_app', 'remote-history.jsonl');
  return existsSync(f) ? readFileSync(f, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : [];
};
const record = (dir, id) => JSON.parse(readFileSync(join(dir, 'mobile_app', 'remote-pending', `${id}.json`), 'utf8'));

async function pendingFor(phone, requestId) {
  return until(`pending ${requestId}`, async () => {
    const r = await phone.pending();
    assert.equal(r.status, 200, r.text);
    return r.json.items.find((i) => i.request_id === requestId);
  }, 15000);
}

// A proposal of rem_write, checked as the caller and the files see it.
async function propose(dir, tunnel, note) {
  const r = await tunnel.call('rem_write', { company_id: 7, note });
  assert.notEqual(r.isError, true, JSON.stringify(r));
  assert.match(text(r), /^\{"approval_request_id":"req_[0-9A-HJKMNP-TV-Z]{16}","proposal_id":"rpp_[0-9A-HJKMNP-TV-Z]{16}","status":"pending"\}$/);
  const answer = JSON.parse(text(r));
  const rec = record(dir, answer.proposal_id);
  assert.equal(rec.request_id, answer.approval_request_id);
  assert.equal(rec.executed, false);
  assert.equal(rec.subject, 'remote-tunnel-caller');
  assert.equal(rec.issuer, 'https://idp.example');
  assert.ok(existsSync(join(dir, 'mobile_app', 'pending', `${answer.approval_request_id}.json`)));
  return answer;
}

const INTENSE_ONLY = 'remote_write = "propose"\nmode = "intense_only"\nprovider = "mobile_app"\n';

test('an approved proposal runs once: racing approvals, a replay, a denial', async () => {
  const dir = remoteFixture(INTENSE_ONLY);
  const app = await appServe(dir);
  let tunnel;
  try {
    const phone = await enrolledPhone(dir, app.base);
    const second = await enrolledPhone(dir, app.base);
    await enableTunnel(dir, { rem_read: 'read', rem_write: 'propose' });
    tunnel = new Tunnel(dir);
    await tunnel.ready();

    const read = await tunnel.call('rem_read', { company_id: 7 });
    assert.notEqual(read.isError, true, JSON.stringify(read));
    assert.equal(callFrames(dir, 'rem_read').length, 1);

    const answer = await propose(dir, tunnel, 'first');
    assert.equal(callFrames(dir, 'rem_write').length, 0);
    const item = await pendingFor(phone, answer.approval_request_id);
    assert.equal(item.payload.plugin, 'remote');
    assert.equal(item.payload.action, 'rem_write');
    const fetched = await phone.request(answer.approval_request_id);
    assert.equal(fetched.status, 200, fetched.text);

    // Two approvals at once: one runs the call, the other is refused.
    const [a, b] = await Promise.all([
      phone.postVerdict(await phone.verdictFor(fetched.json, 'approved')),
      second.postVerdict(await second.verdictFor(fetched.json, 'approved')),
    ]);
    const [won, lost] = a.status === 200 ? [a, b] : [b, a];
    assert.equal(won.status, 200, a.text + b.text);
    assert.equal(lost.status, 409, a.text + b.text);
    assert.deepEqual(won.json, { decision: 'approved', dispatch_ok: true, proposal_id: answer.proposal_id,
                                 request_id: answer.approval_request_id, status: 'accepted' });
    assert.equal(record(dir, answer.proposal_id).executed, true);
    assert.deepEqual(history(dir).map((l) => [l.proposal_id, l.outcome]), [[answer.proposal_id, 'applied']]);
    assert.equal(callFrames(dir, 'rem_write').length, 1);
    assert.deepEqual(callFrames(dir, 'rem_write')[0].arguments ?? callFrames(dir, 'rem_write')[0].args,
                     { company_id: 7, note: 'first' });

    // A replay of an approval changes nothing.
    const replay = await phone.postVerdict(await phone.verdictFor(fetched.json, 'approved'));
    assert.equal(replay.status, 409, replay.text);
    assert.equal(callFrames(dir, 'rem_write').length, 1);
    assert.equal(history(dir).length, 1);

    // A denial runs nothing and is written as such.
    const denied = await propose(dir, tunnel, 'second');
    await pendingFor(phone, denied.approval_request_id);
    const fetched2 = await phone.request(denied.approval_request_id);
    const no = await phone.postVerdict(await phone.verdictFor(fetched2.json, 'denied'));
    assert.equal(no.status, 200, no.text);
    assert.equal(no.json.decision, 'denied');
    assert.equal(no.json.dispatch_ok, false);
    // The denied proposal can no longer be acted on: its record leaves with
    // its phone request and verdict, its history line stays.
    assert.equal(existsSync(join(dir, 'mobile_app', 'remote-pending', `${denied.proposal_id}.json`)), false);
    for (const sub of ['pending', 'verdicts', 'rejects'])
      assert.equal(existsSync(join(dir, 'mobile_app', sub, `${denied.approval_request_id}.json`)), false, sub);
    assert.equal((await phone.request(denied.approval_request_id)).status >= 400, true);
    assert.deepEqual(history(dir).map((l) => l.outcome), ['applied', 'denied']);
    assert.equal(callFrames(dir, 'rem_write').length, 1);
  } finally {
    await tunnel?.close();
    assert.equal(await app.stop(), 0);
  }
});

test('refused proposals: posture off, a read entry, no phone', async () => {
  const dir = remoteFixture(INTENSE_ONLY);
  const app = await appServe(dir);
  await enrolledPhone(dir, app.base);
  await enableTunnel(dir, { rem_write: 'propose', rem_intense: 'read' });
  const tunnel = new Tunnel(dir);
  try {
    await tunnel.ready();
    // An INTENSE tool listed `read` is never proposed.
    const intense = await tunnel.call('rem_intense', { company_id: 7 });
    assert.equal(errorClass(intense), 'tool_not_read_only', JSON.stringify(intense));
    assert.equal(intense.outer, 'tool_not_read_only');

    // The posture off (read from disk at each call).
    writeFileSync(join(dir, 'approval.toml'), INTENSE_ONLY.replace('"propose"', '"off"'));
    const off = await tunnel.call('rem_write', { company_id: 7 });
    assert.equal(errorClass(off), 'tool_not_read_only', JSON.stringify(off));

    // No phone left: the dispatch refuses the proposal, the caller sees only
    // tool_not_exposed, the log keeps the reason.
    writeFileSync(join(dir, 'approval.toml'), INTENSE_ONLY);
    const devices = join(dir, 'mobile_app', 'devices.json');
    const doc = JSON.parse(readFileSync(devices, 'utf8'));
    for (const d of doc.devices) d.revoked_at = new Date().toISOString();
    writeFileSync(devices, JSON.stringify(doc, null, 2));
    const none = await tunnel.call('rem_write', { company_id: 7 });
    assert.equal(errorClass(none), 'tool_not_exposed', JSON.stringify(none));
    assert.equal(none.outer, undefined);
    assert.match(JSON.parse(text(none)).message, /^this tool is not exposed on the remote surface$/);
    await until('the warning', () => /WARN.*remote_write_no_mobile_approver/.test(tunnel.stderr), 10000);
    const records = join(dir, 'mobile_app', 'remote-pending');
    assert.ok(!existsSync(records) || readdirSync(records).length === 0);
    assert.equal(callFrames(dir, 'rem_write').length, 0);
  } finally {
    await tunnel.close();
    assert.equal(await app.stop(), 0);
  }
});

test('with WRITE calls gated by the phone, it approves the proposal and then the call itself', async () => {
  const dir = remoteFixture('remote_write = "propose"\nmode = "write_and_intense"\nprovider = "mobile_app"\n');
  const app = await appServe(dir);
  let tunnel;
  try {
    const phone = await enrolledPhone(dir, app.base);
    await enableTunnel(dir, { rem_write: 'propose' });
    tunnel = new Tunnel(dir);
    await tunnel.ready();
    const answer = await propose(dir, tunnel, 'gated');
    await pendingFor(phone, answer.approval_request_id);
    const fetched = await phone.request(answer.approval_request_id);
    const approving = phone.postVerdict(await phone.verdictFor(fetched.json, 'approved'));

    // The proposal's call waits at the gate for a request of its own.
    const own = await until('the call\'s own request', async () => {
      const r = await phone.pending();
      return r.json.items.find((i) => i.request_id !== answer.approval_request_id && i.payload.action === 'rem_write');
    }, 30000);
    assert.equal(own.payload.plugin, 'rem');
    const fetchedOwn = await phone.request(own.request_id);
    const ok = await phone.postVerdict(await phone.verdictFor(fetchedOwn.json, 'approved'));
    assert.equal(ok.status, 200, ok.text);
    const done = await approving;
    assert.equal(done.status, 200, done.text);
    assert.equal(done.json.dispatch_ok, true, done.text);
    assert.equal(callFrames(dir, 'rem_write').length, 1);
    assert.deepEqual(history(dir).map((l) => l.outcome), ['applied']);
  } finally {
    await tunnel?.close();
    assert.equal(await app.stop(), 0);
  }
});

test('the whole road through `transport tunnel serve`: a provider token, the SDK client, a proposal the phone approves', async () => {
  const AUDIENCE = 'https://tunnel.test/mcp';
  const work = scratchDir('qm-rpp-idp-');
  const tls = makeTlsPair(work, 'idp');
  const idp = await startIdp({ tls, keys: await signingKeys(), resources: { [AUDIENCE]: 'RS256' } });
  const dir = remoteFixture(INTENSE_ONLY);
  const app = await appServe(dir);
  let serve;
  try {
    const phone = await enrolledPhone(dir, app.base);
    const port = await freePort();
    tunnelCli(dir, ['enable', '--profile', 'p1', '--confirm', '--port', String(port), '--issuer', idp.issuer,
                    '--audience', AUDIENCE]);
    // The provider's client-credentials tokens carry the client id as subject.
    tunnelCli(dir, ['subjects', 'add', '--profile', 'p1', '--subject', 'tunnel-client', '--confirm']);
    for (const [tool, mode] of [['rem_read', 'read'], ['rem_write', 'propose']])
      tunnelCli(dir, ['expose', 'add', '--profile', 'p1', '--tool', tool, '--company-id', '7', ...pins(dir, tool),
                      '--mode', mode, '--confirm']);
    // The relaxed budgets: 16 in-flight permits, and room for the calls below.
    serve = start(['transport', 'tunnel', 'serve', '--profile', 'p1'],
                  { QUILLMERE_CONFIG_DIR: dir, SSL_CERT_FILE: tls.caFile, QUILLMERE_TUNNEL_DOGFOOD_RELAXED: '1' });
    await until('the tunnel to listen', () => serve.out.stderr.includes('remote tunnel listening') ||
                                               serve.proc.exitCode !== null, 60000);
    assert.equal(serve.proc.exitCode, null, serve.out.stderr);

    // As many callers without a bearer as there are in-flight permits, each
    // announcing a body it never sends: answered 401 from the head at once,
    // they keep no permit from the client below.
    const began = Date.now();
    const trickling = await Promise.all(Array.from({ length: 16 }, () => exchange(port, {
      headers: [['Host', 'h'], ['Content-Type', 'application/json'], ['Content-Length', '100']],
      chunks: [{ data: '{' }, { data: ' ', delayMs: 30000 }], timeoutMs: 30000 })));
    assert.deepEqual(trickling.map((r) => [r.status, r.headers?.connection]), Array(16).fill([401, 'close']));
    assert.ok(Date.now() - began < 10000, 'answered before the body window ran out');

    const tok = await idp.token(AUDIENCE);
    const client = new Client({ name: 'tunnel-road', version: '1.0.0' });
    await client.connect(new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp`), {
      requestInit: { headers: { Authorization: `Bearer ${tok}` } },
    }));
    assert.deepEqual(client.getServerVersion(), { name: 'quillmere-tunnel', version: '0.7.6' });
    // Only the exposed READ tool is listed; the proposed WRITE tool is called by name.
    assert.deepEqual((await client.listTools()).tools.map((t) => t.name), ['rem_read']);
    const read = await client.callTool({ name: 'rem_read', arguments: { company_id: 7 } });
    assert.notEqual(read.isError, true, JSON.stringify(read));
    assert.equal(callFrames(dir, 'rem_read').length, 1);

    const proposed = await client.callTool({ name: 'rem_write', arguments: { company_id: 7, note: 'from afar' } });
    assert.notEqual(proposed.isError, true, JSON.stringify(proposed));
    assert.match(text(proposed), /^\{"approval_request_id":"req_[0-9A-HJKMNP-TV-Z]{16}","proposal_id":"rpp_[0-9A-HJKMNP-TV-Z]{16}","status":"pending"\}$/);
    const answer = JSON.parse(text(proposed));
    const rec = record(dir, answer.proposal_id);
    assert.equal(rec.subject, 'remote-tunnel-caller');
    assert.equal(rec.issuer, idp.issuer);
    assert.equal(callFrames(dir, 'rem_write').length, 0);

    await pendingFor(phone, answer.approval_request_id);
    const fetched = await phone.request(answer.approval_request_id);
    const approved = await phone.postVerdict(await phone.verdictFor(fetched.json, 'approved'));
    assert.equal(approved.status, 200, approved.text);
    assert.equal(approved.json.dispatch_ok, true, approved.text);
    assert.deepEqual(callFrames(dir, 'rem_write').map((f) => f.arguments ?? f.args), [{ company_id: 7, note: 'from afar' }]);
    assert.deepEqual(history(dir).map((l) => l.outcome), ['applied']);

    // The caller's proposals waiting for the phone are bounded; a denial
    // frees a place. Arguments larger than a record keeps are refused first.
    const write = (note) => client.callTool({ name: 'rem_write', arguments: { company_id: 7, note } });
    const waiting = [];
    for (let i = 0; i < 8; i++) {
      const r = await write(`queued ${i}`);
      assert.notEqual(r.isError, true, JSON.stringify(r));
      waiting.push(JSON.parse(text(r)));
    }
    const full = await write('one too many');
    assert.equal(errorClass(full), 'unavailable', JSON.stringify(full));
    assert.match(text(full), /this caller already has 8 remote proposals waiting for the operator/);
    await pendingFor(phone, waiting[0].approval_request_id);
    const first = await phone.request(waiting[0].approval_request_id);
    const denied = await phone.postVerdict(await phone.verdictFor(first.json, 'denied'));
    assert.equal(denied.status, 200, denied.text);
    const freed = await write('after the denial');
    assert.notEqual(freed.isError, true, JSON.stringify(freed));
    const big = await write('x'.repeat(70000));
    assert.equal(errorClass(big), 'unavailable', JSON.stringify(big));
    assert.match(text(big), /may hold at most 65536 bytes of compact JSON/);
    // Nine waiting records: the denied one has left, the refused ones were never written.
    assert.equal(readdirSync(join(dir, 'mobile_app', 'remote-pending')).filter((f) => f.endsWith('.json')).length, 9);
    // A call answered just before the stop is in the journal after it, and
    // stop signals repeated through the drain neither cut it short nor lose
    // the row still in the writer's batch.
    const reads = () => Number(sql(dir, "SELECT COUNT(*) FROM calls WHERE tool = 'rem_read'") || 0);
    const last = await client.callTool({ name: 'rem_read', arguments: { company_id: 7 } });
    assert.notEqual(last.isError, true, JSON.stringify(last));
    await client.close();

    serve.proc.kill('SIGTERM');
    let exited = false;
    serve.exit.then(() => { exited = true; });
    while (!exited) {
      serve.proc.kill('SIGINT');
      await sleep(20);
    }
    assert.equal(await serve.exit, 0, serve.out.stderr);
    assert.equal(reads(), 2, 'both reads are recorded');
    assert.match(serve.out.stderr, /remote tunnel stopped\./);
    // The bearer goes no further than admission.
    const signature = tok.split('.')[2];
    const frames = readFileSync(join(dir, 'profile-data', 'p1', 'frames-rem.log'), 'utf8');
    for (const [where, t] of Object.entries({ 'tunnel log': serve.out.stderr, 'plugin frames': frames, record: JSON.stringify(rec) }))
      assert.ok(!t.includes(signature) && !t.includes(tok.split('.')[1]), `${where} holds no part of the bearer`);
  } finally {
    if (serve && serve.proc.exitCode === null) serve.proc.kill('SIGKILL');
    assert.equal(await app.stop(), 0);
    await idp.close();
    execFileSync('rm', ['-rf', work]);
  }
});
