// The user plane through the built binary: the gateway in local_oauth mode
// behind a TLS front, people signed in with oauth4webapi as the desktop app
// (first-party client id, the user-plane resource, codes from oathtool), a
// phone of phone.mjs enrolling and signing, the stores read back with the
// project's own commands, sqlite3 and Node's crypto, and a connector's SDK
// session through /mcp calling a plugin installed from the MCP fixture.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import http from 'node:http';
import net from 'node:net';
import { readFileSync, writeFileSync, existsSync, readdirSync, statSync, realpathSync, rmSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import {
  BIN, installation, addPerson, pinnedProfile, writeGateway, freePort, startGateway, oathtool, killWorkers, until, workerPids,
} from './gateway_support.mjs';
import { makeTlsPair, request } from '../peers/idp.mjs';
import { startFront } from '../peers/https_front.mjs';
import { keygen, enrollBody, signPosture, payloadHash, PhoneHttp } from '../peers/phone.mjs';
import { filesHolding, scratchDir } from './scratch.mjs';

const skip = !BIN;
const FIXTURE = process.env.MCP_FIXTURE;
const here = new URL('.', import.meta.url).pathname;
const STANDIN = join(here, '..', 'peers', 'apns_standin.mjs');

let inst;
let tls;
let front;
let g;
let push;
const people = {};

// The push service's stand-in, reached by the fetch helper through its proxy.
async function pushStandIn() {
  const work = scratchDir('qm-up-apns-');
  const proc = spawn(process.execPath, [STANDIN, work], { stdio: ['ignore', 'pipe', 'inherit'] });
  let line = '';
  proc.stdout.on('data', (d) => (line += d));
  await until('the push stand-in', () => line.includes('\n') || proc.exitCode !== null, 30000);
  const info = JSON.parse(line);
  return {
    ...info,
    env: { HTTPS_PROXY: info.proxy, SSL_CERT_FILE: info.ca_file },
    events: () => (existsSync(info.events)
      ? readFileSync(info.events, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : []),
    stop: () => proc.kill('SIGTERM'),
  };
}

// A person's user-plane token, signed in through the front with oauth4webapi.
// `resource` and `register` as user_plane_token.mjs takes them.
function signIn(login, password, totp, clientId, { resource = `${front.base}/user`, register } = {}) {
  const input = { issuer: front.base, resource, login, password, totp, client_id: clientId, register };
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [join(here, 'user_plane_token.mjs'), JSON.stringify(input)],
      { env: { ...process.env, NODE_EXTRA_CA_CERTS: tls.caFile }, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (err += d));
    child.on('close', (code) => (code === 0 ? resolve(JSON.parse(out)) : reject(new Error(`sign-in exited ${code}: ${err}`))));
  });
}

async function api(method, path, { token, body, headers = {} } = {}) {
  const h = { ...headers };
  if (token) h.authorization = `Bearer ${token}`;
  let payload = body;
  if (body !== undefined && typeof body !== 'string') payload = JSON.stringify(body);
  if (payload !== undefined) h['content-type'] = 'application/json';
  const r = await request(`${front.base}${path}`, { method, headers: h, body: payload, ca: tls.ca });
  let json = null;
  try { json = JSON.parse(r.body); } catch { /* not JSON */ }
  return { ...r, json };
}

