// The MCP SDK's client against the gateway, as a process of its own (so that
// Node trusts the test CA through NODE_EXTRA_CA_CERTS from its start).
//
// Input: one JSON object on argv[2]:
//   { url, accounts: [{ login, password, totp }], sessions, calls }
//   or { url, bearer, sessions, calls } to present a token as it is;
//   either with `tool: { name, arguments }` to call that tool instead.
// For every account it signs in once through the SDK's OAuth flow: the 401
// challenge, both metadata documents, registration, then
// `redirectToAuthorization` posts the sign-in form (redirect: "manual", the
// given one-time code) and hands the code to `finishAuth`. Then it opens
// `sessions` SDK sessions spread over the accounts, all at once, each
// listing tools and calling `quillmere_calc` `calls` times with its own
// numbers (or the given tool, its text recorded as it came). Output: one
// JSON line { tokens: [...], results: [...] }; a failure is written to
// standard error and exits 1.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { UnauthorizedError } from '@modelcontextprotocol/sdk/client/auth.js';

const input = JSON.parse(process.argv[2]);
const url = new URL(input.url);

class FormProvider {
  constructor(account) {
    this.account = account;
    this.info = undefined;
    this.saved = undefined;
    this.verifier = undefined;
    this.code = undefined;
  }
  get redirectUrl() { return 'http://127.0.0.1:9/callback'; }
  get clientMetadata() {
    return { client_name: 'gateway e2e', redirect_uris: [this.redirectUrl], token_endpoint_auth_method: 'none',
      grant_types: ['authorization_code', 'refresh_token'], response_types: ['code'] };
  }
  clientInformation() { return this.info; }
  saveClientInformation(info) { this.info = info; }
  tokens() { return this.saved; }
  saveTokens(tokens) { this.saved = tokens; }
  saveCodeVerifier(v) { this.verifier = v; }
  codeVerifier() { return this.verifier; }
  async redirectToAuthorization(authorizationUrl) {
    const form = new URLSearchParams(authorizationUrl.searchParams);
    form.set('username', this.account.login);
    form.set('password', this.account.password);
    form.set('totp', this.account.totp);
    const answer = await fetch(new URL(authorizationUrl.origin + authorizationUrl.pathname),
      { method: 'POST', body: form, redirect: 'manual' });
    const location = answer.headers.get('location');
    if (answer.status !== 302 || !location) throw new Error(`sign-in answered ${answer.status}: ${await answer.text()}`);
    this.code = new URL(location).searchParams.get('code');
    if (!this.code) throw new Error(`no code in ${location}`);
  }
}

async function signIn(account) {
  const provider = new FormProvider(account);
  const first = new StreamableHTTPClientTransport(url, { authProvider: provider });
  const client = new Client({ name: 'gateway-e2e', version: '1.0.0' });
  try {
    await client.connect(first);
    throw new Error('connected without signing in');
  } catch (err) {
    if (!(err instanceof UnauthorizedError)) throw err;
  }
  await first.finishAuth(provider.code);
  await client.close().catch(() => {});
  return provider;
}

async function session(provider, n) {
  const client = new Client({ name: `gateway-e2e-${n}`, version: '1.0.0' });
  const options = provider ? { authProvider: provider }
    : { requestInit: { headers: { authorization: `Bearer ${input.bearer}` } } };
  await client.connect(new StreamableHTTPClientTransport(url, options));
  const tools = await client.listTools();
  if (input.tool) {
    const results = [];
    for (let i = 0; i < input.calls; i++) {
      const r = await client.callTool(input.tool);
      results.push({ session: n, call: i, text: r.content?.[0]?.text ?? '', isError: !!r.isError });
    }
    await client.close();
    return results;
  }
  if (!tools.tools.some((t) => t.name === 'quillmere_calc')) throw new Error('quillmere_calc not listed');
  const results = [];
  for (let i = 0; i < input.calls; i++) {
    const a = n * 1000 + i;
    const r = await client.callTool({ name: 'quillmere_calc', arguments: { operation: 'expression', expression: `${a} + 1` } });
    results.push({ session: n, call: i, want: String(a + 1), text: r.content?.[0]?.text ?? '', isError: !!r.isError });
  }
  await client.close();
  return results;
}

try {
  const providers = [];
  for (const account of input.accounts ?? []) providers.push(await signIn(account));
  const all = await Promise.all(Array.from({ length: input.sessions },
    (_, n) => session(providers.length ? providers[n % providers.length] : null, n)));
  process.stdout.write(JSON.stringify({ tokens: providers.map((p) => p.saved), results: all.flat() }) + '\n');
} catch (err) {
  // A failed fetch says why only in its cause (a reset, a refused connection).
  let text = `${err.stack ?? err}`;
  for (let c = err.cause; c; c = c.cause) text += `\ncaused by: ${c.stack ?? c}${c.code ? ` (${c.code})` : ''}`;
  process.stderr.write(`${text}\n`);
  process.exit(1);
}
