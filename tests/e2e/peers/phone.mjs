// A paired phone for the tests: it holds P-256 keys and signs every device
// message the host checks, with the platform's own crypto (no npm package).
// Usage: node phone.mjs <command>   (JSON input on stdin, JSON output on stdout)
//   keygen        {curve?}                      -> the key in every text form
//   sign          {key, message}                -> signature (base64url r||s)
//   enroll-body   {key, identity_id, public_key_spki_b64, sign_key_text?, extra?}
//   sign-verdicts {key, verdicts: [...]}        -> the verdicts, signed
//   sign-grant    {key, grant: {...}}           -> signature of the grant payload
//   sign-posture  {key, identity_id, profile_id, device_id, signed_at, patch_digest}
//                                               -> the ceremony text and its signature
// A verdict or request may carry `_der: true` (DER signature) or `_key` (sign
// with another key); members starting with `_` are dropped from the output.
//
// Imported as a module, it also gives the same commands as functions and
// `PhoneHttp`, the phone's side of the approval app surface over HTTP (fetch).
import { createHash, webcrypto, createPrivateKey, sign as nodeSign } from 'node:crypto';
import { pathToFileURL } from 'node:url';

const subtle = webcrypto.subtle;

async function readStdin() {
  const chunks = [];
  for await (const c of process.stdin) chunks.push(c);
  const text = Buffer.concat(chunks).toString('utf8');
  return text.trim() ? JSON.parse(text) : {};
}

const b64 = (buf) => Buffer.from(buf).toString('base64');
const b64url = (buf) => Buffer.from(buf).toString('base64url');

async function importKey(key) {
  const curve = key.curve || 'P-256';
  return subtle.importKey('pkcs8', Buffer.from(key.pkcs8_b64, 'base64'), { name: 'ECDSA', namedCurve: curve },
                          false, ['sign']);
}

async function signBytes(key, bytes, der) {
  if (der) {
    const k = createPrivateKey({ key: Buffer.from(key.pkcs8_b64, 'base64'), format: 'der', type: 'pkcs8' });
    return b64url(nodeSign('sha256', bytes, { key: k, dsaEncoding: 'der' }));
  }
  const hash = (key.curve || 'P-256') === 'P-384' ? 'SHA-384' : 'SHA-256';
  const sig = await subtle.sign({ name: 'ECDSA', hash }, await importKey(key), bytes);
  return b64url(sig);
}

// Sorted keys at every level, strings in NFC, no white space.
function canonical(value) {
  if (value === null || typeof value !== 'object') {
    return typeof value === 'string' ? JSON.stringify(value.normalize('NFC')) : JSON.stringify(value);
  }
  if (Array.isArray(value)) return '[' + value.map(canonical).join(',') + ']';
  const keys = Object.keys(value).map((k) => k.normalize('NFC'));
  keys.sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
  const byNfc = {};
  for (const k of Object.keys(value)) byNfc[k.normalize('NFC')] = value[k];
  return '{' + keys.map((k) => JSON.stringify(k) + ':' + canonical(byNfc[k])).join(',') + '}';
}

const SIGNED = ['decided_at', 'decision', 'device_id', 'host_instance', 'nonce', 'payload_hash', 'profile_id',
                'reason', 'request_id', 'schema_version', 'verdict_id'];

function verdictSigningText(v) {
  const o = {};
  for (const k of SIGNED) o[k] = v[k];
  let r = v.reason;
  if (r === undefined || r === null) r = null;
  else {
    r = r.normalize('NFC').trim();
    if (r === '') r = null;
  }
  o.reason = r;
  return canonical(o);
}

function clean(o) {
  const out = {};
  for (const [k, v] of Object.entries(o)) if (!k.startsWith('_')) out[k] = v;
  return out;
}

