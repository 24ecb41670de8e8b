// Passkeys end to end: Chromium's DevTools virtual authenticator on the
// harness's real sign-in page at http://localhost:<port>. A temporary-password
// account changes its password and enrols a passkey (Option A), then signs in
// with "Sign in with passkey"; both codes are exchanged by oauth4webapi. The
// finish bodies the page sent are checked again by @simplewebauthn/server,
// and tampered copies must be refused by it and by the server alike.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import * as oauth from 'oauth4webapi';
import { chromium } from 'playwright-core';
import { verifyRegistrationResponse, verifyAuthenticationResponse } from '@simplewebauthn/server';
import { harnessBin, configDir, addAccount, accessEvents, startHarness, cleanup } from './oauth_support.mjs';

const CHROMIUM = '/usr/bin/chromium';
const skip = !harnessBin || !existsSync(CHROMIUM);
const PASSWORD = 'correct horse battery';
const NEW_PASSWORD = 'a much better password';
const insecure = { [oauth.allowInsecureRequests]: true };
let dir, h, browser, origin, as, client;

before(async () => {
  if (skip) return;
  dir = configDir();
  addAccount(dir, 'pat', { login: 'pat@example.com', password: PASSWORD, temporary: true });
  h = await startHarness(dir);
  origin = `http://localhost:${h.port}`;
  browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox'] });
  const issuer = new URL(h.base);
  as = await oauth.processDiscoveryResponse(issuer, await oauth.discoveryRequest(issuer, { algorithm: 'oauth2', ...insecure }));
  const registered = await oauth.dynamicClientRegistrationRequest(as, { redirect_uris: [`${origin}/cb`],
    token_endpoint_auth_method: 'none', client_name: 'passkey test' }, insecure);
  client = await oauth.processDynamicClientRegistrationResponse(registered);
});

after(async () => {
  if (skip) return;
  await browser?.close();
  await h?.stop();
  cleanup(dir);
});

const b64u = (buf) => Buffer.from(buf).toString('base64url');
const unb64u = (s) => Buffer.from(s, 'base64url');

// A page with a virtual authenticator, recording the passkey starts' options
// and the finish bodies it sends.
async function passkeyPage() {
  const page = await browser.newPage();
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('WebAuthn.enable');
  const { authenticatorId } = await cdp.send('WebAuthn.addVirtualAuthenticator', { options: {
    protocol: 'ctap2', transport: 'internal', hasUserVerification: true, isUserVerified: true,
    automaticPresenceSimulation: true } });
  const seen = { starts: [], finishes: [] };
  // The start answers are taken on their way to the page: a body read after
  // the page has navigated on may be gone.
  await page.route(/\/oauth\/passkey\/(login|register)\/start/, async (route) => {
    const response = await route.fetch();
    seen.starts.push(await response.json());
    await route.fulfill({ response });
  });
  page.on('request', (r) => {
    if (/\/oauth\/passkey\/(login|register)\/finish/.test(r.url())) seen.finishes.push(r.postDataJSON());
  });
  return { page, cdp, authenticatorId, seen };
}

async function authorize() {
  const code_verifier = oauth.generateRandomCodeVerifier();
  const code_challenge = await oauth.calculatePKCECodeChallenge(code_verifier);
  const state = 'pk state/1';
  const redirect_uri = `${origin}/cb`;
  const q = new URLSearchParams({ response_type: 'code', client_id: client.client_id, redirect_uri, state,
    code_challenge, code_challenge_method: 'S256' });
  return { url: `${origin}/oauth/authorize?${q}`, code_verifier, state, redirect_uri };
}