// A request straight to the gateway's port from another loopback address
// (abuse buckets key on the TCP peer).
function direct(from, method, path, { token, body } = {}) {
  return new Promise((resolve, reject) => {
    const headers = {};
    if (token) headers.authorization = `Bearer ${token}`;
    const req = http.request({ host: '127.0.0.1', port: g.port, method, path, headers, localAddress: from }, (res) => {
      let text = '';
      res.on('data', (d) => (text += d));
      res.on('end', () => resolve({ status: res.statusCode, body: text }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

// The gateway's access log is written by a batched writer: a row shows up
// within moments of its request, not before the answer.
function settledAccessRows(detail, count) {
  return until(`${count} access row(s) of ${detail}`, () => {
    const rows = accessRows(detail);
    return rows.length >= count ? rows : null;
  }, 10000);
}

function accessRows(detail) {
  const out = execFileSync('sqlite3', ['-cmd', '.timeout 5000', '-json', join(inst.dir, 'access_audit', 'access.db'),
    `SELECT identity_id, event, detail, outcome FROM events WHERE detail = '${detail}' ORDER BY id`], { encoding: 'utf8' });
  return out.trim() ? JSON.parse(out) : [];
}

// The creation stamp in a profile's file: the records of the profile carry it.
const profileStamp = (id) =>
  readFileSync(join(inst.dir, 'profiles', `${id}.toml`), 'utf8').match(/^incarnation = "([^"]+)"$/m)?.[1];

// A phone enrolled for `person` through the user plane; with `from`, straight
// to the gateway from that loopback address (an enrolment bucket of its own).
async function enrollPhone(person, extra = {}, from = null) {
  const key = await keygen();
  const body = await enrollBody({ key, identity_id: person.id, public_key_spki_b64: key.spki_b64, extra });
  const r = from
    ? await direct(from, 'POST', '/v1/user/devices/enroll', { token: person.token, body: JSON.stringify(body) })
    : await api('POST', '/v1/user/devices/enroll', { token: person.token, body });
  if (from) r.json = JSON.parse(r.body);
  assert.equal(r.status, 200, r.body);
  // The phone's own calls (fetch) go to the gateway's port directly.
  return { key, enrolled: r.json, phone: new PhoneHttp(g.base, key, r.json) };
}

before(async () => {
  if (skip) return;
  inst = await installation('qm-up-');
  tls = makeTlsPair(scratchDir('qm-up-tls-'), 'front');
  const gport = await freePort();
  front = await startFront({ tls, target: `http://127.0.0.1:${gport}` });
  writeGateway(inst.dir, { enabled: true, port: gport, auth_mode: 'local_oauth', issuer: front.base, audience: `${front.base}/mcp/` });
  for (const id of ['amy', 'bo', 'cy']) people[id] = await addPerson(inst, id);
  // amy and bo have their remote instance pinned; cy has none (below).
  for (const id of ['amy', 'bo']) {
    inst.cli(['identity', 'ensure-remote', id]);
    people[id].profile = pinnedProfile(inst, id);
  }
  // Push configured: the smoke test nudges the profile's push-registered phones.
  push = await pushStandIn();
  writeFileSync(join(inst.dir, 'approval.toml'), `[mobile_app.apns]\nkey_path = "${push.keys.KEYLF00001}"\n` +
    'key_id = "KEYLF00001"\nteam_id = "TEAM42"\ntopic = "com.example.approve"\n');
  killWorkers(inst.dir);
  g = await startGateway(inst, push.env);
  for (const p of Object.values(people)) {
    const tokens = await signIn(p.login, p.password, oathtool(p.totpSecret));
    assert.ok(tokens.access_token, JSON.stringify(tokens));
    p.token = tokens.access_token;
  }
  // cy keeps a token but loses the pin (a sign-in through the gateway pins
  // the person's instance, so the pin goes after it).
  const cyFile = join(inst.dir, 'identities', 'cy.toml');
  writeFileSync(cyFile, readFileSync(cyFile, 'utf8').replace(/^remote_profile_id\s*=.*$/m, ''));
  assert.equal(pinnedProfile(inst, 'cy') ?? null, null);
});

after(async () => {
  if (g) await g.stop('SIGKILL');
  if (front) await front.close();
  if (push) push.stop();
  if (inst) await inst.close();
});

test('session probe, and who may hold a user-plane token', { skip }, async () => {
  const amy = people.amy;
  const s = await api('GET', '/v1/user/session', { token: amy.token });
  assert.equal(s.status, 200, s.body);
  assert.equal(s.body, JSON.stringify({ audience: `${front.base}/user`, identity_id: 'amy', plane: 'user' }));
  assert.deepEqual(await settledAccessRows('GET /v1/user/session', 1), [{ identity_id: 'amy', event: 'mcp_access', detail: 'GET /v1/user/session', outcome: 'ok' }]);
  // A connector (not a first-party client) asking for the user-plane resource
  // is refused at sign-in.
  const connector = await signIn(amy.login, amy.password, oathtool(amy.totpSecret), 'qmc_000000000000000000000000');
  assert.equal(connector.status, 400, JSON.stringify(connector));
  // Without a token, and with a token of the user plane at the MCP path.
  assert.equal((await api('GET', '/v1/user/me')).status, 401);
  const mcp = await api('POST', '/mcp', { token: amy.token, body: { jsonrpc: '2.0', id: 1, method: 'ping' } });
  assert.equal(mcp.status, 401);
});

test('device enrollment', { skip }, async () => {
  const { amy, cy } = people;
  const key = await keygen();
  const body = (identity_id, extra) => enrollBody({ key, identity_id, public_key_spki_b64: key.spki_b64, extra });
  const cases = [
    { what: 'no token', token: undefined, body: await body('amy'), status: 401, answer: { error: 'unauthorized' } },
    { what: 'an empty array', token: amy.token, body: [], status: 400, answer: { error: 'invalid_enroll_body' } },
    { what: 'an empty object', token: amy.token, body: {}, status: 400, answer: { error: 'invalid_enroll_body' } },
    { what: 'blank key members', token: amy.token, body: { public_key_spki_b64: '  ', pop_signature: ' ' }, status: 400,
      answer: { error: 'bad_request', message: 'public_key_spki_b64 and pop_signature are required' } },
    { what: 'a proof naming another identity', token: amy.token, body: await body('bo'), status: 401,
      answer: { error: 'unauthorized', message: 'proof-of-possession signature invalid' } },
    { what: 'an identity without a pin', token: cy.token, body: await body('cy'), status: 403,
      answer: { error: 'forbidden', message: 'identity has no remote_profile_id pin; admin must set one before enroll' } },
    // A label every listing of phones shows is checked at the door.
    { what: 'a label with a line feed and an escape code', token: amy.token,
      body: await body('amy', { device_label: 'Amy\n\u001b[2Jphone' }), status: 400,
      answer: { error: 'bad_request', message: 'device_label holds a control or invisible character' } },
    { what: 'a label past its bound', token: amy.token, body: await body('amy', { device_label: 'x'.repeat(129) }), status: 400,
      answer: { error: 'bad_request', message: 'device_label is longer than 128 bytes' } },
    { what: 'a label with U+2028', token: amy.token, body: await body('amy', { device_label: 'a\u2028b' }), status: 400,
      answer: { error: 'bad_request', message: 'device_label holds a control or invisible character' } },
    { what: 'a label with a Hangul filler, shown as a blank', token: amy.token,
      body: await body('amy', { device_label: 'Amy\u3164phone' }), status: 400,
      answer: { error: 'bad_request', message: 'device_label holds a control or invisible character' } },
  ];
  for (const c of cases) {
    const r = await api('POST', '/v1/user/devices/enroll', { token: c.token, body: c.body });
    assert.equal(r.status, c.status, `${c.what}: ${r.body}`);
    assert.deepEqual(r.json, c.answer, c.what);
  }
  // A client-named profile is ignored: the device is bound to the pinned one.
  const ok = await api('POST', '/v1/user/devices/enroll', { token: amy.token, body: await body('amy', { profile_id: 'elsewhere' }) });
  assert.equal(ok.status, 200, ok.body);
  assert.deepEqual(Object.keys(ok.json), ['device_id', 'device_token', 'enrollment_assurance', 'host_instance',
    'identity_id', 'profile_id', 'token_expires_at']);
  assert.equal(ok.json.profile_id, amy.profile);
  assert.equal(ok.json.identity_id, 'amy');
  // The phone's own token works on the app surface.
  const phone = new PhoneHttp(g.base, key, ok.json);
  assert.equal((await phone.pending()).status, 200);
  assert.equal((await settledAccessRows('POST /v1/user/devices/enroll', 1)).length, 1);

  // From another address: 15 attempts within the window, whatever they
  // answer, then the 16th is refused.
  for (let i = 1; i <= 15; i++) {
    const r = await direct('127.0.0.3', 'POST', '/v1/user/devices/enroll', { token: amy.token, body: '{}' });
    assert.equal(r.status, 400, `attempt ${i}: ${r.body}`);
  }
  const limited = await direct('127.0.0.3', 'POST', '/v1/user/devices/enroll', { token: amy.token, body: JSON.stringify(await body('amy')) });
  assert.equal(limited.status, 429, limited.body);
  assert.equal(accessRows('POST /v1/user/devices/enroll').length, 1);
});

test('account: person fields, avatars, password and second factors', { skip }, async () => {
  const bo = people.bo;
  const me = await api('GET', '/v1/user/me', { token: bo.token });
  assert.equal(me.status, 200, me.body);
  assert.deepEqual(Object.keys(me.json), ['identity_id', 'display_name', 'kind', 'primary_email', 'avatar_rel', 'locale',
    'timezone', 'profile_id', 'auth', 'approval_method']);
  assert.deepEqual(me.json.auth, { has_password: true, must_change_password: false, totp_enrolled: true,
    passkey_enrolled: false, has_2fa: true });
  assert.equal(me.json.profile_id, bo.profile);

  const png = (n) => Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47]), Buffer.alloc(n - 4, 7)]);
  const jpeg = (n) => Buffer.concat([Buffer.from([0xff, 0xd8, 0xff]), Buffer.alloc(n - 3, 9)]);
  const patch = (body) => api('PATCH', '/v1/user/me', { token: bo.token, body });
  const cases = [
    { body: { display_name: ' ß ' }, status: 400, error: 'invalid_display_name' },
    { body: { display_name: ' 名前 ', locale: ' de-CH ' }, status: 200 },
    { body: { bio: '€'.repeat(2000) }, status: 200 },
    { body: { bio: '€'.repeat(2001) }, status: 400, error: 'bio_too_long' },
    { body: { avatar_b64: png(31).toString('base64') }, status: 400, error: 'avatar_too_small' },
    { body: { avatar_b64: png(204801).toString('base64') }, status: 400, error: 'avatar_too_large' },
    { body: { avatar_b64: png(32).toString('base64') }, status: 200 },
    { body: { avatar_b64: png(204800).toString('base64') }, status: 200, avatar: [png(204800), 'image/png'] },
    { body: { avatar_b64: jpeg(64).toString('base64url') }, status: 200, avatar: [jpeg(64), 'image/jpeg'] },
  ];
  for (const c of cases) {
    const r = await patch(c.body);
    assert.equal(r.status, c.status, `${JSON.stringify(c.body).slice(0, 60)}: ${r.body.slice(0, 200)}`);
    if (c.error) assert.equal(r.json.error, c.error);
    if (!c.avatar) continue;
    const got = await request(`${front.base}/v1/user/me/avatar`, { headers: { authorization: `Bearer ${bo.token}` }, ca: tls.ca,
      encoding: 'latin1' });
    assert.equal(got.headers['content-type'], c.avatar[1]);
    assert.equal(createHash('sha256').update(readFileSync(join(inst.dir, 'identities', r.json.avatar_rel))).digest('hex'),
      createHash('sha256').update(c.avatar[0]).digest('hex'));
  }
  const after = (await api('GET', '/v1/user/me', { token: bo.token })).json;
  assert.equal(after.display_name, '名前');
  assert.equal(after.locale, 'de-CH');
  assert.equal(after.avatar_rel, 'avatars/bo.jpg');
  const avatars = join(inst.dir, 'identities', 'avatars');
  assert.deepEqual(readdirSync(avatars).sort(), ['bo.jpg', 'bo.png']);
  assert.equal(statSync(avatars).mode & 0o777, 0o700);
  assert.equal(statSync(join(avatars, 'bo.jpg')).mode & 0o777, 0o600);
  // A hand-edited reference to another person's picture is not served.
  const file = join(inst.dir, 'identities', 'bo.toml');
  writeFileSync(file, readFileSync(file, 'utf8').replace('avatars/bo.jpg', 'avatars/amy.png'));
  const stolen = await api('GET', '/v1/user/me/avatar', { token: bo.token });
  assert.equal(stolen.status, 403);
  assert.equal(stolen.json.error, 'avatar_path');

  // Password: too short, then changed for real.
  const weak = await api('POST', '/v1/user/me/password', { token: bo.token, body: { current_password: bo.password, new_password: 'ninechars' } });
  assert.equal(weak.status, 400);
  assert.equal(weak.json.error, 'weak_password');
  const wrong = await api('POST', '/v1/user/me/password', { token: bo.token, body: ['not it', 'a new good password'] });
  assert.equal(wrong.json.error, 'bad_password');

  // TOTP for a login of two words: the URI's label, then a sign-in with it.
  const record = join(inst.dir, 'local_oauth', 'users', 'bo.json');
  const user = JSON.parse(readFileSync(record, 'utf8'));
  user.login = 'Bo Brown';
  writeFileSync(record, JSON.stringify(user, null, 2));
  const enrolled = await api('POST', '/v1/user/me/totp/enroll', { token: bo.token });
  assert.equal(enrolled.status, 200, enrolled.body);
  assert.deepEqual(Object.keys(enrolled.json), ['account', 'issuer', 'ok', 'otpauth_url', 'totp_secret']);
  assert.equal(enrolled.json.account, 'Bo Brown');
  assert.equal(enrolled.json.otpauth_url,
    `otpauth://totp/Quillmere%3ABo%20Brown?secret=${enrolled.json.totp_secret}&issuer=Quillmere&digits=6&period=30`);
  const again = await signIn('bo', bo.password, oathtool(enrolled.json.totp_secret));
  assert.ok(again.access_token, JSON.stringify(again));
  for (let i = 0; i < 2; i++) {
    const reset = await api('POST', '/v1/user/me/totp/reset', { token: bo.token });
    assert.equal(reset.body, '{"ok":true,"totp_enrolled":false}');
  }
  const cleared = await api('POST', '/v1/user/me/passkey/clear', { token: bo.token });
  assert.equal(cleared.body, '{"ok":true,"passkey_enrolled":false}');
});

// The patch digest as a client computes it: sorted keys, compact JSON.
function patchDigest(actions, allowDesktop, remoteWrite) {
  const a = {};
  for (const k of Object.keys(actions ?? {}).map((k) => k.trim()).sort()) {
    const v = actions[Object.keys(actions).find((x) => x.trim() === k)];
    a[k] = v === null ? null : { gated: v.gated };
  }
  const text = JSON.stringify({ actions: a, allow_desktop_for_intense: allowDesktop ?? null, remote_write: remoteWrite ?? null });
  return createHash('sha256').update(text, 'utf8').digest('hex');
}

test('posture: tightening is free, loosening needs a device signature', { skip }, async () => {
  const amy = people.amy;
  const { key, enrolled } = await enrollPhone(amy);
  const put = (body) => api('PUT', '/v1/user/posture', { token: amy.token, body });
  const now = () => Math.floor(Date.now() / 1000);
  const signed = async (body, { signedAt = now(), device = enrolled.device_id, digest } = {}) => {
    const d = digest ?? patchDigest(body.actions, body.allow_desktop_for_intense, body.remote_write);
    const { signature } = await signPosture({ key, identity_id: 'amy', profile_id: amy.profile, device_id: device,
      signed_at: signedAt, patch_digest: d });
    return { ...body, device_id: ` ${device} `, signed_at: signedAt, signature };
  };

  const start = await api('GET', '/v1/user/posture', { token: amy.token });
  assert.equal(start.status, 200, start.body);
  assert.equal(start.json.profile_id, amy.profile);
  assert.deepEqual(start.json.overlay, { actions: {}, allow_desktop_for_intense: null, corrupt: false, mode: null, remote_write: null });

  // Tightening: ceremony fields are ignored, even a made-up device.
  const tightenBody = { actions: { ' acme:wipe ': { gated: true }, 'acme:export': { gated: true } } };
  const t = await put({ ...tightenBody, device_id: 'nope', signed_at: 0, signature: 'x' });
  assert.equal(t.status, 200, t.body);
  assert.equal(t.json.change_class, 'tighten');
  assert.equal(t.json.ceremony_device, null);
  assert.equal(t.json.patch_digest, patchDigest(tightenBody.actions));
  assert.deepEqual(t.json.posture.overlay.actions, { 'acme:export': { gated: true }, 'acme:wipe': { gated: true } });

  const loosen = { actions: { 'acme:wipe': { gated: false } }, remote_write: 'propose' };
  const refusals = [
    { what: 'no ceremony', body: loosen, error: 'ceremony_required' },
    { what: 'a removed rule without ceremony', body: { actions: { 'acme:export': null } }, error: 'ceremony_required' },
    { what: 'tighten one, loosen another', body: { actions: { 'acme:new': { gated: true } }, allow_desktop_for_intense: true },
      error: 'ceremony_required' },
    { what: 'signed 121 s ago', body: await signed(loosen, { signedAt: now() - 121 }), error: 'ceremony_expired' },
    { what: 'another digest', body: await signed(loosen, { digest: patchDigest({ ...loosen.actions, 'x:y': null }, null, 'propose') }),
      error: 'ceremony_invalid' },
    { what: 'an unknown device', body: await signed(loosen, { device: 'dev_unknown' }), error: 'device_not_found', status: 404 },
    { what: 'a bad action key', body: { actions: { 'no-colon': { gated: true } } }, error: 'invalid_action_key', status: 400 },
    { what: 'an action key with a line feed and an escape code',
      body: { actions: { 'psa:psa_ticket_note\u001b[8m\npsa:psa_ticket_create': { gated: true } } }, error: 'invalid_action_key', status: 400 },
    { what: 'an action key with NUL', body: { actions: { 'psa:x\u0000y': { gated: true } } }, error: 'invalid_action_key', status: 400 },
    { what: 'an action key past its bound', body: { actions: { [`psa:${'a'.repeat(129)}`]: { gated: true } } }, error: 'invalid_action_key',
      status: 400 },
    { what: 'an action key whose plugin is no plugin id', body: { actions: { 'P S A:x': { gated: true } } }, error: 'invalid_action_key',
      status: 400 },
    { what: 'a capital remote_write', body: { remote_write: 'Off' }, error: 'invalid_remote_write', status: 400 },
    { what: 'only ceremony fields', body: { device_id: 'd', signed_at: 1, signature: 's' }, error: 'empty_patch', status: 400 },
  ];
  for (const c of refusals) {
    const r = await put(c.body);
    assert.equal(r.status, c.status ?? 403, `${c.what}: ${r.body}`);
    assert.equal(r.json.error, c.error, c.what);
  }
  assert.equal((await api('GET', '/v1/user/posture', { token: amy.token })).body,
    (await api('GET', '/v1/user/posture', { token: amy.token })).body);

  // Signed 120 s ahead of the host clock: accepted.
  const ok = await put(await signed(loosen, { signedAt: now() + 120 }));
  assert.equal(ok.status, 200, ok.body);
  assert.equal(ok.json.change_class, 'loosen');
  assert.equal(ok.json.ceremony_device, enrolled.device_id);
  assert.equal(ok.json.patch_digest, patchDigest(loosen.actions, null, 'propose'));
  assert.equal(ok.json.posture.overlay.remote_write, 'propose');
  assert.deepEqual(ok.json.posture.overlay.actions['acme:wipe'], { gated: false });
  // The same values again: no change, written through the writer all the same.
  const same = await put({ actions: { 'acme:wipe': { gated: false } } });
  assert.equal(same.json.change_class, 'none');

  // Devices that may not sign: one of another profile, and a revoked one
  // (revoked is told before the profile).
  const bo = people.bo;
  const boPhone = await enrollPhone(bo);
  const other = { ...loosen, allow_desktop_for_intense: true };
  const foreign = await put(await signed(other, { device: boPhone.enrolled.device_id }));
  assert.equal(foreign.json.error, 'device_profile_mismatch', foreign.body);
  assert.equal((await api('DELETE', `/v1/user/devices/${boPhone.enrolled.device_id}`, { token: bo.token })).status, 200);
  const revoked = await put(await signed(other, { device: boPhone.enrolled.device_id }));
  assert.equal(revoked.json.error, 'device_revoked', revoked.body);
});

test('devices: list, revoke, and a smoke test decided on the phone', { skip }, async () => {
  const amy = people.amy;
  const bo = people.bo;
  const mine = await enrollPhone(amy);
  const theirs = await enrollPhone(bo);
  const list = await api('GET', '/v1/user/devices', { token: amy.token });
  assert.equal(list.status, 200, list.body);
  assert.equal(list.json.approval_method, 'enrolled_devices');
  assert.ok(list.json.items.some((d) => d.device_id === mine.enrolled.device_id));
  assert.ok(!list.json.items.some((d) => d.device_id === theirs.enrolled.device_id));
  assert.deepEqual(Object.keys(list.json.items[0]), ['created_at', 'device_id', 'enclave_backed', 'enrollment_assurance',
    'label', 'platform', 'profile_id']);
  assert.equal((await api('GET', '/v1/user/approval', { token: amy.token })).body, list.body);
  for (const [method, path] of [['DELETE', ''], ['POST', '/smoke-test']]) {
    const r = await api(method, `/v1/user/devices/${theirs.enrolled.device_id}${path}`, { token: amy.token });
    assert.equal(r.status, 403, r.body);
    assert.equal(r.json.error, 'not_owner');
  }

  const pushToken = 'c3'.repeat(32);
  assert.equal((await mine.phone.registerPush(pushToken, 'sandbox')).status, 200);
  const before = Math.floor(Date.now() / 1000);
  const smoke = await api('POST', `/v1/user/devices/${mine.enrolled.device_id}/smoke-test`, { token: amy.token });
  assert.equal(smoke.status, 200, smoke.body);
  assert.match(smoke.json.request_id, /^apr_smoke_[0-9a-f]{12}$/);
  assert.equal(smoke.json.profile_id, amy.profile);
  assert.ok(smoke.json.expires_at >= before + 90 && smoke.json.expires_at <= Math.floor(Date.now() / 1000) + 90, smoke.body);
  const stored = JSON.parse(readFileSync(join(inst.dir, 'mobile_app', 'pending', `${smoke.json.request_id}.json`), 'utf8'));
  assert.equal(stored.payload_hash, smoke.json.payload_hash);
  assert.equal(payloadHash(stored.payload), smoke.json.payload_hash);
  assert.equal(stored.payload.expires_at, smoke.json.expires_at);

  // The phone was nudged through the fetch helper.
  const nudge = await until('the nudge', () => push.events().find((e) => e.type === 'push' &&
    e.headers['apns-collapse-id'] === smoke.json.request_id));
  assert.equal(nudge.device, pushToken);
  assert.equal(nudge.status, 200, JSON.stringify(nudge));
  assert.equal(nudge.payload.request_id, smoke.json.request_id);

  // The phone sees it and decides it; it then shows as decided.
  const pending = await mine.phone.pending();
  assert.equal(pending.status, 200, pending.text);
  assert.ok(JSON.stringify(pending.json).includes(smoke.json.request_id), pending.text);
  const envelope = (await mine.phone.request(smoke.json.request_id)).json;
  const verdict = await mine.phone.postVerdict(await mine.phone.verdictFor(envelope, 'approve'));
  assert.ok([200, 201].includes(verdict.status), verdict.text);
  const history = await mine.phone.history();
  assert.ok(history.text.includes(smoke.json.request_id), history.text);
  // The decided smoke test leads the profile's activity list.
  const activity = await api('GET', '/v1/user/activity', { token: amy.token });
  assert.equal(activity.status, 200, activity.body);
  assert.equal(activity.json.items[0]?.request_id, smoke.json.request_id, activity.body);
  assert.equal(activity.json.items[0].outcome, 'approved', activity.body);

  // Revoked: no longer listed, no test request, revoking again is fine.
  for (let i = 0; i < 2; i++) {
    const del = await api('DELETE', `/v1/user/devices/${mine.enrolled.device_id}/`, { token: amy.token });
    assert.deepEqual(del.json, { device_id: mine.enrolled.device_id, ok: true, revoked: true });
  }
  const gone = await api('POST', `/v1/user/devices/${mine.enrolled.device_id}/smoke-test`, { token: amy.token });
  assert.equal(gone.json.error, 'device_revoked');
  assert.ok(!(await api('GET', '/v1/user/devices', { token: amy.token })).json.items.some((d) => d.device_id === mine.enrolled.device_id));
});

// `count` calls of `fn(i)`, `width` at a time.
async function pool(count, width, fn) {
  let next = 0;
  await Promise.all(Array.from({ length: width }, async () => {
    while (next < count) await fn(next++);
  }));
}

function runAsync(args, input) {
  return new Promise((resolve) => {
    const child = spawn(BIN, args, { env: inst.env, stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (err += d));
    child.on('close', (code) => resolve({ code, out, err }));
    child.stdin.end(input ?? '');
  });
}

test('plugins and credentials: key names only, merges that never drop keys, the worker restarted', { skip }, async () => {
  const { amy, bo, cy } = people;
  const secret = `cred-${Date.now().toString(16)}-value`;
  inst.cli(['profile', 'plugins', amy.profile, '--set', 'psa,ghost']);
  inst.cli(['profile', 'plugins', bo.profile, '--set', '']);
  const put = (plugin, body, method = 'PUT', token = amy.token) => api(method, `/v1/user/plugins/${plugin}/credentials`, { token, body });
  const listed = await api('GET', '/v1/user/plugins', { token: amy.token });
  assert.equal(listed.body, JSON.stringify({ items: [
    { configured: false, credential_keys: [], plugin_id: 'psa' },
    { configured: false, credential_keys: [], plugin_id: 'ghost' }], profile_id: amy.profile }));

  const k128 = 'k'.repeat(128);
  const cases = [
    { what: 'case differs from the allowlist', plugin: 'PSA', body: { credentials: {} }, status: 403,
      answer: { error: 'plugin_not_on_profile', message: 'plugin is not on your pinned profile' } },
    { what: 'not on the profile', plugin: 'other', body: { credentials: {} }, status: 403,
      answer: { error: 'plugin_not_on_profile', message: 'plugin is not on your pinned profile' } },
    { what: 'a blank key', plugin: 'ghost', body: { credentials: { '   ': 'x', ok: 'y' } }, status: 400,
      answer: { error: 'invalid_key', message: 'bad credential key "": it is empty' } },
    { what: 'a 129-byte key', plugin: 'ghost', body: { credentials: { [`${k128}k`]: 'x' } }, status: 400,
      answer: { error: 'invalid_key', message: `bad credential key "${k128}k": it is longer than 128 bytes` } },
    // The command line's rule of a key: nothing an export line or a listing
    // would read as more than one key.
    { what: 'a key with a quote and a line feed', plugin: 'ghost', body: { credentials: { 'note"\nQUILLMERE_RMM_API_KEY': 'x' } },
      status: 400, answer: { error: 'invalid_key',
        message: 'bad credential key "note\\"\\nQUILLMERE_RMM_API_KEY": it holds a control or invisible character' } },
    { what: 'a key with = and a quote', plugin: 'ghost', body: { credentials: { 'a="b': 'x' } }, status: 400,
      answer: { error: 'invalid_key', message: 'bad credential key "a=\\"b": it holds a character other than letters, digits, `_`, `.` and `-`' } },
    { what: 'a key with DEL', plugin: 'ghost', body: { credentials: { 'key\u007f': 'x' } }, status: 400,
      answer: { error: 'invalid_key', message: 'bad credential key "key\\u{7f}": it holds a control or invisible character' } },
    { what: 'a key with a grapheme joiner, shown as nothing', plugin: 'ghost', body: { credentials: { 'api\u034ftoken': 'x' } },
      status: 400, answer: { error: 'invalid_key',
        message: 'bad credential key "api\\u{34f}token": it holds a control or invisible character' } },
    { what: 'a value that is no string', plugin: 'ghost', body: { credentials: { a: 1 } }, status: 400, answer: { error: 'invalid_body' } },
    { what: 'trimmed keys, the later of two alike wins', plugin: 'ghost',
      body: { credentials: { ' region ': 'first', 'region ': 'second', api_key: secret, [k128]: 'x' } }, status: 200,
      answer: { credential_keys: ['api_key', k128, 'region'].sort(), ok: true, plugin_id: 'ghost', profile_id: amy.profile } },
    { what: 'an empty merge keeps what is stored', plugin: 'ghost', method: 'POST', body: { credentials: {}, merge: true }, status: 200,
      answer: { credential_keys: ['api_key', k128, 'region'].sort(), ok: true, plugin_id: 'ghost', profile_id: amy.profile } },
    { what: 'a merge adds a key', plugin: 'ghost', body: { credentials: { zone: 'z' }, merge: true }, status: 200,
      answer: { credential_keys: ['api_key', k128, 'region', 'zone'].sort(), ok: true, plugin_id: 'ghost', profile_id: amy.profile } },
    { what: 'without merge the set is replaced', plugin: 'psa', body: { credentials: { api_key: secret } }, status: 200,
      answer: { credential_keys: ['api_key'], ok: true, plugin_id: 'psa', profile_id: amy.profile } },
    { what: 'an empty set without merge', plugin: 'psa', body: { credentials: {} }, status: 200,
      answer: { credential_keys: [], ok: true, plugin_id: 'psa', profile_id: amy.profile } },
    { what: 'a profile with an empty allowlist', plugin: 'psa', token: bo.token, body: { credentials: {} }, status: 403,
      answer: { error: 'plugin_not_on_profile', message: 'plugin is not on your pinned profile' } },
    { what: 'no pinned profile', plugin: 'psa', token: cy.token, body: { credentials: {} }, status: 403,
      answer: { error: 'no_profile', message: 'identity has no pinned remote_profile_id; admin must assign a composition profile' } },
  ];
  for (const c of cases) {
    const r = await put(c.plugin, c.body, c.method, c.token);
    assert.equal(r.status, c.status, `${c.what}: ${r.body}`);
    assert.deepEqual(r.json, c.answer, c.what);
    assert.ok(!r.body.includes(secret), c.what);
  }
  const after = await api('GET', '/v1/user/plugins', { token: amy.token });
  assert.deepEqual(after.json.items.map((i) => [i.plugin_id, i.configured, i.credential_keys.length]), [['psa', false, 0], ['ghost', true, 4]]);
  assert.deepEqual((await api('GET', '/v1/user/plugins', { token: bo.token })).json, { items: [], profile_id: bo.profile });
  // The stored keys as the plugin config commands see them.
  assert.ok(inst.cli(['plugin', 'config', 'get', 'ghost', '--profile', amy.profile, '--json']).includes('"zone"'));

  // 50 merges from each of two HTTP clients and from `plugin config set
  // --merge`, all at once: every key remains. A write the busy keyring
  // refuses (503, or the command's failure) is tried again: what is under
  // test is that no written key is lost.
  const keys = [];
  const retried = async (write) => {
    for (let attempt = 1; ; attempt++) {
      const r = await write();
      if (r.ok) return;
      assert.ok(attempt < 5 && r.busy, r.text);
      await new Promise((resolve) => setTimeout(resolve, 200 * attempt));
    }
  };
  const httpMerge = (key) => retried(async () => {
    const r = await put('ghost', { credentials: { [key]: 'v' }, merge: true });
    return { ok: r.status === 200, busy: r.status === 503, text: r.body };
  });
  const cliMerge = (key) => retried(async () => {
    const r = await runAsync(['plugin', 'config', 'set', 'ghost', '--profile', amy.profile, '--merge'], JSON.stringify({ [key]: 'v' }));
    return { ok: r.code === 0, busy: /keychain/i.test(r.err + r.out), text: r.err + r.out };
  });
  await Promise.all([
    pool(50, 2, (i) => { keys.push(`a${i}`); return httpMerge(`a${i}`); }),
    pool(50, 2, (i) => { keys.push(`b${i}`); return httpMerge(`b${i}`); }),
    pool(50, 2, (i) => { keys.push(`c${i}`); return cliMerge(`c${i}`); }),
  ]);
  const merged = (await api('GET', '/v1/user/plugins', { token: amy.token })).json.items.find((i) => i.plugin_id === 'ghost');
  for (const k of keys) assert.ok(merged.credential_keys.includes(k), `key ${k} was dropped`);

  // A credential write stops the profile's running worker, so the next
  // request starts one that loads the new values.
  inst.cli(['transport', 'gateway', 'reconcile', '--confirm']);
  const port = Number(/upstream = "http:\/\/127\.0\.0\.1:(\d+)"/.exec(readFileSync(join(inst.dir, 'gateway.toml'), 'utf8').split(amy.profile)[1])[1]);
  // Workers serve only while the local transport is enabled.
  writeFileSync(join(inst.dir, 'transport.toml'), 'enabled = true\n');
  const worker = spawn(BIN, ['transport', 'http', 'serve', '--profile', amy.profile, '--port', String(port)],
    { env: inst.env, stdio: 'ignore', detached: true });
  const accepting = () => new Promise((resolve) => {
    const sock = net.connect(port, '127.0.0.1', () => { sock.destroy(); resolve(true); });
    sock.on('error', () => resolve(false));
  });
  // Up means this worker listens on the port, not merely that something accepts there.
  const listeners = () => {
    const r = spawnSync('ss', ['-ltnpH', `sport = :${port}`], { encoding: 'utf8' });
    return [...r.stdout.matchAll(/pid=(\d+),/g)].map((m) => Number(m[1]));
  };
  await until(`worker ${worker.pid} to listen on port ${port}`, () => {
    if (worker.exitCode !== null) throw new Error(`the worker exited with ${worker.exitCode}`);
    return listeners().includes(worker.pid);
  }, 30000);
  assert.equal((await put('ghost', { credentials: { api_key: secret }, merge: true })).status, 200);
  await until('the worker to be stopped', () => !workerPids(inst.dir).includes(worker.pid), 15000);
  assert.ok(g.stderr.split('\n').some((l) => l.includes('stopped HTTP worker process to reload its credentials') && l.includes(amy.profile)), g.stderr);
  assert.equal(await accepting(), false);

  // No value in the gateway's log or any file of the configuration directory.
  assert.ok(!g.stderr.includes(secret));
  assert.deepEqual(filesHolding(inst.dir, secret), [], 'a credential value is in a file');
});

// The MCP SDK's client (gateway_client.mjs) as a process trusting the test CA.
function sdkClient(input) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [join(here, 'gateway_client.mjs'), JSON.stringify(input)],
      { env: { ...process.env, NODE_EXTRA_CA_CERTS: tls.caFile }, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (err += d));
    child.on('close', (code) => (code === 0 ? resolve(JSON.parse(out)) : reject(new Error(`client exited ${code}: ${err}`))));
  });
}

