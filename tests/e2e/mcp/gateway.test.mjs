// `transport gateway serve` through the built binary: its start-up refusals,
// the listening address, the signals it heeds, and its route table as curl
// sees it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { rmSync, mkdirSync, symlinkSync, renameSync, statSync } from 'node:fs';
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import {
  BIN, hintLine, installation, writeGateway, freePort, startGateway, curl, announceBody, join, writeFileSync, readFileSync, addPerson,
  until,
} from './gateway_support.mjs';
import { oathtoolDue } from './oauth_support.mjs';

const skip = !BIN;

const NOT_FOUND = '{"error":"not_found","message":"known paths: /mcp , /healthz , /oauth/* , /authorize , /v1/user/* , /v1/app/* , /.well-known/*"}';
const NOT_ALLOWED = '{"error":"method_not_allowed","message":"the gateway MCP path is POST-only in this scaffold"}';

test('start-up refusals exit 2 with their line and open no socket', { skip }, async () => {
  const inst = await installation();
  try {
    const port = await freePort();
    const holder = net.createServer();
    await new Promise((resolve) => holder.listen(0, '127.0.0.1', resolve));
    const held = holder.address().port;
    const base = { enabled: true, port, audience: 'https://gw.example.test/mcp' };
    // The program by its path, in this directory: nothing may be on PATH.
    const enable = hintLine(inst.dir, 'transport gateway enable --audience <audience> --confirm');
    const cases = [
      { what: 'no file', cfg: null, line: `gateway is disabled — enable with \`${enable}\` (or write gateway.toml enabled=true)` },
      { what: 'port 0 before a blank audience', cfg: { ...base, port: 0, audience: ' ' }, line: 'gateway port is invalid (0)' },
      { what: 'blank audience', cfg: { ...base, audience: '  \t' },
        line: `gateway audience must be set before serve (configure gateway.toml or \`${enable}\`)` },
      { what: 'oidc without issuer', cfg: { ...base, auth_mode: 'oidc', issuer: '  ' },
        line: 'gateway issuer must be set for auth_mode=oidc (configure gateway.toml)' },
      { what: 'a row off loopback', cfg: { ...base, workers: [['p1', 'http://127.0.0.1:9411'], ['p2', 'http://10.0.0.5:9000']] },
        line: 'gateway config: invalid upstream http://10.0.0.5:9000 for profile p2: must be http://127.0.0.1 or http://localhost' },
      { what: 'a taken port', cfg: { ...base, port: held }, line: `cannot bind gateway on 127.0.0.1:${held}: ` },
      { what: 'unreadable file', cfg: 'enabled = "yes"\n', line: 'cannot load gateway config: ' },
    ];
    for (const c of cases) {
      if (c.cfg === null) rmSync(join(inst.dir, 'gateway.toml'), { force: true });
      else if (typeof c.cfg === 'string') writeFileSync(join(inst.dir, 'gateway.toml'), c.cfg);
      else writeGateway(inst.dir, c.cfg);
      const r = inst.run(['transport', 'gateway', 'serve']);
      assert.equal(r.status, 2, `${c.what}: ${r.stderr}`);
      assert.ok(r.stderr.includes(`ERROR quillmere_host::gateway::server: ${c.line}`), `${c.what}: ${r.stderr}`);
      assert.ok(!r.stderr.includes('gateway listening'), c.what);
    }
    holder.close();

    // Two active identities binding one subject: three error lines, the
    // block once more on standard error, no listener.
    // (The commands refuse a second binding: the second file is edited by hand.)
    for (const id of ['ann', 'ben']) inst.cli(['identity', 'create', id, '--kind', 'human']);
    inst.cli(['identity', 'oidc', 'add', 'ann', '--iss', 'https://idp.example.test', '--sub', 'shared-subject']);
    const ben = join(inst.dir, 'identities', 'ben.toml');
    writeFileSync(ben, `${readFileSync(ben, 'utf8')}\n[[oidc_subjects]]\niss = "https://idp.example.test"\nsub = "shared-subject"\n`);
    writeGateway(inst.dir, base);
    const r = inst.run(['transport', 'gateway', 'serve']);
    assert.equal(r.status, 2, r.stderr);
    const errors = r.stderr.split('\n').filter((l) => / ERROR quillmere_host::gateway::server: /.test(l));
    assert.equal(errors.length, 3, r.stderr);
    const block = errors.map((l) => l.slice(l.indexOf('server: ') + 8)).join('\n');
    assert.ok(r.stderr.includes(`${block}\n`), r.stderr);
    assert.equal(r.stderr.split(errors[1].slice(errors[1].indexOf('server: ') + 8)).length - 1, 2, r.stderr);
    assert.ok(!r.stderr.includes('gateway listening'), r.stderr);
  } finally {
    await inst.close();
  }
});


