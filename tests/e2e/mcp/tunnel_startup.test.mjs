// `quillmere transport tunnel serve` as a process: its start refusals with
// their texts and exit statuses, a busy port, the signals, the address it
// listens on, and the watch that stops it when what it verified at start
// changes on disk.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { appendFileSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { join } from 'node:path';
import { BIN, hintLine, until } from './support.mjs';
import { scratchDir } from './scratch.mjs';

const SEED = process.env.REMOTE_CONFIG_SEED;

async function freePort() {
  const s = net.createServer();
  await new Promise((r) => s.listen(0, '127.0.0.1', r));
  const port = s.address().port;
  await new Promise((r) => s.close(r));
  return port;
}

function fixture(scenario) {
  const dir = scratchDir('qm-tun-');
  execFileSync(process.env.MCP_FIXTURE, [dir, '--remote']);
  if (scenario) {
    const f = join(dir, 'profile-data', 'p1', 'scenario.json');
    writeFileSync(f, JSON.stringify({ ...JSON.parse(readFileSync(f, 'utf8')), ...scenario }));
  }
  return dir;
}

function tunnelCli(dir, args) {
  const r = spawnSync(BIN, ['transport', 'tunnel', ...args], {
    env: { ...process.env, QUILLMERE_CONFIG_DIR: dir, QUILLMERE_DEV_REMOTE_CONFIG_SEED: SEED },
    encoding: 'utf8',
  });
  assert.equal(r.status, 0, `${args.join(' ')}: ${r.stdout}${r.stderr}`);
}

async function enabled(dir, { subject } = {}) {
  const port = await freePort();
  tunnelCli(dir, ['enable', '--profile', 'p1', '--confirm', '--port', String(port), '--issuer', 'https://idp.example',
                  '--audience', `aud-${dir}`]);
  if (subject) tunnelCli(dir, ['subjects', 'add', '--profile', 'p1', '--subject', subject, '--confirm']);
  return port;
}

// Every tunnel started here; one a failed test left running is killed at the end.
const started = [];
after(() => {
  for (const proc of started) if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGKILL');
});

function serve(dir, profile = 'p1') {
  // The watch reads the disk every 500 ms here instead of every 30 s.
  const proc = spawn(BIN, ['transport', 'tunnel', 'serve', '--profile', profile],
                     { env: { ...process.env, QUILLMERE_CONFIG_DIR: dir, QUILLMERE_LOG: 'info',
                              QUILLMERE_TUNNEL_WATCH_INTERVAL_MS: '500' } });
  const out = { stderr: '' };
  proc.stderr.on('data', (d) => (out.stderr += d));
  const exit = new Promise((resolve) => proc.once('close', (code, signal) => resolve(code ?? `signal ${signal}`)));
  started.push(proc);
  return { proc, out, exit };
}

const listening = (p) => until('the tunnel to listen', () => p.out.stderr.includes('remote tunnel listening') ||
                                                           p.proc.exitCode !== null, 60000);