test('credentials stored while the worker serves reach its next tool call', { skip: skip || !FIXTURE }, async () => {
  // di's pinned profile allows the signed test plugin psa, whose manifest
  // declares a configuration schema (base_url plain, api_key secret) and
  // whose ticket_echo answers with the configuration it was started with.
  // Workers serve only while the local transport is enabled.
  writeFileSync(join(inst.dir, 'transport.toml'), 'enabled = true\n');
  const di = await addPerson(inst, 'di');
  inst.cli(['identity', 'ensure-remote', 'di']);
  di.profile = pinnedProfile(inst, 'di');
  const pkg = scratchDir('qm-up-psa-');
  execFileSync(FIXTURE, ['--package', pkg]);
  inst.cli(['plugin', 'install', pkg, '--json']);
  inst.cli(['profile', 'plugins', di.profile, '--set', 'psa']);
  // A session opened by hand, as its requests reach the gateway.
  const mcpPost = (body, session) => request(`${front.base}/mcp`, { method: 'POST', ca: tls.ca, body: JSON.stringify(body),
    headers: { authorization: `Bearer ${connector.access_token}`, 'content-type': 'application/json',
      accept: 'application/json, text/event-stream', ...(session ? { 'mcp-session-id': session, 'mcp-protocol-version': '2025-06-18' } : {}) } });
  const openSession = async () => {
    const init = await mcpPost({ jsonrpc: '2.0', id: 1, method: 'initialize',
      params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'held', version: '1' } } });
    assert.equal(init.status, 200, init.body);
    const session = init.headers['mcp-session-id'];
    assert.equal((await mcpPost({ jsonrpc: '2.0', method: 'notifications/initialized' }, session)).status, 202);
    return session;
  };
  const ofDi = () => workerPids(inst.dir).filter((pid) => {
    const args = readFileSync(`/proc/${pid}/cmdline`, 'latin1').split('\0');
    return args[args.indexOf('--profile') + 1] === di.profile;
  });
  // The worker that ensure-remote started predates the plugin on the
  // profile: it goes, and the first call below starts the one under test.
  for (const pid of ofDi()) process.kill(pid, 'SIGKILL');
  await until('the early worker to be gone', () => ofDi().length === 0, 15000);
  di.token = (await signIn(di.login, di.password, oathtool(di.totpSecret))).access_token;
  assert.ok(di.token);
  // A connector registers itself and signs in for the MCP audience.
  const connector = await signIn(di.login, di.password, oathtool(di.totpSecret), undefined,
    { resource: `${front.base}/mcp/`, register: true });
  assert.ok(connector.access_token, JSON.stringify(connector));

  // One SDK session through the gateway's /mcp calling ticket_echo: the
  // configuration the plugin received (none: no ctx).
  const echoedCtx = async () => {
    const run = await sdkClient({ url: `${front.base}/mcp`, bearer: connector.access_token, sessions: 1, calls: 1,
      tool: { name: 'ticket_echo', arguments: {} } });
    const [r] = run.results;
    assert.equal(r.isError, false, r.text);
    return JSON.parse(r.text).ctx ?? null;
  };
  const workerOfDi = () => until('di\'s worker', () => (ofDi().length === 1 ? ofDi()[0] : null), 30000);

  // Unconfigured, the call starts di's worker, which serves from then on.
  assert.equal(await echoedCtx(), null);
  const stamp = Date.now().toString(16);
  const [one, two] = [`psa-one-${stamp}`, `psa-two-${stamp}`];
  const rounds = [
    { what: 'stored (PUT)', method: 'PUT', body: { credentials: { base_url: 'https://one.example', api_key: one } },
      ctx: { config: { base_url: 'https://one.example' }, secrets: { api_key: one } }, held: true },
    { what: 'the secret changed by a merge (POST)', method: 'POST', body: { credentials: { api_key: two }, merge: true },
      ctx: { config: { base_url: 'https://one.example' }, secrets: { api_key: two } } },
    { what: 'cleared (an empty set)', method: 'PUT', body: { credentials: {} }, ctx: null },
  ];
  let stops = 0;
  for (const round of rounds) {
    const serving = await workerOfDi();
    const held = round.held ? await openSession() : null;
    const w = await api(round.method, '/v1/user/plugins/psa/credentials', { token: di.token, body: round.body });
    assert.equal(w.status, 200, `${round.what}: ${w.body}`);
    if (held) {
      // A session of the stopped worker is unknown to the next one: 404, on
      // which a client starts a new session.
      const stale = await mcpPost({ jsonrpc: '2.0', id: 2, method: 'tools/call', params: { name: 'ticket_echo', arguments: {} } }, held);
      assert.equal(stale.status, 404, stale.body);
      assert.equal(JSON.parse(stale.body).error.message, 'Session not found');
    }
    // The next call reaches the plugin with what was just stored: the
    // write stopped the serving worker and the call started another.
    assert.deepEqual(await echoedCtx(), round.ctx, round.what);
    assert.ok(!workerPids(inst.dir).includes(serving), round.what);
    assert.notEqual(await workerOfDi(), serving, round.what);
    stops += 1;
    const logged = () => g.stderr.split('\n').filter((l) => l.includes('stopped HTTP worker process to reload its credentials') &&
      l.includes(di.profile)).length;
    await until(`stop ${stops} in the gateway's log`, () => logged() >= stops, 15000);
    assert.equal(logged(), stops, round.what);
  }

  // The values went to the plugin only: not into the gateway's log or any
  // file of the configuration directory (the journal's result samples
  // included, though the plugin echoed them).
  for (const secret of [one, two]) {
    assert.ok(!g.stderr.includes(secret));
    assert.deepEqual(filesHolding(inst.dir, secret), [], 'a credential value is in a file');
  }
});

