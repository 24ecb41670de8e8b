// The offline demo end to end: scripts/demo-run seeds a configuration
// directory (identity, profile `demo`, the signed demo plugins installed from
// the build, demo mode on) and `serve --profile demo` serves the demo tools to
// the SDK client through the real loader, approval gate and call journal.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { existsSync, readdirSync, readFileSync, realpathSync, symlinkSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { BIN, connect, until } from './support.mjs';
import { scratchDir } from './scratch.mjs';

const ROOT = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
const BUILD = dirname(BIN);
const DEMO_TOOLS = [
  'psa_companies_list', 'psa_tickets_list', 'psa_ticket_get', 'psa_ticket_create', 'psa_ticket_note_add',
  'rmm_devices_list', 'rmm_device_get',
];
// What the demo profile serves: the seven demo tools and the three built-ins, nothing else.
const SERVED = [...DEMO_TOOLS, 'quillmere_calc', 'quillmere_meta', 'quillmere_status'].sort();
const served = async (client) => (await client.listTools()).tools.map((t) => t.name).sort();

// Seeds a fresh directory the way `make run DEMO_CONFIG_DIR=<dir>` does, with
// HOME pointed at an empty directory; gives the directory, HOME and what the
// script printed.
function seed(port, dir = scratchDir('qm-demo-')) {
  const home = scratchDir('qm-demo-home-');
  const printed = execFileSync('bash', [join(ROOT, 'scripts', 'demo-run'), BUILD, '--seed-only'], {
    encoding: 'utf8',
    env: { ...process.env, HOME: home, DEMO_CONFIG_DIR: dir, PORT: String(port) },
  });
  return { dir, home, printed };
}

const cli = (dir, ...args) =>
  execFileSync(BIN, args, { encoding: 'utf8', env: { ...process.env, QUILLMERE_CONFIG_DIR: dir } });
const pending = (dir) => JSON.parse(cli(dir, 'approvals', '--json')).pending;

// The demo gates every write with the terminal provider: runs `work` while
// approving, with `quillmere approve`, whatever waits in the spool, and gives
// its result.
async function approving(dir, work) {
  let settled = false;
  const result = Promise.resolve(work).finally(() => (settled = true));
  while (!settled) {
    for (const { nonce } of pending(dir)) {
      try {
        cli(dir, 'approve', nonce);
      } catch {
        // Decided or withdrawn meanwhile.
      }
    }
    await Promise.race([result.catch(() => {}), sleep(20)]);
  }
  return result;
}
const body = (r) => JSON.parse(r.content[0].text);
const call = async (client, name, args = {}) => client.callTool({ name, arguments: args });