test('the listening address follows QUILLMERE_GATEWAY_BIND; SIGINT stops, SIGTERM is not watched', { skip }, async () => {
  const inst = await installation();
  try {
    const port = await freePort();
    writeGateway(inst.dir, { enabled: true, port, audience: 'https://gw.example.test/mcp' });
    const cases = [
      { bind: undefined, bound: `127.0.0.1:${port}` },
      { bind: '  0.0.0.0  ', bound: `0.0.0.0:${port}` },
      { bind: '::1', bound: `[::1]:${port}` },
      { bind: 'localhost', bound: `127.0.0.1:${port}` },
      { bind: '127.0.0.1:9000', bound: `127.0.0.1:${port}` },
    ];
    for (const c of cases) {
      const env = c.bind === undefined ? {} : { QUILLMERE_GATEWAY_BIND: c.bind };
      const g = await startGateway(inst, env);
      assert.equal(g.bound, c.bound, g.stderr);
      assert.match(g.stderr, /workers=0 .*auth_mode=local_oauth/);
      const host = c.bound.startsWith('[') ? '[::1]' : '127.0.0.1';
      assert.equal(curl(`http://${host}:${port}/healthz`).status, 200);
      assert.equal(await g.stop('SIGINT'), 0, g.stderr);
      assert.equal(g.stderr.split('gateway received shutdown signal').length - 1, 1, g.stderr);
    }
    const g = await startGateway(inst);
    await g.stop('SIGTERM');
    assert.equal(g.signal, 'SIGTERM');
    assert.ok(!g.stderr.includes('gateway received shutdown signal'), g.stderr);
  } finally {
    await inst.close();
  }
});