test('policies, activity and the connect recipe', { skip }, async () => {
  const { amy, bo, cy } = people;
  const remember = (body, token = amy.token) => api('POST', '/v1/user/policies/remember', { token, body });
  const long = 'p'.repeat(128);
  const cases = [
    { what: 'blank plugin', body: { plugin: ' ', action: 'a' }, status: 400, answer: { error: 'invalid_tool', message: 'plugin and action required' } },
    { what: '129 bytes', body: { plugin: `${long}p`, action: 'a' }, status: 400, answer: { error: 'invalid_tool', message: 'plugin/action too long' } },
    { what: 'missing action', body: { plugin: 'psa' }, status: 400, answer: { error: 'invalid_body' } },
    { what: 'no pinned profile', token: cy.token, body: { plugin: 'psa', action: 'a' }, status: 403,
      answer: { error: 'no_profile', message: 'identity has no pinned remote_profile_id; admin must assign a composition profile' } },
  ];
  for (const c of cases) {
    const r = await remember(c.body, c.token);
    assert.equal(r.status, c.status, `${c.what}: ${r.body}`);
    assert.deepEqual(r.json, c.answer, c.what);
  }
  const first = await remember({ plugin: ' psa ', action: ' ticket_read ', label: null, source_nonce: 'n-1' });
  assert.equal(first.status, 200, first.body);
  assert.deepEqual(Object.keys(first.json), ['action', 'ok', 'plugin', 'policy_id', 'profile_id']);
  assert.deepEqual({ ...first.json, policy_id: undefined }, { action: 'ticket_read', ok: true, plugin: 'psa', policy_id: undefined, profile_id: amy.profile });
  assert.match(first.json.policy_id, /^lp-[0-9a-f]+$/);
  const again = await remember({ plugin: 'psa', action: 'ticket_read', label: '  kept  ' });
  assert.equal(again.json.policy_id, first.json.policy_id);
  // The longest plugin id the command line takes is taken here too; a longer one is refused at the door.
  assert.equal((await remember({ plugin: 'p'.repeat(64), action: 'a' })).status, 200);
  assert.equal((await remember({ plugin: long, action: 'a' })).status, 400);
  const bos = await remember({ plugin: 'psa', action: 'ticket_read' }, bo.token);

  const listed = await api('GET', '/v1/user/policies', { token: amy.token });
  assert.equal(listed.status, 200, listed.body);
  assert.equal(listed.json.items.length, 2);
  const item = listed.json.items[0];
  assert.deepEqual(Object.keys(item), [...Object.keys(item)].sort());
  assert.deepEqual({ label: item.label, nonce: item.source_nonce, enabled: item.enabled, identity: item.identity_id },
    { label: 'kept', nonce: 'n-1', enabled: true, identity: 'amy' });
  assert.deepEqual((await api('GET', '/v1/user/policies', { token: cy.token })).json, { items: [] });
  // Another identity's policy cannot be forgotten.
  const foreign = await api('DELETE', `/v1/user/policies/${bos.json.policy_id}`, { token: amy.token });
  assert.equal(foreign.status, 404, foreign.body);
  assert.deepEqual(foreign.json, { error: 'policy_not_found', message: 'policy not found for this identity' });
  const gone = await api('DELETE', `/v1/user/policies/${first.json.policy_id}`, { token: amy.token });
  assert.equal(gone.body, JSON.stringify({ ok: true, policy_id: first.json.policy_id }));
  assert.equal((await api('GET', '/v1/user/policies', { token: amy.token })).json.items.length, 1);

  // Activity: the profile's decided approvals, newest first, at most 50.
  const history = join(inst.dir, 'mobile_app', 'history.jsonl');
  const before = existsSync(history) ? readFileSync(history, 'utf8') : '';
  const line = (i) => JSON.stringify({ schema_version: 1, request_id: `req-act-${i}`, profile_id: bo.profile, host_instance: 'h',
    plugin: 'psa', action: 'a', risk_class: 'WRITE', summary: 's', params_preview: '', outcome: 'approved', device_id: null,
    verdict_id: null, created_at: '2026-01-01T00:00:00Z', decided_at: '2026-01-01T00:00:01Z', params_hash: 'x', payload_hash: 'y',
    attestation: null, payload_canonical: '', record_format_version: 1, profile_incarnation: profileStamp(bo.profile) });
  writeFileSync(history, before + Array.from({ length: 60 }, (_, i) => `${line(i)}\n`).join(''));
  const act = await api('GET', '/v1/user/activity', { token: bo.token });
  assert.equal(act.status, 200, act.body);
  assert.equal(act.json.profile_id, bo.profile);
  assert.deepEqual(act.json.items.map((e) => e.request_id), Array.from({ length: 50 }, (_, i) => `req-act-${59 - i}`));
  assert.deepEqual(Object.keys(act.json.items[0]), [...Object.keys(act.json.items[0])].sort());

  // The connect recipe: six JSON clients, never codex, the exact entry.
  const recipe = await api('GET', '/v1/user/connect/recipe', { token: amy.token });
  assert.equal(recipe.status, 200, recipe.body);
  const name = `quillmere-${amy.profile}`;
  assert.equal(recipe.json.server_name, name);
  assert.deepEqual(recipe.json.clients.map((c) => c.id), ['claude-desktop', 'claude-code', 'lm-studio', 'cursor', 'windsurf', 'vscode']);
  for (const c of recipe.json.clients) {
    assert.equal(c.server_name, name);
    assert.equal(c.format, 'json');
  }
  assert.equal(recipe.json.clients.find((c) => c.id === 'vscode').merge_key, 'servers');
  assert.deepEqual(recipe.json.entry.args, ['serve', '--profile', amy.profile]);
  assert.equal(recipe.json.entry.type, 'stdio');
  assert.deepEqual(recipe.json.entry.env, { QUILLMERE_CONFIG_DIR: realpathSync(inst.dir) });
  assert.equal(recipe.json.entry.command, realpathSync(BIN));
  const noPin = await api('GET', '/v1/user/connect/recipe', { token: cy.token });
  assert.equal(noPin.status, 403, noPin.body);
});

