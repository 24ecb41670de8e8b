// The stdio MCP server against the SDK's own client: `quillmere serve
// --profile p1` over a fixture configuration directory with the signed test
// plugin `acme` (see tests/drivers/mcp_fixture.cpp).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, readFileSync, existsSync, realpathSync, renameSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import {
  ElicitRequestSchema,
  ListToolsResultSchema,
  LoggingMessageNotificationSchema,
  ToolListChangedNotificationSchema,
} from '@modelcontextprotocol/sdk/types.js';
import { BIN, connect, fixture, trySql, until } from './support.mjs';
import { scratchDir } from './scratch.mjs';

const DECIDER = process.env.SPOOL_DECIDER;

function frames(dir) {
  const f = join(dir, 'profile-data', 'p1', 'frames-acme.log');
  return existsSync(f) ? readFileSync(f, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : [];
}

function callFrames(dir, tool) {
  return frames(dir).filter((f) => f.verb === 'call' && f.tool === tool);
}

// A session spoken in raw JSON lines through the same transport (of the
// program at `bin`, the build's by default).
async function raw(dir, bin = BIN) {
  const transport = new StdioClientTransport({
    command: bin,
    args: ['serve', '--profile', 'p1'],
    env: { ...process.env, QUILLMERE_CONFIG_DIR: dir, QUILLMERE_LOG: 'info' },
    stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr.on('data', (d) => (stderr += d));
  const got = [];
  transport.onmessage = (m) => got.push(m);
  await transport.start();
  return {
    transport,
    got,
    stderr: () => stderr,
    send: (m) => transport.send({ jsonrpc: '2.0', ...m }),
    answer: (id) => until(`the answer to ${id}`, () => got.find((m) => m.id === id && !('method' in m))),
  };
}

const modernMeta = (caps = {}) => ({
  'io.modelcontextprotocol/protocolVersion': '2025-06-18',
  'io.modelcontextprotocol/clientCapabilities': caps,
});

test('initialize, tools/list and the cursor refusal', async () => {
  const dir = fixture();
  const { client, stderr } = await connect(dir);
  try {
    assert.deepEqual(client.getServerVersion(), { name: 'quillmere-host', version: '0.7.6' });
    assert.equal(
      client.getInstructions(),
      "Quillmere host for MSP operations over MCP. One host per client. Every WRITE/INTENSE tool crosses the user's approval policy before executing.",
    );
    assert.deepEqual(client.getServerCapabilities(), {
      logging: {},
      prompts: { listChanged: true },
      resources: { listChanged: true },
      tools: { listChanged: true },
    });
    // The SDK's own revision is one of the five, so it is the negotiated one.
    await until('the negotiation line', () => /MCP initialize: protocol negotiated.*negotiated_protocol=2025-11-25/.test(stderr()));
    const list = await client.listTools();
    const names = list.tools.map((t) => t.name);
    assert.deepEqual(names, [...names].sort());
    for (const n of ['echo', 'wipe', 'quillmere_status', 'quillmere_meta', 'quillmere_calc']) assert.ok(names.includes(n), n);
    assert.equal(list.nextCursor, undefined);
    await assert.rejects(
      client.request({ method: 'tools/list', params: { cursor: 'abc' } }, ListToolsResultSchema),
      (e) => e.code === -32602 && e.data.cursor === 'abc',
    );
    const prompts = await client.listPrompts();
    assert.ok(Array.isArray(prompts.prompts));
    await assert.rejects(client.getPrompt({ name: 'no-such-prompt' }), (e) => e.code === -32602);
  } finally {
    await client.close();
  }
});

test('a READ call reports rising progress and a WRITE call waits for the operator', async () => {
  const dir = fixture();
  const { client, wire } = await connect(dir);
  try {
    const r = await client.callTool({ name: 'echo', arguments: { a: 1 } }, undefined, { onprogress: () => {} });
    assert.notEqual(r.isError, true, JSON.stringify(r));
    // The reports precede the answer on the wire.
    const answer = wire.findIndex((m) => m.result && 'content' in m.result);
    const seen = wire.slice(0, answer < 0 ? wire.length : answer)
      .filter((m) => m.method === 'notifications/progress')
      .map((m) => m.params);
    assert.ok(seen.length >= 2, JSON.stringify(wire));
    assert.equal(seen[0].progress, 0);
    assert.equal(seen[0].message, 'awaiting operator approval');
    assert.equal(seen[1].progress, 0.1);
    assert.equal(seen[1].message, 'dispatched to plugin');
    for (let k = 1; k < seen.length; k++) assert.ok(seen[k].progress > seen[k - 1].progress);

    const approvals = join(dir, 'approvals');
    for (const [verdict, denied] of [['deny', true], ['approve', false]]) {
      const pending = client.callTool({ name: 'wipe', arguments: { id: verdict } });
      const nonce = await until('a pending approval', () => {
        const out = execFileSync(DECIDER, [approvals, 'list'], { encoding: 'utf8' }).trim();
        return out ? out.split(/\s+/)[0] : null;
      });
      execFileSync(DECIDER, [approvals, verdict, nonce]);
      const result = await pending;
      assert.equal(result.isError === true, denied, JSON.stringify(result));
    }
    assert.equal(callFrames(dir, 'wipe').length, 1, 'only the approved WRITE reached the plugin');
  } finally {
    await client.close();
  }
});

test('needs_input becomes elicitation/create: accept runs a second pass, decline returns the first result', async () => {
  for (const action of ['accept', 'decline']) {
    const dir = fixture();
    const { client } = await connect(dir, { capabilities: { elicitation: {} } });
    try {
      const asked = [];
      client.setRequestHandler(ElicitRequestSchema, async (req) => {
        asked.push(req.params);
        return action === 'accept' ? { action, content: { company_id: 42 } } : { action };
      });
      const r = await client.callTool({ name: 'needs', arguments: { limit: 5 } });
      assert.equal(asked.length, 1);
      assert.equal(asked[0].message, 'Which company?');
      assert.equal(r.isError, true);
      assert.ok(!r._meta || !('io.quillmere/needs_input' in r._meta), JSON.stringify(r));
      const calls = callFrames(dir, 'needs');
      assert.equal(calls.length, action === 'accept' ? 2 : 1);
      if (action === 'accept') assert.deepEqual(calls[1].args, { limit: 5, company_id: 42 });
      // Each pass is one journal record.
      const count = () => Number(trySql(dir, "SELECT count(*) FROM calls WHERE tool = 'needs'") ?? 0);
      await until('the journal records', () => count() === calls.length);
    } finally {
      await client.close();
    }
  }
});

test('an aborted call sends notifications/cancelled, reaches the plugin as $/cancel and gets no answer', async () => {
  const dir = fixture();
  const { client, errors } = await connect(dir);
  try {
    const ac = new AbortController();
    const call = client.callTool({ name: 'slow', arguments: {} }, undefined, { signal: ac.signal });
    await until('the slow call at the plugin', () => callFrames(dir, 'slow').length === 1);
    ac.abort('operator changed their mind');
    await assert.rejects(call);
    await until('$/cancel at the plugin', () => frames(dir).some((f) => f.verb === '$/cancel'));
    await client.ping();
    await sleep(300);
    assert.deepEqual(errors, [], 'no answer arrived for the cancelled id');
  } finally {
    await client.close();
  }
});

test('a plugin killed mid-call gives exactly one tools/list_changed', async () => {
  const dir = fixture();
  const { client } = await connect(dir);
  try {
    let changed = 0;
    client.setNotificationHandler(ToolListChangedNotificationSchema, () => changed++);
    const r = await client.callTool({ name: 'crash', arguments: {} });
    assert.equal(r.isError, true);
    await sleep(300);
    assert.equal(changed, 1);
  } finally {
    await client.close();
  }
});

test('tool_dispatch events arrive as notifications/message until logging/setLevel error', async () => {
  const dir = fixture();
  const { client } = await connect(dir);
  try {
    const messages = [];
    client.setNotificationHandler(LoggingMessageNotificationSchema, (n) => messages.push(n.params));
    await client.setLoggingLevel('info');
    await client.callTool({ name: 'echo', arguments: {} });
    await until('a forwarded tool_dispatch event', () => messages.length > 0, 15000);
    await client.setLoggingLevel('error');
    await sleep(200);
    const before = messages.length;
    await client.callTool({ name: 'echo', arguments: {} });
    await sleep(300);
    assert.equal(messages.length, before);
  } finally {
    await client.close();
  }
});

test('raw lines: the modern initialize is clamped', async () => {
  const dir = fixture();
  const s = await raw(dir);
  try {
    await s.send({ id: 1, method: 'initialize', params: { protocolVersion: '2026-07-28', capabilities: {}, clientInfo: { name: 'raw', version: '1' } } });
    const a = await s.answer(1);
    assert.equal(a.result.protocolVersion, '2025-06-18');
    await until('the clamp line', () => /INFO quillmere_host::era: MCP initialize requested a modern revision; clamped to the legacy era/.test(s.stderr()));
  } finally {
    await s.transport.close();
  }
});

// Nothing after initialize: the host context is built and the plugin brought
// up all the same (the first list must not be the one to start them).
test('raw lines: after initialize alone the host starts and its plugin is described', async () => {
  const dir = fixture();
  const s = await raw(dir);
  try {
    await s.send({ id: 1, method: 'initialize', params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'raw', version: '1' } } });
    await s.answer(1);
    await until('the start-up line', () => /INFO quillmere_host: Quillmere host starting \(stdio MCP; logs on stderr only\)/.test(s.stderr()));
    await until("the plugin's describe", () => frames(dir).some((f) => f.verb === 'describe'));
  } finally {
    await s.transport.close();
  }
});

test('raw lines: a handshake-less session and its live subscriptions', async () => {
  const dir = fixture();
  const s = await raw(dir);
  try {
    await s.send({ id: 1, method: 'tools/list' });
    const refused = await s.answer(1);
    assert.equal(refused.error.code, -32602);
    assert.equal(
      refused.error.message,
      'request _meta is missing or has malformed required fields: io.modelcontextprotocol/protocolVersion, io.modelcontextprotocol/clientCapabilities',
    );
    await s.send({ id: 2, method: 'tools/list', params: { _meta: modernMeta() } });
    assert.ok((await s.answer(2)).result.tools.length > 0, 'the connection stayed open');
    await s.send({ id: 3, method: 'tools/list', params: { _meta: { ...modernMeta(), 'io.modelcontextprotocol/protocolVersion': '2026-07-28' } } });
    const modern = await s.answer(3);
    assert.equal(modern.error.code, -32022);
    assert.deepEqual(modern.error.data.supported, ['2024-11-05', '2025-03-26', '2025-06-18', '2025-11-25']);

    const acks = () => s.got.filter((m) => m.method === 'notifications/subscriptions/acknowledged').length;
    for (let id = 10; id < 18; id++) await s.send({ id, method: 'subscriptions/listen', params: { _meta: modernMeta() } });
    await until('eight acknowledgements', () => acks() === 8);
    await s.send({ id: 18, method: 'subscriptions/listen', params: { _meta: modernMeta() } });
    const ninth = await s.answer(18);
    assert.equal(ninth.error.code, -32603);
    assert.equal(acks(), 9, 'the ninth was acknowledged first');
    // Ending one listen leaves the other seven: one more fits, then none.
    await s.send({ method: 'notifications/cancelled', params: { requestId: 12 } });
    // The cancelled listen gives its place back once it has unwound; a
    // replacement that arrives before that is refused, so it is tried again.
    const deadline = Date.now() + 10000;
    let id = 19;
    for (;; id++) {
      const before = acks();
      await s.send({ id, method: 'subscriptions/listen', params: { _meta: modernMeta() } });
      await until('the ack of the replacement', () => acks() === before + 1);
      await sleep(200);
      const answered = s.got.find((m) => m.id === id);
      if (answered === undefined) break;
      assert.equal(answered.error.code, -32603);
      assert.ok(Date.now() < deadline, 'the cancelled listen never gave its place back');
    }
    await s.send({ id: id + 1, method: 'subscriptions/listen', params: { _meta: modernMeta() } });
    assert.equal((await s.answer(id + 1)).error.code, -32603);
    assert.equal(s.got.find((m) => m.id === 12), undefined, 'a cancelled listen is not answered');
  } finally {
    await s.transport.close();
  }
});

const refusalOf = (result) => JSON.parse(result.content[0].text);

test('a tool whose plugin is restarting says so; a tool nobody has stays unknown', async () => {
  const dir = fixture();
  const { client } = await connect(dir);
  try {
    assert.notEqual((await client.callTool({ name: 'echo', arguments: {} })).isError, true);
    // From now on the plugin exits at start: every respawn fails and backs off.
    const file = join(dir, 'profile-data', 'p1', 'scenario.json');
    writeFileSync(file, JSON.stringify({ ...JSON.parse(readFileSync(file, 'utf8')), crash_at_start: true }));
    assert.equal((await client.callTool({ name: 'crash', arguments: {} })).isError, true);
    for (const tool of ['echo', 'echo']) {
      const r = await client.callTool({ name: tool, arguments: {} });
      assert.equal(r.isError, true);
      assert.deepEqual(refusalOf(r), { error_class: 'plugin_unavailable', message:
        "The plugin 'acme' stopped and is restarting; its tools are back once it is running again. Re-run to retry." });
    }
    const unknown = refusalOf(await client.callTool({ name: 'no_such_tool', arguments: {} }));
    assert.equal(unknown.error_class, 'unknown_tool');
  } finally {
    await client.close();
  }
});

test('a profile narrowed while serving: the next list and call follow the file, without a restart', async () => {
  const dir = fixture();
  const { client } = await connect(dir);
  const cli = (args) => execFileSync(BIN, args, { env: { ...process.env, QUILLMERE_CONFIG_DIR: dir }, encoding: 'utf8' });
  const names = async () => (await client.listTools()).tools.map((t) => t.name);
  try {
    let changed = 0;
    client.setNotificationHandler(ToolListChangedNotificationSchema, () => changed++);
    assert.ok((await names()).includes('wipe'));

    // `profile tools` drops `wipe` from acme's allowlist.
    cli(['profile', 'plugins', 'p1', '--set', 'acme']);
    cli(['profile', 'tools', 'p1', '--plugin', 'acme', '--set', 'echo,progress']);
    const narrowed = await names();
    assert.ok(!narrowed.includes('wipe') && narrowed.includes('echo'), narrowed.join(','));
    const refused = refusalOf(await client.callTool({ name: 'wipe', arguments: { target: 'srv-1' } }));
    assert.equal(refused.error_class, 'tool_not_in_profile');
    assert.equal(callFrames(dir, 'wipe').length, 0);
    await until('tools/list_changed', () => changed >= 1);

    // `profile plugins` without acme: its tools leave the list and its child stops.
    cli(['profile', 'plugins', 'p1', '--set', 'other']);
    const without = await names();
    assert.ok(!without.includes('echo'), without.join(','));
    assert.equal((await client.callTool({ name: 'echo', arguments: {} })).isError, true);

    // Widened again, acme is started again; a profile file that no longer
    // reads withholds every plugin tool.
    cli(['profile', 'plugins', 'p1', '--set', 'acme']);
    assert.ok((await names()).includes('echo'));
    writeFileSync(join(dir, 'profiles', 'p1.toml'), 'plugins = [\n');
    assert.ok(!(await names()).includes('echo'));
  } finally {
    await client.close();
  }
});

// An upgrade renames a new build over the program while a serve runs; the
// kernel then calls the running file "<path> (deleted)". What the serve tells
// a person to run names the program at its path, which runs as written.
test('a serve whose program was replaced on disk names the program at its path in its hints', async () => {
  const dir = fixture();
  const bin = join(scratchDir('qm-upgraded-'), 'quillmere');
  copyFileSync(BIN, bin);
  const s = await raw(dir, bin);
  try {
    await s.send({ id: 1, method: 'initialize', params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'raw', version: '1' } } });
    await s.answer(1);
    // A file where the hazard latch's folder belongs refuses every WRITE,
    // with the command that clears it.
    writeFileSync(join(dir, 'hazard-latch'), 'x');
    copyFileSync(BIN, `${bin}.new`);
    renameSync(`${bin}.new`, bin);
    await s.send({ id: 2, method: 'tools/call', params: { name: 'wipe', arguments: { target: 'x' } } });
    const text = (await s.answer(2)).result.content[0].text;
    const hint = /`(QUILLMERE_CONFIG_DIR=\S+ (\S+) approval hazard clear --all)`/.exec(text);
    assert.ok(hint, text);
    assert.equal(hint[2], realpathSync(bin));
    execFileSync('/bin/sh', ['-c', hint[1]], { env: { PATH: '' }, encoding: 'utf8' });
    assert.equal(existsSync(join(dir, 'hazard-latch')), false);
  } finally {
    await s.transport.close();
  }
});