test('the route table as curl sees it', { skip }, async () => {
  const inst = await installation();
  try {
    const port = await freePort();
    writeGateway(inst.dir, { enabled: true, port, issuer: 'https://gw.example.test', audience: 'https://gw.example.test/mcp' });
    let g = await startGateway(inst);
    const u = (p) => `${g.base}${p}`;
    const exact = join(inst.dir, 'exact.bin');
    writeFileSync(exact, Buffer.alloc(1048576, 0x61));
    const rows = [
      ['GET', '/healthz', 200, '{"status":"ok","service":"quillmere-gateway"}'],
      ['HEAD', '/healthz', 405, undefined],
      ['POST', '/healthz', 405, NOT_ALLOWED],
      ['GET', '/healthz/', 404, NOT_FOUND],
      ['GET', '/nowhere', 404, NOT_FOUND],
      ['GET', '/mcp/.well-known/oauth-protected-resource', 200,
        '{"authorization_servers":["https://gw.example.test"],"bearer_methods_supported":["header"],"resource":"https://gw.example.test/mcp","scopes_supported":["openid","profile","email","offline_access"]}'],
      ['GET', '/.well-known/oauth-protected-resource/mcp', 200, undefined],
      ['POST', '/.well-known/oauth-protected-resource', 405, NOT_ALLOWED],
      ['GET', '/.well-known/oauth-authorization-server', 200, undefined],
      ['GET', '/tenant/.well-known/openid-configuration', 200, undefined],
      ['POST', '/.well-known/openid-configuration', 405, NOT_ALLOWED],
      ['GET', '/oauth/token', 405, NOT_ALLOWED],
      ['GET', '/oauth/register/', 405, NOT_ALLOWED],
      ['GET', '/oauth/login-methods', 405, NOT_ALLOWED],
      ['PUT', '/authorize', 405, NOT_ALLOWED],
      // The user plane answers a request without a token 401, whatever the path.
      ['GET', '/v1/user/session', 401, '{"error":"unauthorized"}'],
      ['POST', '/v1/user/session', 405, NOT_ALLOWED],
      ['GET', '/v1/user/devices/enroll', 405, NOT_ALLOWED],
      ['POST', '/v1/user/devices/enroll', 401, '{"error":"unauthorized"}'],
      ['DELETE', '/v1/user/devices/d1', 401, '{"error":"unauthorized"}'],
      ['GET', '/v1/user/nowhere', 401, '{"error":"unauthorized"}'],
      ['GET', '/mcp', 405, NOT_ALLOWED],
      ['DELETE', '/mcp', 405, NOT_ALLOWED],
      ['POST', '/mcp/', 404, NOT_FOUND],
      ['GET', '/MCP', 404, NOT_FOUND],
    ];
    for (const [method, path, status, body] of rows) {
      const r = curl(u(path), { method });
      assert.equal(r.status, status, `${method} ${path}: ${r.head}\n${r.body}`);
      if (body !== undefined) assert.equal(r.body, body, `${method} ${path}`);
      if (status === 405 || status === 404) assert.equal(r.headers['content-type'], 'application/json', `${method} ${path}`);
    }
    const meta = JSON.parse(curl(u('/.well-known/oauth-authorization-server')).body);
    assert.equal(meta.issuer, 'https://gw.example.test');

    // /mcp: the challenge names the resource document at the request's host;
    // a refused token gets no challenge; the body cap is exactly 1 MiB.
    const bare = curl(u('/mcp'), { method: 'POST', headers: { host: 'mcp.example.test:8443', 'content-type': 'application/json' }, body: '{}' });
    assert.equal(bare.status, 401);
    assert.equal(bare.body, '{"error":"unauthorized"}');
    assert.equal(bare.headers['www-authenticate'], 'Bearer resource_metadata="https://mcp.example.test:8443/.well-known/oauth-protected-resource"');
    const wrong = curl(u('/mcp'), { method: 'POST', headers: { authorization: 'Bearer nope' }, body: '{}' });
    assert.equal(wrong.status, 401);
    assert.equal(wrong.headers['www-authenticate'], undefined);
    // The bearer is judged before the body: no token is 401, however large
    // the body it announces.
    assert.equal(await announceBody(g.port, 'POST', '/mcp', 1048577), 401);
    assert.equal(await announceBody(g.port, 'POST', '/oauth/token', 1048577), 413);
    assert.equal(curl(u('/mcp'), { method: 'POST', bodyFile: exact }).status, 401);

    // The approval app surface is mounted (its own refusal of a missing
    // device token), and answers 503 when its store cannot be made.
    const app = curl(u('/v1/app/pending'));
    assert.equal(app.status, 401, app.body);
    assert.ok(JSON.parse(app.body).error, app.body);
    rmSync(join(inst.dir, 'mobile_app'), { recursive: true, force: true });
    writeFileSync(join(inst.dir, 'mobile_app'), 'not a directory');
    const down = curl(u('/v1/app/pending'));
    assert.equal(down.status, 503, down.body);
    assert.equal(JSON.parse(down.body).error.code, 'unavailable', down.body);
    assert.match(JSON.parse(down.body).message, /^mobile store: /);
    assert.equal(await g.stop(), 0);

    // In oidc mode the OAuth paths are unknown; the resource document stays.
    writeGateway(inst.dir, { enabled: true, port, auth_mode: 'oidc', issuer: 'https://idp.example.test', audience: 'https://gw.example.test/mcp' });
    g = await startGateway(inst);
    for (const [method, path] of [['GET', '/.well-known/openid-configuration'], ['GET', '/.well-known/oauth-authorization-server'],
      ['POST', '/oauth/token'], ['GET', '/authorize'], ['GET', '/oauth/token'], ['POST', '/oauth/passkey/login/start']]) {
      const r = curl(u(path), { method });
      assert.equal(r.status, 404, `${method} ${path}`);
      assert.equal(r.body, NOT_FOUND);
    }
    assert.equal(curl(u('/.well-known/oauth-protected-resource')).status, 200);
    const oidcBare = curl(u('/mcp'), { method: 'POST', body: '{}' });
    assert.equal(oidcBare.status, 401);
    assert.ok(oidcBare.headers['www-authenticate']);
    const oidcWrong = curl(u('/mcp'), { method: 'POST', headers: { authorization: 'Bearer a.b.c' }, body: '{}' });
    assert.equal(oidcWrong.status, 401);
    assert.equal(oidcWrong.headers['www-authenticate'], undefined);
    assert.equal(await g.stop(), 0);
  } finally {
    await inst.close();
  }
});