// Exchanges the code the page was redirected with; answers the bearer's claims.
async function exchange(page, flow) {
  try {
    await page.waitForURL(/\/cb\?code=/, { timeout: 15000 });
  } catch (e) {
    const errors = await page.$$eval('.err', (els) => els.map((el) => el.textContent).filter(Boolean)).catch(() => []);
    throw new Error(`no redirect from ${page.url()}: ${errors.join(' | ')} ${h.stderr()}`);
  }
  const params = oauth.validateAuthResponse(as, client, new URL(page.url()), flow.state);
  const response = await oauth.authorizationCodeGrantRequest(as, client, oauth.None(), params, flow.redirect_uri,
    flow.code_verifier, insecure);
  const tokens = await oauth.processAuthorizationCodeResponse(as, client, response);
  const claims = await fetch(`${h.base}/test/bearer`, { method: 'POST',
    headers: { authorization: `Bearer ${tokens.access_token}` } });
  assert.equal(claims.status, 200);
  return claims.json();
}

function slot() {
  return JSON.parse(readFileSync(join(dir, 'local_oauth', 'users', 'pat.json'), 'utf8')).passkey;
}

async function signInWithPasskey(page) {
  const flow = await authorize();
  await page.goto(flow.url);
  await page.fill('#username', 'pat@example.com');
  await page.click('#btn-continue-email');
  await page.waitForSelector('#btn-passkey', { state: 'visible' });
  await page.click('#btn-passkey');
  return flow;
}

let enrolled;  // { registration body, its options, credential public key }

test('enrolment at the first-login step, then sign-in with the passkey', { skip }, async () => {
  const { page, cdp, authenticatorId, seen } = await passkeyPage();
  const flow = await authorize();
  await page.goto(flow.url);
  await page.fill('#username', 'pat@example.com');
  await page.click('#btn-continue-email');
  await page.waitForSelector('#password', { state: 'visible' });
  await page.fill('#password', PASSWORD);
  await Promise.all([page.waitForNavigation(), page.click('#submit-row button[type=submit]')]);
  await page.fill('#new_password', NEW_PASSWORD);
  await page.fill('#new_password_confirm', NEW_PASSWORD);
  await Promise.all([page.waitForNavigation(), page.click('button:has-text("Save and continue")')]);
  assert.match(await page.textContent('body'), /Set up 2FA · Required/);
  await page.click('#btn-enroll-passkey');
  const claims = await exchange(page, flow);
  assert.equal(claims.login_assurance, 'security');
  assert.equal(claims.identity_id, 'pat');
  assert.equal(slot().label, 'platform');
  assert.equal(slot().sign_count, 0);

  // The independent verifier accepts what the browser sent, for our options.
  const regOptions = seen.starts[0].options.publicKey;
  assert.equal(regOptions.rp.id, 'localhost');
  const regBody = seen.finishes[0].credential;
  const reg = await verifyRegistrationResponse({ response: { clientExtensionResults: {}, ...regBody },
    expectedChallenge: regOptions.challenge, expectedOrigin: origin, expectedRPID: 'localhost',
    requireUserVerification: true });
  assert.equal(reg.verified, true);
  assert.equal(b64u(Buffer.from(reg.registrationInfo.credential.id, 'base64url')), slot().credential_id);
  enrolled = { credential: reg.registrationInfo.credential };

  // A fresh page load signs in with the passkey.
  const login = await signInWithPasskey(page);
  const again = await exchange(page, login);
  assert.equal(again.login_assurance, 'security');
  const counter = slot().sign_count;
  assert.ok(counter >= 1, `sign_count ${counter}`);
  const auth = await verifyAuthenticationResponse({ response: { clientExtensionResults: {}, ...seen.finishes[1].credential },
    expectedChallenge: seen.starts[1].options.publicKey.challenge, expectedOrigin: origin, expectedRPID: 'localhost',
    credential: { ...enrolled.credential, counter: 0 }, requireUserVerification: true });
  assert.equal(auth.verified, true);

  // Counters the authenticator reports replace the stored one, lower ones too.
  const [cred] = (await cdp.send('WebAuthn.getCredentials', { authenticatorId })).credentials;
  for (const signCount of [500, 3]) {
    await cdp.send('WebAuthn.removeCredential', { authenticatorId, credentialId: cred.credentialId });
    await cdp.send('WebAuthn.addCredential', { authenticatorId, credential: { ...cred, signCount } });
    await exchange(page, await signInWithPasskey(page));
    assert.equal(slot().sign_count, signCount + 1);
  }

  enrolled.virtual = (await cdp.send('WebAuthn.getCredentials', { authenticatorId })).credentials[0];

  const details = accessEvents(dir).filter((e) => e.event === 'login_ok').map((e) => e.detail);
  assert.ok(details.includes('oauth passkey enroll'), details.join());
  assert.ok(details.includes('oauth passkey login'), details.join());

  // Password sign-in now gives the passkey-only refusal (to a request a
  // code could be issued for: a malformed one is refused before any sign-in).
  const form = new URLSearchParams(new URL(flow.url).searchParams);
  form.set('username', 'pat@example.com');
  form.set('password', NEW_PASSWORD);
  const pw = await fetch(`${h.base}/oauth/authorize`, { method: 'POST', body: form });
  assert.equal(pw.status, 401);
  assert.match(await pw.text(), /This account uses a passkey only\. Sign in with your passkey\./);
  await page.close();
});

