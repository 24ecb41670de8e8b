// The gateway's main road through the built binary: people signing in with
// the SDK's OAuth flow behind a TLS front, OpenID Connect bearers of a real
// provider, stand-in workers (one of another user), many sessions at once
// over cold workers, a killed worker, the interrupt, and no secret anywhere it
// should not be.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { chmodSync, copyFileSync, readFileSync, readdirSync, readlinkSync, writeFileSync, existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import {
  BIN, installation, addPerson, pinnedProfile, writeGateway, readGatewayRows, freePort, startGateway, curl, until,
  workerPids, procState, killWorkers, untilWorkersGone, oathtool, sleep, reserveWorker,
} from './gateway_support.mjs';
import { makeTlsPair, signingKeys, startIdp } from '../peers/idp.mjs';
import { joseToken } from '../peers/mint.mjs';
import { startFront } from '../peers/https_front.mjs';
import { nobodyCanReach, scratchDir } from './scratch.mjs';

const skip = !BIN;
const here = new URL('.', import.meta.url).pathname;
const STUB = join(here, '..', 'peers', 'stub_worker.mjs');

// The SDK client as its own process, trusting the test CA.
function sdkClient(input, caFile) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [join(here, 'gateway_client.mjs'), JSON.stringify(input)],
      { env: { ...process.env, NODE_EXTRA_CA_CERTS: caFile }, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (err += d));
    child.on('close', (code) => (code === 0 ? resolve(JSON.parse(out)) : reject(new Error(`client exited ${code}: ${err}`))));
  });
}

function accessRows(dir) {
  const out = execFileSync('sqlite3', ['-cmd', '.timeout 5000', '-json', join(dir, 'access_audit', 'access.db'),
    "SELECT identity_id, event, detail, outcome FROM events WHERE event = 'mcp_access' ORDER BY id"], { encoding: 'utf8' });
  return out.trim() ? JSON.parse(out) : [];
}

// A stand-in worker. With `configDir` it serves that configuration directory
// as far as the gateway can tell (its environment names it), as a worker the
// gateway started would; the gateway relays only to such a listener. One run
// as another user (`asNobody`) runs a copy of the script beside its record:
// the checkout may be private to this user.
function startStub(port, record, mode, asNobody = false, configDir = undefined) {
  let script = STUB;
  if (asNobody) {
    script = join(dirname(record), 'stub_worker.mjs');
    copyFileSync(STUB, script);
    chmodSync(script, 0o644);
  }
  const argv = [process.execPath, script, String(port), record, mode];
  const env = configDir ? { ...process.env, QUILLMERE_CONFIG_DIR: configDir } : process.env;
  const child = asNobody
    ? spawn('setpriv', ['--reuid=65534', '--regid=65534', '--clear-groups', ...argv],
      { stdio: ['ignore', 'pipe', 'inherit'], env, cwd: dirname(record) })
    : spawn(argv[0], argv.slice(1), { stdio: ['ignore', 'pipe', 'inherit'], env });
  return new Promise((resolve, reject) => {
    child.stdout.on('data', () => resolve(child));
    child.on('close', (code) => reject(new Error(`stub exited ${code}`)));
  });
}

// Workers serve only while the local transport is enabled (the file written
// as `transport http enable` would, which itself wants a bound profile).
const enableWorkers = (inst) => writeFileSync(join(inst.dir, 'transport.toml'), 'enabled = true\n');

const recorded = (file) => (existsSync(file) ? readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : []);
const calcResults = (results) => results.every((r) => !r.isError && r.text.includes(r.want));