// What the access-log tests share: a local_oauth gateway on a free port, the
// sign-in form and token requests of one desktop client, and another process
// holding the access log's write lock.
async function signInGateway(inst) {
  const gport = await freePort();
  const base = `http://127.0.0.1:${gport}`;
  writeGateway(inst.dir, { enabled: true, port: gport, auth_mode: 'local_oauth', issuer: base, audience: `${base}/mcp/` });
  const redirect = 'http://127.0.0.1:9/callback';
  const verifier = randomBytes(32).toString('base64url');
  const challenge = createHash('sha256').update(verifier).digest('base64url');
  const form = (fields) => ({ method: 'POST', redirect: 'manual', body: new URLSearchParams(fields),
    headers: { 'content-type': 'application/x-www-form-urlencoded' } });
  const answer = async (r) => ({ status: r.status, location: r.headers.get('location'), body: await r.text() });
  const kit = {
    base,
    db: join(inst.dir, 'access_audit', 'access.db'),
    // The sign-in form with a given one-time code (the same code on a retry).
    authorize: async (p, totp) => answer(await fetch(`${base}/authorize`, form({
      response_type: 'code', client_id: 'quillmere-desktop', redirect_uri: redirect, state: 'st',
      code_challenge: challenge, code_challenge_method: 'S256', resource: `${base}/user`, phase: 'login',
      username: p.login, password: p.password, totp }))),
    exchange: async (code) => answer(await fetch(`${base}/oauth/token`, form({ grant_type: 'authorization_code', code,
      redirect_uri: redirect, code_verifier: verifier, client_id: 'quillmere-desktop', resource: `${base}/user` }))),
    refresh: async (token) => answer(await fetch(`${base}/oauth/token`, form({ grant_type: 'refresh_token',
      refresh_token: token, client_id: 'quillmere-desktop' }))),
    // The first-login password step under a setup token.
    changePassword: async (setupToken, password) => answer(await fetch(`${base}/authorize`, form({
      response_type: 'code', client_id: 'quillmere-desktop', redirect_uri: redirect, state: 'st',
      code_challenge: challenge, code_challenge_method: 'S256', resource: `${base}/user`, phase: 'change_password',
      setup_token: setupToken, new_password: password, new_password_confirm: password }))),
    me: async (token) => (await fetch(`${base}/v1/user/me`, { headers: { authorization: `Bearer ${token}` } })).status,
    codeOf: (a) => new URL(a.location).searchParams.get('code'),
    // Signed in and exchanged: the token response.
    tokens: async (p) => {
      const signedIn = await kit.authorize(p, await oathtoolDue(p.totpSecret));
      assert.equal(signedIn.status, 302, signedIn.body);
      const issued = await kit.exchange(kit.codeOf(signedIn));
      assert.equal(issued.status, 200, issued.body);
      return JSON.parse(issued.body);
    },
    rows: (events = ['login_ok', 'token_issued']) => JSON.parse(execFileSync('sqlite3', ['-cmd', '.timeout 5000', '-json',
      kit.db, `SELECT identity_id, event FROM events WHERE event IN (${events.map((e) => `'${e}'`).join(', ')}) ORDER BY id`],
    { encoding: 'utf8' }).trim() || '[]'),
  };
  return kit;
}

// The sqlite3 tool holds a write transaction until its input ends.
async function holdAccessLog(db) {
  const proc = spawn('sqlite3', [db], { stdio: ['pipe', 'pipe', 'inherit'] });
  let out = '';
  proc.stdout.on('data', (d) => (out += d));
  proc.stdin.write("BEGIN IMMEDIATE;\nINSERT INTO events (ts_ms, event, outcome) VALUES (0, 'held', 'ok');\nSELECT 'held';\n");
  await until('the write lock', () => out.includes('held'));
  const ended = new Promise((resolve) => proc.on('close', resolve));
  return { release: async () => { proc.stdin.end('ROLLBACK;\n'); await ended; } };
}

const unavailable = { error: 'store_unavailable',
  message: 'the gateway cannot write its access log; try again, and see its log' };

// Another process holding the access log's write lock: a sign-in and a code
// exchange are not answered without their access rows. Within the store's
// busy wait they fail 503 store_unavailable and hand out no code or token;
// once the lock is released both work again, and their rows are there.
test('a sign-in or a token request whose access row cannot be written is refused 503, with no code or token', { skip }, async () => {
  const inst = await installation();
  let holder;
  let g;
  try {
    const people = { amy: await addPerson(inst, 'amy'), bo: await addPerson(inst, 'bo') };
    const kit = await signInGateway(inst);
    g = await startGateway(inst);

    // A code handed out before the lock, exchanged while it is held.
    const early = await kit.authorize(people.bo, await oathtoolDue(people.bo.totpSecret));
    assert.equal(early.status, 302, early.body);
    holder = await holdAccessLog(kit.db);
    const signIn = await kit.authorize(people.amy, await oathtoolDue(people.amy.totpSecret));
    assert.equal(signIn.status, 503, signIn.body);
    assert.equal(signIn.location, null);
    assert.deepEqual(JSON.parse(signIn.body), unavailable);
    const token = await kit.exchange(kit.codeOf(early));
    assert.equal(token.status, 503, token.body);
    assert.deepEqual(JSON.parse(token.body), unavailable);
    assert.doesNotMatch(token.body, /access_token/);
    await holder.release();
    holder = null;
    assert.match(g.stderr, /the access log could not record a sign-in/);

    // Released: the same person signs in and gets a token, each recorded.
    const before = kit.rows().length;
    const again = await kit.authorize(people.amy, await oathtoolDue(people.amy.totpSecret));
    assert.equal(again.status, 302, again.body);
    const issued = await kit.exchange(kit.codeOf(again));
    assert.equal(issued.status, 200, issued.body);
    assert.ok(JSON.parse(issued.body).access_token, issued.body);
    assert.deepEqual(kit.rows().slice(before), [{ identity_id: 'amy', event: 'login_ok' }, { identity_id: 'amy', event: 'token_issued' }]);
  } finally {
    if (holder) await holder.release();
    if (g) await g.stop('SIGKILL');
    await inst.close();
  }
});