// A loosening signed with `person`'s phone (`paired`), made through the user plane.
async function loosenWithPhone(person, paired, body) {
  const signedAt = Math.floor(Date.now() / 1000);
  const { signature } = await signPosture({ key: paired.key, identity_id: person.id, profile_id: person.profile,
    device_id: paired.enrolled.device_id, signed_at: signedAt,
    patch_digest: patchDigest(body.actions, body.allow_desktop_for_intense, body.remote_write) });
  const r = await api('PUT', '/v1/user/posture', { token: person.token,
    body: { ...body, device_id: paired.enrolled.device_id, signed_at: signedAt, signature } });
  assert.equal(r.status, 200, r.body);
  assert.equal(r.json.change_class, 'loosen', r.body);
}

// Each of eve and fay has a desktop token and a phone; eve's profile goes to
// fay. From then on eve's token and phone reach nothing of it, whatever they
// try, and fay's reach it once she is pinned to it. What eve loosened with her
// phone was hers and ends with her hold; what the operator set stays.
test('a reassigned profile: the previous owner\'s token and phone lose it, the new owner\'s gain it', { skip }, async () => {
  const eve = await addPerson(inst, 'eve');
  const fay = await addPerson(inst, 'fay');
  // Phones enrolled from loopback addresses of their own: the enrolment
  // bucket of the front's address is spent by the tests before.
  let from = 16;
  for (const p of [eve, fay]) {
    inst.cli(['identity', 'ensure-remote', p.id]);
    p.profile = pinnedProfile(inst, p.id);
    p.token = (await signIn(p.login, p.password, oathtool(p.totpSecret))).access_token;
    assert.ok(p.token, p.id);
    p.paired = await enrollPhone(p, {}, `127.0.0.${from++}`);
    p.phone = p.paired.phone;
  }
  const remembered = await api('POST', '/v1/user/policies/remember', { token: eve.token, body: { plugin: 'psa', action: 'ticket_read' } });
  assert.equal(remembered.status, 200, remembered.body);
  // The operator gated three actions on the profile (its overlay, as
  // `approval override set --profile` writes it); eve freed the second,
  // removed the third's gating, freed a new one, and allowed the desktop
  // tier for INTENSE and remote writes.
  mkdirSync(join(inst.dir, 'approval', 'overlays'), { recursive: true });
  writeFileSync(join(inst.dir, 'approval', 'overlays', `${eve.profile}.toml`),
    `schema_version = 1\nprofile_id = "${eve.profile}"\n\n[actions."psa:ticket_close"]\ngated = true\n\n` +
    '[actions."psa:ticket_note_add"]\ngated = true\n\n[actions."psa:ticket_reopen"]\ngated = true\n', { mode: 0o600 });
  await loosenWithPhone(eve, eve.paired, { actions: { 'psa:ticket_note_add': { gated: false }, 'psa:ticket_create': { gated: false },
    'psa:ticket_reopen': null }, allow_desktop_for_intense: true, remote_write: 'propose' });
  const eveView = (await api('GET', '/v1/user/posture', { token: eve.token })).json.overlay;
  assert.deepEqual(eveView.actions, { 'psa:ticket_close': { gated: true }, 'psa:ticket_create': { gated: false },
    'psa:ticket_note_add': { gated: false } });

  const moved = JSON.parse(inst.cli(['identity', 'reassign-profile', eve.profile, '--to', 'fay', '--json']));
  assert.equal(moved.identity_id, 'fay');
  assert.deepEqual(moved.released, { devices: [eve.phone.deviceId], grants: 0, learned_policies: 1,
    loosenings: ['allow_desktop_for_intense', 'psa:ticket_create', 'psa:ticket_note_add', 'psa:ticket_reopen', 'remote_write'],
    not_released: [],
    quiet_windows: 0, requests_withdrawn: 0, unpinned: ['eve'] });
  const said = inst.cli(['identity', 'reassign-profile', eve.profile, '--to', 'fay']);
  assert.doesNotMatch(said, /Loosening/, 'ended once');
  inst.cli(['identity', 'set-remote-profile', 'fay', '--profile', eve.profile]);

  const key = await keygen();
  const tries = [
    ['GET', '/v1/user/posture'],
    ['PUT', '/v1/user/posture', { actions: { 'psa:ticket_create': { gated: false } } }],
    ['PUT', '/v1/user/plugins/psa/credentials', { credentials: { api_key: 'planted' } }],
    ['POST', '/v1/user/policies/remember', { plugin: 'psa', action: 'ticket_create' }],
    ['GET', '/v1/user/activity'],
    ['GET', '/v1/user/plugins'],
    ['GET', '/v1/user/connect/recipe'],
    ['POST', '/v1/user/devices/enroll', await enrollBody({ key, identity_id: 'eve', public_key_spki_b64: key.spki_b64 }),
      'forbidden'],
  ];
  for (const [method, path, body, error = 'no_profile'] of tries) {
    // An enrolment is tried from a loopback address of its own: the
    // enrolment bucket of the front's address is spent by the tests before.
    const enroll = path === '/v1/user/devices/enroll';
    const r = enroll
      ? await direct('127.0.0.15', method, path, { token: eve.token, body: JSON.stringify(body) })
      : await api(method, path, { token: eve.token, body });
    if (enroll) r.json = JSON.parse(r.body);
    assert.equal(r.status, 403, `${method} ${path}: ${r.body}`);
    assert.equal(r.json.error, error, `${method} ${path}: ${r.body}`);
  }
  for (const r of [await eve.phone.pending(), await eve.phone.history()]) {
    assert.equal(r.status, 403, r.text);
    assert.equal(r.json.error_class, 'device_revoked', r.text);
  }
  assert.deepEqual((await api('GET', '/v1/user/policies', { token: eve.token })).json, { items: [] });
  // A pin put back by hand reaches nothing either: the profile names fay.
  const eveFile = join(inst.dir, 'identities', 'eve.toml');
  writeFileSync(eveFile, `remote_profile_id = "${eve.profile}"\n${readFileSync(eveFile, 'utf8')}`);
  assert.equal(pinnedProfile(inst, 'eve'), eve.profile);
  for (const [method, path, body] of tries.slice(0, -1)) {
    const r = await api(method, path, { token: eve.token, body });
    assert.equal(r.status, 403, `${method} ${path}: ${r.body}`);
    assert.deepEqual(r.json, { error: 'no_profile',
      message: 'pinned profile is bound to another identity; admin must assign a composition profile' }, `${method} ${path}`);
  }
  writeFileSync(eveFile, readFileSync(eveFile, 'utf8').replace(/^remote_profile_id\s*=.*\n/m, ''));

  // fay, pinned to it now, reaches it; her phone paired before keeps its own
  // profile. What eve loosened is as it stood before: the operator's rows.
  const posture = await api('GET', '/v1/user/posture', { token: fay.token });
  assert.equal(posture.status, 200, posture.body);
  assert.equal(posture.json.profile_id, eve.profile);
  assert.deepEqual(posture.json.overlay, { actions: { 'psa:ticket_close': { gated: true }, 'psa:ticket_note_add': { gated: true },
    'psa:ticket_reopen': { gated: true } }, allow_desktop_for_intense: null, corrupt: false, mode: null, remote_write: null });
  assert.equal((await fay.phone.pending()).status, 200);
  const heirPhone = await enrollPhone(fay, {}, `127.0.0.${from++}`);
  assert.equal(heirPhone.enrolled.profile_id, eve.profile);
  assert.equal((await heirPhone.phone.pending()).status, 200);
  fay.profile = eve.profile;
  await loosenWithPhone(fay, heirPhone, { actions: { 'psa:ticket_note_add': { gated: false } } });

  // Deleted, the profile keeps nothing of fay: her pin, the phone bound to
  // it and her loosening go with it, and a profile created again under the
  // id is not hers. The operator's row stays with the id.
  const gone = JSON.parse(inst.cli(['profile', 'delete', eve.profile, '--yes', '--json']));
  assert.deepEqual(gone.released, { devices: [heirPhone.phone.deviceId], grants: 0, learned_policies: 0,
    loosenings: ['psa:ticket_note_add'], not_released: [], quiet_windows: 0, requests_withdrawn: 0, unpinned: ['fay'] });
  assert.equal(pinnedProfile(inst, 'fay'), null);
  inst.cli(['profile', 'create', eve.profile]);
  for (const [method, path, body] of tries.slice(0, -1)) {
    const r = await api(method, path, { token: fay.token, body });
    assert.equal(r.status, 403, `${method} ${path}: ${r.body}`);
    assert.equal(r.json.error, 'no_profile', `${method} ${path}: ${r.body}`);
  }
  const left = await heirPhone.phone.pending();
  assert.equal(left.status, 403, left.text);
  assert.equal(left.json.error_class, 'device_revoked', left.text);
});