test('local sign-in through a TLS front: SDK sessions, workers, limits and secrets', { skip }, async (t) => {
  const inst = await installation();
  const tlsDir = scratchDir('qm-gw-tls-');
  const tls = makeTlsPair(tlsDir, 'front');
  let g;
  let front;
  const stubs = [];
  try {
    enableWorkers(inst);
    const people = [];
    for (const id of ['amy', 'bo', 'cy', 'di']) people.push(await addPerson(inst, id));
    const gport = await freePort();
    front = await startFront({ tls, target: `http://127.0.0.1:${gport}` });
    writeGateway(inst.dir, { enabled: true, port: gport, auth_mode: 'local_oauth', issuer: front.base, audience: `${front.base}/mcp` });
    for (const p of people) inst.cli(['identity', 'ensure-remote', p.id]);
    const profiles = people.map((p) => pinnedProfile(inst, p.id));
    assert.equal(new Set(profiles).size, 4, JSON.stringify(profiles));
    assert.deepEqual(readGatewayRows(inst.dir).map((r) => r[0]).sort(), [...profiles].sort());
    // Cold: no worker runs when the gateway starts.
    killWorkers(inst.dir);
    await untilWorkersGone(inst.dir);

    g = await startGateway(inst);
    const accounts = people.map((p) => ({ login: p.login, password: p.password, totp: oathtool(p.totpSecret) }));
    const run = await sdkClient({ url: `${front.base}/mcp`, accounts, sessions: 64, calls: 3 }, tls.caFile);
    assert.equal(run.results.length, 64 * 3);
    assert.ok(calcResults(run.results), JSON.stringify(run.results.filter((r) => r.isError || !r.text.includes(r.want)).slice(0, 3)));
    // Each profile's worker started once, whatever the number of sessions.
    const starts = g.stderr.split('\n').filter((l) => l.includes('gateway: started HTTP worker process'));
    for (const profile of profiles)
      assert.equal(starts.filter((l) => l.includes(`profile_id=${profile}`)).length, 1, starts.join('\n'));
    // Every authenticated call left its access row.
    await until('the access rows', () => new Set(accessRows(inst.dir).map((r) => r.identity_id)).size === 4);
    assert.ok(accessRows(inst.dir).every((r) => r.detail === 'POST /mcp' && r.outcome === 'ok'));

    // A person added while the gateway runs: another process (the identity
    // command) writes the row and stores the worker's bearer, and the
    // gateway relays with it at once.
    const late = await addPerson(inst, 'ed');
    inst.cli(['identity', 'ensure-remote', late.id]);
    const lateRun = await sdkClient({ url: `${front.base}/mcp`, accounts: [{ login: late.login, password: late.password,
      totp: oathtool(late.totpSecret) }], sessions: 1, calls: 1 }, tls.caFile);
    assert.ok(calcResults(lateRun.results), JSON.stringify(lateRun.results));
    assert.ok(!g.stderr.includes('has no http transport bearer'), g.stderr);

    // A person whose pin was cleared signs in through the gateway itself: the
    // sign-in makes the remote composition before the code is issued, so the
    // token is served on /mcp at once.
    const fresh = await addPerson(inst, 'fi');
    inst.cli(['identity', 'clear-remote-profile', fresh.id]);
    assert.equal(pinnedProfile(inst, fresh.id), null);
    const freshRun = await sdkClient({ url: `${front.base}/mcp`, accounts: [{ login: fresh.login, password: fresh.password,
      totp: oathtool(fresh.totpSecret) }], sessions: 1, calls: 1 }, tls.caFile);
    assert.ok(calcResults(freshRun.results), JSON.stringify(freshRun.results));
    const freshProfile = pinnedProfile(inst, fresh.id);
    assert.ok(freshProfile);
    assert.ok(readGatewayRows(inst.dir).some(([p]) => p === freshProfile), JSON.stringify(readGatewayRows(inst.dir)));

    // A killed worker is started again by the next request and is not left a zombie.
    const amyPid = workerPids(inst.dir).find((pid) => readFileSync(`/proc/${pid}/cmdline`, 'latin1').includes(profiles[0]));
    assert.ok(amyPid);
    process.kill(amyPid, 'SIGKILL');
    await until('the killed worker to exit', () => [null, 'Z'].includes(procState(amyPid)), 30000);
    // A new session on the token already issued (a one-time code is good once).
    const again = await sdkClient({ url: `${front.base}/mcp`, bearer: run.tokens[0].access_token, sessions: 1, calls: 1 }, tls.caFile);
    assert.ok(calcResults(again.results));
    assert.ok(workerPids(inst.dir).some((pid) => readFileSync(`/proc/${pid}/cmdline`, 'latin1').includes(profiles[0])));
    assert.equal(procState(amyPid), null);

    // 120 refused bearers from one address (127.0.0.2: the sign-ins above
    // came from 127.0.0.1), then 429 with retry-after; a valid token from
    // that address is still served.
    // The refusals go out from one curl process, well inside the bucket's
    // 60 s window however loaded the machine (a process per request was not).
    const token = run.tokens[0].access_token;
    const from2 = { interface: '127.0.0.2' };
    const refusals = execFileSync('curl', ['-s', '-w', '%{http_code}\n', '--max-time', '60', '--interface', '127.0.0.2',
      '-X', 'POST', '-H', 'authorization: Bearer wrong', '-H', 'Expect:', '--data-binary', '{}',
      ...Array.from({ length: 120 }, () => ['-o', '/dev/null', `${g.base}/mcp`]).flat()],
    { encoding: 'utf8' }).trim().split('\n').map(Number);
    assert.deepEqual(refusals, Array(120).fill(401));
    const limited = curl(`${g.base}/mcp`, { method: 'POST', headers: { authorization: 'Bearer wrong' }, body: '{}', ...from2 });
    assert.equal(limited.status, 429);
    assert.equal(limited.headers['retry-after'], '60');
    const ping = curl(`${g.base}/mcp`, { ...from2, method: 'POST', headers: { authorization: `Bearer ${token}`,
      'content-type': 'application/json', accept: 'application/json, text/event-stream' },
    body: '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"c","version":"1"}}}' });
    assert.equal(ping.status, 200, ping.body);
    // A browser's Origin is the gateway's to judge (the bearer authorises
    // /mcp); the loopback worker, which admits loopback origins only, never
    // sees it.
    const fromBrowser = curl(`${g.base}/mcp`, { method: 'POST', headers: { authorization: `Bearer ${token}`,
      origin: 'https://app.example.test', 'content-type': 'application/json', accept: 'application/json, text/event-stream' },
    body: '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"b","version":"1"}}}' });
    assert.equal(fromBrowser.status, 200, fromBrowser.body);

    // Stand-in workers: the echo stub sees the worker's bearer and none of
    // the caller's identity headers; the query is kept; a 404 comes back
    // without transfer-encoding; a changed port is used at once.
    const rec = join(scratchDir('qm-gw-stub-'), 'seen.jsonl');
    const echoPort = await freePort();
    stubs.push(await startStub(echoPort, rec, 'echo', false, inst.dir));
    const rows = readGatewayRows(inst.dir).map(([p, u]) => (p === profiles[1] ? [p, `http://127.0.0.1:${echoPort}/`] : [p, u]));
    writeGateway(inst.dir, { enabled: true, port: gport, auth_mode: 'local_oauth', issuer: front.base, audience: `${front.base}/mcp`, workers: rows });
    const boToken = run.tokens[1].access_token;
    const echoed = curl(`${g.base}/mcp?x=1`, { method: 'POST', headers: { authorization: `Bearer ${boToken}`, 'x-identity-id': 'amy',
      'x-quillmere-profile': 'p', connection: 'keep-alive', accept: 'application/json', 'content-type': 'application/json',
      origin: 'https://app.example.test' }, body: '{"hello":1}' });
    assert.equal(echoed.status, 200, echoed.body);
    const seen = recorded(rec).at(-1);
    assert.equal(seen.url, '/mcp?x=1');
    assert.equal(seen.body, '{"hello":1}');
    assert.match(seen.headers.authorization, /^Bearer \S+$/);
    const workerBearer = seen.headers.authorization.slice(7);
    assert.notEqual(workerBearer, boToken);
    for (const name of ['x-identity-id', 'x-quillmere-profile', 'origin']) assert.equal(seen.headers[name], undefined, name);
    assert.equal(seen.headers.host, `127.0.0.1:${echoPort}`);
    assert.equal(seen.headers.accept, 'application/json');
    assert.equal(seen.headers['content-type'], 'application/json');
    assert.ok(!JSON.stringify(seen).includes(boToken));

    const nfPort = await freePort();
    const nfRec = join(scratchDir('qm-gw-nf-'), 'seen.jsonl');
    stubs.push(await startStub(nfPort, nfRec, 'notfound', false, inst.dir));
    writeGateway(inst.dir, { enabled: true, port: gport, auth_mode: 'local_oauth', issuer: front.base, audience: `${front.base}/mcp`,
      workers: rows.map(([p, u]) => (p === profiles[1] ? [p, `http://127.0.0.1:${nfPort}`] : [p, u])) });
    const nf = curl(`${g.base}/mcp`, { method: 'POST', headers: { authorization: `Bearer ${boToken}` }, body: '{}' });
    assert.equal(nf.status, 404);
    assert.equal(nf.body, 'no such path at the stub');
    assert.equal(nf.headers['transfer-encoding'], undefined);
    assert.equal(nf.headers['x-stub'], 'notfound');

    // The caller is told what holds the port.
    const taken = (port, holder) => JSON.stringify({ error: 'bad_gateway', message: `worker port ${port} is held by ${holder}; ` +
      'nothing was sent to it (free the port, or give the worker another one in gateway.toml)' });

    // A listener of another user on the worker port receives nothing.
    const nobodyDir = scratchDir('qm-gw-nobody-');
    chmodSync(nobodyDir, 0o777);
    let foreignBody = '';
    if (!nobodyCanReach(nobodyDir)) {
      t.diagnostic(`skipped another user's listener: nobody cannot reach ${nobodyDir} (a private TMPDIR above it)`);
    } else {
      const foreignRec = join(nobodyDir, 'seen.jsonl');
      const foreignPort = await freePort();
      stubs.push(await startStub(foreignPort, foreignRec, 'echo', true, inst.dir));
      writeGateway(inst.dir, { enabled: true, port: gport, auth_mode: 'local_oauth', issuer: front.base, audience: `${front.base}/mcp`,
        workers: rows.map(([p, u]) => (p === profiles[1] ? [p, `http://127.0.0.1:${foreignPort}`] : [p, u])) });
      const foreign = curl(`${g.base}/mcp`, { method: 'POST', headers: { authorization: `Bearer ${boToken}` }, body: '{}' });
      assert.equal(foreign.status, 502, foreign.body);
      assert.equal(foreign.body, taken(foreignPort, "another user's listener"));
      foreignBody = foreign.body;
      await sleep(200);
      assert.deepEqual(recorded(foreignRec), []);
      assert.match(g.stderr, new RegExp(`port=${foreignPort}.*uid=65534|uid=65534.*port=${foreignPort}`));
    }

    // A listener of this user that serves another configuration directory
    // (another installation's worker) receives nothing either.
    const otherRec = join(scratchDir('qm-gw-other-'), 'seen.jsonl');
    const otherPort = await freePort();
    stubs.push(await startStub(otherPort, otherRec, 'echo', false, scratchDir('qm-gw-other-install-')));
    writeGateway(inst.dir, { enabled: true, port: gport, auth_mode: 'local_oauth', issuer: front.base, audience: `${front.base}/mcp`,
      workers: rows.map(([p, u]) => (p === profiles[1] ? [p, `http://127.0.0.1:${otherPort}`] : [p, u])) });
    const other = curl(`${g.base}/mcp`, { method: 'POST', headers: { authorization: `Bearer ${boToken}` }, body: '{}' });
    assert.equal(other.status, 502, other.body);
    assert.equal(other.body, taken(otherPort, "a listener that is not this gateway's worker"));
    await sleep(200);
    assert.deepEqual(recorded(otherRec), []);
    assert.match(g.stderr, /another configuration directory's listener/);

    // The interrupt stops the gateway while a request waits on a worker that
    // never answers; the workers it started (their standard input is its
    // lifeline pipe) end with it, one `identity ensure-remote` started stays.
    const hangPort = await freePort();
    const hangRec = join(nobodyDir, 'hang.jsonl');
    stubs.push(await startStub(hangPort, hangRec, 'hang', false, inst.dir));
    writeGateway(inst.dir, { enabled: true, port: gport, auth_mode: 'local_oauth', issuer: front.base, audience: `${front.base}/mcp`,
      workers: rows.map(([p, u]) => (p === profiles[1] ? [p, `http://127.0.0.1:${hangPort}`] : [p, u])) });
    const inFlight = spawn('curl', ['-s', '-o', '/dev/null', '--max-time', '60', '-X', 'POST', '-H', `authorization: Bearer ${boToken}`,
      '--data-binary', '{}', `${g.base}/mcp`], { stdio: 'ignore' });
    stubs.push(inFlight);
    await until('the request to reach the worker', () => recorded(hangRec).length === 1);
    const before = workerPids(inst.dir);
    assert.ok(before.length >= 4, String(before));
    // Each worker's command line and environment, read while it runs.
    const workerPlaces = {};
    for (const pid of before) {
      workerPlaces[`cmdline ${pid}`] = readFileSync(`/proc/${pid}/cmdline`, 'latin1');
      workerPlaces[`environ ${pid}`] = readFileSync(`/proc/${pid}/environ`, 'latin1');
    }
    const tied = before.filter((pid) => readlinkSync(`/proc/${pid}/fd/0`).startsWith('pipe:'));
    const resident = before.filter((pid) => !tied.includes(pid));
    assert.ok(tied.length >= 1, `tied ${tied}, resident ${resident}`);
    assert.equal(await g.stop('SIGINT'), 0, g.stderr);
    assert.match(g.stderr, /gateway received shutdown signal/);
    await until('the workers the gateway started to end with it', () => {
      const running = workerPids(inst.dir);
      return tied.every((pid) => !running.includes(pid));
    }, 30000);
    for (const pid of resident) assert.notEqual(procState(pid), null, `worker ${pid} went with the gateway`);

    // No bearer or token in the logs, the worker logs, answers, or a worker's
    // command line and environment.
    const secrets = [workerBearer, token, boToken, ...run.tokens.map((t) => t.refresh_token).filter(Boolean)];
    // (The echo stub's own answer repeats what reached it, bearer included.)
    const places = { 'gateway log': g.stderr, 'answers': JSON.stringify(run.results) + nf.body + ping.body + foreignBody,
      ...workerPlaces };
    for (const f of readdirSync(inst.dir).filter((f) => /^worker-.*\.log$/.test(f))) places[f] = readFileSync(join(inst.dir, f), 'latin1');
    for (const [where, text] of Object.entries(places))
      for (const s of secrets) assert.ok(!text.includes(s), `a secret in ${where}`);
  } finally {
    for (const s of stubs) s.kill('SIGKILL');
    if (g) await g.stop('SIGKILL');
    if (front) await front.close();
    await inst.close();
    execFileSync('rm', ['-rf', tlsDir]);
  }
});

test('OpenID Connect bearers of a real provider', { skip }, async () => {
  const inst = await installation();
  const tlsDir = scratchDir('qm-gw-idp-');
  const idpTls = makeTlsPair(tlsDir, 'idp');
  const keys = await signingKeys();
  let idp;
  let g;
  try {
    const gport = await freePort();
    const audience = `https://127.0.0.1:${gport}/mcp`;
    idp = await startIdp({ tls: idpTls, keys, resources: { [audience]: 'RS256', 'https://other.example.test/mcp': 'ES256' } });
    enableWorkers(inst);
    await reserveWorker(inst, 'svc');
    inst.cli(['identity', 'create', 'svc', '--kind', 'human']);
    inst.cli(['identity', 'oidc', 'add', 'svc', '--iss', idp.issuer, '--sub', 'tunnel-client']);
    writeGateway(inst.dir, { enabled: true, port: gport, auth_mode: 'oidc', issuer: idp.issuer, audience });
    inst.cli(['identity', 'ensure-remote', 'svc']);
    g = await startGateway(inst, { SSL_CERT_FILE: idpTls.caFile });

    const good = await idp.token(audience);
    const run = await sdkClient({ url: `${g.base}/mcp`, bearer: good, sessions: 2, calls: 2 }, idpTls.caFile);
    assert.ok(calcResults(run.results), JSON.stringify(run.results));
    // The event names the token's subject.
    await until('the access row', () => accessRows(inst.dir).some((r) => r.identity_id === 'tunnel-client'));

    // Another audience: 401 without a challenge (not 403).
    const other = await idp.token('https://other.example.test/mcp');
    const refused = curl(`${g.base}/mcp`, { method: 'POST', headers: { authorization: `Bearer ${other}` }, body: '{}' });
    assert.equal(refused.status, 401);
    assert.equal(refused.body, '{"error":"unauthorized"}');
    assert.equal(refused.headers['www-authenticate'], undefined);
    // An `aud` array holding the audience among others is accepted here.
    const now = Math.floor(Date.now() / 1000);
    const multi = await joseToken(keys.rsa, 'RS256', { iss: idp.issuer, sub: 'tunnel-client', aud: ['https://extra.example.test', audience],
      iat: now, exp: now + 300 });
    const accepted = curl(`${g.base}/mcp`, { method: 'POST', headers: { authorization: `Bearer ${multi}`,
      'content-type': 'application/json', accept: 'application/json, text/event-stream' },
    body: '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"c","version":"1"}}}' });
    assert.equal(accepted.status, 200, accepted.body);
    for (const t of [good, other, multi]) assert.ok(!g.stderr.includes(t));
  } finally {
    if (g) await g.stop('SIGKILL');
    if (idp) await idp.close();
    await inst.close();
    execFileSync('rm', ['-rf', tlsDir]);
  }
});

test('a low descriptor limit does not make the accept loop spin', { skip }, async () => {
  const inst = await installation();
  try {
    const port = await freePort();
    writeGateway(inst.dir, { enabled: true, port, audience: 'https://gw.example.test/mcp' });
    const child = spawn('bash', ['-c', `ulimit -n 48; exec "${BIN}" transport gateway serve`], { env: inst.env, stdio: ['ignore', 'ignore', 'pipe'] });
    let log = '';
    child.stderr.on('data', (d) => (log += d));
    await until('the gateway to listen', () => log.includes('gateway listening'));
    const net = await import('node:net');
    const sockets = [];
    for (let i = 0; i < 100; i++) sockets.push(net.connect(port, '127.0.0.1'));
    await sleep(500);
    const cpu = () => {
      const f = readFileSync(`/proc/${child.pid}/stat`, 'latin1').slice(readFileSync(`/proc/${child.pid}/stat`, 'latin1').lastIndexOf(')') + 2).split(' ');
      return Number(f[11]) + Number(f[12]);
    };
    const before = cpu();
    await sleep(2000);
    const used = cpu() - before;
    assert.ok(used < 100, `the gateway used ${used} ticks in 2 s with descriptors exhausted`);
    assert.match(log, /WARN quillmere_host::gateway::server: gateway accept failed error=/);
    for (const s of sockets) s.destroy();
    await sleep(300);
    assert.equal(curl(`http://127.0.0.1:${port}/healthz`).status, 200, log);
    child.kill('SIGINT');
    await new Promise((resolve) => child.on('close', resolve));
  } finally {
    await inst.close();
  }
});