// A request refused 503 because its row cannot be written spends nothing it
// was given: the same request, repeated once the log is free, succeeds (the
// refresh token is no reused one, its family and access token live on; the
// code is still unexchanged; the one-time code is still unused).
test('a sign-in or token request refused for its access row spends nothing: the same request succeeds after', { skip }, async () => {
  const inst = await installation();
  let holder;
  let g;
  try {
    const kit = await signInGateway(inst);
    const cases = [
      { name: 'refresh', id: 'rae', prepare: async (p) => kit.tokens(p),
        send: (t) => kit.refresh(t.refresh_token), succeeded: 200,
        after: async (t, answer) => {
          const next = JSON.parse(answer.body);
          assert.equal(await kit.me(next.access_token), 200, 'the rotated access token');
          assert.equal(await kit.me(t.access_token), 200, 'the family was not revoked');
        } },
      { name: 'code exchange', id: 'cy', prepare: async (p) => {
          const signedIn = await kit.authorize(p, await oathtoolDue(p.totpSecret));
          assert.equal(signedIn.status, 302, signedIn.body);
          return kit.codeOf(signedIn);
        },
        send: (code) => kit.exchange(code), succeeded: 200,
        after: async (_, answer) => assert.equal(await kit.me(JSON.parse(answer.body).access_token), 200) },
      { name: 'password sign-in with its one-time code', id: 'tia',
        prepare: async (p) => oathtoolDue(p.totpSecret),
        send: (totp, p) => kit.authorize(p, totp), succeeded: 302,
        after: async (_, answer) => assert.equal((await kit.exchange(kit.codeOf(answer))).status, 200) },
      { name: 'first-login password change', id: 'flo',
        prepare: async (p) => {
          inst.cli(['identity', 'local-auth', 'set-password', p.id, '--temporary'], 'temporary pass 1\n');
          const setup = await kit.authorize({ ...p, password: 'temporary pass 1' }, await oathtoolDue(p.totpSecret));
          assert.equal(setup.status, 200, setup.body);
          return /name="setup_token" value="([^"]+)"/.exec(setup.body)[1];
        },
        send: (setupToken) => kit.changePassword(setupToken, 'permanent pass 2'), succeeded: 302,
        after: async () => assert.deepEqual(kit.rows(['password_changed']).slice(-1),
          [{ identity_id: 'flo', event: 'password_changed' }]) },
    ];
    for (const c of cases) c.person = await addPerson(inst, c.id);
    g = await startGateway(inst);
    for (const c of cases) {
      const given = await c.prepare(c.person);
      holder = await holdAccessLog(kit.db);
      const refused = await c.send(given, c.person);
      assert.equal(refused.status, 503, `${c.name}: ${refused.body}`);
      assert.deepEqual(JSON.parse(refused.body), unavailable, c.name);
      await holder.release();
      holder = null;
      const again = await c.send(given, c.person);
      assert.equal(again.status, c.succeeded, `${c.name}: ${again.body}`);
      await c.after(given, again);
    }
    assert.doesNotMatch(g.stderr, /refresh-token reuse detected/);
    assert.deepEqual(kit.rows(['token_revoked', 'login_fail']), []);
  } finally {
    if (holder) await holder.release();
    if (g) await g.stop('SIGKILL');
    await inst.close();
  }
});

