// A paired phone for the tests: it holds P-256 keys and signs every device
// message the host checks, with the platform's own crypto (no npm package).
// Usage: node phone.mjs <command>   (JSON input on stdin, JSON output on stdout)
//   keygen        {curve?}                      -> the key in every text form
//   sign          {key, message}                -> signature (base64url r||s)
//   enroll-body   {key, identity_id, public_key_spki_b64, sign_key_text?, extra?}
//   sign-verdicts {key, verdicts: [...]}        -> the verdicts, signed
//   sign-grant    {key, grant: {...}}           -> signature of the grant payload
// A verdict or request may carry `_der: true` (DER signature) or `_key` (sign
// with another key); members starting with `_` are dropped from the output.
import { webcrypto, createPrivateKey, sign as nodeSign } from 'node:crypto';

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
};

const name = process.argv[2];
if (!commands[name]) {
  process.stderr.write(`unknown command ${name}\n`);
  process.exit(2);
}
const result = await commands[name](await readStdin());
process.stdout.write(JSON.stringify(result));