async function freePort() {
  const s = createServer();
  await new Promise((r) => s.listen(0, '127.0.0.1', r));
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

// `make run` with a given directory and port: the seed script in serve mode,
// in a process group of its own so that a SIGINT reaches it the way Ctrl-C does.
function makeRun(dir, home, port, build = BUILD) {
  const child = spawn('bash', [join(ROOT, 'scripts', 'demo-run'), build], {
    env: { ...process.env, HOME: home, DEMO_CONFIG_DIR: dir ?? '', PORT: String(port) },
    stdio: ['ignore', 'pipe', 'pipe'],
    detached: true,
  });
  const run = { child, out: '', err: '', status: undefined };
  child.stdout.on('data', (d) => (run.out += d));
  child.stderr.on('data', (d) => (run.err += d));
  // Every process of the run has let go of the output pipes.
  run.done = new Promise((r) => child.on('close', (code, signal) => r((run.status = code ?? signal))));
  return run;
}

test('the seeded directory serves the demo tools; a write lands in the overlay until demo reset', async () => {
  const port = await freePort();
  const { dir, home, printed } = seed(port);
  assert.deepEqual(readdirSync(home), [], 'nothing appears under HOME');
  const status = JSON.parse(cli(dir, 'demo', 'status', '--json'));
  assert.equal(status.mode, 'demo');
  // The seed went through the identity and profile commands.
  const operator = JSON.parse(cli(dir, 'identity', 'show', 'demo-operator', '--json'));
  assert.equal(operator.kind, 'human');
  assert.equal(operator.identity_status, 'active');
  const profile = JSON.parse(cli(dir, 'profile', 'show', 'demo', '--json'));
  assert.equal(profile.identity_id, 'demo-operator');
  assert.deepEqual(profile.plugins, ['psa', 'rmm']);
  assert.equal(profile.localhost, true);
  assert.match(printed, new RegExp(`configuration directory: ${dir}`));
  assert.match(printed, new RegExp(`data mode: +demo \\(demo-pack/v1, sha256 ${status.pack_sha256}\\)`));
  assert.match(printed, new RegExp(`URL: +http://127\\.0\\.0\\.1:${port}/mcp`));
  assert.match(printed, /Authorization: Bearer \S{16,}/);
  assert.match(printed, new RegExp(`curl -s http://127\\.0\\.0\\.1:${port}/healthz`));
  const entry = JSON.parse(printed.split('\n').find((l) => l.includes('"command"')).trim());
  assert.deepEqual(entry.mcpServers['quillmere-demo'], {
    command: BIN, args: ['serve', '--profile', 'demo'], env: { QUILLMERE_CONFIG_DIR: dir },
  });
  assert.match(printed, /Ctrl-C stops\./);
  assert.match(printed, /^Quillmere offline demo \(seeded, not serving\)$/m);
  assert.ok(printed.includes(`QUILLMERE_CONFIG_DIR=${dir} ${BIN} approve <id>`), printed);
  assert.equal(JSON.parse(cli(dir, 'approval', 'status', '--json')).provider, 'cli_confirm');

  // No Secret Service at all: the demo manifests take no configuration.
  const bus = process.env.DBUS_SESSION_BUS_ADDRESS;
  delete process.env.DBUS_SESSION_BUS_ADDRESS;
  let session;
  try {
    session = await connect(dir, { profile: 'demo' });
  } finally {
    if (bus !== undefined) process.env.DBUS_SESSION_BUS_ADDRESS = bus;
  }
  const { client } = session;
  try {
    assert.deepEqual(await served(client), SERVED);
    for (const t of (await client.listTools()).tools.filter((t) => DEMO_TOOLS.includes(t.name)))
      assert.equal(t.inputSchema.additionalProperties, false, t.name);

    const st = body(await call(client, 'quillmere_status'));
    assert.equal(st.data_mode.mode, 'demo');
    assert.equal(st.data_mode.pack_sha256, status.pack_sha256);

    // Without `arguments` (MCP makes them optional) a tool reads no arguments.
    for (const [name, ok] of [['psa_companies_list', true], ['psa_tickets_list', true], ['rmm_devices_list', true],
      ['psa_ticket_get', false]]) {
      const r = await client.callTool({ name });
      assert.equal(r.isError === true, !ok, `${name}: ${JSON.stringify(r)}`);
      assert.doesNotMatch(r.content[0].text, /must be a JSON object/, name);
      if (!ok) assert.match(body(r).message, /ticket_id/);
    }

    const listed = body(await call(client, 'psa_tickets_list', { company_id: 101 }));
    assert.deepEqual(listed.tickets.map((t) => t.id), [5002, 5001]);
    assert.ok(listed.tickets.every((t) => t.company_id === 101));

    const created = body(await approving(dir,
      call(client, 'psa_ticket_create', { company_id: 101, summary: 'Demo: new monitor' })));
    assert.equal(created.ticket.id, 5100);
    const note = body(await approving(dir, call(client, 'psa_ticket_note_add', { ticket_id: 5100, text: 'ordered' })));
    assert.equal(note.note.id, 9000);
    const got = body(await call(client, 'psa_ticket_get', { ticket_id: 5100 }));
    assert.equal(got.ticket.summary, 'Demo: new monitor');
    assert.deepEqual(got.ticket.notes.map((n) => n.text), ['ordered']);
    const again = body(await approving(dir, call(client, 'psa_ticket_create', { company_id: 102, summary: 'second' })));
    assert.equal(again.ticket.id, 5101);

    const device = body(await call(client, 'rmm_device_get', { device_id: 'dev-9004' }));
    assert.equal(device.device.company_id, 104);
    assert.ok(device.device.system_state);

    // Refusals name the next step.
    for (const [name, args, cls, hint] of [
      ['psa_tickets_list', { company_id: 999 }, 'not_found', /psa_companies_list/],
      ['psa_ticket_get', { ticket_id: 1 }, 'not_found', /psa_tickets_list/],
      ['rmm_device_get', { device_id: 'dev-1' }, 'not_found', /rmm_devices_list/],
      ['psa_tickets_list', { limit: 101 }, 'param_invalid', /at most 100/],
    ]) {
      const r = await call(client, name, args);
      assert.equal(r.isError, true, JSON.stringify(r));
      const e = body(r);
      assert.equal(e.error_class, cls, JSON.stringify(e));
      assert.match(e.message, hint);
    }

    assert.ok(existsSync(join(dir, 'profile-data', 'demo', 'demo-state', 'psa.json')));
    assert.deepEqual(JSON.parse(cli(dir, 'demo', 'status', '--json')).overlays, ['psa']);
    // The server writes its journal in batches; wait for the write's row.
    const until = Date.now() + 10000;
    while (!/psa_ticket_create/.test(cli(dir, 'stats', 'calls')) && Date.now() < until) await sleep(50);
    assert.match(cli(dir, 'stats', 'calls'), /psa_ticket_create/);
    // The reset reaches the running server at once, as it says.
    assert.match(cli(dir, 'demo', 'reset'),
      /^Demo state reset for: psa\. .*\nA running server serves the seed pack from its next call on; no restart is needed\.\n$/);
    const gone = await call(client, 'psa_ticket_get', { ticket_id: 5100 });
    assert.equal(gone.isError, true);
    assert.equal(body(gone).error_class, 'not_found');
  } finally {
    await session.close();
  }
});

test('seeding a reused directory keeps its identity and profile and issues a new token', async () => {
  const port = await freePort();
  const first = seed(port);
  const show = (...args) => JSON.parse(cli(first.dir, ...args, '--json'));
  const before = [show('identity', 'show', 'demo-operator'), show('profile', 'show', 'demo')];
  const token = (printed) => /Authorization: Bearer (\S+)/.exec(printed)[1];
  const again = seed(port, first.dir);
  assert.deepEqual([show('identity', 'show', 'demo-operator'), show('profile', 'show', 'demo')], before);
  assert.notEqual(token(again.printed), token(first.printed));
  assert.equal(show('demo', 'status').mode, 'demo');
});

test('a demo write waits for `quillmere approve` and a denied one changes nothing', async () => {
  const { dir } = seed(await freePort());
  const { client, close } = await connect(dir, { profile: 'demo' });
  const overlay = join(dir, 'profile-data', 'demo', 'demo-state', 'psa.json');
  try {
    for (const [verdict, denied] of [['deny', true], ['approve', false]]) {
      const waiting = call(client, 'psa_ticket_create', { company_id: 103, summary: `gate ${verdict}` });
      const request = await until('a pending approval', () => pending(dir)[0]);
      assert.equal(request.plugin, 'psa');
      assert.equal(request.risk_class, 'WRITE');
      assert.match(request.preview, new RegExp(`Create ticket for company 103 \\(Maple Ridge Law Partners\\): gate ${verdict}`));
      // The listing's command line names this configuration directory and the program that printed it, so it
      // decides here wherever it is run, with nothing on PATH.
      const listing = cli(dir, 'approvals');
      assert.ok(listing.includes(`Decide with: \`QUILLMERE_CONFIG_DIR=${dir} ${realpathSync(BIN)} approve ${request.nonce}\``), listing);
      assert.match(cli(dir, verdict, request.nonce), new RegExp(`^${denied ? 'Denied' : 'Approved'} ${request.nonce}\\.`));
      const r = await waiting;
      assert.equal(r.isError === true, denied, JSON.stringify(r));
      if (denied) assert.ok(!existsSync(overlay), 'a denied write leaves the overlay as it was');
    }
    const doc = JSON.parse(readFileSync(overlay, 'utf8'));
    assert.deepEqual(doc.tickets.filter((t) => t.company_id === 103 && t.summary.startsWith('gate')).map((t) => t.summary), ['gate approve']);
  } finally {
    await close();
  }
});

test('two servers of one profile writing at once lose no write', async () => {
  const { dir } = seed(await freePort());
  const a = await connect(dir, { profile: 'demo' });
  const b = await connect(dir, { profile: 'demo' });
  try {
    const writes = [];
    for (let k = 0; k < 10; k++)
      for (const [s, tag] of [[a, 'a'], [b, 'b']])
        writes.push(call(s.client, 'psa_ticket_create', { company_id: 105, summary: `${tag}${k}` }));
    const ids = (await approving(dir, Promise.all(writes))).map((r) => body(r).ticket.id);
    assert.equal(new Set(ids).size, 20, `distinct ids: ${ids}`);
    assert.deepEqual([...ids].sort((x, y) => x - y), Array.from({ length: 20 }, (_, k) => 5100 + k));
    // Each server reads what the other wrote.
    const seen = body(await call(a.client, 'psa_tickets_list', { company_id: 105, limit: 100 }));
    assert.equal(seen.tickets.filter((t) => /^[ab]\d+$/.test(t.summary)).length, 20);
  } finally {
    await a.close();
    await b.close();
  }
});

test('make run: seeds, serves over HTTP beside a stdio server of the profile, stops on SIGINT', async () => {
  const dir = scratchDir('qm-run-');
  const home = scratchDir('qm-run-home-');
  const port = await freePort();
  const run = makeRun(dir, home, port);
  try {
    // The details come once the server listens, after its listening line.
    await until('the banner', () => /Ctrl-C stops\./.test(run.out) || run.status !== undefined, 60000);
    assert.equal(run.status, undefined, run.err);
    assert.match(run.out, /^Quillmere offline demo: listening$/m);
    assert.match(run.err, /transport listening/);
    const health = execFileSync('curl', ['-s', `http://127.0.0.1:${port}/healthz`], { encoding: 'utf8' });
    assert.match(health, /"status":"ok"/);
    assert.match(run.out, new RegExp(`playground: +http://127\\.0\\.0\\.1:${port}/playground/\n`));
    // The HTTP client entry as printed connects the SDK client.
    const entry = JSON.parse(/client entry: +(.*)\n/.exec(run.out)[1]).mcpServers['quillmere-demo'];
    assert.equal(entry.type, 'http');
    const http = new Client({ name: 'e2e-http', version: '1.0.0' });
    await http.connect(new StreamableHTTPClientTransport(new URL(entry.url), { requestInit: { headers: entry.headers } }));
    const stdio = await connect(dir, { profile: 'demo' });
    try {
      assert.deepEqual(await served(http), SERVED);
      assert.equal(body(await call(http, 'quillmere_status')).data_mode.mode, 'demo');
      // A write waits until the command line the banner shows approves it.
      const approve = /^ +(.* approve) <id> /m.exec(run.out)[1];
      const waiting = call(http, 'psa_ticket_create', { company_id: 101, summary: 'approved from the banner' });
      const request = await until('the pending write', () => pending(dir)[0]);
      execFileSync('bash', ['-c', `${approve} ${request.nonce}`], { encoding: 'utf8' });
      assert.equal(body(await waiting).ticket.summary, 'approved from the banner');
      // The HTTP and the stdio server write at once; no write is lost.
      const writes = [];
      for (let k = 0; k < 8; k++)
        for (const [c, tag] of [[http, 'h'], [stdio.client, 's']])
          writes.push(call(c, 'psa_ticket_note_add', { ticket_id: 5003, text: `${tag}${k}` }));
      const ids = (await approving(dir, Promise.all(writes))).map((r) => body(r).note.id);
      assert.deepEqual([...ids].sort((x, y) => x - y), Array.from({ length: 16 }, (_, k) => 9000 + k));
      const notes = body(await call(stdio.client, 'psa_ticket_get', { ticket_id: 5003 })).ticket.notes;
      assert.equal(notes.length, 16);
    } finally {
      await http.close();
      await stdio.close();
    }
    process.kill(-run.child.pid, 'SIGINT');
    assert.equal(await run.done, 0, run.err);
    assert.match(run.err, /HTTP\/SSE transport stopped\./);
    assert.deepEqual(readdirSync(home), [], 'nothing appears under HOME');
  } finally {
    if (run.status === undefined) process.kill(-run.child.pid, 'SIGKILL');
  }
});

test('make run on a taken port ends with the bind error and suggests another port', async () => {
  const dir = scratchDir('qm-run-');
  const home = scratchDir('qm-run-home-');
  const holder = createServer();
  await new Promise((r) => holder.listen(0, '127.0.0.1', r));
  try {
    const run = makeRun(dir, home, holder.address().port);
    await run.done;
    assert.equal(run.status, 3, run.err);
    assert.match(run.err, /choose another with: make run PORT=<port>/);
    // No URL or token for a server that never listened.
    assert.doesNotMatch(run.out, /Bearer|http:\/\//, run.out);
  } finally {
    await new Promise((r) => holder.close(r));
  }
});

test('make run refuses to recreate its directory while a server of it runs', async () => {
  // A build directory of its own (the executable and the signed plugins
  // linked in), so that the directory make run recreates is this test's.
  const build = scratchDir('qm-run-build-');
  symlinkSync(BIN, join(build, 'quillmere'));
  symlinkSync(join(BUILD, 'plugins'), join(build, 'plugins'));
  const cfg = join(build, 'demo', 'config');
  const home = scratchDir('qm-run-home-');
  const first = makeRun(undefined, home, await freePort(), build);
  try {
    await until('the first server', () => /Ctrl-C stops\./.test(first.out) || first.status !== undefined, 60000);
    assert.equal(first.status, undefined, first.err);
    const second = makeRun(undefined, home, await freePort(), build);
    await second.done;
    assert.equal(second.status, 2, second.err);
    assert.match(second.err, /is in use by a running server.*make run DEMO_CONFIG_DIR=<dir>/s);
    assert.equal(second.out, '');
    // The first server's directory is whole and serving.
    assert.equal(JSON.parse(cli(cfg, 'approval', 'status', '--json')).provider, 'cli_confirm');
    assert.equal(JSON.parse(cli(cfg, 'demo', 'status', '--json')).mode, 'demo');
    process.kill(-first.child.pid, 'SIGINT');
    assert.equal(await first.done, 0, first.err);
  } finally {
    if (first.status === undefined) process.kill(-first.child.pid, 'SIGKILL');
  }
  // Once it stopped, the directory is recreated.
  const again = execFileSync('bash', [join(ROOT, 'scripts', 'demo-run'), build, '--seed-only'], {
    encoding: 'utf8', env: { ...process.env, HOME: home, DEMO_CONFIG_DIR: '', PORT: String(await freePort()) },
  });
  assert.match(again, /configuration directory: .*demo\/config/);
});
