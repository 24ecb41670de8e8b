// The approval app surface under `approval app-serve`:
//   1. GET /v1/app/pending with 1,000 pending requests of the caller's
//      profile and 1,000 of another, loaded by wrk with 1 and 16 connections
//      for 5 s each: requests/s, p50, p99;
//   2. 1,000 verdicts for distinct requests, signed beforehand by the Node
//      phone, posted over 64 keep-alive connections: verdicts/s and p99; the
//      same 1,000 posted again must all get 409;
//   3. a push nudge to 8 devices through the fetch helper and the local push
//      stand-in: the time from the start of the pass to the stand-in's last
//      receipt (one helper run per device).
//
//   node bench/approval_app.mjs [build]
import { execFileSync, spawn } from 'node:child_process';
import { appendFileSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';
import { PhoneHttp, enrollBody, keygen, signVerdicts } from '../tests/e2e/peers/phone.mjs';

const here = fileURLToPath(new URL('.', import.meta.url));
const build = resolve(process.argv[2] || 'build');
const BIN = join(build, 'quillmere');
const FIXTURE = join(build, 'tests', 'mcp_fixture');
const DRIVER = join(build, 'tests', 'mobile_store_driver');
const FETCH = join(build, 'quillmere-fetch');
const suite = join(here, '..', 'tests', 'e2e', 'mcp');

const children = [];
const work = [];
function cleanup() {
  for (const c of children) if (c.exitCode === null) c.kill('SIGKILL');
  for (const w of work) rmSync(w, { recursive: true, force: true });
}
process.on('exit', cleanup);

const tmp = (prefix) => {
  const d = mkdtempSync(join(tmpdir(), prefix));
  work.push(d);
  return d;
};

async function until(what, check, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

async function freePort() {
  const s = net.createServer();
  await new Promise((r) => s.listen(0, '127.0.0.1', r));
  const port = s.address().port;
  await new Promise((r) => s.close(r));
  return port;
}

function configDir() {
  const dir = tmp('qm-bench-app-');
  execFileSync(FIXTURE, [dir]);
  appendFileSync(join(dir, 'identities', 'op.toml'), 'remote_profile_id = "p1"\n');
  writeFileSync(join(dir, 'approval.toml'), 'mode = "write_and_intense"\nprovider = "mobile_app"\n');
  return dir;
}

async function appServe(dir) {
  const port = await freePort();
  const proc = spawn(BIN, ['approval', 'app-serve', '--port', String(port)], {
    env: { ...process.env, QUILLMERE_CONFIG_DIR: dir },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  children.push(proc);
  let err = '';
  proc.stderr.on('data', (d) => {
    if (err.length < 4096) err += d;
  });
  await until('app-serve', () => err.includes('mobile APP surface listening'));
  return { proc, base: `http://127.0.0.1:${port}`, port };
}

async function enrolledPhone(dir, base) {
  const key = await keygen();
  const body = await enrollBody({ key, identity_id: 'op', public_key_spki_b64: key.spki_b64 });
  const reply = execFileSync(DRIVER, ['enroll', dir, 'op'], { input: JSON.stringify(body), encoding: 'utf8' });
  return new PhoneHttp(base, key, JSON.parse(reply));
}

const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];

// wrk's figures for one GET with the bearer token.
function wrk(url, token, connections) {
  const out = execFileSync('wrk', ['-t', String(Math.min(2, connections)), '-c', String(connections), '-d', '5s',
                                   '--latency', '-H', `Authorization: Bearer ${token}`, url], { encoding: 'utf8' });
  const unit = (v, u) => Number(v) * ({ us: 0.001, ms: 1, s: 1000 }[u] ?? 1);
  const lat = (p) => {
    const m = new RegExp(`^\\s+${p}%\\s+([\\d.]+)(us|ms|s)`, 'm').exec(out);
    return m ? unit(m[1], m[2]) : NaN;
  };
  const rps = Number(/Requests\/sec:\s+([\d.]+)/.exec(out)[1]);
  const non2xx = /Non-2xx or 3xx responses:\s+(\d+)/.exec(out);
  return { rps, p50: lat(50), p99: lat(99), errors: non2xx ? Number(non2xx[1]) : 0 };
}

// Posts every body over `connections` keep-alive connections; statuses and latencies.
async function postAll(base, token, bodies, connections) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: connections });
  const url = new URL('/v1/app/verdicts', base);
  const statuses = [];
  const latencies = [];
  let next = 0;
  const one = (body) => new Promise((resolveReq, reject) => {
    const t0 = process.hrtime.bigint();
    const req = http.request(url, {
      method: 'POST', agent,
      headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json',
                 'content-length': Buffer.byteLength(body) },
    }, (res) => {
      res.resume();
      res.on('end', () => {
        latencies.push(Number(process.hrtime.bigint() - t0) / 1e6);
        statuses.push(res.statusCode);
        resolveReq();
      });
    });
    req.on('error', reject);
    req.end(body);
  });
  const t0 = process.hrtime.bigint();
  await Promise.all(Array.from({ length: connections }, async () => {
    while (next < bodies.length) await one(bodies[next++]);
  }));
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  agent.destroy();
  latencies.sort((a, b) => a - b);
  return { statuses, rate: bodies.length / seconds, p99: percentile(latencies, 99) };
}

