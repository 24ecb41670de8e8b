// Signs one person in for a user-plane token with oauth4webapi, as the
// desktop app does: discovery at the issuer, the first-party client id, PKCE
// with the user-plane resource, the sign-in form with a one-time code, the
// code exchange. Run as a process of its own so that Node trusts the test CA
// through NODE_EXTRA_CA_CERTS from its start.
//
// Input: one JSON object on argv[2]:
//   { issuer, resource, login, password, totp, client_id?, register?, insecure? }
// (`insecure`: the issuer is plain http on loopback, as in the benchmark;
// `register`: a connector registers itself first, at the registration
// endpoint, and signs in with the client id it is given.)
// Output: one JSON line, the token response, or { status, body } of the
// sign-in form when it did not redirect with a code.
import * as oauth from 'oauth4webapi';

const input = JSON.parse(process.argv[2]);
const issuer = new URL(input.issuer);
const options = input.insecure ? { [oauth.allowInsecureRequests]: true } : {};
const as = await oauth.processDiscoveryResponse(issuer, await oauth.discoveryRequest(issuer, options));
const redirect_uri = 'http://127.0.0.1:9/callback';
let client = { client_id: input.client_id ?? 'quillmere-desktop' };
if (input.register) {
  const registered = await oauth.processDynamicClientRegistrationResponse(await oauth.dynamicClientRegistrationRequest(as,
    { client_name: 'user plane e2e connector', redirect_uris: [redirect_uri], token_endpoint_auth_method: 'none',
      grant_types: ['authorization_code', 'refresh_token'], response_types: ['code'] }, options));
  client = { client_id: registered.client_id };
}
const code_verifier = oauth.generateRandomCodeVerifier();
const form = new URLSearchParams({
  response_type: 'code', client_id: client.client_id, redirect_uri, state: 'st',
  code_challenge: await oauth.calculatePKCECodeChallenge(code_verifier), code_challenge_method: 'S256',
  resource: input.resource, phase: 'login', username: input.login, password: input.password, totp: input.totp,
});
const signIn = await fetch(new URL(as.authorization_endpoint), { method: 'POST', body: form, redirect: 'manual' });
if (signIn.status !== 302) {
  process.stdout.write(JSON.stringify({ status: signIn.status, body: await signIn.text() }) + '\n');
  process.exit(0);
}
const params = oauth.validateAuthResponse(as, client, new URL(signIn.headers.get('location')), 'st');
const response = await oauth.authorizationCodeGrantRequest(as, client, oauth.None(), params, redirect_uri,
  code_verifier, { additionalParameters: { resource: input.resource }, ...options });
const tokens = await oauth.processAuthorizationCodeResponse(as, client, response);
process.stdout.write(JSON.stringify(tokens) + '\n');