// The traces a person and their profile leave, and who reaches them once the
// id is created again: each row deletes the profile or the person that holds
// a desktop token, a phone, a decided request (its preview in the history), a
// request still waiting and a running worker, then creates the id again. The
// next holder reaches none of it: the waiting request is withdrawn (recorded
// so) and decided by nobody, the worker is gone, the history and standing
// approvals are not theirs.
test('a profile or person created again under a deleted one\'s id reaches nothing the earlier one left', { skip }, async () => {
  // Phones enrolled from a loopback address of their own: the enrollment
  // bucket of the front's address is spent by the tests before.
  let from = 20;
  const enrollPhone = async (person) => {
    const key = await keygen();
    const body = await enrollBody({ key, identity_id: person.id, public_key_spki_b64: key.spki_b64 });
    const r = await direct(`127.0.0.${from++}`, 'POST', '/v1/user/devices/enroll', { token: person.token, body: JSON.stringify(body) });
    assert.equal(r.status, 200, r.body);
    return { phone: new PhoneHttp(g.base, key, JSON.parse(r.body)) };
  };
  const rows = [
    { what: 'profile deleted and created again for another person', id: 'gus', heir: 'hal',
      remove: (p) => inst.cli(['profile', 'delete', p.profile, '--yes']),
      again: (p, heir) => {
        inst.cli(['profile', 'create', p.profile]);
        inst.cli(['profile', 'plugins', p.profile, '--set', 'psa']);
        inst.cli(['identity', 'reassign-profile', p.profile, '--to', heir.id]);
        inst.cli(['identity', 'set-remote-profile', heir.id, '--profile', p.profile]);
      } },
    { what: 'person deleted and created again', id: 'ivy',
      remove: (p) => inst.cli(['identity', 'delete', p.id, '--yes']),
      again: async (p) => Object.assign(p, await addPerson(inst, p.id)) },
  ];
  const ofProfile = (profile) => workerPids(inst.dir).filter((pid) => {
    const args = readFileSync(`/proc/${pid}/cmdline`, 'latin1').split('\0');
    return args[args.indexOf('--profile') + 1] === profile;
  });
  writeFileSync(join(inst.dir, 'transport.toml'), 'enabled = true\n');
  for (const row of rows) {
    const p = await addPerson(inst, row.id);
    inst.cli(['identity', 'ensure-remote', p.id]);
    p.profile = pinnedProfile(inst, p.id);
    // The composed profile allows no plugin yet: give it the one whose
    // credentials the earlier holder stores.
    inst.cli(['profile', 'plugins', p.profile, '--set', 'psa']);
    p.token = (await signIn(p.login, p.password, oathtool(p.totpSecret))).access_token;
    assert.ok(p.token, row.what);
    const { phone } = await enrollPhone(p);
    assert.equal((await api('POST', '/v1/user/policies/remember', { token: p.token,
      body: { plugin: 'psa', action: 'ticket_read' } })).status, 200, row.what);
    const creds = await api('PUT', '/v1/user/plugins/psa/credentials', { token: p.token,
      body: { credentials: { earlier_key: 'earlier-secret' } } });
    assert.equal(creds.status, 200, `${row.what}: ${creds.body}`);
    // A decided request, in the profile's history, and one still waiting.
    const decided = await api('POST', `/v1/user/devices/${phone.deviceId}/smoke-test`, { token: p.token });
    assert.equal(decided.status, 200, decided.body);
    const envelope = (await phone.request(decided.json.request_id)).json;
    assert.ok([200, 201].includes((await phone.postVerdict(await phone.verdictFor(envelope, 'approve'))).status), row.what);
    const waiting = await api('POST', `/v1/user/devices/${phone.deviceId}/smoke-test`, { token: p.token });
    assert.equal(waiting.status, 200, waiting.body);
    // The profile's worker, listening on its port.
    for (const pid of ofProfile(p.profile)) process.kill(pid, 'SIGKILL');
    await until('the early worker to be gone', () => ofProfile(p.profile).length === 0, 15000);
    const port = Number(new RegExp(`profile_id = "${p.profile}"\\nupstream = "http://127\\.0\\.0\\.1:(\\d+)"`)
      .exec(readFileSync(join(inst.dir, 'gateway.toml'), 'utf8'))[1]);
    const worker = spawn(BIN, ['transport', 'http', 'serve', '--profile', p.profile, '--port', String(port)],
      { env: inst.env, stdio: 'ignore', detached: true });
    await until(`worker ${worker.pid} to listen`, () => {
      if (worker.exitCode !== null) throw new Error(`${row.what}: the worker exited with ${worker.exitCode}`);
      const r = spawnSync('ss', ['-ltnpH', `sport = :${port}`], { encoding: 'utf8' });
      return r.stdout.includes(`pid=${worker.pid},`);
    }, 30000);

    const oldToken = p.token;
    row.remove(p);
    const heir = row.heir ? await addPerson(inst, row.heir) : p;
    await row.again(p, heir);
    // The earlier holder's desktop token reaches nothing.
    const stale = await api('GET', '/v1/user/activity', { token: oldToken });
    assert.equal(stale.status, row.heir ? 403 : 401, `${row.what}: ${stale.body}`);
    heir.token = (await signIn(heir.login, heir.password, oathtool(heir.totpSecret))).access_token;
    assert.ok(heir.token, row.what);

    // The waiting request was withdrawn, and says so to every phone.
    const stored = JSON.parse(readFileSync(join(inst.dir, 'mobile_app', 'pending', `${waiting.json.request_id}.json`), 'utf8'));
    assert.equal(stored.status, 'withdrawn', row.what);
    for (const r of [await phone.pending(), await phone.history()]) {
      assert.equal(r.status, 403, `${row.what}: ${r.text}`);
      assert.equal(r.json.error_class, 'device_revoked', row.what);
    }
    // The worker that served the deleted profile is gone, its plugins with it.
    if (row.heir) await until(`${row.what}: the worker to end`, () => !workerPids(inst.dir).includes(worker.pid), 15000);
    else process.kill(worker.pid, 'SIGKILL');
    // The earlier holder's learned policy is not the next one's.
    assert.deepEqual((await api('GET', '/v1/user/policies', { token: heir.token })).json, { items: [] }, row.what);
    if (row.heir) {
      // The heir's phone and activity show nothing of the deleted profile.
      const theirs = (await enrollPhone(heir)).phone;
      const feed = await theirs.pending();
      assert.equal(feed.status, 200, feed.text);
      assert.deepEqual(feed.json.items, [], row.what);
      const history = await theirs.history();
      assert.equal(history.status, 200, history.text);
      assert.ok(!history.text.includes('apr_smoke_'), `${row.what}: ${history.text}`);
      const activity = await api('GET', '/v1/user/activity', { token: heir.token });
      assert.equal(activity.status, 200, activity.body);
      assert.deepEqual(activity.json.items, [], row.what);
      // Nor the deleted profile's credential names, though the gateway read
      // them before the delete.
      const plugins = await api('GET', '/v1/user/plugins', { token: heir.token });
      assert.equal(plugins.status, 200, plugins.body);
      assert.ok(!plugins.body.includes('earlier_key'), `${row.what}: ${plugins.body}`);
      const old = await theirs.request(waiting.json.request_id);
      assert.equal(old.status, 403, `${row.what}: ${old.text}`);
    } else {
      // The person created again holds the earlier one's profile only once it
      // is given to them, and then finds none of the earlier one's requests.
      const pin = inst.run(['identity', 'set-remote-profile', p.id, '--profile', p.profile]);
      assert.notEqual(pin.status, 0, `${row.what}: ${pin.stdout}`);
      assert.match(pin.stderr, /earlier identity/, row.what);
      // Her sign-in composed her an instance of her own: not the earlier one's.
      const act = await api('GET', '/v1/user/activity', { token: heir.token });
      assert.equal(act.status, 200, act.body);
      assert.notEqual(act.json.profile_id, p.profile, row.what);
      assert.deepEqual(act.json.items, [], row.what);
      inst.cli(['identity', 'reassign-profile', p.profile, '--to', p.id]);
      inst.cli(['identity', 'set-remote-profile', p.id, '--profile', p.profile]);
      const theirs = (await enrollPhone(heir)).phone;
      const feed = await theirs.pending();
      assert.equal(feed.status, 200, feed.text);
      assert.deepEqual(feed.json.items, [], row.what);
      assert.deepEqual((await api('GET', '/v1/user/policies', { token: heir.token })).json, { items: [] }, row.what);
      // Nor what the earlier one was asked about on it: the profile's history
      // was theirs, and neither her phone nor her activity shows it.
      const history = await theirs.history();
      assert.equal(history.status, 200, history.text);
      assert.ok(!history.text.includes('apr_smoke_'), `${row.what}: ${history.text}`);
      const activity = await api('GET', '/v1/user/activity', { token: heir.token });
      assert.equal(activity.status, 200, activity.body);
      assert.equal(activity.json.profile_id, p.profile, row.what);
      assert.deepEqual(activity.json.items, [], row.what);
    }
  }
});

