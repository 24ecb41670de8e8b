// The built-in OAuth server through the gateway's endpoints, driven by
// oauth4webapi against the harness process: discovery on both well-known
// paths, dynamic registration, PKCE with a resource, the code exchange, the
// bearer check, refresh rotation and reuse.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as oauth from 'oauth4webapi';
import { harnessBin, configDir, addAccount, oathtool, accessEvents, startHarness, cleanup } from './oauth_support.mjs';

const insecure = { [oauth.allowInsecureRequests]: true };
const SECRET = 'JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP';

test('oauth4webapi: discovery, registration, code flow with PKCE, rotation and reuse', { skip: !harnessBin }, async () => {
  const dir = configDir();
  addAccount(dir, 'ann', { login: 'ann@example.com', password: 'correct horse battery', totpSecret: SECRET });
  const h = await startHarness(dir);
  try {
    const issuer = new URL(h.base);
    const audience = `${h.base}/mcp`;
    let as;
    for (const algorithm of ['oauth2', 'oidc']) {
      const response = await oauth.discoveryRequest(issuer, { algorithm, ...insecure });
      as = await oauth.processDiscoveryResponse(issuer, response);
      assert.equal(new URL(as.issuer).href, issuer.href);
      assert.ok(as.code_challenge_methods_supported.includes('S256'));
    }

    const redirect_uri = `http://127.0.0.1:${h.port}/callback`;
    const regResponse = await oauth.dynamicClientRegistrationRequest(as, { redirect_uris: [redirect_uri],
      token_endpoint_auth_method: 'none', client_name: 'peer test' }, insecure);
    assert.equal(regResponse.status, 201);
    assert.equal(regResponse.headers.get('cache-control'), 'no-store');
    const client = await oauth.processDynamicClientRegistrationResponse(regResponse);
    assert.match(client.client_id, /^qmc_[0-9a-f]{24}$/);
    const clientAuth = oauth.None();

    const code_verifier = oauth.generateRandomCodeVerifier();
    const code_challenge = await oauth.calculatePKCECodeChallenge(code_verifier);
    const state = 'st ate/ü&x';
    const form = new URLSearchParams({ response_type: 'code', client_id: client.client_id, redirect_uri, state,
      code_challenge, code_challenge_method: 'S256', resource: audience, scope: 'openid',
      phase: 'login', username: 'ann@example.com', password: 'correct horse battery', totp: oathtool(SECRET) });
    const signIn = await fetch(new URL(as.authorization_endpoint), { method: 'POST', body: form, redirect: 'manual' });
    assert.equal(signIn.status, 302);
    const location = signIn.headers.get('location');
    assert.ok(location.includes(`&state=${encodeURIComponent(state).replace(/[!'()*]/g, (c) => '%' + c.charCodeAt(0).toString(16).toUpperCase())}`), location);
    const params = oauth.validateAuthResponse(as, client, new URL(location), state);

    const tokenResponse = await oauth.authorizationCodeGrantRequest(as, client, clientAuth, params, redirect_uri,
      code_verifier, { additionalParameters: { resource: audience }, ...insecure });
    assert.equal(tokenResponse.headers.get('cache-control'), 'no-store');
    assert.deepEqual(Object.keys(await tokenResponse.clone().json()),
      ['access_token', 'token_type', 'expires_in', 'refresh_token', 'refresh_expires_in']);
    const tokens = await oauth.processAuthorizationCodeResponse(as, client, tokenResponse);
    assert.match(tokens.access_token, /^qmlo1\.ann\.[0-9a-f]{64}$/);

    const bearer = (token, resource) => fetch(`${h.base}/test/bearer${resource ? `?resource=${encodeURIComponent(resource)}` : ''}`,
      { method: 'POST', headers: { authorization: `Bearer ${token}` } }).then((r) => r.status);
    assert.equal(await bearer(tokens.access_token), 200);
    assert.equal(await bearer(tokens.access_token, `${audience}/`), 401);
    assert.equal(await bearer(tokens.refresh_token), 401);

    const rotatedResponse = await oauth.refreshTokenGrantRequest(as, client, clientAuth, tokens.refresh_token, insecure);
    const rotated = await oauth.processRefreshTokenResponse(as, client, rotatedResponse);
    assert.notEqual(rotated.refresh_token, tokens.refresh_token);
    assert.equal(await bearer(rotated.access_token), 200);

    // The old refresh token again: the whole family goes.
    const reuse = await oauth.refreshTokenGrantRequest(as, client, clientAuth, tokens.refresh_token, insecure);
    await assert.rejects(oauth.processRefreshTokenResponse(as, client, reuse),
      (err) => err instanceof oauth.ResponseBodyError && err.error === 'invalid_grant');
    assert.equal(await bearer(rotated.access_token), 401);
    assert.equal(await bearer(tokens.access_token), 401);
    const again = await oauth.refreshTokenGrantRequest(as, client, clientAuth, rotated.refresh_token, insecure);
    await assert.rejects(oauth.processRefreshTokenResponse(as, client, again),
      (err) => err instanceof oauth.ResponseBodyError && err.error === 'invalid_grant');

    assert.match(h.stderr(), /refresh-token reuse detected; rotation family revoked/);
    assert.match(h.stderr(), /oauth_refresh_reuse_revoked/);
    const events = accessEvents(dir);
    assert.ok(events.some((e) => e.event === 'token_revoked' && e.identity_id === 'ann'), JSON.stringify(events));
    assert.ok(events.some((e) => e.event === 'token_issued' && e.identity_id === 'ann' && e.detail === client.client_id));
  } finally {
    await h.stop();
    cleanup(dir);
  }
});