// The tests start tunnels of their own and mostly wait: they run side by side.
describe('tunnel serve', { concurrency: true }, () => {
  test('serve without --profile is refused by the parser, before anything is logged', () => {
    const dir = fixture();
    const r = spawnSync(BIN, ['transport', 'tunnel', 'serve'], {
      env: { ...process.env, QUILLMERE_CONFIG_DIR: dir, QUILLMERE_LOG: 'info' }, encoding: 'utf8' });
    assert.equal(r.status, 2);
    assert.match(r.stderr, /--profile is required/);
    assert.doesNotMatch(r.stderr, /quillmere_host::tunnel/);
  });

  test('start refusals exit 2 with their texts', async () => {
    const edit = (dir, from, to) => {
      const f = join(dir, 'profiles', 'p1.toml');
      const text = readFileSync(f, 'utf8');
      assert.ok(text.includes(from), text);
      writeFileSync(f, text.replace(from, to));
    };
    const cases = [
      ['no such profile', async () => [fixture(), 'ghost'], /ERROR quillmere_host::tunnel: cannot start the remote tunnel: /],
      ['local-only profile', async () => [fixture()], /this profile has no \[remote\] block — it is local-only/],
      ['an http issuer', async () => {
        const dir = fixture();
        await enabled(dir);
        edit(dir, 'https://idp.example', 'http://idp.example');
        return [dir];
      }, /the \[remote\] issuer must be an https:\/\/ URL/],
      ['tampered', async () => {
        const dir = fixture();
        await enabled(dir);
        edit(dir, 'audience = "', 'audience = "x');
        return [dir];
      }, /the \[remote\] block is not signed by a trusted anchor/],
      ['no signature', async () => {
        const dir = fixture();
        await enabled(dir);
        rmSync(join(dir, 'profiles', 'p1.remote.sig'));
        return [dir];
      }, /the \[remote\] block is not signed by a trusted anchor/],
      ['disabled, then re-signed by an edit', async () => {
        const dir = fixture();
        await enabled(dir);
        tunnelCli(dir, ['disable', '--profile', 'p1', '--confirm']);
        tunnelCli(dir, ['subjects', 'add', '--profile', 'p1', '--subject', 'late', '--confirm']);
        return [dir];
      }, (dir) => 'the remote tunnel is not enabled for this profile (the enable ceremony has not run) — run ' +
        `\`${hintLine(dir, 'transport tunnel enable --profile <id> --confirm')}\`.`],
    ];
    await Promise.all(cases.map(async ([name, setup, text]) => {
      const [dir, profile] = await setup();
      const p = serve(dir, profile ?? 'p1');
      assert.equal(await p.exit, 2, `${name}: ${p.out.stderr}`);
      if (typeof text === 'function') assert.ok(p.out.stderr.includes(text(dir)), `${name}: ${p.out.stderr}`);
      else assert.match(p.out.stderr, text, name);
      assert.doesNotMatch(p.out.stderr, /remote tunnel listening/, name);
    }));
  });

  test('a busy port exits 1 after the fleet loaded', async () => {
    const dir = fixture();
    const port = await enabled(dir);
    const holder = net.createServer();
    await new Promise((r) => holder.listen(port, '127.0.0.1', r));
    try {
      const p = serve(dir);
      assert.equal(await p.exit, 1, p.out.stderr);
      const loaded = p.out.stderr.indexOf('plugin loaded');
      const refused = p.out.stderr.indexOf(`cannot bind the remote tunnel on 127.0.0.1:${port} (is the port in use?): `);
      assert.ok(loaded >= 0 && refused > loaded, p.out.stderr);
    } finally {
      holder.close();
    }
  });

  test('SIGTERM and SIGINT stop it with status 0; it listens on 127.0.0.1 only', async () => {
    await Promise.all(['SIGTERM', 'SIGINT'].map(async (signal) => {
      const dir = fixture();
      const port = await enabled(dir);
      const p = serve(dir);
      await listening(p);
      assert.equal(p.proc.exitCode, null, p.out.stderr);
      const sockets = execFileSync('ss', ['-ltnH', `sport = :${port}`], { encoding: 'utf8' }).trim().split('\n');
      assert.ok(sockets.length >= 1 && sockets.every((l) => /\s127\.0\.0\.1:\d+\s/.test(l)), sockets.join('\n'));
      const health = await fetch(`http://127.0.0.1:${port}/healthz`);
      assert.equal(health.status, 200);
      assert.equal(await health.text(), '{"status":"ok"}');
      p.proc.kill(signal);
      assert.equal(await p.exit, 0, p.out.stderr);
      assert.match(p.out.stderr, /INFO quillmere_host::tunnel: remote tunnel: shutdown signal received\.\n[^]*INFO quillmere_host::tunnel: remote tunnel stopped\./);
    }));
  });

  // A change made while the plugins were still starting (after the profile was
  // verified, before the baseline of an older design was read) stops it too.
  async function disableDuringSlowStart() {
    const dir = fixture({ plugins: { rem: { hello_delay_ms: 6000 } } });
    await enabled(dir);
    const p = serve(dir);
    await until('the fleet to start loading', () => p.out.stderr.includes('effective approval posture'), 30000);
    tunnelCli(dir, ['disable', '--profile', 'p1', '--confirm']);
    await listening(p);
    const listened = Date.now();
    assert.equal(await p.exit, 0, p.out.stderr);
    assert.ok(Date.now() - listened < 20000, p.out.stderr);
    assert.match(p.out.stderr, /signed effective policy changed on disk/);
  }

  test('the watch stops the tunnel when what it verified changes', async () => {
    const changes = [
      ['subjects remove', (dir) => tunnelCli(dir, ['subjects', 'remove', '--profile', 'p1', '--subject', 'sub-1', '--confirm'])],
      ['disable', (dir) => tunnelCli(dir, ['disable', '--profile', 'p1', '--confirm'])],
      ['a hand edit', (dir) => {
        const f = join(dir, 'profiles', 'p1.toml');
        writeFileSync(f, readFileSync(f, 'utf8').replace('"sub-1"', '"sub-2"'));
      }],
      ['the identity disabled', (dir) => appendFileSync(join(dir, 'identities', 'op.toml'), 'status = "disabled"\n')],
    ];
    await Promise.all(changes.map(async ([name, change]) => {
      const dir = fixture();
      await enabled(dir, { subject: 'sub-1' });
      const p = serve(dir);
      await listening(p);
      assert.equal(p.proc.exitCode, null, `${name}: ${p.out.stderr}`);
      const changed = Date.now();
      change(dir);
      const status = await p.exit;
      const took = Date.now() - changed;
      assert.equal(status, 0, `${name}: ${p.out.stderr}`);
      assert.ok(took < 20000, `${name}: stopped after ${took} ms`);
      assert.match(p.out.stderr, /WARN quillmere_host::tunnel: remote tunnel: signed effective policy changed on disk/, name);
      assert.match(p.out.stderr, /remote tunnel stopped\./, name);
    }).concat([disableDuringSlowStart()]));
  });
});