test('a one-time code signs in once: a replay is refused, and the spent step is on file', { skip }, async () => {
  const cy = people.cy;
  const code = oathtool(cy.totpSecret);
  const first = await signIn(cy.login, cy.password, code);
  assert.ok(first.access_token, JSON.stringify(first));
  const replay = await signIn(cy.login, cy.password, code);
  assert.equal(replay.access_token, undefined, JSON.stringify(replay));
  assert.notEqual(replay.status, 302, JSON.stringify(replay));
  // The step is kept in the account record, so another process or a
  // restarted gateway refuses the code as well.
  const record = JSON.parse(readFileSync(join(inst.dir, 'local_oauth', 'users', 'cy.json'), 'utf8'));
  assert.equal(typeof record.totp_last_step, 'number', JSON.stringify(Object.keys(record)));
  assert.ok(Math.abs(record.totp_last_step - Math.floor(Date.now() / 30000)) <= 2, String(record.totp_last_step));
});

// The caller's identity record there but unreadable refuses every route,
// before the route runs: nothing is changed (the password, the second
// factors) or shown for a person whose record cannot be read. Once the record
// is back, the same token is served.
test('an unreadable identity record refuses every user-plane route 503 store_unavailable and changes nothing', { skip }, async () => {
  const bo = people.bo;
  const record = join(inst.dir, 'identities', 'bo.toml');
  const account = join(inst.dir, 'local_oauth', 'users', 'bo.json');
  const kept = readFileSync(record);
  const accountBefore = readFileSync(account, 'utf8');
  const routes = [
    ['GET', '/v1/user/session'],
    ['GET', '/v1/user/me'],
    ['POST', '/v1/user/me/password', { current_password: bo.password, new_password: 'Another-pass-1234' }],
    ['POST', '/v1/user/me/totp/enroll'],
    ['POST', '/v1/user/me/totp/reset'],
    ['POST', '/v1/user/me/passkey/clear'],
    ['GET', '/v1/user/devices'],
    ['GET', '/v1/user/approval'],
    ['GET', '/v1/user/policies'],
    ['GET', '/v1/user/plugins'],
    ['POST', '/v1/user/devices/dev_nothing/smoke-test'],
    ['DELETE', '/v1/user/devices/dev_nothing'],
    ['DELETE', '/v1/user/policies/pol_nothing'],
    ['POST', '/v1/user/devices/enroll', {}],
    ['GET', '/v1/user/no-such-route'],
  ];
  const kinds = [
    { kind: 'FIFO', make: () => execFileSync('mkfifo', [record]) },
    { kind: 'directory', make: () => mkdirSync(record) },
    { kind: 'empty file', make: () => writeFileSync(record, '', { mode: 0o600 }) },
  ];
  try {
    for (const k of kinds) {
      rmSync(record, { recursive: true, force: true });
      k.make();
      for (const [method, path, body] of routes) {
        const a = await api(method, path, { token: bo.token, body });
        assert.equal(a.status, 503, `${k.kind} ${method} ${path}: ${a.body}`);
        assert.equal(JSON.parse(a.body).error, 'store_unavailable', `${k.kind} ${method} ${path}`);
      }
    }
  } finally {
    rmSync(record, { recursive: true, force: true });
    writeFileSync(record, kept, { mode: 0o600 });
  }
  assert.equal(readFileSync(account, 'utf8'), accountBefore);
  const back = await api('GET', '/v1/user/session', { token: bo.token });
  assert.equal(back.status, 200, back.body);
});
