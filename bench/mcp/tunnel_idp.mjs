// The identity provider of the tunnel serve benchmark: a real OpenID Connect
// provider (tests/e2e/peers/idp.mjs) in a work directory, and one access
// token for `sub` "bench" and the audience given, signed with its RSA key.
// Prints {"issuer","caFile","token"} and serves until its standard input closes.
//
//   node bench/mcp/tunnel_idp.mjs <work dir> <audience>
const peers = new URL('../../tests/e2e/peers/', import.meta.url);
const { makeTlsPair, signingKeys, startIdp } = await import(new URL('idp.mjs', peers));
const { joseToken } = await import(new URL('mint.mjs', peers));

const [work, audience] = process.argv.slice(2);
const tls = makeTlsPair(work, 'idp');
const keys = await signingKeys();
const idp = await startIdp({ tls, keys, resources: { [audience]: 'RS256' } });
const now = Math.floor(Date.now() / 1000);
const token = await joseToken(keys.rsa, 'RS256', { iss: idp.issuer, aud: audience, sub: 'bench', iat: now, exp: now + 3600 });
process.stdout.write(JSON.stringify({ issuer: idp.issuer, caFile: tls.caFile, token }) + '\n');
process.stdin.resume();
process.stdin.on('end', async () => {
  await idp.close();
  process.exit(0);
});