// Another process holding a lock file of the sign-in store (the token
// store's, or the one-time codes' step lock): a request that needs it waits
// a bounded while, without holding the access log, then answers 503
// store_unavailable with nothing spent; meanwhile other people's requests
// that need the access log but not that lock are served, and so is a bearer
// check. Released, the same request succeeds (the refresh token is no reused
// one, the code is unexchanged, the one-time code unused).
test('a request whose sign-in store lock is held elsewhere is refused 503 without holding up anyone else, and spends nothing', { skip }, async () => {
  const inst = await installation();
  let g;
  let storeLock;
  try {
    const kit = await signInGateway(inst);
    // Another person's request that needs the access log but not the lock:
    // made ready before the lock is taken, sent while the request waits.
    const signsIn = async (p) => async () => {
      const a = await kit.authorize(p, await oathtoolDue(p.totpSecret));
      assert.equal(a.status, 302, a.body);
    };
    const refreshes = async (p) => {
      const t = await kit.tokens(p);
      return async () => {
        const r = await kit.refresh(t.refresh_token);
        assert.equal(r.status, 200, r.body);
      };
    };
    const cases = [
      { name: 'refresh', id: 'kai', lock: 'issued_tokens.json.lock', prepare: (p) => kit.tokens(p),
        send: (t) => kit.refresh(t.refresh_token), other: signsIn,
        after: async (t, again) => {
          assert.equal(again.status, 200, again.body);
          assert.equal(await kit.me(JSON.parse(again.body).access_token), 200);
          assert.equal(await kit.me(t.access_token), 200, 'the family was not revoked');
        } },
      { name: 'code exchange', id: 'cal', lock: 'issued_tokens.json.lock',
        prepare: async (p) => {
          const signedIn = await kit.authorize(p, await oathtoolDue(p.totpSecret));
          assert.equal(signedIn.status, 302, signedIn.body);
          return kit.codeOf(signedIn);
        },
        send: (code) => kit.exchange(code), other: signsIn,
        after: async (_, again) => {
          assert.equal(again.status, 200, again.body);
          assert.equal(await kit.me(JSON.parse(again.body).access_token), 200);
        } },
      { name: 'password sign-in with its one-time code', id: 'kit', lock: '.totp-step.lock',
        prepare: (p) => oathtoolDue(p.totpSecret), send: (code, p) => kit.authorize(p, code),
        other: refreshes,
        after: async (_, again) => {
          assert.equal(again.status, 302, again.body);
          assert.equal((await kit.exchange(kit.codeOf(again))).status, 200);
        } },
      // A token store without a generation is started under the token
      // store's lock before the one-time code is spent (every sign-in then
      // needs that lock, so no other one is sent meanwhile).
      { name: 'password sign-in against a token store without a generation', id: 'kim',
        lock: 'issued_tokens.json.lock',
        prepare: (p) => {
          const file = join(inst.dir, 'local_oauth', 'issued_tokens.json');
          const store = JSON.parse(readFileSync(file, 'utf8'));
          delete store.generation;
          writeFileSync(file, JSON.stringify(store));
          return oathtoolDue(p.totpSecret);
        },
        send: (code, p) => kit.authorize(p, code), other: async () => async () => {},
        after: async (_, again) => {
          assert.equal(again.status, 302, again.body);
          assert.equal((await kit.exchange(kit.codeOf(again))).status, 200);
        } },
    ];
    const watcher = await addPerson(inst, 'wes');
    for (const c of cases) {
      c.person = await addPerson(inst, c.id);
      c.bystander = await addPerson(inst, `${c.id}-other`);
    }
    g = await startGateway(inst);
    const watching = await kit.tokens(watcher);
    for (const c of cases) {
      const given = await c.prepare(c.person);
      const other = await c.other(c.bystander);
      storeLock = spawn('flock', [join(inst.dir, 'local_oauth', c.lock), '-c', 'echo held; cat'],
        { stdio: ['pipe', 'pipe', 'inherit'] });
      let out = '';
      storeLock.stdout.on('data', (d) => (out += d));
      const released = new Promise((resolve) => storeLock.on('close', resolve));
      await until('the store lock', () => out.includes('held'));
      const pending = c.send(given, c.person);
      // While it waits: a bearer check, and another person's request.
      assert.equal(await kit.me(watching.access_token), 200, c.name);
      await other();
      const refused = await pending;
      assert.equal(refused.status, 503, `${c.name}: ${refused.body}`);
      assert.equal(JSON.parse(refused.body).error, 'store_unavailable', c.name);
      assert.doesNotMatch(refused.body, /access_token|code=/, c.name);
      storeLock.stdin.end();
      await released;
      storeLock = null;
      await c.after(given, await c.send(given, c.person));
    }
    assert.match(g.stderr, /a sign-in store lock stayed held/);
    assert.doesNotMatch(g.stderr, /refresh-token reuse detected/);
    assert.deepEqual(kit.rows(['token_revoked', 'login_fail']), []);
  } finally {
    if (storeLock) storeLock.stdin.end();
    if (g) await g.stop('SIGKILL');
    await inst.close();
  }
});