const fmt = (n) => n.toFixed(n >= 100 ? 0 : 1);

async function feedAndVerdicts() {
  const dir = configDir();
  const app = await appServe(dir);
  const phone = await enrolledPhone(dir, app.base);
  execFileSync(DRIVER, ['pending', dir, 'p1', '1000']);
  execFileSync(DRIVER, ['pending', dir, 'p2', '1000']);

  const listed = await phone.pending();
  if (listed.json.items.length !== 1000) throw new Error(`pending lists ${listed.json.items.length} items`);
  for (const c of [1, 16]) {
    const r = wrk(`${app.base}/v1/app/pending`, phone.token, c);
    console.log(`GET /v1/app/pending (1,000 own + 1,000 other pending), ${c} connection${c > 1 ? 's' : ''}: ` +
                `${fmt(r.rps)} req/s, p50 ${fmt(r.p50)} ms, p99 ${fmt(r.p99)} ms` +
                (r.errors ? ` (${r.errors} non-2xx)` : ''));
  }

  const verdicts = listed.json.items.map((e, k) => ({
    schema_version: 2,
    verdict_id: `ver-bench-${k}`,
    request_id: e.request_id,
    decision: 'approved',
    device_id: phone.deviceId,
    profile_id: phone.profileId,
    host_instance: e.host_instance,
    nonce: e.payload.nonce,
    payload_hash: e.payload_hash,
    decided_at: new Date().toISOString().replace(/\.\d{3}Z$/, 'Z'),
  }));
  const bodies = (await signVerdicts({ key: phone.key, verdicts })).map((v) => JSON.stringify(v));
  const first = await postAll(app.base, phone.token, bodies, 64);
  const ok = first.statuses.filter((s) => s === 200).length;
  console.log(`POST /v1/app/verdicts, 1,000 distinct over 64 connections: ${fmt(first.rate)} verdicts/s, ` +
              `p99 ${fmt(first.p99)} ms (${ok} x 200)`);
  const replay = await postAll(app.base, phone.token, bodies, 64);
  const conflicts = replay.statuses.filter((s) => s === 409).length;
  console.log(`  replayed: ${conflicts} x 409 of ${bodies.length}`);
  if (ok !== 1000 || conflicts !== 1000) process.exitCode = 1;
  app.proc.kill('SIGINT');
}

async function nudge() {
  if (!existsSync(join(suite, 'node_modules', 'jose')))
    execFileSync('flock', [join(suite, '.install.lock'), 'npm', 'ci', '--no-audit', '--no-fund', '--loglevel=error'],
                 { cwd: suite, stdio: 'inherit' });
  const standinWork = tmp('qm-bench-apns-');
  const standin = spawn(process.execPath, [join(here, '..', 'tests', 'e2e', 'peers', 'apns_standin.mjs'), standinWork]);
  children.push(standin);
  let line = '';
  standin.stdout.on('data', (d) => (line += d));
  await until('the push stand-in', () => line.includes('\n'));
  const info = JSON.parse(line);

  const dir = configDir();
  appendFileSync(join(dir, 'approval.toml'),
                 `\n[mobile_app.apns]\nkey_path = "${info.keys.KEYLF00001}"\nkey_id = "KEYLF00001"\n` +
                 'team_id = "TEAM42"\ntopic = "com.example.approve"\n');
  const app = await appServe(dir);
  for (let k = 0; k < 8; k++) {
    const phone = await enrolledPhone(dir, app.base);
    const r = await phone.registerPush(`${k}0`.repeat(32), k % 2 ? 'production' : 'sandbox');
    if (r.status !== 200) throw new Error(r.text);
  }
  app.proc.kill('SIGINT');

  const runs = [];
  for (let round = 0; round < 3; round++) {
    const before = existsSync(info.events) ? readFileSync(info.events, 'utf8').split('\n').filter(Boolean).length : 0;
    const t0 = Date.now();
    const out = execFileSync(DRIVER, ['nudge', dir, 'p1', FETCH], {
      encoding: 'utf8', env: { ...process.env, HTTPS_PROXY: info.proxy, SSL_CERT_FILE: info.ca_file },
    }).trim();
    const pushes = readFileSync(info.events, 'utf8').split('\n').filter(Boolean).slice(before)
      .map((l) => JSON.parse(l)).filter((e) => e.type === 'push');
    if (pushes.length !== 8 || pushes.some((p) => p.status !== 200)) throw new Error(`nudge: ${out}`);
    runs.push({ last: Math.max(...pushes.map((p) => p.at)) - t0, helpers: Number(out.split(' ')[1]) });
  }
  runs.sort((a, b) => a.last - b.last);
  console.log(`Nudge to 8 devices: ${runs[1].last} ms until the stand-in's last receipt ` +
              `(median of 3; ${runs[1].helpers} helper runs; fastest ${runs[0].last} ms)`);
  standin.kill('SIGTERM');
}

await feedAndVerdicts();
await nudge();
