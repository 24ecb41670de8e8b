// The same server through openid-client: registration, the authorization URL
// it builds (the GET page answers it), the code grant with PKCE and a
// resource, and a refresh.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as client from 'openid-client';
import { harnessBin, configDir, addAccount, oathtool, startHarness, cleanup } from './oauth_support.mjs';

const SECRET = 'GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ';

test('openid-client: registration, authorization URL, code grant and refresh', { skip: !harnessBin }, async () => {
  const dir = configDir();
  addAccount(dir, 'oc', { login: 'oc@example.com', password: 'correct horse battery', totpSecret: SECRET });
  const h = await startHarness(dir);
  try {
    const redirect_uri = `http://localhost:${h.port}/cb`;
    const resource = `${h.base}/mcp`;
    const config = await client.dynamicClientRegistration(new URL(h.base),
      { redirect_uris: [redirect_uri], token_endpoint_auth_method: 'none' }, client.None(),
      { execute: [client.allowInsecureRequests], algorithm: 'oauth2' });
    assert.match(config.clientMetadata().client_id, /^qmc_/);

    const code_verifier = client.randomPKCECodeVerifier();
    const code_challenge = await client.calculatePKCECodeChallenge(code_verifier);
    const state = client.randomState();
    const url = client.buildAuthorizationUrl(config, { redirect_uri, code_challenge, code_challenge_method: 'S256',
      state, resource, scope: 'offline_access' });
    const page = await fetch(url);
    assert.equal(page.status, 200);
    const html = await page.text();
    assert.ok(!html.includes('<div class="err"'), 'the page shows no notice');

    const form = new URLSearchParams(url.searchParams);
    form.set('phase', 'login');
    form.set('username', 'oc@example.com');
    form.set('password', 'correct horse battery');
    form.set('totp', oathtool(SECRET));
    const signIn = await fetch(new URL('/oauth/authorize', h.base), { method: 'POST', body: form, redirect: 'manual' });
    assert.equal(signIn.status, 302);
    const tokens = await client.authorizationCodeGrant(config, new URL(signIn.headers.get('location')),
      { pkceCodeVerifier: code_verifier, expectedState: state }, { resource });
    assert.match(tokens.access_token, /^qmlo1\.oc\./);
    assert.equal(tokens.expires_in, 3600);

    const refreshed = await client.refreshTokenGrant(config, tokens.refresh_token);
    assert.notEqual(refreshed.refresh_token, tokens.refresh_token);
    const bearer = await fetch(`${h.base}/test/bearer`, { method: 'POST',
      headers: { authorization: `Bearer ${refreshed.access_token}` } });
    assert.equal(bearer.status, 200);
    assert.equal((await bearer.json()).identity_id, 'oc');
  } finally {
    await h.stop();
    cleanup(dir);
  }
});