// The caller's identity record is there but cannot be read: the user plane
// answers 503 store_unavailable (no path in the body, the path in the log),
// at once for a FIFO; only an absent record is 404 identity_not_found.
test('a user-plane caller whose identity record cannot be read is answered 503 store_unavailable, an absent one 404', { skip }, async () => {
  const inst = await installation();
  let g;
  try {
    const kit = await signInGateway(inst);
    const person = await addPerson(inst, 'uma');
    g = await startGateway(inst);
    const { access_token: token } = await kit.tokens(person);
    const record = join(inst.dir, 'identities', 'uma.toml');
    const kept = readFileSync(record);
    const api = async (path) => {
      const r = await fetch(`${kit.base}${path}`, { headers: { authorization: `Bearer ${token}` } });
      return { status: r.status, body: await r.text() };
    };
    const replace = (make) => { rmSync(record, { recursive: true, force: true }); make(); };
    const cases = [
      { kind: 'FIFO', make: () => execFileSync('mkfifo', [record]) },
      { kind: 'directory', make: () => mkdirSync(record) },
      { kind: 'dangling link', make: () => symlinkSync(join(inst.dir, 'nowhere.toml'), record) },
      { kind: 'link to a FIFO', make: () => { execFileSync('mkfifo', [`${record}.fifo`]); symlinkSync(`${record}.fifo`, record); } },
      { kind: 'invalid TOML', make: () => writeFileSync(record, 'kind = "human\n', { mode: 0o600 }) },
      { kind: 'empty file', make: () => writeFileSync(record, '', { mode: 0o600 }) },
    ];
    for (const c of cases) {
      replace(c.make);
      for (const path of ['/v1/user/me', '/v1/user/plugins']) {
        const a = await api(path);
        assert.equal(a.status, 503, `${c.kind} ${path}: ${a.body}`);
        const body = JSON.parse(a.body);
        assert.equal(body.error, 'store_unavailable', `${c.kind} ${path}`);
        assert.ok(!a.body.includes(inst.dir), `${c.kind} ${path}: ${a.body}`);
      }
      rmSync(`${record}.fifo`, { force: true });
    }
    assert.match(g.stderr, /identity record cannot be read.*uma\.toml/);
    replace(() => {});
    const absent = await api('/v1/user/me');
    assert.equal(absent.status, 404, absent.body);
    assert.equal(JSON.parse(absent.body).error, 'identity_not_found');
    replace(() => writeFileSync(record, kept, { mode: 0o600 }));
    assert.equal((await api('/v1/user/me')).status, 200);
  } finally {
    if (g) await g.stop('SIGKILL');
    await inst.close();
  }
});

// The server's own TOTP step lock unusable (a FIFO, a directory, a link at
// its name): the sign-in fails as the server's trouble, not the person's.
// The page sends them to their admin, the row says "sign-in failed" (no
// credential is blamed), the log names the file, and once the file is put
// right the same one-time code signs in.
test('a sign-in whose TOTP step lock is not a regular file is a server failure, and the code stays unspent', { skip }, async () => {
  const inst = await installation();
  let g;
  try {
    const kit = await signInGateway(inst);
    const person = await addPerson(inst, 'tom');
    g = await startGateway(inst);
    const lock = join(inst.dir, 'local_oauth', '.totp-step.lock');
    const target = join(inst.dir, 'link-target');
    writeFileSync(target, 'kept');
    const cases = [
      { kind: 'FIFO', make: () => execFileSync('mkfifo', [lock]) },
      { kind: 'directory', make: () => mkdirSync(lock) },
      { kind: 'link', make: () => symlinkSync(target, lock) },
    ];
    for (const c of cases) {
      rmSync(lock, { recursive: true, force: true });
      c.make();
      const code = await oathtoolDue(person.totpSecret);
      const refused = await kit.authorize(person, code);
      assert.equal(refused.status, 401, `${c.kind}: ${refused.body}`);
      assert.match(refused.body, /Sign-in failed\. Contact your admin\./, c.kind);
      assert.equal(refused.location, null);
      assert.match(g.stderr, /login failed \(admin path\).*\.totp-step\.lock/, c.kind);
      rmSync(lock, { recursive: true, force: true });
      const again = await kit.authorize(person, code);
      assert.equal(again.status, 302, `${c.kind}: ${again.body}`);
    }
    assert.equal(readFileSync(target, 'utf8'), 'kept');
    const failed = JSON.parse(execFileSync('sqlite3', ['-json', kit.db,
      "SELECT detail FROM events WHERE event = 'login_fail' ORDER BY id"], { encoding: 'utf8' }).trim() || '[]');
    assert.deepEqual(failed.map((r) => r.detail), cases.map(() => 'sign-in failed'));
  } finally {
    if (g) await g.stop('SIGKILL');
    await inst.close();
  }
});

