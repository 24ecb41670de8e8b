// The identity commands of the built binary and the OAuth harness on one
// configuration directory and one keyring: an account prepared by the
// commands signs in through oauth4webapi with an oathtool code, the harness's
// events are in the commands' access log, a code pins the identity's remote
// profile again after it was cleared, and the commands' revocations,
// disabling and deletion are seen by the running harness at once.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import * as oauth from 'oauth4webapi';
import { harnessBin, configDir, oathtoolDue, startHarness, startKeyring, cleanup } from './oauth_support.mjs';

const quillmere = process.env.QUILLMERE_BIN;
const insecure = { [oauth.allowInsecureRequests]: true };
const PASSWORD = 'correct horse battery';

function filesUnder(dir) {
  return readdirSync(dir, { recursive: true }).map((f) => join(dir, f)).filter((f) => statSync(f).isFile());
}

test('identity commands and the OAuth harness on one installation', { skip: !harnessBin || !quillmere }, async () => {
  const dir = configDir();
  const keyring = await startKeyring();
  const env = { ...process.env, ...keyring.env, QUILLMERE_CONFIG_DIR: dir, HOME: dir };
  const cli = (args, input) => execFileSync(quillmere, ['identity', ...args],
    { env, encoding: 'utf8', input: input ?? '', stdio: ['pipe', 'pipe', 'pipe'] });
  const cliJson = (args) => JSON.parse(cli([...args, '--json']));
  let h;
  try {
    cli(['create', 'alice', '--kind', 'human', '--display-name', 'Alice Example']);
    cli(['local-auth', 'set-login', 'alice', '--email', 'alice@example.com']);
    // From a pipe: the trailing line feed is not part of the password.
    assert.equal(cli(['local-auth', 'set-password', 'alice'], `${PASSWORD}\n`),
      'local-auth password set for identity alice (0 token(s) revoked)\n');
    const enrolled = cliJson(['local-auth', 'enroll-totp', 'alice']);
    const secret = enrolled.totp_secret;
    assert.match(secret, /^[A-Z2-7]{32}$/);
    for (const file of filesUnder(dir))
      assert.ok(!readFileSync(file, 'latin1').includes(secret), `${file} holds the TOTP secret`);

    h = await startHarness(dir, env);
    const issuer = new URL(h.base);
    const as = await oauth.processDiscoveryResponse(issuer, await oauth.discoveryRequest(issuer, insecure));
    const redirect_uri = `http://127.0.0.1:${h.port}/callback`;
    const client = await oauth.processDynamicClientRegistrationResponse(await oauth.dynamicClientRegistrationRequest(as,
      { redirect_uris: [redirect_uri], token_endpoint_auth_method: 'none' }, insecure));
    const audience = `${h.base}/mcp`;

    const signIn = async () => {
      const code_verifier = oauth.generateRandomCodeVerifier();
      const state = oauth.generateRandomState();
      const form = new URLSearchParams({ response_type: 'code', client_id: client.client_id, redirect_uri, state,
        code_challenge: await oauth.calculatePKCECodeChallenge(code_verifier), code_challenge_method: 'S256',
        resource: audience, username: 'alice@example.com', password: PASSWORD, totp: await oathtoolDue(secret) });
      const answer = await fetch(new URL(as.authorization_endpoint), { method: 'POST', body: form, redirect: 'manual' });
      assert.equal(answer.status, 302, await answer.text());
      const params = oauth.validateAuthResponse(as, client, new URL(answer.headers.get('location')), state);
      const tokens = await oauth.authorizationCodeGrantRequest(as, client, oauth.None(), params, redirect_uri,
        code_verifier, { additionalParameters: { resource: audience }, ...insecure });
      return oauth.processAuthorizationCodeResponse(as, client, tokens);
    };
    const bearer = (token) => fetch(`${h.base}/test/bearer`,
      { method: 'POST', headers: { authorization: `Bearer ${token}` } }).then((r) => r.status);
    const refreshRefused = async (token) => {
      const answer = await oauth.refreshTokenGrantRequest(as, client, oauth.None(), token, insecure);
      await assert.rejects(oauth.processRefreshTokenResponse(as, client, answer),
        (err) => err instanceof oauth.ResponseBodyError && err.error === 'invalid_grant');
    };
    const pin = () => cliJson(['show', 'alice']).remote_profile_id;

    const first = await signIn();
    assert.equal(await bearer(first.access_token), 200);
    // The code's issuance made the identity's remote instance and pinned it.
    const profile = pin();
    assert.ok(profile, JSON.stringify(cliJson(['show', 'alice'])));

    const events = cliJson(['access-log', '--identity', 'alice']).events;
    assert.ok(events.some((e) => e.event === 'login_ok' && e.detail === 'oauth authorize complete'),
      JSON.stringify(events));
    assert.ok(events.some((e) => e.event === 'token_issued' && e.detail === client.client_id), JSON.stringify(events));

    cli(['clear-remote-profile', 'alice']);
    assert.equal(pin(), null);
    const second = await signIn();
    assert.equal(pin(), profile);

    // Revocations by the commands are seen by the harness's next check.
    assert.equal(cli(['local-auth', 'revoke-tokens', 'alice', '--confirm']),
      'local-auth: revoked 4 token record(s) for identity alice\n');
    for (const token of [first.access_token, second.access_token]) assert.equal(await bearer(token), 401);
    await refreshRefused(second.refresh_token);
    const third = await signIn();
    assert.equal(await bearer(third.access_token), 200);
    cliJson(['local-auth', 'revoke-all-tokens', '--confirm']);
    assert.equal(await bearer(third.access_token), 401);

    // Disabling and deleting take the identity's tokens with them; enabling
    // restores none, and an identity made again under the same id inherits none.
    const fourth = await signIn();
    cli(['disable', 'alice']);
    assert.equal(await bearer(fourth.access_token), 401);
    cli(['enable', 'alice']);
    assert.equal(await bearer(fourth.access_token), 401);
    await refreshRefused(fourth.refresh_token);
    const fifth = await signIn();
    assert.equal(await bearer(fifth.access_token), 200);
    cli(['delete', 'alice', '--yes']);
    assert.equal(await bearer(fifth.access_token), 401);
    cli(['create', 'alice', '--kind', 'human']);
    await refreshRefused(fifth.refresh_token);
    assert.equal(await bearer(fifth.access_token), 401);
  } finally {
    if (h) await h.stop();
    await keyring.stop();
    cleanup(dir);
  }
});
