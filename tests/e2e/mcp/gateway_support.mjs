// What the gateway's end-to-end tests share: an installation made with the
// binary's own commands under a keyring of its own, `gateway.toml` written by
// the test, the gateway process with its log, curl requests, and the worker
// processes the gateway leaves behind (killed by process group at the end).
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import { writeFileSync, readFileSync, readdirSync, existsSync } from 'node:fs';
import net from 'node:net';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { startKeyring, oathtool } from './oauth_support.mjs';
import { scratchDir } from './scratch.mjs';

export const BIN = process.env.QUILLMERE_BIN;
export { oathtool };
export { hintLine } from './support.mjs';

export async function until(what, check, ms = 60000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(25);
  }
}

// A port nothing listens on, for a server that must be told its port before
// it starts. It is taken below the kernel's range for outgoing connections
// (and port-0 listeners), so no connection another test opens meanwhile can
// take it before the server binds it; port 0's pick when that range leaves no
// room.
function listenOn(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(null));
    s.listen(port, '127.0.0.1', () => {
      const got = s.address().port;
      s.close(() => resolve(got));
    });
  });
}

export async function freePort() {
  let low = 32768;
  try {
    low = Number(readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]) || low;
  } catch { /* the usual range */ }
  const floor = 10000;
  for (let i = 0; low - floor > 1000 && i < 50; i++) {
    const got = await listenOn(floor + Math.floor(Math.random() * (low - floor)));
    if (got) return got;
  }
  return listenOn(0);
}

// A TOML value: strings quoted (JSON escapes are TOML escapes), the rest as is.
const tomlValue = (v) => (typeof v === 'string' ? JSON.stringify(v) : String(v));

// The worker rows a test reserved in each configuration directory (see reserveWorker).
const reservedRows = new Map();

// `gateway.toml` from { enabled, port, auth_mode, issuer, audience, workers: [[profile, upstream]] }.
// Without `workers`, the rows reserved for the directory's people.
export function writeGateway(dir, cfg) {
  let text = '';
  for (const key of ['enabled', 'port', 'auth_mode', 'issuer', 'audience'])
    if (cfg[key] !== undefined) text += `${key} = ${tomlValue(cfg[key])}\n`;
  for (const [profile, upstream] of cfg.workers ?? reservedRows.get(dir) ?? [])
    text += `\n[[workers]]\nprofile_id = ${tomlValue(profile)}\nupstream = ${tomlValue(upstream)}\n`;
  writeFileSync(join(dir, 'gateway.toml'), text);
}

export function readGatewayRows(dir) {
  const text = existsSync(join(dir, 'gateway.toml')) ? readFileSync(join(dir, 'gateway.toml'), 'utf8') : '';
  const rows = [];
  for (const block of text.split(/^\s*\[\[workers\]\]\s*$/m).slice(1)) {
    const value = (key) => new RegExp(`^\\s*${key}\\s*=\\s*["']([^"']*)["']`, 'm').exec(block)?.[1];
    rows.push([value('profile_id'), value('upstream')]);
  }
  return rows;
}

// The other keys of gateway.toml as the test wrote them, with `rows` as the rows.
export function rewriteRows(dir, cfg, rows) {
  writeGateway(dir, { ...cfg, workers: rows });
}

// A fresh installation under a keyring of its own. `cli(args, input)` runs
// the binary there and gives its standard output; `run(args)` gives the
// whole result.
export async function installation(prefix = 'qm-gw-') {
  const dir = scratchDir(prefix);
  const keyring = await startKeyring();
  const env = { ...process.env, ...keyring.env, QUILLMERE_CONFIG_DIR: dir, HOME: dir, QUILLMERE_LOG: 'info' };
  const run = (args, opts = {}) => spawnSync(BIN, args, { env: { ...env, ...(opts.env ?? {}) }, encoding: 'utf8',
    input: opts.input ?? '', timeout: opts.timeout ?? 60000 });
  const cli = (args, input) => {
    const r = run(args, { input });
    if (r.status !== 0) throw new Error(`quillmere ${args.join(' ')} exited ${r.status}: ${r.stderr}`);
    return r.stdout;
  };
  return {
    dir, env, run, cli,
    async close() {
      killWorkers(dir);
      await keyring.stop();
      spawnSync('rm', ['-rf', dir]);
    },
  };
}

// A worker row on a port free now for the instance profile `id` (the
// instance `ensure-remote` makes for identity `id` takes its name), kept
// by later writeGateway calls that name no rows. Left to itself, the
// gateway would give the worker a port from its fixed range, where another
// installation on this machine may be serving.
export async function reserveWorker(inst, id) {
  const row = [id, `http://127.0.0.1:${await freePort()}`];
  const rows = [...(reservedRows.get(inst.dir) ?? []), row];
  reservedRows.set(inst.dir, rows);
  const kept = readGatewayRows(inst.dir).filter(([profile]) => profile !== id);
  const file = join(inst.dir, 'gateway.toml');
  const head = existsSync(file) ? readFileSync(file, 'utf8').split(/^\s*\[\[workers\]\]\s*$/m)[0] : '';
  let text = head.replace(/^workers\s*=\s*\[\]\s*$/m, '');
  for (const [profile, upstream] of [...kept, row])
    text += `\n[[workers]]\nprofile_id = ${tomlValue(profile)}\nupstream = ${tomlValue(upstream)}\n`;
  writeFileSync(file, text);
  return row;
}

