// Signs each account in at the gateway's built-in OAuth server (the
// authorization-code flow with PKCE, the sign-in form posted with the
// account's one-time code) and prints one access token per line.
//   node tokens.mjs <gateway base URL> '<[{"login","password","totp"}]>'
import { createRequire } from 'node:module';
import { pathToFileURL } from 'node:url';

const requireFromSuite = createRequire(new URL('../../tests/e2e/mcp/package.json', import.meta.url));
const oauth = await import(pathToFileURL(requireFromSuite.resolve('oauth4webapi')).href);
const insecure = { [oauth.allowInsecureRequests]: true };
const [base, accountsText] = process.argv.slice(2);
const issuer = new URL(base);
const as = await oauth.processDiscoveryResponse(issuer, await oauth.discoveryRequest(issuer, insecure));
const redirect_uri = 'http://127.0.0.1:9/callback';
const client = await oauth.processDynamicClientRegistrationResponse(await oauth.dynamicClientRegistrationRequest(as,
  { redirect_uris: [redirect_uri], token_endpoint_auth_method: 'none' }, insecure));
for (const account of JSON.parse(accountsText)) {
  const code_verifier = oauth.generateRandomCodeVerifier();
  const state = oauth.generateRandomState();
  const form = new URLSearchParams({ response_type: 'code', client_id: client.client_id, redirect_uri, state,
    code_challenge: await oauth.calculatePKCECodeChallenge(code_verifier), code_challenge_method: 'S256',
    resource: `${base}/mcp`, username: account.login, password: account.password, totp: account.totp });
  const answer = await fetch(new URL(as.authorization_endpoint), { method: 'POST', body: form, redirect: 'manual' });
  if (answer.status !== 302) throw new Error(`sign-in answered ${answer.status}: ${await answer.text()}`);
  const params = oauth.validateAuthResponse(as, client, new URL(answer.headers.get('location')), state);
  const tokens = await oauth.processAuthorizationCodeResponse(as, client, await oauth.authorizationCodeGrantRequest(
    as, client, oauth.None(), params, redirect_uri, code_verifier, { additionalParameters: { resource: `${base}/mcp` }, ...insecure }));
  process.stdout.write(`${tokens.access_token}\n`);
}
