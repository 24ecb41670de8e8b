// The sign-in page's scripts in Chromium (playwright-core, Debian's
// /usr/bin/chromium) against the harness: the lookup's controls and hints per
// kind of account, Cancel, and the enrolment step's QR image read back by
// zbarimg from a screenshot.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { harnessBin, configDir, addAccount, startHarness, cleanup } from './oauth_support.mjs';

const CHROMIUM = '/usr/bin/chromium';
const skip = !harnessBin || !existsSync(CHROMIUM);
const PASSWORD = 'correct horse battery';
let dir, h, browser;

before(async () => {
  if (skip) return;
  dir = configDir();
  addAccount(dir, 'tt', { login: 'totp@example.com', password: PASSWORD, totpSecret: 'JBSWY3DPEHPK3PXP' });
  addAccount(dir, 'tmp', { login: 'temp@example.com', password: PASSWORD, temporary: true });
  addAccount(dir, 'new', { login: 'new@example.com', password: PASSWORD });
  h = await startHarness(dir);
  // The basic password store keeps Chromium off the session's keyring,
  // which the host's own tests share.
  browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', '--password-store=basic'] });
});

after(async () => {
  if (skip) return;
  await browser?.close();
  await h?.stop();
  cleanup(dir);
});

function authorizeUrl(redirect, state = 'st/1 x') {
  const q = new URLSearchParams({ response_type: 'code', client_id: 'qmc_page', redirect_uri: redirect, state,
    code_challenge: 'E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM', code_challenge_method: 'S256' });
  return `${h.base}/oauth/authorize?${q}`;
}

async function lookup(page, email) {
  await page.goto(authorizeUrl(`${h.base}/cb`));
  await page.fill('#username', email);
  await page.click('#btn-continue-email');
}

test('the lookup shows the controls and hint of each kind of account', { skip }, async () => {
  const page = await browser.newPage();
  const cases = [
    { email: 'totp@example.com', password: true, code: true, passkey: false, hint: 'Enter your password and authenticator code.' },
    { email: 'temp@example.com', password: true, code: false, passkey: false, hint: 'Temporary password: you will set a permanent one next.' },
    { email: 'new@example.com', password: true, code: false, passkey: false, hint: 'First sign-in: password only, then set up 2FA.' },
  ];
  for (const c of cases) {
    await lookup(page, c.email);
    await page.waitForSelector('#step-factors', { state: 'visible' });
    assert.equal(await page.isVisible('#password'), c.password, c.email);
    assert.equal(await page.isVisible('#totp'), c.code, c.email);
    assert.equal(await page.isVisible('#btn-passkey'), c.passkey, c.email);
    assert.equal(await page.isVisible('#step-identify'), false, c.email);
    assert.equal(await page.getAttribute('#username', 'readonly'), '', c.email);
    assert.equal(await page.textContent('#login-hint'), c.hint);
  }
  await lookup(page, 'nobody@example.com');
  await page.waitForFunction(() => document.getElementById('methods-err').textContent !== '');
  assert.equal(await page.textContent('#methods-err'),
    'No Quillmere account for this email. Ask your admin to create the identity and set a sign-in password.');
  assert.equal(await page.textContent('#login-hint'), 'Enter the work email your admin enrolled for local OAuth.');
  assert.equal(await page.isVisible('#step-factors'), false);
  await page.goto(authorizeUrl(`${h.base}/cb`));
  await page.click('#btn-continue-email');
  assert.equal(await page.textContent('#methods-err'), 'Enter your email first.');
  await page.close();
});

test('Cancel returns to an allowlisted redirect URI only', { skip }, async () => {
  const page = await browser.newPage();
  let dialogs = 0;
  page.on('dialog', async (d) => { dialogs += 1; await d.dismiss(); });
  await page.goto(authorizeUrl(`http://localhost:${h.port}/cb?x=1`, 'a b&c'));
  await Promise.all([page.waitForURL(/\/cb\?/), page.click('#step-identify [data-oauth-cancel]')]);
  const url = new URL(page.url());
  assert.equal(url.pathname, '/cb');
  assert.equal(url.searchParams.get('x'), '1');
  assert.equal(url.searchParams.get('error'), 'access_denied');
  assert.equal(url.searchParams.get('state'), 'a b&c');

  await page.close();
  // Unchecked URIs: Cancel acts as without a redirect URI (it goes back in
  // the tab's history) and never loads the given one.
  for (const redirect of ['javascript:alert(document.cookie)//', 'https://evil.example/cb']) {
    const tab = await browser.newPage();
    tab.on('dialog', async (d) => { dialogs += 1; await d.dismiss(); });
    const requested = [];
    tab.on('request', (r) => requested.push(r.url()));
    await tab.goto(authorizeUrl(redirect));
    await tab.click('#step-identify [data-oauth-cancel]');
    await tab.waitForTimeout(300);
    assert.ok(!tab.url().startsWith('javascript:') && !tab.url().includes('evil.example'), tab.url());
    assert.ok(!requested.some((u) => u.startsWith('https://evil.example')), redirect);
    await tab.close();
  }
  assert.equal(dialogs, 0);
});

test('the enrolment step shows a QR code that decodes to the otpauth URI', { skip }, async () => {
  const page = await browser.newPage();
  await lookup(page, 'new@example.com');
  await page.waitForSelector('#password', { state: 'visible' });
  await page.fill('#password', PASSWORD);
  await Promise.all([page.waitForNavigation(), page.click('#submit-row button[type=submit]')]);
  assert.match(await page.textContent('body'), /Set up 2FA · Required/);
  const secret = (await page.textContent('#totp-secret')).trim();
  await page.click('[data-enroll-toggle=totp]');
  assert.equal(await page.getAttribute('#enroll-panel-totp', 'data-open'), 'true');
  assert.equal(await page.getAttribute('#enroll-panel-passkey', 'data-open'), 'false');
  const png = join(dir, 'qr-shot.png');
  writeFileSync(png, await page.locator('[data-testid=totp-qr]').screenshot());
  const decoded = execFileSync('zbarimg', ['--raw', '-q', png], { encoding: 'utf8' });
  assert.equal(decoded, `otpauth://totp/Quillmere:new%40example.com?secret=${secret}&issuer=Quillmere&digits=6&period=30\n`);
  await page.close();
});
