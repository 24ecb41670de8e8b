// Tokens the bearer verifier must refuse. `jose` mints well-formed ones with
// any key and claims; `node:crypto` hand-builds what jose will not write:
// duplicate members, padded segments, `crit`, `jku`/`x5c`, a lower-case `alg`.
import { createPrivateKey, sign as cryptoSign, constants } from 'node:crypto';
import { jose } from './idp.mjs';

const b64url = (buf) => Buffer.from(buf).toString('base64url');

// A jose-signed JWT: `claims` as given, the header {alg, kid, typ} plus `header`.
export async function joseToken(privateJwk, alg, claims, header = {}) {
  const key = await jose.importJWK(privateJwk, alg);
  return new jose.SignJWT(claims)
    .setProtectedHeader({ alg, kid: privateJwk.kid, typ: 'at+jwt', ...header })
    .sign(key);
}

// A token from raw header and claims texts, signed with node:crypto as `alg`
// says (RS256, PS256, ES256; ES256 as r‖s) — `signAs` overrides the
// algorithm used when the header's own `alg` is not one of them.
// `pad` appends base64 padding to every segment.
export function handToken(privateJwk, headerText, claimsText, { signAs, pad = false } = {}) {
  const alg = signAs ?? JSON.parse(headerText).alg;
  const input = `${b64url(headerText)}.${b64url(claimsText)}`;
  const key = createPrivateKey({ key: privateJwk, format: 'jwk' });
  let sig;
  if (alg === 'ES256') sig = cryptoSign('sha256', Buffer.from(input), { key, dsaEncoding: 'ieee-p1363' });
  else if (alg === 'PS256')
    sig = cryptoSign('sha256', Buffer.from(input), { key, padding: constants.RSA_PKCS1_PSS_PADDING, saltLength: 32 });
  else sig = cryptoSign('sha256', Buffer.from(input), key);
  const token = `${input}.${b64url(sig)}`;
  if (!pad) return token;
  const padded = (s) => s + '='.repeat((4 - (s.length % 4)) % 4 || 0);
  return token.split('.').map(padded).join('.');
}

// Fresh keys the provider never published.
export async function unpublishedKey(alg = 'RS256', kid = 'idp-rsa-1') {
  const { privateKey } = await jose.generateKeyPair(alg, { extractable: true, modulusLength: 2048 });
  return { ...(await jose.exportJWK(privateKey)), kid };
}
