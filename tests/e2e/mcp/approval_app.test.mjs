// `quillmere approval app-serve` as a process, with the Node phone
// (tests/e2e/peers/phone.mjs) speaking HTTP to it:
// - the command's start line, its refusals and its stop on Ctrl-C;
// - the route table under curl, with the request lines and events on stderr;
// - the real road of one mobile approval: `serve --profile p1` gates a WRITE
//   call through the mobile provider, nudges every phone through the fetch
//   helper to the push stand-in (tests/e2e/peers/apns_standin.mjs), and the
//   phone decides it through app-serve;
// - session grants armed from the phone letting a call through, two
//   processes arming and revoking at once;
// - a deleted or disabled person's phone: revoked, and refused by its owner;
// - what a phone chose to call itself, escaped on the operator's terminal;
// - the caps that hold before authentication: body size, head deadline,
//   open connections;
// - accept faults that do not end the listener: peers that reset before
//   they are accepted, and running out of descriptors.
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { appendFileSync, existsSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';
import { BIN, connect, fixture, until } from './support.mjs';
import { PhoneHttp, enrollBody, keygen } from '../peers/phone.mjs';
import { scratchDir } from './scratch.mjs';

const DRIVER = process.env.MOBILE_STORE_DRIVER;
const STANDIN = fileURLToPath(new URL('../peers/apns_standin.mjs', import.meta.url));

async function freePort() {
  const s = net.createServer();
  await new Promise((r) => s.listen(0, '127.0.0.1', r));
  const port = s.address().port;
  await new Promise((r) => s.close(r));
  return port;
}

// A process with its output collected; `exit` resolves to its status (128 + signal).
function start(args, env = {}) {
  const proc = spawn(BIN, args, { env: { ...process.env, QUILLMERE_LOG: 'info', ...env } });
  const out = { stdout: '', stderr: '' };
  proc.stdout.on('data', (d) => (out.stdout += d));
  proc.stderr.on('data', (d) => (out.stderr += d));
  const exit = new Promise((resolve) =>
    proc.once('close', (code, signal) => resolve(code ?? 128 + (signal === 'SIGINT' ? 2 : 9))));
  return { proc, out, exit };
}

// `approval app-serve` on a port of its own, answering its health check.
async function appServe(dir, port, extra = []) {
  const p = start(['approval', 'app-serve', '--port', String(port), ...extra], { QUILLMERE_CONFIG_DIR: dir });
  const base = `http://127.0.0.1:${port}`;
  await until('app-serve to listen', () => p.out.stderr.includes('mobile APP surface listening') ||
                                            p.proc.exitCode !== null);
  assert.equal(p.proc.exitCode, null, p.out.stderr);
  return {
    ...p,
    base,
    stop: async () => {
      p.proc.kill('SIGINT');
      return p.exit;
    },
  };
}

async function standIn() {
  const work = scratchDir('qm-apns-');
  const proc = spawn(process.execPath, [STANDIN, work]);
  let line = '';
  proc.stdout.on('data', (d) => (line += d));
  let err = '';
  proc.stderr.on('data', (d) => (err += d));
  await until('the push stand-in', () => line.includes('\n') || proc.exitCode !== null, 30000);
  assert.ok(line.includes('\n'), err);
  const info = JSON.parse(line);
  return {
    ...info,
    env: { HTTPS_PROXY: info.proxy, SSL_CERT_FILE: info.ca_file },
    events: () => existsSync(info.events)
      ? readFileSync(info.events, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : [],
    stop: () => proc.kill('SIGTERM'),
  };
}

// The fixture with identity `op` pinned to p1 and the mobile provider in
// charge of WRITE calls; push configured when `apns` is given.
function mobileFixture(apns) {
  const dir = fixture('qm-app-');
  appendFileSync(join(dir, 'identities', 'op.toml'), 'remote_profile_id = "p1"\n');
  let policy = 'mode = "write_and_intense"\nprovider = "mobile_app"\n';
  if (apns)
    policy += `\n[mobile_app.apns]\nkey_path = "${apns.key_path}"\nkey_id = "${apns.key_id}"\n` +
              'team_id = "TEAM42"\ntopic = "com.example.approve"\n';
  writeFileSync(join(dir, 'approval.toml'), policy);
  return dir;
}

// A phone enrolled for identity `who` (`op` by default): its body goes to
// enroll_device through the driver, with `extra` members (label, platform) as
// the phone sends them.
async function enrolledPhone(dir, base, extra, who = 'op') {
  const key = await keygen();
  const body = await enrollBody({ key, identity_id: who, public_key_spki_b64: key.spki_b64, extra });
  const reply = execFileSync(DRIVER, ['enroll', dir, who], { input: JSON.stringify(body), encoding: 'utf8' });
  return new PhoneHttp(base, key, JSON.parse(reply));
}

// Enrollment happened long enough ago for session grants.
function ageDevices(dir) {
  const f = join(dir, 'mobile_app', 'devices.json');
  const doc = JSON.parse(readFileSync(f, 'utf8'));
  for (const d of doc.devices) d.created_at = `unix:${Math.floor(Date.now() / 1000) - 400}`;
  writeFileSync(f, JSON.stringify(doc, null, 2));
}

const callFrames = (dir, tool) => {
  const f = join(dir, 'profile-data', 'p1', 'frames-acme.log');
  return existsSync(f) ? readFileSync(f, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
    .filter((m) => m.verb === 'call' && m.tool === tool) : [];
};

async function waitPending(phone, except = []) {
  let item = null;
  const end = Date.now() + 15000;
  while (!item) {
    const r = await phone.pending();
    assert.equal(r.status, 200, r.text);
    item = r.json.items.find((i) => !except.includes(i.request_id));
    if (!item) {
      if (Date.now() > end) throw new Error('no pending request appeared');
      await sleep(25);
    }
  }
  return item;
}

const resultText = (r) => (r.content || []).map((c) => c.text || '').join('\n');

test('app-serve: start line, refusals, failures and Ctrl-C', async () => {
  const dir = scratchDir('qm-appserve-');
  const run = (args, cfg = dir) => {
    try {
      const stdout = execFileSync(BIN, ['approval', 'app-serve', ...args], {
        env: { ...process.env, QUILLMERE_CONFIG_DIR: cfg }, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'],
      });
      return { status: 0, stdout, stderr: '' };
    } catch (e) {
      return { status: e.status, stdout: e.stdout, stderr: e.stderr };
    }
  };
  for (const bind of ['localhost', '[::1]', ' ::1', ' 127.0.0.1', '127.0.0.1:80']) {
    const r = run(['--bind', bind]);
    assert.equal(r.status, 2, bind);
    assert.equal(r.stdout, '', bind);
    assert.equal(r.stderr, `Invalid --bind ${bind}\n`, bind);
  }

  // A store that cannot be opened: the default start line comes first.
  const broken = scratchDir('qm-appserve-');
  writeFileSync(join(broken, 'mobile_app'), 'a file where the store belongs');
  const failed = run([], broken);
  assert.equal(failed.status, 1);
  assert.equal(failed.stdout, '');
  assert.match(failed.stderr, /^Serving mobile APP surface on 127\.0\.0\.1:8744 \(public base http:\/\/127\.0\.0\.1:8744\)\. Ctrl-C to stop\.\n(.*\n)*app-serve failed: .+\n$/);

  // A busy port.
  const holder = net.createServer();
  await new Promise((r) => holder.listen(0, '127.0.0.1', r));
  const busy = holder.address().port;
  const inUse = run(['--port', String(busy), '--public-base-url', ' https://approve.example ']);
  holder.close();
  assert.equal(inUse.status, 1);
  assert.equal(inUse.stdout, '');
  assert.ok(inUse.stderr.startsWith(`Serving mobile APP surface on 127.0.0.1:${busy} (public base  https://approve.example ). ` +
                                    'Ctrl-C to stop.\n'), inUse.stderr);
  assert.match(inUse.stderr, /app-serve failed: .*Address already in use\n$/);

  // IPv6 loopback, then Ctrl-C with a request in flight: status 0, nothing more printed.
  const port = await freePort();
  const s = start(['approval', 'app-serve', '--bind', '::1', '--port', String(port)], { QUILLMERE_CONFIG_DIR: dir });
  await until('the IPv6 listener', () => s.out.stderr.includes('mobile APP surface listening'));
  assert.equal(s.out.stdout, '');
  assert.ok(s.out.stderr.startsWith(
    `Serving mobile APP surface on [::1]:${port} (public base http://[::1]:${port}). Ctrl-C to stop.\n`), s.out.stderr);
  assert.match(s.out.stderr, new RegExp(`mobile APP surface listening bind=\\[::1\\]:${port} ` +
                                        `public=http://\\[::1\\]:${port}`));
  const health = await fetch(`http://[::1]:${port}/healthz`);
  assert.equal(await health.text(), '{"ok":true,"service":"quillmere-approval-app"}');
  const inFlight = net.connect(port, '::1');
  await new Promise((r) => inFlight.once('connect', r));
  inFlight.write('POST /v1/app/verdicts HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{');
  await sleep(100);
  const stdoutBefore = s.out.stdout;
  s.proc.kill('SIGINT');
  assert.equal(await s.exit, 0);
  assert.equal(s.out.stdout, stdoutBefore);
  inFlight.destroy();
});

test('the route table under curl: statuses, exact bodies, request lines and events', async () => {
  const dir = mobileFixture();
  const app = await appServe(dir, await freePort());
  try {
    const err = (code, message) => JSON.stringify({
      error: { code, message, retryable: false }, error_class: code, message });
    const health = '{"ok":true,"service":"quillmere-approval-app"}';
    const unknown = err('not_found', 'unknown path');
    const missing = err('unauthorized', 'missing Bearer token');
    const retiredPair = err('login_enrollment_required',
      'QR pairing was removed (min host 0.7.5). Enroll with POST /v1/user/devices/enroll using a user-plane OAuth ' +
      'token and proof-of-possession of the device key.');
    const retiredAdmin = err('device_admin_retired',
      'Device admin routes were removed. Administer the install from the Gateway app or CLI; devices only sign the ' +
      "owning user's ceremonies.");
    const cases = [
      ['GET', '/healthz', [], 200, health],
      ['GET', '/v1/app/healthz', [], 200, health],
      ['GET', '/v1/app/pending?limit=1', [], 401, missing],
      ['GET', '/v1/app/pending', ['-H', 'Authorization: Bearer nope'], 401,
       err('unauthorized', 'invalid or expired token')],
      ['GET', '/v1/app/pending/', [], 404, unknown],
      ['DELETE', '/v1/app/grants/g1', [], 401, missing],
      ['PUT', '/v1/app/grants', [], 404, unknown],
      ['POST', '/v1/app/pair/complete', ['-d', '{"code":"x"}'], 410, retiredPair],
      ['POST', '/v1/app/pairing/attestation', ['-d', '{}'], 410, retiredPair],
      ['GET', '/v1/app/admin/devices', [], 410, retiredAdmin],
      ['GET', '/v1/app', [], 404, unknown],
    ];
    for (const [method, target, extra, status, body] of cases) {
      const before = app.out.stderr.length;
      const out = execFileSync('curl', ['-sS', '-X', method, ...extra, '-w', '\n%{http_code} %{content_type}',
                                        app.base + target], { encoding: 'utf8' });
      const [got, meta] = [out.slice(0, out.lastIndexOf('\n')), out.slice(out.lastIndexOf('\n') + 1)];
      assert.equal(meta, `${status} application/json`, `${method} ${target}`);
      assert.equal(got, body, `${method} ${target}`);
      const path = target.split('?')[0];
      const auth = extra.some((a) => a.startsWith('Authorization'));
      await until(`the lines of ${method} ${target}`, () => app.out.stderr.slice(before).includes('enter'));
      const lines = app.out.stderr.slice(before);
      assert.ok(lines.startsWith(`[approval-app] enter ${method} ${path}\n`), lines);
      if (path.endsWith('healthz')) {
        // The health check answers at once: no completion line, no event.
        await sleep(100);
        assert.equal(app.out.stderr.slice(before), `[approval-app] enter ${method} ${path}\n`);
        continue;
      }
      await until(`the event of ${method} ${target}`, () => app.out.stderr.slice(before).includes('app request'));
      const all = app.out.stderr.slice(before);
      assert.ok(all.includes(`[approval-app] ${method} ${path} -> ${status} auth=${auth}\n`), all);
      assert.match(all, new RegExp(`INFO quillmere_host::approval_app: app request method=${method} ` +
                                     `path=${path.replace(/[/]/g, '\\/')} status=${status} has_auth=${auth}`));
    }
  } finally {
    assert.equal(await app.stop(), 0);
  }
});

test('the real road: serve gates a WRITE call, phones are nudged and decide it through app-serve', async () => {
  const push = await standIn();
  const dir = mobileFixture({ key_path: push.keys.KEYCRLF001, key_id: 'KEYCRLF001' });
  const app = await appServe(dir, await freePort());
  const mcp = await connect(dir, { env: push.env });
  try {
    const sandboxPhone = await enrolledPhone(dir, app.base);
    const productionPhone = await enrolledPhone(dir, app.base);

    const paired = await sandboxPhone.pairComplete('quillmere://pair?v=1&host=h.example&code=ABCD&profile=p1&exp=9');
    assert.equal(paired.status, 410);
    assert.equal(paired.json.error_class, 'login_enrollment_required');
    const sandboxToken = 'a1'.repeat(32);
    const productionToken = 'B2'.repeat(32);
    for (const [phone, token, env] of [[sandboxPhone, sandboxToken, 'sandbox'],
                                       [productionPhone, productionToken, 'production']]) {
      const r = await phone.registerPush(token, env);
      assert.equal(r.status, 200, r.text);
      assert.equal(r.text, '{"ok":true}');
    }

    // Approved from the phone: the MCP call returns the tool's result.
    const approved = mcp.client.callTool({ name: 'wipe', arguments: { target: 'srv-1' } });
    const item = await waitPending(sandboxPhone);
    const fetched = await sandboxPhone.request(item.request_id);
    assert.equal(fetched.status, 200, fetched.text);
    const verdict = await sandboxPhone.verdictFor(fetched.json, 'approved');
    const accepted = await sandboxPhone.postVerdict(verdict);
    assert.equal(accepted.status, 200, accepted.text);
    assert.equal(accepted.text, JSON.stringify({ decision: 'approved', request_id: item.request_id,
                                                 status: 'accepted' }));
    const duplicate = await sandboxPhone.postVerdict(await sandboxPhone.verdictFor(fetched.json, 'approved'));
    assert.ok(duplicate.status === 409 || duplicate.status === 404, duplicate.text);
    const result = await approved;
    assert.notEqual(result.isError, true, JSON.stringify(result));
    assert.match(resultText(result), /srv-1/);
    assert.equal(callFrames(dir, 'wipe').length, 1);

    // One push per device, each to its own endpoint through the proxy, with a token that verifies.
    const pushes = await until('both pushes', () => {
      const p = push.events().filter((e) => e.type === 'push' && e.headers['apns-collapse-id'] === item.request_id);
      return p.length >= 2 ? p : null;
    });
    assert.equal(pushes.length, 2);
    const byDevice = Object.fromEntries(pushes.map((p) => [p.device, p]));
    assert.equal(byDevice[sandboxToken].authority, 'api.sandbox.push.apple.com');
    assert.equal(byDevice[productionToken].authority, 'api.push.apple.com');
    for (const p of pushes) {
      assert.equal(p.jwt_error, null, JSON.stringify(p));
      assert.deepEqual(p.jwt_header, { alg: 'ES256', kid: 'KEYCRLF001' });
      assert.equal(p.jwt_claims.iss, 'TEAM42');
      assert.equal(p.status, 200);
      assert.equal(p.payload.request_id, item.request_id);
      assert.equal(p.headers['apns-topic'], 'com.example.approve');
    }
    const connects = push.events().filter((e) => e.type === 'connect').map((e) => e.host).sort();
    assert.deepEqual(connects, ['api.push.apple.com', 'api.sandbox.push.apple.com']);

    // The history carries the attestation; a second verdict is refused.
    const history = await sandboxPhone.history();
    assert.equal(history.status, 200);
    const entry = history.json.items.find((i) => i.request_id === item.request_id);
    assert.ok(entry, history.text);
    assert.equal(entry.outcome, 'approved');
    assert.equal(entry.device_id, sandboxPhone.deviceId);
    assert.equal(entry.attestation.signature, verdict.signature, JSON.stringify(entry));
    // A second verdict is refused: 409 while the decided request is still on
    // file, 404 once the provider has taken the verdict and removed it.
    const again = await sandboxPhone.postVerdict(await sandboxPhone.verdictFor(fetched.json, 'approved'));
    assert.ok(again.status === 409 || (again.status === 404 && again.json.message === 'request not found or expired'),
              again.text);
    assert.equal(callFrames(dir, 'wipe').length, 1);

    // Denied from the other phone: the call fails with approval_denied.
    const denied = mcp.client.callTool({ name: 'wipe', arguments: { target: 'srv-2' } });
    const second = await waitPending(productionPhone, [item.request_id]);
    const fetched2 = await productionPhone.request(second.request_id);
    const no = await productionPhone.postVerdict(await productionPhone.verdictFor(fetched2.json, 'denied'));
    assert.equal(no.status, 200, no.text);
    const deniedResult = await denied;
    assert.equal(deniedResult.isError, true);
    assert.match(JSON.stringify(deniedResult), /approval_denied/);
    assert.equal(callFrames(dir, 'wipe').length, 1);

    // A badly signed verdict leaves a reject note for the waiting provider;
    // a good one afterwards still decides the request.
    const third = mcp.client.callTool({ name: 'wipe', arguments: { target: 'srv-3' } });
    const pending3 = await waitPending(sandboxPhone, [item.request_id, second.request_id]);
    const fetched3 = await sandboxPhone.request(pending3.request_id);
    const otherKey = await keygen();
    const forged = await sandboxPhone.postVerdict(await sandboxPhone.verdictFor(fetched3.json, 'approved',
                                                                                { _key: otherKey }));
    assert.equal(forged.status, 422, forged.text);
    assert.equal(forged.json.error_class, 'signature_invalid');
    const note = JSON.parse(readFileSync(join(dir, 'mobile_app', 'rejects', `${pending3.request_id}.json`), 'utf8'));
    assert.equal(note.error_class, 'signature_invalid');
    assert.equal(note.detail, 'ES256 verification failed');

    // Two good verdicts at once: one is recorded, the tool runs once. The
    // other finds the verdict recorded (409), or, when the waiting call has
    // already taken it and the request is gone, no request at all (404).
    const [r1, r2] = await Promise.all([
      sandboxPhone.postVerdict(await sandboxPhone.verdictFor(fetched3.json, 'approved')),
      productionPhone.postVerdict(await productionPhone.verdictFor(fetched3.json, 'approved')),
    ]);
    const statuses = [r1.status, r2.status].sort();
    assert.equal(statuses[0], 200, r1.text + r2.text);
    assert.ok([404, 409].includes(statuses[1]), r1.text + r2.text);
    const loser = r1.status === 200 ? r2 : r1;
    const loserTexts = loser.status === 409 ? ['request already decided', 'verdict already recorded']
                                            : ['request not found or expired'];
    assert.ok(loserTexts.includes(loser.json.message), loser.text);
    const thirdResult = await third;
    assert.notEqual(thirdResult.isError, true, JSON.stringify(thirdResult));
    assert.equal(callFrames(dir, 'wipe').length, 2);
    const verdictFiles = readdirSync(join(dir, 'mobile_app', 'verdicts'));
    assert.ok(verdictFiles.filter((f) => f.startsWith(pending3.request_id)).length <= 1, verdictFiles.join());
    const lines = readFileSync(join(dir, 'mobile_app', 'history.jsonl'), 'utf8').split('\n').filter(Boolean)
      .map((l) => JSON.parse(l)).filter((e) => e.request_id === pending3.request_id);
    assert.equal(lines.length, 1);
  } finally {
    await mcp.close();
    assert.equal(await app.stop(), 0);
    push.stop();
  }
});

test('session grants armed from the phone let the covered call through until revoked', async () => {
  const dir = mobileFixture();
  const app = await appServe(dir, await freePort());
  const mcp = await connect(dir);
  try {
    const phone = await enrolledPhone(dir, app.base);
    const early = await phone.armGrant('g-early', ['acme:wipe']);
    assert.equal(early.status, 403);
    assert.equal(early.json.error_class, 'device_not_activated');
    ageDevices(dir);

    const armed = await phone.armGrant('g-1', ['acme:wipe'], { maxCalls: 3, expiresIn: 600 });
    assert.equal(armed.status, 201, armed.text);
    assert.equal(armed.json.bound, 'convenience');
    const listed = await phone.grants();
    assert.deepEqual(listed.json.grants.map((g) => g.grant_id), ['g-1']);

    const passed = await mcp.client.callTool({ name: 'wipe', arguments: { target: 'srv-9' } });
    assert.notEqual(passed.isError, true, JSON.stringify(passed));
    assert.equal(callFrames(dir, 'wipe').length, 1);
    assert.deepEqual((await phone.pending()).json.items, []);

    const revoked = await phone.revokeGrant('g-1');
    assert.equal(revoked.status, 200, revoked.text);
    const reused = await phone.armGrant('g-1', ['acme:wipe']);
    assert.equal(reused.status, 409, reused.text);
    assert.equal(reused.json.message, 'grant_id already armed');

    // The ceremony is back.
    const gated = mcp.client.callTool({ name: 'wipe', arguments: { target: 'srv-9' } });
    const item = await waitPending(phone);
    const fetched = await phone.request(item.request_id);
    assert.equal((await phone.postVerdict(await phone.verdictFor(fetched.json, 'denied'))).status, 200);
    assert.equal((await gated).isError, true);
    assert.equal(callFrames(dir, 'wipe').length, 1);
  } finally {
    await mcp.close();
    assert.equal(await app.stop(), 0);
  }
});

test('a phone approves nothing once the process that asked has been killed', async () => {
  const dir = mobileFixture();
  const app = await appServe(dir, await freePort());
  const mcp = await connect(dir);
  try {
    const phone = await enrolledPhone(dir, app.base);
    const asked = mcp.client.callTool({ name: 'wipe', arguments: { target: 'srv-4' } }).catch((e) => e);
    const item = await waitPending(phone);
    const fetched = await phone.request(item.request_id);
    assert.equal(fetched.status, 200, fetched.text);
    const server = mcp.transport._process;
    const gone = new Promise((resolve) => server.once('exit', resolve));
    server.kill('SIGKILL');
    await gone;
    await asked;

    // Abandoned for the phone: not listed, not fetched, not approved.
    const listed = await phone.pending();
    assert.equal(listed.status, 200, listed.text);
    assert.deepEqual(listed.json.items, []);
    const refetched = await phone.request(item.request_id);
    assert.equal(refetched.status, 410, refetched.text);
    assert.equal(refetched.json.error_class, 'request_abandoned');
    const verdict = await phone.postVerdict(await phone.verdictFor(fetched.json, 'approved'));
    assert.equal(verdict.status, 410, verdict.text);
    assert.equal(verdict.json.error_class, 'request_abandoned');
    assert.match(verdict.json.message, /nothing was approved/);
    const history = await phone.history();
    const entries = history.json.items.filter((i) => i.request_id === item.request_id);
    assert.deepEqual(entries.map((e) => e.outcome), ['abandoned'], history.text);
    assert.equal(callFrames(dir, 'wipe').length, 0);

    // The operator's request history has the gated call, once.
    const requests = JSON.parse(execFileSync(BIN, ['approval', 'requests', '--json'],
                                             { env: { ...process.env, QUILLMERE_CONFIG_DIR: dir }, encoding: 'utf8' }));
    const rows = requests.history.filter((r) => r.error_class === 'approval_abandoned');
    assert.equal(rows.length, 1, JSON.stringify(requests));
    assert.equal(rows[0].outcome, 'error');
    assert.equal(rows[0].gated, true);
  } finally {
    await mcp.client.close().catch(() => {});
    assert.equal(await app.stop(), 0);
  }
});

// The operator's gated history as `approval requests --json` gives it.
const gatedHistory = (dir) =>
  JSON.parse(execFileSync(BIN, ['approval', 'requests', '--json'],
                          { env: { ...process.env, QUILLMERE_CONFIG_DIR: dir }, encoding: 'utf8' })).history;

// A call withdrawn while the phone was asked: recorded as gated and withdrawn
// wherever the operator and the phone look, and the phone told so.
for (const [how, end] of [
  ['SIGTERM', (proc) => proc.kill('SIGTERM')],
  ['the end of its input', (proc) => proc.stdin.end()],
]) {
  test(`a request whose server ends by ${how} while the phone is asked is withdrawn, not forgotten`, async () => {
    const dir = mobileFixture();
    const app = await appServe(dir, await freePort());
    const mcp = await connect(dir);
    try {
      const phone = await enrolledPhone(dir, app.base);
      const asked = mcp.client.callTool({ name: 'wipe', arguments: { target: 'srv-6' } }).catch((e) => e);
      const item = await waitPending(phone);
      const fetched = await phone.request(item.request_id);
      assert.equal(fetched.status, 200, fetched.text);
      const server = mcp.transport._process;
      const gone = new Promise((resolve) => server.once('exit', resolve));
      end(server);
      await gone;
      await asked;

      const refetched = await phone.request(item.request_id);
      assert.equal(refetched.status, 410, refetched.text);
      assert.equal(refetched.json.error_class, 'request_cancelled');
      assert.match(refetched.json.message, /withdrawn/);
      const verdict = await phone.postVerdict(await phone.verdictFor(fetched.json, 'approved'));
      assert.equal(verdict.status, 410, verdict.text);
      assert.equal(verdict.json.error_class, 'request_cancelled');
      assert.deepEqual((await phone.pending()).json.items, []);
      const history = await phone.history();
      const entries = history.json.items.filter((i) => i.request_id === item.request_id);
      assert.deepEqual(entries.map((e) => e.outcome), ['withdrawn'], history.text);
      assert.equal(callFrames(dir, 'wipe').length, 0);

      const rows = gatedHistory(dir);
      assert.deepEqual(rows.map((r) => [r.tool, r.gated, r.approval, r.error_class]),
                       [['wipe', true, null, 'request_cancelled']], JSON.stringify(rows));
      const text = execFileSync(BIN, ['approval', 'requests'],
                                { env: { ...process.env, QUILLMERE_CONFIG_DIR: dir }, encoding: 'utf8' });
      assert.match(text, /\[withdrawn\] /, text);
    } finally {
      await mcp.client.close().catch(() => {});
      assert.equal(await app.stop(), 0);
    }
  });
}

// The asker is stopped (so it cannot read the verdict), the phone approves,
// and only then is the asker killed, or told to stop: nothing ran, and that
// is what every history records, once: the phone's history has one item for
// the request, the verdict's (its id, device and attestation) with the
// combined outcome. A stop signal and the verdict both wait for the asker
// when it continues, and either may be taken first: when the verdict was,
// the call ran, and every history says so instead.
for (const [how, outcome, row, label] of [
  ['SIGKILL', 'approved, abandoned', ['wipe', true, null, 'approval_abandoned'], 'abandoned'],
  ['SIGTERM', 'approved, withdrawn', ['wipe', true, 'approved', 'request_cancelled'], 'approved, withdrawn'],
  ['SIGHUP', 'approved, withdrawn', ['wipe', true, 'approved', 'request_cancelled'], 'approved, withdrawn'],
]) {
  test(`an approval the asker never read, because it was stopped by ${how}, is recorded as ${label}`, async () => {
    const dir = mobileFixture();
    const app = await appServe(dir, await freePort());
    const mcp = await connect(dir);
    try {
      const phone = await enrolledPhone(dir, app.base);
      const asked = mcp.client.callTool({ name: 'wipe', arguments: { target: 'srv-8' } }).catch((e) => e);
      const item = await waitPending(phone);
      const fetched = await phone.request(item.request_id);
      const server = mcp.transport._process;
      const gone = new Promise((resolve) => server.once('exit', resolve));
      server.kill('SIGSTOP');
      const body = await phone.verdictFor(fetched.json, 'approved');
      const verdict = await phone.postVerdict(body);
      assert.equal(verdict.status, 200, verdict.text);
      server.kill(how);
      server.kill('SIGCONT');
      await gone;
      await asked;

      assert.deepEqual((await phone.pending()).json.items, []);
      const ran = callFrames(dir, 'wipe').length;
      assert.ok(ran === 0 || (how !== 'SIGKILL' && ran === 1), `wipe ran ${ran} times`);
      const history = await phone.history();
      const entries = history.json.items.filter((i) => i.request_id === item.request_id);
      assert.deepEqual(entries.map((e) => [e.outcome, e.verdict_id, e.device_id, e.attestation?.signature]),
                       [[ran ? 'approved' : outcome, body.verdict_id, phone.deviceId, body.signature]], history.text);
      const rows = await until('the call in the history', () => {
        const h = gatedHistory(dir);
        return h.length ? h : null;
      });
      const fields = (r) => [r.tool, r.gated, r.approval, r.error_class];
      if (ran) assert.deepEqual(rows.map((r) => fields(r).slice(0, 3)), [['wipe', true, 'approved']], JSON.stringify(rows));
      else assert.deepEqual(rows.map(fields), [row], JSON.stringify(rows));
      const text = execFileSync(BIN, ['approval', 'requests'],
                                { env: { ...process.env, QUILLMERE_CONFIG_DIR: dir }, encoding: 'utf8' });
      assert.ok(text.includes(ran ? '[approved' : `[${label}] `), text);
    } finally {
      await mcp.client.close().catch(() => {});
      assert.equal(await app.stop(), 0);
    }
  });
}

test('two app-serve processes arming and revoking grants at once lose nothing', async () => {
  const dir = mobileFixture();
  const first = await appServe(dir, await freePort());
  const second = await appServe(dir, await freePort());
  try {
    const a = await enrolledPhone(dir, first.base);
    const b = await enrolledPhone(dir, second.base);
    ageDevices(dir);
    const rounds = 200;
    const loop = async (phone, tag) => {
      for (let k = 0; k < rounds; k++) {
        const armed = await phone.armGrant(`${tag}-${k}`, ['acme:wipe']);
        assert.equal(armed.status, 201, armed.text);
        const revoked = await phone.revokeGrant(`${tag}-${k}`);
        assert.equal(revoked.status, 200, revoked.text);
      }
    };
    await Promise.all([loop(a, 'a'), loop(b, 'b')]);
    const stored = JSON.parse(readFileSync(join(dir, 'mobile_app', 'grants.json'), 'utf8'));
    const grants = stored.grants ?? stored;
    assert.equal(grants.length, 2 * rounds);
    assert.equal(new Set(grants.map((g) => g.grant_id)).size, 2 * rounds);
    assert.ok(grants.every((g) => g.revoked_at), 'every grant is revoked');
    assert.deepEqual((await a.grants()).json.grants, []);
  } finally {
    assert.equal(await first.stop(), 0);
    assert.equal(await second.stop(), 0);
  }
});

test('before authentication: a 1 MiB body, a half-sent head, a thousand idle connections', async () => {
  const dir = mobileFixture();
  const app = await appServe(dir, await freePort());
  const port = Number(new URL(app.base).port);
  try {
    // Without a token the body is never waited for: refused from the headers.
    // With a paired phone's token, a body over the cap is refused from its
    // Content-Length.
    const phone = await enrolledPhone(dir, app.base);
    for (const [auth, status, code, message] of [
      ['', 401, 'unauthorized', 'missing Bearer token'],
      [`Authorization: Bearer ${phone.token}\r\n`, 413, 'payload_too_large', 'request body exceeds 65536 bytes']]) {
      const big = net.connect(port, '127.0.0.1');
      await new Promise((r) => big.once('connect', r));
      let answer = '';
      big.on('data', (d) => (answer += d));
      big.on('error', () => {});
      const closed = new Promise((r) => big.once('close', r));
      big.write('POST /v1/app/verdicts HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n' + auth +
                `Content-Length: ${1 << 20}\r\n\r\n`);
      big.write(Buffer.alloc(256 * 1024, 0x20));
      await closed;
      assert.match(answer, new RegExp(`^HTTP/1\\.1 ${status} `));
      assert.ok(answer.endsWith(JSON.stringify({
        error: { code, message, retryable: false }, error_class: code, message })), answer);
    }

    // A head that never completes is closed after its 10 s: not sooner, and
    // well before the server's 30 s default, with room for a loaded machine.
    const half = net.connect(port, '127.0.0.1');
    await new Promise((r) => half.once('connect', r));
    const t0 = Date.now();
    half.write('GET /healthz HTTP/1.1\r\nHost: x\r\n');
    await new Promise((r) => half.once('close', r));
    const waited = Date.now() - t0;
    assert.ok(waited >= 9500 && waited < 20000, `closed after ${waited} ms`);

    // A thousand idle connections: the server keeps at most its cap open.
    const sockets = [];
    for (let k = 0; k < 1000; k++) {
      const s = net.connect(port, '127.0.0.1');
      s.on('error', () => {});
      sockets.push(s);
    }
    await sleep(1500);
    const fds = readdirSync(`/proc/${app.proc.pid}/fd`).length;
    assert.ok(fds <= 256 + 64, `${fds} descriptors open`);
    for (const s of sockets) s.destroy();
    await sleep(200);
    const health = await fetch(`${app.base}/healthz`);
    assert.equal(health.status, 200);
  } finally {
    assert.equal(await app.stop(), 0);
  }
});

test('accept faults: resetting peers and a descriptor shortage do not end app-serve', async () => {
  const dir = scratchDir('qm-appserve-');
  const port = await freePort();
  // 64 descriptors: the runtime's own and a few connections, then EMFILE.
  const proc = spawn('/bin/sh', ['-c', `ulimit -n 64 && exec "$0" approval app-serve --port ${port}`, BIN],
                     { env: { ...process.env, QUILLMERE_CONFIG_DIR: dir, QUILLMERE_LOG: 'info' } });
  const out = { stdout: '', stderr: '' };
  proc.stdout.on('data', (d) => (out.stdout += d));
  proc.stderr.on('data', (d) => (out.stderr += d));
  const exit = new Promise((resolve) => proc.once('close', (code, signal) => resolve(code ?? 128 + (signal === 'SIGINT' ? 2 : 9))));
  const base = `http://127.0.0.1:${port}`;
  const curl = () => execFileSync('curl', ['-sS', '-m', '10', '-w', ' %{http_code}', `${base}/healthz`],
                                  { encoding: 'utf8' });
  try {
    await until('app-serve to listen', () => out.stderr.includes('mobile APP surface listening') ||
                                              proc.exitCode !== null);
    assert.equal(proc.exitCode, null, out.stderr);

    // Peers that connect and reset at once, many before the loop gets to them.
    for (let round = 0; round < 5; round++) {
      const resets = [];
      for (let k = 0; k < 40; k++) {
        const s = net.connect(port, '127.0.0.1');
        s.on('error', () => {});
        resets.push(new Promise((r) => s.once('connect', () => { s.resetAndDestroy(); r(); })));
      }
      await Promise.all(resets);
    }
    assert.equal(curl(), '{"ok":true,"service":"quillmere-approval-app"} 200');

    // A hundred idle connections: the descriptors run out, the loop logs the
    // shortage and pauses instead of ending.
    const idle = [];
    for (let k = 0; k < 100; k++) {
      const s = net.connect(port, '127.0.0.1');
      s.on('error', () => {});
      idle.push(s);
    }
    await until('the descriptor shortage to be logged',
                () => /WARN quillmere_host::approval_app.*accept error: Too many open files/.test(out.stderr) ||
                      proc.exitCode !== null);
    await sleep(300);
    assert.equal(proc.exitCode, null, out.stderr);
    for (const s of idle) s.destroy();
    assert.equal(curl(), '{"ok":true,"service":"quillmere-approval-app"} 200');
    assert.doesNotMatch(out.stderr, /app-serve failed/);
  } finally {
    proc.kill('SIGINT');
  }
  assert.equal(await exit, 0, out.stderr);
});

// `quillmere <args>` in the configuration directory: its standard output.
const cli = (dir, args) => execFileSync(BIN, args, { env: { ...process.env, QUILLMERE_CONFIG_DIR: dir }, encoding: 'utf8' });

test('a deleted, disabled or dispossessed person\'s phone reads no feed and approves nothing', async () => {
  // The profile's new owner, pinned to it and with a phone of their own: the
  // request the old owner's phone could no longer decide is theirs.
  const reassign = (dir) => {
    const out = cli(dir, ['identity', 'reassign-profile', 'p1', '--to', 'heir']);
    assert.match(out, /Unpinned identity "op": its sign-ins no longer reach this profile\./);
    assert.match(out, /Revoked paired device "dev_[0-9a-f]+" of a previous owner\./);
    cli(dir, ['identity', 'set-remote-profile', 'heir', '--profile', 'p1']);
    assert.equal(JSON.parse(cli(dir, ['identity', 'show', 'op', '--json'])).remote_profile_id, null);
  };
  const cases = [
    // A deleted person's waiting request is withdrawn: nobody decides it.
    { name: 'identity delete', act: (dir) => cli(dir, ['identity', 'delete', 'op', '--yes']), revoked: true,
      why: 'device revoked', withdrawn: true },
    { name: 'identity deleted, then created again',
      act: (dir) => {
        cli(dir, ['identity', 'delete', 'op', '--yes']);
        cli(dir, ['identity', 'create', 'op', '--kind', 'human']);
      },
      revoked: true, why: 'device revoked', withdrawn: true, unbound: true },
    { name: 'identity disable', act: (dir) => cli(dir, ['identity', 'disable', 'op']), revoked: true,
      why: 'device revoked' },
    // Removed behind the commands' back: the device is not revoked, and its
    // owner's absence alone refuses it.
    { name: 'identity file removed', act: (dir) => rmSync(join(dir, 'identities', 'op.toml')), revoked: false,
      why: 'device owner deleted' },
    // ... and a new identity of the same id created: it inherits no phone.
    { name: 'identity file removed, then created again',
      act: (dir) => {
        rmSync(join(dir, 'identities', 'op.toml'));
        cli(dir, ['identity', 'create', 'op', '--kind', 'human']);
      },
      revoked: true, why: 'device revoked', withdrawn: true },
    { name: 'identity reassign-profile', act: reassign, revoked: true, why: 'device revoked', heir: true },
    // The profile file rebound behind the command's back: the phone is not
    // revoked, and the profile naming another person alone refuses it.
    { name: 'profile rebound by hand',
      act: (dir) => writeFileSync(join(dir, 'profiles', 'p1.toml'),
        readFileSync(join(dir, 'profiles', 'p1.toml'), 'utf8').replace(/^identity_id\s*=.*$/m, 'identity_id = "heir"')),
      revoked: false, why: 'device profile reassigned to another identity' },
  ];
  for (const c of cases) {
    const dir = mobileFixture();
    cli(dir, ['identity', 'create', 'heir', '--kind', 'human']);
    const app = await appServe(dir, await freePort());
    let smoke;
    try {
      const phone = await enrolledPhone(dir, app.base);
      smoke = start(['approval', 'test', '--provider', 'mobile_app', '--profile', 'p1', '--timeout-secs', '60'],
                    { QUILLMERE_CONFIG_DIR: dir });
      const item = await waitPending(phone);
      const fetched = await phone.request(item.request_id);
      assert.equal(fetched.status, 200, fetched.text);
      const verdict = await phone.verdictFor(fetched.json, 'approved');

      c.act(dir);
      const [device] = JSON.parse(cli(dir, ['approval', 'devices', 'list', '--json']));
      assert.equal(Boolean(device.revoked_at), c.revoked, `${c.name}: ${JSON.stringify(device)}`);
      const feed = await phone.pending();
      assert.equal(feed.status, 403, `${c.name}: ${feed.text}`);
      assert.equal(feed.json.message, c.why, c.name);
      const posted = await phone.postVerdict(verdict);
      assert.equal(posted.status, 403, `${c.name}: ${posted.text}`);
      assert.equal(posted.json.error_class, 'device_revoked', c.name);
      if (c.withdrawn) {
        // Withdrawn and recorded so; the waiting call ends, unapproved.
        const stored = JSON.parse(readFileSync(join(dir, 'mobile_app', 'pending', `${item.request_id}.json`), 'utf8'));
        assert.equal(stored.status, 'withdrawn', c.name);
        assert.notEqual(await smoke.exit, 0, `${c.name}: ${smoke.out.stdout}${smoke.out.stderr}`);
        assert.match(smoke.out.stdout + smoke.out.stderr, /withdrawn/, c.name);
      } else {
        assert.equal(smoke.proc.exitCode, null, `${c.name}: ${smoke.out.stdout}${smoke.out.stderr}`);
      }
      assert.doesNotMatch(smoke.out.stdout, /approved/, c.name);
      const history = await phone.history();
      assert.equal(history.status, 403, `${c.name}: ${history.text}`);
      if (c.unbound) {
        // The person created again does not hold the earlier one's profile
        // (not even a pin on it) until it is given to them.
        assert.throws(() => cli(dir, ['identity', 'set-remote-profile', 'op', '--profile', 'p1']),
          (e) => /earlier identity/.test(`${e.message}${e.stderr}`));
        cli(dir, ['identity', 'reassign-profile', 'p1', '--to', 'op']);
        cli(dir, ['identity', 'set-remote-profile', 'op', '--profile', 'p1']);
        const again = await enrolledPhone(dir, app.base);
        const feed = await again.pending();
        assert.equal(feed.status, 200, feed.text);
        assert.deepEqual(feed.json.items, [], c.name);
        const old = await again.request(item.request_id);
        assert.equal(old.status, 410, `${c.name}: ${old.text}`);
      }
      if (!c.heir) continue;
      // The new owner's phone sees the same request and decides it.
      const heirPhone = await enrolledPhone(dir, app.base, undefined, 'heir');
      assert.equal(heirPhone.profileId, 'p1');
      const theirs = await waitPending(heirPhone);
      assert.equal(theirs.request_id, item.request_id, c.name);
      const decided = await heirPhone.postVerdict(await heirPhone.verdictFor((await heirPhone.request(item.request_id)).json,
        'approved'));
      assert.ok([200, 201].includes(decided.status), `${c.name}: ${decided.text}`);
      assert.equal(await smoke.exit, 0, `${c.name}: ${smoke.out.stdout}${smoke.out.stderr}`);
      assert.match(smoke.out.stdout, /approved/, c.name);
    } finally {
      if (smoke) smoke.proc.kill('SIGKILL');
      assert.equal(await app.stop(), 0);
    }
  }
});

test('a device label that would drive the terminal is listed escaped, one line per device', async () => {
  const dir = mobileFixture();
  const label = 'Pixel\x1b]0;owned\x07\nfake-device  profile=p1\u202eevil\x9b';
  // Such a label is refused at the door, and no phone is registered.
  await assert.rejects(enrolledPhone(dir, 'http://127.0.0.1:9', { device_label: label }),
    (e) => /enroll: .*device_label/.test(String(e.stdout)));
  // A record on file from before that check is still listed escaped.
  await enrolledPhone(dir, 'http://127.0.0.1:9', { device_label: 'hostile', platform: 'ios' });
  await enrolledPhone(dir, 'http://127.0.0.1:9', { device_label: 'plain' });
  const f = join(dir, 'mobile_app', 'devices.json');
  const doc = JSON.parse(readFileSync(f, 'utf8'));
  const planted = doc.devices.find((d) => d.label === 'hostile');
  planted.label = label;
  planted.platform = 'ios\x1b[2J';
  writeFileSync(f, JSON.stringify(doc, null, 2));
  const text = cli(dir, ['approval', 'devices', 'list']);
  const lines = text.split('\n').filter(Boolean);
  assert.equal(lines.length, 2, text);
  assert.doesNotMatch(text, /[\x00-\x09\x0b-\x1f\x7f-\x9f\u2028\u2029\u202a-\u202e]/);
  assert.match(lines[0], /label=Pixel\\u\{1b\}\]0;owned\\u\{7\}\\nfake-device  profile=p1\\u\{202e\}evil\\u\{9b\}  enclave=/);
  assert.match(lines[1], /label=plain  enclave=/);
  // The JSON form keeps the label as it is on file.
  const listed = JSON.parse(cli(dir, ['approval', 'devices', 'list', '--json']));
  assert.equal(listed[0].label, label);
});