const commands = {
  async keygen(input) {
    const curve = input.curve || 'P-256';
    const pair = await subtle.generateKey({ name: 'ECDSA', namedCurve: curve }, true, ['sign', 'verify']);
    const spki = Buffer.from(await subtle.exportKey('spki', pair.publicKey));
    const point = Buffer.from(await subtle.exportKey('raw', pair.publicKey));
    const pkcs8 = Buffer.from(await subtle.exportKey('pkcs8', pair.privateKey));
    return {
      curve,
      pkcs8_b64: b64(pkcs8),
      spki_b64: b64(spki),
      spki_b64_unpadded: b64(spki).replace(/=+$/, ''),
      spki_b64url: b64url(spki),
      spki_b64url_padded: b64url(spki) + '='.repeat((4 - (b64url(spki).length % 4)) % 4),
      point_b64: b64(point),
    };
  },
  async sign(input) {
    const bytes = input.message_b64 !== undefined ? Buffer.from(input.message_b64, 'base64')
                                                   : Buffer.from(input.message, 'utf8');
    return { signature: await signBytes(input.key, bytes, input.der) };
  },
  async 'enroll-body'(input) {
    const keyText = input.public_key_spki_b64;
    const signed = input.sign_key_text !== undefined ? input.sign_key_text : keyText.trim();
    const msg = `quillmere-enroll-v1\n${input.identity_id}\n${signed}`;
    const body = { public_key_spki_b64: keyText, pop_signature: await signBytes(input.key, Buffer.from(msg, 'utf8')) };
    return Object.assign(body, input.extra || {});
  },
  async 'sign-verdicts'(input) {
    const out = [];
    for (const v of input.verdicts) {
      const key = v._key || input.key;
      const signed = clean(v);
      signed.signature = await signBytes(key, Buffer.from(verdictSigningText(v), 'utf8'), v._der);
      if (signed.signature_alg === undefined) signed.signature_alg = 'ES256';
      out.push(signed);
    }
    return out;
  },
  async 'sign-grant'(input) {
    const g = input.grant;
    const s = (x) => JSON.stringify(x);
    const n = (x) => (x === undefined || x === null ? 'null' : String(x));
    const text = '{' + [
      `"created_at":${s(g.created_at)}`, `"device_id":${s(g.device_id)}`, `"expires_at":${n(g.expires_at)}`,
      `"grant_id":${s(g.grant_id)}`, `"host_instance":${s(g.host_instance)}`, `"max_calls":${n(g.max_calls)}`,
      `"profile_id":${s(g.profile_id)}`,
      `"scope":{"plugin":${s(g.scope_plugin)},"profile_id":${s(g.profile_id)},"target_prefix":${s(g.scope_target_prefix)}}`,
      `"tools":[${g.tools.map(s).join(',')}]`,
    ].join(',') + '}';
    return { signature: await signBytes(input.key, Buffer.from(text, 'utf8')), payload: text };
  },
  // The posture-loosening ceremony: five lines after the fixed first one,
  // signed raw r||s, unpadded base64url.
  async 'sign-posture'(input) {
    const text = ['quillmere-posture-loosen-v1', input.identity_id, input.profile_id, input.device_id,
                  String(input.signed_at), input.patch_digest].join('\n');
    return { text, signature: await signBytes(input.key, Buffer.from(text, 'utf8')) };
  },
};

export const keygen = (input = {}) => commands.keygen(input);
export const signMessage = (input) => commands.sign(input);
export const enrollBody = (input) => commands['enroll-body'](input);
export const signVerdicts = (input) => commands['sign-verdicts'](input);
export const signGrant = (input) => commands['sign-grant'](input);
export const signPosture = (input) => commands['sign-posture'](input);

// The payload hash a phone checks before it signs: SHA-256 of the payload's
// canonical JSON, 64 lower-case hex digits.
export const payloadHash = (payload) => createHash('sha256').update(canonical(payload), 'utf8').digest('hex');