// Sign-ins at once on a gateway that has read nothing from the keychain yet:
// each waits for the one keychain read of the sealed TOTP key under way and
// signs in (none takes "not read yet" for "absent" and fails as the server's
// trouble), and none waits on another's password check for the access log.
test('sign-ins at once on a freshly started gateway all succeed', { skip }, async () => {
  const inst = await installation();
  let g;
  try {
    const kit = await signInGateway(inst);
    const people = [];
    for (let i = 0; i < 8; ++i) people.push(await addPerson(inst, `at${i}`));
    g = await startGateway(inst);
    const codes = await Promise.all(people.map((p) => oathtoolDue(p.totpSecret)));
    const answers = await Promise.all(people.map((p, i) => kit.authorize(p, codes[i])));
    assert.deepEqual(answers.map((a) => a.status), people.map(() => 302), answers.map((a) => a.body.slice(0, 200)).join('\n'));
    assert.deepEqual(kit.rows(['login_ok']).length, people.length);
  } finally {
    if (g) await g.stop('SIGKILL');
    await inst.close();
  }
});

// Something other than a regular file beside the access log, where SQLite
// keeps its journal, WAL or WAL index: SQLite opens those by name (the
// journal read-only, which a FIFO blocks for good). Planted while the gateway
// runs or before it starts, the log is unavailable: token requests are
// refused 503 at once and spend nothing, /healthz answers, and
// once the name is cleared the same refresh token refreshes.
test('a FIFO, directory or link beside the access log makes it unavailable instead of hanging the gateway', { skip }, async () => {
  const inst = await installation();
  let g;
  try {
    const kit = await signInGateway(inst);
    const person = await addPerson(inst, 'jo');
    const target = join(inst.dir, 'link-target');
    writeFileSync(target, '');
    const kinds = [
      { kind: 'FIFO', make: (at) => execFileSync('mkfifo', [at]) },
      { kind: 'directory', make: (at) => mkdirSync(at) },
      { kind: 'link', make: (at) => symlinkSync(target, at) },
    ];
    g = await startGateway(inst);
    let { refresh_token: refresh } = await kit.tokens(person);
    const refusedThenServed = async (at, what) => {
      const refused = await kit.refresh(refresh);
      assert.equal(refused.status, 503, `${what}: ${refused.body}`);
      assert.deepEqual(JSON.parse(refused.body), unavailable, what);
      assert.equal((await fetch(`${kit.base}/healthz`)).status, 200, what);
      // Refused at the log's reservation, before any code is looked at: no
      // fresh time step is needed.
      const signIn = await kit.authorize(person, '000000');
      assert.equal(signIn.status, 503, `${what}: ${signIn.body}`);
      rmSync(at, { recursive: true, force: true });
      const again = await kit.refresh(refresh);
      assert.equal(again.status, 200, `${what}: ${again.body}`);
      refresh = JSON.parse(again.body).refresh_token;
    };
    // While it runs: the journal is the name a WAL store does not keep.
    for (const k of kinds) {
      const at = `${kit.db}-journal`;
      k.make(at);
      await refusedThenServed(at, `${k.kind} at -journal while running`);
    }
    // While it runs, the write-ahead log the gateway holds open taken from
    // under it by name (a FIFO swapped in over it, then removed): at most
    // one token request is refused; the next is served without a restart,
    // and what was recorded before is still there, whole.
    {
      const before = kit.rows().length;
      const wal = `${kit.db}-wal`;
      assert.ok(statSync(wal).size > 0, 'the rows wait in the log');
      execFileSync('mkfifo', [`${wal}.next`]);
      renameSync(`${wal}.next`, wal);
      rmSync(wal);
      let served = await kit.refresh(refresh);
      if (served.status === 503) served = await kit.refresh(refresh);
      assert.equal(served.status, 200, `the log moved while running: ${served.body}`);
      refresh = JSON.parse(served.body).refresh_token;
      assert.equal(kit.rows().length, before + 1);
      assert.equal(execFileSync('sqlite3', [kit.db, 'PRAGMA integrity_check'], { encoding: 'utf8' }).trim(), 'ok');
    }
    // At start-up, at each of the three names.
    for (const suffix of ['-journal', '-wal', '-shm']) {
      for (const k of kinds) {
        await g.stop('SIGINT');
        g = null;
        const at = `${kit.db}${suffix}`;
        rmSync(at, { force: true });
        k.make(at);
        g = await startGateway(inst);
        await refusedThenServed(at, `${k.kind} at ${suffix} at start-up`);
      }
    }
    assert.equal(readFileSync(target, 'utf8'), '');
    assert.doesNotMatch(g.stderr, /refresh-token reuse detected/);
  } finally {
    if (g) await g.stop('SIGKILL');
    await inst.close();
  }
});