// A person who signs in locally: an identity with login, password and TOTP,
// its remote instance made and pinned (`ensure-remote`) with a worker port
// reserved for it.
export async function addPerson(inst, id, password = 'correct horse battery') {
  await reserveWorker(inst, id);
  inst.cli(['identity', 'create', id, '--kind', 'human', '--display-name', `Person ${id}`]);
  inst.cli(['identity', 'local-auth', 'set-login', id, '--email', `${id}@example.com`]);
  inst.cli(['identity', 'local-auth', 'set-password', id], `${password}\n`);
  const totp = JSON.parse(inst.cli(['identity', 'local-auth', 'enroll-totp', id, '--json'])).totp_secret;
  return { id, login: `${id}@example.com`, password, totpSecret: totp };
}

export function pinnedProfile(inst, id) {
  return JSON.parse(inst.cli(['identity', 'show', id, '--json'])).remote_profile_id;
}

// The processes whose command line is a worker of this installation's
// profiles (`transport http serve --profile …` with QUILLMERE_CONFIG_DIR=dir).
export function workerPids(dir) {
  const pids = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const cmd = readFileSync(`/proc/${entry}/cmdline`, 'latin1').split('\0');
      if (!(cmd.includes('transport') && cmd.includes('http') && cmd.includes('serve'))) continue;
      const environ = readFileSync(`/proc/${entry}/environ`, 'latin1').split('\0');
      if (environ.includes(`QUILLMERE_CONFIG_DIR=${dir}`)) pids.push(Number(entry));
    } catch { /* gone, or not ours to read */ }
  }
  return pids;
}

// The state letter of /proc/<pid>/stat ("Z" for a zombie), or null when gone.
export function procState(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'latin1');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3);
  } catch { return null; }
}

// Whether a listener can be opened on `port` of the loopback address now.
export function portFree(port) {
  return new Promise((resolve) => {
    const probe = net.createServer();
    probe.once('error', () => resolve(false));
    probe.listen(port, '127.0.0.1', () => probe.close(() => resolve(true)));
  });
}

// Resolves once no worker of `dir` runs and the ports its gateway's rows
// name can be listened on again: a killed process leaves the process list
// (its command line reads empty) a moment before the kernel closes its
// sockets, and a worker started on its port meanwhile could not listen.
export async function untilWorkersGone(dir) {
  await until('the workers to be gone', () => workerPids(dir).length === 0);
  for (const [, upstream] of readGatewayRows(dir)) {
    const port = Number(new URL(upstream).port);
    await until(`port ${port} to be free`, () => portFree(port));
  }
}

export function killWorkers(dir) {
  for (const pid of workerPids(dir)) {
    try { process.kill(-pid, 'SIGKILL'); } catch { /* not a group leader */ }
    try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
  }
}

// `transport gateway serve` as a child; resolves once it listens (or throws
// with its log when it exits first).
export async function startGateway(inst, extraEnv = {}) {
  const child = spawn(BIN, ['transport', 'gateway', 'serve'], { env: { ...inst.env, ...extraEnv },
    stdio: ['ignore', 'pipe', 'pipe'] });
  const g = { child, stderr: '', status: null, signal: null };
  child.stderr.on('data', (d) => (g.stderr += d));
  child.stdout.on('data', (d) => (g.stderr += d));
  g.exited = new Promise((resolve) => child.on('close', (code, signal) => {
    g.status = code;
    g.signal = signal;
    resolve(code);
  }));
  await until('the gateway to listen', () => g.status !== null || g.signal !== null || /gateway listening/.test(g.stderr), 30000);
  if (!/gateway listening/.test(g.stderr)) throw new Error(`gateway exited ${g.status}: ${g.stderr}`);
  g.bound = /bound=("?)([^ "\n]+)\1/.exec(g.stderr)[2];
  g.port = Number(g.bound.slice(g.bound.lastIndexOf(':') + 1));
  g.base = `http://127.0.0.1:${g.port}`;
  g.stop = async (signal = 'SIGINT') => {
    if (g.status === null && g.signal === null) child.kill(signal);
    return g.exited;
  };
  return g;
}

// One request with curl: { status, headers (lower-case names, last value), raw head, body }.
export function curl(url, { method = 'GET', headers = {}, body, bodyFile, interface: from } = {}) {
  const args = ['-s', '-S', '-i', '-X', method, '--max-time', '60', '-H', 'Expect:'];
  if (from) args.push('--interface', from);
  for (const [k, v] of Object.entries(headers)) args.push('-H', `${k}: ${v}`);
  if (bodyFile) args.push('--data-binary', `@${bodyFile}`);
  else if (body !== undefined) args.push('--data-binary', body);
  args.push(url);
  const out = execFileSync('curl', args, { encoding: 'latin1', maxBuffer: 64 << 20 });
  const end = out.indexOf('\r\n\r\n');
  const head = out.slice(0, end);
  const lines = head.split('\r\n');
  const status = Number(lines[0].split(' ')[1]);
  const hdrs = {};
  for (const line of lines.slice(1)) {
    const c = line.indexOf(':');
    hdrs[line.slice(0, c).toLowerCase()] = line.slice(c + 1).trim();
  }
  return { status, headers: hdrs, head, body: out.slice(end + 4) };
}

// A request head announcing `length` body bytes, sent over a raw socket
// with no body: the answer's status line (a server that refuses the size
// answers without waiting for the bytes).
export function announceBody(port, method, path, length) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1', () => {
      socket.write(`${method} ${path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n` +
        `Content-Length: ${length}\r\n\r\n`);
    });
    let got = '';
    socket.on('data', (d) => {
      got += d;
      if (got.includes('\r\n\r\n')) {
        socket.destroy();
        resolve(Number(got.split(' ')[1]));
      }
    });
    socket.on('error', reject);
    setTimeout(() => { socket.destroy(); reject(new Error(`no answer to ${method} ${path}`)); }, 30000);
  });
}

export { sleep, join, writeFileSync, readFileSync, existsSync };
