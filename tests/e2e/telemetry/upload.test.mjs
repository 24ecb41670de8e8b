// Telemetry through the built binary: a serving process counts its calls,
// and when it stops, with consent, one envelope reaches a local HTTPS ingest
// endpoint through the fetch helper, carrying counts and nothing else.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import { hostname } from 'node:os';
import { join } from 'node:path';
import { connect, fixture, until } from '../mcp/support.mjs';
import { startIngest, throwawayCa } from './ingest.mjs';

const ca = throwawayCa();
const SENTINEL_ARG = 'sentinel-argument-5f1c';
const SENTINEL_HOME = '/tmp/sentinel-home-8d2e';
const DECIDER = process.env.SPOOL_DECIDER;

// The fixture with an endpoint and a consent epoch opened a week ago, as a
// transition to on a week ago would have left it.
function consentedFixture(endpoint) {
  const dir = fixture('qm-telemetry-');
  mkdirSync(join(dir, 'telemetry'), { recursive: true, mode: 0o700 });
  writeFileSync(join(dir, 'telemetry', 'config.toml'), `[telemetry]\nenabled = true\nendpoint = "${endpoint}"\n`);
  const now = Math.floor(Date.now() / 1000);
  writeFileSync(
    join(dir, 'telemetry', 'consent-epoch.json'),
    `{\n  "v": 5,\n  "epoch_seq": 1,\n  "epoch_id": "0f6f5a0e-4a44-4d0e-9a57-1f6c2b3d4e5f",\n  "observation_seq": 1,\n` +
      `  "observed_enabled": true,\n  "observed_config": null,\n  "earliest_upload": ${now - 7 * 86400}\n}`,
  );
  return dir;
}

async function serveAndCall(dir, { gated = false } = {}) {
  process.env.SSL_CERT_FILE = ca.certFile;
  const savedHome = process.env.HOME;
  process.env.HOME = SENTINEL_HOME;
  const s = await connect(dir);
  process.env.HOME = savedHome;
  await s.client.callTool({ name: 'echo', arguments: { note: SENTINEL_ARG } });
  await s.client.callTool({ name: 'echo', arguments: { note: 'two' } });
  const failed = await s.client.callTool({ name: 'crash', arguments: {} });
  assert.equal(failed.isError, true);
  const unknown = await s.client.callTool({ name: 'no_such_tool_e7', arguments: {} });
  assert.equal(unknown.isError, true);
  if (gated) {
    // A gated WRITE call approved, and one denied, through the terminal spool.
    const approvals = join(dir, 'approvals');
    for (const [verdict, denied] of [['approve', false], ['deny', true]]) {
      const call = s.client.callTool({ name: 'wipe', arguments: { id: verdict } });
      const nonce = await until('a pending approval', () => {
        const out = execFileSync(DECIDER, [approvals, 'list'], { encoding: 'utf8' }).trim();
        return out ? out.split(/\s+/)[0] : null;
      });
      execFileSync(DECIDER, [approvals, verdict, nonce]);
      assert.equal((await call).isError === true, denied);
    }
  }
  await s.close();
  return s;
}

const pending = (dir) => {
  const p = join(dir, 'telemetry', 'pending');
  return existsSync(p) ? readdirSync(p).filter((n) => n.endsWith('.json')) : [];
};

