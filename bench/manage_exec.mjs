// The manage plane's exec and staging costs under a loopback `manage serve`:
//   1. exec overhead: 200 sequential `settings list --json` through
//      POST /v1/manage/exec on one keep-alive connection, against the same
//      command run directly: medians, p99, the difference and the ratio
//      (target: at most 3 ms added at the median);
//   2. stage throughput: the largest stage the 40 MiB body cap admits, two
//      files of 14 MiB, three times: decoded MB/s, the time against `cp` of
//      the same bytes, and the growth of the plane's VmHWM (targets: at most
//      3x `cp`, growth at most 1 MiB: the body streams into the files).
//
//   node bench/manage_exec.mjs [build]
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import http from 'node:http';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

const build = resolve(process.argv[2] || 'build');
const BIN = join(build, 'quillmere');

const work = mkdtempSync(join(tmpdir(), 'qm-bench-manage-'));
let plane = null;
process.on('exit', () => {
  if (plane && plane.exitCode === null) plane.kill('SIGKILL');
  rmSync(work, { recursive: true, force: true });
});

async function freePort() {
  const s = net.createServer();
  await new Promise((r) => s.listen(0, '127.0.0.1', r));
  const port = s.address().port;
  await new Promise((r) => s.close(r));
  return port;
}

let agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
function request(port, method, path, body, token) {
  const data =
    body === undefined || Buffer.isBuffer(body) ? body : Buffer.from(typeof body === 'string' ? body : JSON.stringify(body));
  return new Promise((ok, fail) => {
    const headers = {};
    if (data) {
      headers['content-type'] = 'application/json';
      headers['content-length'] = data.length;
    }
    if (token) headers.authorization = `Bearer ${token}`;
    const req = http.request({ host: '127.0.0.1', port, method, path, agent, headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => ok({ status: res.statusCode, body: Buffer.concat(chunks).toString('utf8') }));
    });
    req.on('error', fail);
    req.end(data);
  });
}

const ms = (t0) => Number(process.hrtime.bigint() - t0) / 1e6;
function pct(values, p) {
  const s = [...values].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)];
}
const vmHWM = (pid) => Number(/VmHWM:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024;

const dir = join(work, 'config');
const env = { ...process.env, QUILLMERE_CONFIG_DIR: dir, QUILLMERE_LOG: 'warn' };
const port = await freePort();
plane = spawn(BIN, ['manage', 'serve', '--port', String(port)], { env, stdio: 'ignore' });
for (let i = 0; ; i++) {
  if ((await request(port, 'GET', '/healthz').catch(() => null))?.status === 200) break;
  if (i > 400) throw new Error('manage serve did not start');
  await sleep(25);
}
const { code } = JSON.parse((await request(port, 'POST', '/v1/manage/enroll/start', '')).body);
const { token } = JSON.parse((await request(port, 'POST', '/v1/manage/enroll/complete', { code })).body);

// ---- exec overhead ----------------------------------------------------------------------------

const args = ['settings', 'list', '--json'];
const runs = 200;
const exec = async () => {
  const t0 = process.hrtime.bigint();
  const r = await request(port, 'POST', '/v1/manage/exec', { args }, token);
  const took = ms(t0);
  if (r.status !== 200 || JSON.parse(r.body).exit_code !== 0) throw new Error(`exec: ${r.status} ${r.body}`);
  return took;
};
const direct = () => {
  const t0 = process.hrtime.bigint();
  const r = spawnSync(BIN, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const took = ms(t0);
  if (r.status !== 0) throw new Error(`direct: ${r.stderr}`);
  return took;
};
// Warm both roads (page cache, the plane's first child) inside the operator's burst of 250.
for (let i = 0; i < 5; i++) {
  await exec();
  direct();
}
const viaPlane = [];
for (let i = 0; i < runs; i++) viaPlane.push(await exec());
const alone = [];
for (let i = 0; i < runs; i++) alone.push(direct());
const mp = pct(viaPlane, 50), md = pct(alone, 50);
console.log(
  `manage exec \`settings list --json\` x${runs} on one connection: median ${mp.toFixed(2)} ms, p99 ${pct(viaPlane, 99).toFixed(2)} ms; ` +
    `direct: median ${md.toFixed(2)} ms, p99 ${pct(alone, 99).toFixed(2)} ms; ` +
    `added ${(mp - md).toFixed(2)} ms at the median, ratio ${(mp / md).toFixed(2)} (target <= 3 ms added)`,
);

// ---- stage throughput -------------------------------------------------------------------------

const size = 14 * 1024 * 1024;
const blobs = [randomBytes(size), randomBytes(size)];
const src = join(work, 'src');
execFileSync('mkdir', ['-p', src]);
blobs.forEach((b, i) => writeFileSync(join(src, `part${i}.bin`), b));
// Encoded once, outside the timed requests.
const body = Buffer.from(
  JSON.stringify({
    label: 'bench',
    files: blobs.map((b, i) => ({ relative_path: `lib/part${i}.bin`, content_b64: b.toString('base64') })),
  }),
);
// The plane closed the exec connection while it sat idle through the direct runs.
agent.destroy();
agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
const before = vmHWM(plane.pid);
const stageTimes = [];
const cpTimes = [];
for (let i = 0; i < 3; i++) {
  const t0 = process.hrtime.bigint();
  const r = await request(port, 'POST', '/v1/manage/files/plugin-stage', body, token);
  stageTimes.push(ms(t0));
  if (r.status !== 200) throw new Error(`stage: ${r.status} ${r.body}`);
  const dest = join(work, `cp${i}`);
  execFileSync('mkdir', ['-p', dest]);
  const c0 = process.hrtime.bigint();
  execFileSync('cp', [join(src, 'part0.bin'), join(src, 'part1.bin'), dest]);
  cpTimes.push(ms(c0));
}
const growth = vmHWM(plane.pid) - before;
const st = pct(stageTimes, 50), ct = pct(cpTimes, 50);
const mbps = (2 * size) / 1e6 / (st / 1000);
console.log(
  `manage plugin-stage 2 x 14 MiB (body ${(body.length / 1048576).toFixed(1)} MiB): median ${st.toFixed(0)} ms, ` +
    `${mbps.toFixed(0)} MB/s decoded; cp of the same bytes ${ct.toFixed(1)} ms, stage/cp ${(st / ct).toFixed(1)}x (target <= 3x); ` +
    `plane VmHWM growth ${(growth / 1048576).toFixed(2)} MiB (target <= 1 MiB)`,
);
agent.destroy();
plane.kill('SIGINT');