// One enrolled phone talking to the app surface at `base` with its bearer token.
export class PhoneHttp {
  constructor(base, key, enrolled) {
    this.base = base;
    this.key = key;
    this.deviceId = enrolled.device_id;
    this.token = enrolled.device_token;
    this.profileId = enrolled.profile_id;
    this.hostInstance = enrolled.host_instance;
  }

  async req(method, path, body, { auth = true } = {}) {
    const headers = {};
    if (auth) headers.authorization = `Bearer ${this.token}`;
    if (body !== undefined) headers['content-type'] = 'application/json';
    const res = await fetch(this.base + path, {
      method,
      headers,
      body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
    });
    const text = await res.text();
    let json = null;
    try {
      json = JSON.parse(text);
    } catch {}
    return { status: res.status, text, json };
  }

  // Pairing by code is retired: the phone learns it must sign in and enroll.
  pairComplete(link) {
    const url = new URL(link);
    const code = url.searchParams.get('code');
    return this.req('POST', '/v1/app/pair/complete', { code }, { auth: false });
  }
  registerPush(apnsToken, apnsEnv) {
    return this.req('POST', '/v1/app/push-token', { device_id: this.deviceId, apns_token: apnsToken, apns_env: apnsEnv });
  }
  pending() { return this.req('GET', '/v1/app/pending'); }
  history(limit) { return this.req('GET', '/v1/app/history' + (limit ? `?limit=${limit}` : '')); }
  grants() { return this.req('GET', '/v1/app/grants'); }
  revokeGrant(id) { return this.req('DELETE', `/v1/app/grants/${encodeURIComponent(id)}`); }

  // Fetches a request and checks its payload hash itself before trusting it.
  async request(id) {
    const r = await this.req('GET', `/v1/app/requests/${encodeURIComponent(id)}`);
    if (r.status === 200 && payloadHash(r.json.payload) !== r.json.payload_hash)
      throw new Error(`request ${id}: payload_hash does not match its payload`);
    return r;
  }

  // The signed verdict for a request as fetched (`extra` may override members
  // or carry `_key`/`_der`).
  async verdictFor(envelope, decision, extra = {}) {
    const v = {
      schema_version: 2,
      verdict_id: `ver-${envelope.request_id}-${Math.random().toString(36).slice(2)}`,
      request_id: envelope.request_id,
      decision,
      device_id: this.deviceId,
      profile_id: this.profileId,
      host_instance: envelope.host_instance,
      nonce: envelope.payload.nonce,
      payload_hash: envelope.payload_hash,
      decided_at: new Date().toISOString().replace(/\.\d{3}Z$/, 'Z'),
      ...extra,
    };
    return (await signVerdicts({ key: this.key, verdicts: [v] }))[0];
  }
  postVerdict(signed) { return this.req('POST', '/v1/app/verdicts', signed); }

  // A session grant for `tools`, signed; `expiresIn` seconds from now.
  async grantBody(grantId, tools, { maxCalls = 5, expiresIn = 600, plugin = 'acme', prefix = '*' } = {}) {
    const g = {
      grant_id: grantId,
      tools,
      max_calls: maxCalls,
      expires_at: Math.floor(Date.now() / 1000) + expiresIn,
      profile_id: this.profileId,
      device_id: this.deviceId,
      host_instance: this.hostInstance,
      created_at: new Date().toISOString(),
    };
    const { signature } = await signGrant({
      key: this.key,
      grant: { ...g, scope_plugin: plugin, scope_target_prefix: prefix },
    });
    return { ...g, scope: { plugin, target_prefix: prefix }, signature, signature_alg: 'ES256' };
  }
  async armGrant(grantId, tools, options) {
    return this.req('POST', '/v1/app/grants', await this.grantBody(grantId, tools, options));
  }
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  const name = process.argv[2];
  if (!commands[name]) {
    process.stderr.write(`unknown command ${name}\n`);
    process.exit(2);
  }
  const result = await commands[name](await readStdin());
  process.stdout.write(JSON.stringify(result));
}