test('with consent, one POST carries the counts and nothing else', async () => {
  const ingest = await startIngest(ca, 202);
  const dir = consentedFixture(`https://127.0.0.1:${ingest.port}/v1/telemetry`);
  const before = Math.floor(Date.now() / 1000);
  await serveAndCall(dir, { gated: true });
  await ingest.close();

  assert.equal(ingest.requests.length, 1);
  const r = ingest.requests[0];
  assert.equal(r.method, 'POST');
  assert.equal(r.path, '/v1/telemetry');
  assert.equal(r.headers.authorization, undefined);
  assert.equal(r.headers.cookie, undefined);
  assert.ok(Buffer.byteLength(r.body) <= 65536);
  assert.ok(!/\s/.test(r.body.replace(/"[^"]*"/g, '')), 'compact JSON');
  const body = JSON.parse(r.body);
  assert.deepEqual(Object.keys(body).sort(), ['arch', 'events', 'locale', 'os', 'plugins', 'product_version', 'schema', 'telemetry_id']);
  assert.equal(body.schema, 'telemetry-1');
  assert.equal(body.product_version, '0.7');
  const id = readFileSync(join(dir, 'telemetry', 'telemetry_id'), 'utf8').trim();
  assert.equal(body.telemetry_id, id);
  assert.match(id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  const version = execFileSync('/usr/bin/python3', ['-c', 'import sys, uuid; print(uuid.UUID(sys.argv[1]).version)', id], {
    encoding: 'utf8',
  });
  assert.equal(version.trim(), '4');

  const e2 = Object.fromEntries(body.events.filter((e) => e.class === 'e2').map((e) => [e.action, e]));
  assert.equal(e2.echo.calls, 2);
  assert.equal(e2.echo.errors, 0);
  assert.equal(e2.crash.calls, 1);
  assert.equal(e2.crash.errors, 1);
  assert.equal(Object.values(e2.crash.errors_by_class).reduce((a, b) => a + b, 0), 1);
  assert.equal(e2.wipe.calls, 2);
  assert.equal(e2.wipe.gated_calls, 2);
  const e3 = body.events.find((e) => e.class === 'e3');
  assert.equal(e3.le50 + e3.le200 + e3.le1000 + e3.le5000 + e3.gt5000, 5);
  const e4 = body.events.find((e) => e.class === 'e4');
  assert.deepEqual([e4.approved, e4.denied, e4.expired], [1, 1, 0]);
  assert.deepEqual(body.events.filter((e) => e.class === 'e5').map((e) => e.unknown_action_attempts), [1]);

  const everything = JSON.stringify(r.headers) + r.body;
  for (const sentinel of ['no_such_tool_e7', SENTINEL_ARG, SENTINEL_HOME, hostname(), dir, '"p1"', '"op"'])
    assert.ok(!everything.includes(sentinel), `${sentinel} was sent`);

  assert.deepEqual(pending(dir), []);
  const next = JSON.parse(readFileSync(join(dir, 'telemetry', 'state.json'), 'utf8')).next_attempt_at;
  assert.ok(next >= before + 64800 && next <= Math.floor(Date.now() / 1000) + 108000, `next_attempt_at ${next}`);
});

for (const answer of [422, 503]) {
  test(`an answer of ${answer} keeps the deltas`, async () => {
    const ingest = await startIngest(ca, answer);
    const dir = consentedFixture(`https://127.0.0.1:${ingest.port}/v1/telemetry`);
    const s = await serveAndCall(dir);
    await ingest.close();
    assert.equal(ingest.requests.length, 1);
    assert.notDeepEqual(pending(dir), []);
    if (answer === 422) assert.match(s.stderr(), /telemetry upload rejected by the ingest endpoint \(schema drift\?\).*status.*422/);
  });
}

test('nothing leaves without a usable endpoint or consent', async () => {
  const ingest = await startIngest(ca, 202);
  const https = `https://127.0.0.1:${ingest.port}/v1/telemetry`;
  const cases = {
    'plain http': (d) => writeFileSync(join(d, 'telemetry', 'config.toml'), `[telemetry]\nendpoint = "http://127.0.0.1:${ingest.port}/v1/telemetry"\n`),
    'no endpoint': (d) => writeFileSync(join(d, 'telemetry', 'config.toml'), '[telemetry]\nenabled = true\n'),
    'switched off': (d) => writeFileSync(join(d, 'telemetry', 'config.toml'), `[telemetry]\nenabled = false\nendpoint = "${https}"\n`),
    'a garbage owed marker': (d) => writeFileSync(join(d, 'telemetry', 'consent-epoch.owed'), 'garbage'),
    'a fresh epoch': (d) =>
      writeFileSync(
        join(d, 'telemetry', 'consent-epoch.json'),
        `{"v":5,"epoch_seq":1,"epoch_id":"0f6f5a0e-4a44-4d0e-9a57-1f6c2b3d4e5f","observation_seq":1,` +
          `"observed_enabled":true,"observed_config":null,"earliest_upload":${Math.floor(Date.now() / 1000) + 4 * 86400}}`,
      ),
  };
  for (const [name, prepare] of Object.entries(cases)) {
    const dir = consentedFixture(https);
    prepare(dir);
    const s = await serveAndCall(dir);
    assert.equal(ingest.requests.length, 0, name);
    if (name === 'plain http')
      assert.match(s.stderr(), /telemetry: the configured ingest endpoint was refused; nothing will be sent.*scheme must be https/);
  }
  await ingest.close();
});
