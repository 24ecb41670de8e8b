// The OAuth harness process and the accounts the OAuth peer tests sign in
// with: a configuration directory with identities and account records, the
// harness started on it (its port read from its first line), and small
// helpers (oathtool codes, the access log read with the sqlite3 tool).
import { spawn, execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { pbkdf2Sync, randomBytes } from 'node:crypto';
import { scratchDir } from './scratch.mjs';

export const harnessBin = process.env.OAUTH_HARNESS;

export function configDir() {
  const dir = scratchDir('qm-oauth-');
  mkdirSync(join(dir, 'identities'), { recursive: true });
  mkdirSync(join(dir, 'local_oauth', 'users'), { recursive: true });
  return dir;
}

// An identity with an account record. `totpSecret` is stored as a plain
// (older-format) secret, which the server reads as is.
export function addAccount(dir, id, { login, password, totpSecret, temporary = false, iterations = 1000 }) {
  writeFileSync(join(dir, 'identities', `${id}.toml`), 'kind = "human"\nstatus = "active"\n');
  const salt = randomBytes(16);
  const key = pbkdf2Sync(password, salt, iterations, 32, 'sha256');
  const record = { identity_id: id, login, password_hash: `pbkdf2$${iterations}$${salt.toString('hex')}$${key.toString('hex')}`,
    must_change_password: temporary };
  if (totpSecret) record.totp_secret = totpSecret;
  writeFileSync(join(dir, 'local_oauth', 'users', `${id}.json`), JSON.stringify(record, null, 2));
}

// A code is good once: the server refuses a time step it has accepted for
// the account. So each code given here is of a step after the last one given
// for that secret: the current step, else the next (accepted as well), else,
// once both are spent, the next after waiting for the clock to move on.
const lastStep = new Map();
export function oathtool(secret) {
  const now = () => Math.floor(Date.now() / 30000);
  const last = lastStep.get(secret);
  if (last !== undefined && last > now()) {
    const wait = last * 30000 - Date.now() + 50;
    if (wait > 0) Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, wait);
  }
  const step = last === undefined ? now() : Math.max(now(), last + 1);
  lastStep.set(secret, step);
  return execFileSync('oathtool', ['--totp', '-b', '-N', `@${step * 30}`, secret], { encoding: 'utf8' }).trim();
}

// The same as oathtool, but a wait for the next time step sleeps without
// blocking the event loop: a blocked loop keeps a pooled connection the
// server closed meanwhile, and the next fetch fails on it.
export async function oathtoolDue(secret) {
  const last = lastStep.get(secret);
  const wait = last === undefined ? 0 : last * 30000 - Date.now() + 50;
  if (wait > 0) await new Promise((resolve) => setTimeout(resolve, wait));
  return oathtool(secret);
}

export function accessEvents(dir) {
  const out = execFileSync('sqlite3', ['-cmd', '.timeout 5000', '-json', join(dir, 'access_audit', 'access.db'),
    'SELECT identity_id, event, detail, outcome FROM events ORDER BY id'], { encoding: 'utf8' });
  return out.trim() ? JSON.parse(out) : [];
}

// Starts the harness on `dir` (with `env` when given); resolves with
// { base, port, stderr(), stop() }.
export async function startHarness(dir, env) {
  const child = spawn(harnessBin, [dir], { stdio: ['ignore', 'pipe', 'pipe'], ...(env ? { env } : {}) });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const port = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl >= 0) resolve(Number(out.slice(0, nl)));
    });
    child.on('exit', (code) => reject(new Error(`harness exited ${code}: ${stderr}`)));
  });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  return {
    port,
    base: `http://127.0.0.1:${port}`,
    stderr: () => stderr,
    async stop() { child.kill('SIGTERM'); await exited; },
  };
}

export function cleanup(dir) { rmSync(dir, { recursive: true, force: true }); }

// A throw-away keyring of this test's own (scripts/with-keyring kept open
// until `stop`): the keychain items of one test are not another's to change.
// Resolves with { env, stop() }, `env` holding its session bus address.
export async function startKeyring() {
  const script = new URL('../../../scripts/with-keyring', import.meta.url).pathname;
  const child = spawn(script, ['bash', '-c', 'printf "%s\\n" "$DBUS_SESSION_BUS_ADDRESS"; exec cat >/dev/null'],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  const address = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl >= 0) resolve(out.slice(0, nl));
    });
    child.on('exit', (code) => reject(new Error(`with-keyring exited ${code}`)));
  });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  return {
    env: { DBUS_SESSION_BUS_ADDRESS: address },
    async stop() { child.stdin.end(); await exited; },
  };
}