// Byte-level changes of an assertion the browser produced.
function tamper(credential, how) {
  const c = structuredClone(credential);
  const r = c.response;
  const clientData = () => JSON.parse(unb64u(r.clientDataJSON).toString('utf8'));
  const setClientData = (o) => { r.clientDataJSON = b64u(Buffer.from(JSON.stringify(o))); };
  const authData = unb64u(r.authenticatorData);
  switch (how) {
    case 'signature': { const s = unb64u(r.signature); s[s.length - 1] ^= 1; r.signature = b64u(s); break; }
    case 'origin': setClientData({ ...clientData(), origin: 'https://evil.example' }); break;
    case 'challenge': setClientData({ ...clientData(), challenge: b64u(Buffer.alloc(32, 7)) }); break;
    case 'type': setClientData({ ...clientData(), type: 'webauthn.create' }); break;
    case 'rp id hash': authData[0] ^= 1; r.authenticatorData = b64u(authData); break;
    case 'uv flag': authData[32] &= ~0x04; r.authenticatorData = b64u(authData); break;
    case 'credential id': { const id = unb64u(c.rawId); id[0] ^= 1; c.rawId = c.id = b64u(id); break; }
    default: throw new Error(how);
  }
  return c;
}

test('both verifiers refuse each tampered copy of the browser\'s assertion', { skip }, async () => {
  assert.ok(enrolled, 'needs the enrolment test');
  const { page, cdp, authenticatorId, seen } = await passkeyPage();
  // The enrolled credential, with its key, from the first page's authenticator.
  await cdp.send('WebAuthn.addCredential', { authenticatorId, credential: enrolled.virtual });
  const cases = ['signature', 'origin', 'challenge', 'type', 'rp id hash', 'uv flag', 'credential id'];
  for (const how of cases) {
    // Each copy goes through a ceremony of its own: the page's finish body is
    // replaced by the tampered copy on its way to the server.
    await page.unroute('**/oauth/passkey/login/finish*').catch(() => {});
    let original;
    await page.route('**/oauth/passkey/login/finish*', async (route) => {
      const body = route.request().postDataJSON();
      original = body;
      await route.continue({ postData: JSON.stringify({ ...body, credential: tamper(body.credential, how) }) });
    });
    const failed = page.waitForResponse((r) => r.url().includes('/oauth/passkey/login/finish'));
    await signInWithPasskey(page);
    const answer = await failed;
    assert.equal(answer.status(), 401, how);
    assert.deepEqual(await answer.json(), { error: 'Passkey verification failed' }, how);
    const challenge = seen.starts.at(-1).options.publicKey.challenge;
    // The relying party looks the credential up by its id before the library
    // verifies the rest.
    const check = (credential) => credential.id !== enrolled.credential.id ? false : verifyAuthenticationResponse({ response: { clientExtensionResults: {}, ...credential },
      expectedChallenge: challenge, expectedOrigin: origin, expectedRPID: 'localhost',
      credential: { ...enrolled.credential, counter: 0 }, requireUserVerification: true })
      .then((r) => r.verified, () => false);
    assert.equal(await check(original.credential), true, `untampered ${how}`);
    assert.equal(await check(tamper(original.credential, how)), false, how);
  }
  await page.close();
});
