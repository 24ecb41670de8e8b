// The stdio MCP stack (line transport, era clamp, session, request handler)
// against the SDK's own client, over a stand-in host context
// (tests/drivers/mcp_stub_server.cpp): the protocol without plugins.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { ElicitRequestSchema, ListToolsResultSchema } from '@modelcontextprotocol/sdk/types.js';

const STUB = process.env.MCP_STUB_SERVER;

async function connect(capabilities = {}) {
  const transport = new StdioClientTransport({ command: STUB, args: [], stderr: 'pipe' });
  let stderr = '';
  transport.stderr.on('data', (d) => (stderr += d));
  const client = new Client({ name: 'protocol', version: '1.0.0' }, { capabilities });
  const errors = [];
  client.onerror = (e) => errors.push(e);
  await client.connect(transport);
  // Every message as it arrives: the SDK runs notification handlers a tick
  // after answers, so progress read in one chunk with its answer never
  // reaches `onprogress`; the order on the wire is what the server decides.
  const wire = [];
  const deliver = transport.onmessage;
  transport.onmessage = (m) => {
    wire.push(m);
    deliver(m);
  };
  return { client, errors, wire, stderr: () => stderr };
}

test('the SDK client negotiates, lists and calls over the stdio stack', async () => {
  const { client, errors, wire, stderr } = await connect();
  try {
    assert.deepEqual(client.getServerVersion(), { name: 'quillmere-host', version: '0.7.6' });
    for (let k = 0; k < 200 && !/negotiated_protocol=2025-11-25/.test(stderr()); k++) await sleep(10);
    assert.match(stderr(), /negotiated_protocol=2025-11-25/);
    const list = await client.listTools();
    assert.deepEqual(list.tools.map((t) => t.name), ['echo', 'needs', 'progress']);
    assert.equal(list.nextCursor, undefined);
    await assert.rejects(
      client.request({ method: 'tools/list', params: { cursor: 'c1' } }, ListToolsResultSchema),
      (e) => e.code === -32602 && e.data.cursor === 'c1',
    );
    const r = await client.callTool({ name: 'progress', arguments: {} }, undefined, { onprogress: () => {} });
    assert.equal(r.content[0].text, 'done');
    const answer = wire.findIndex((m) => m.result && 'content' in m.result);
    const seen = wire.slice(0, answer).filter((m) => m.method === 'notifications/progress').map((m) => m.params);
    assert.deepEqual(seen.map((p) => p.progress), [0, 0.1, 0.5]);
    assert.equal(seen[0].message, 'awaiting operator approval');
    await client.ping();
    await client.setLoggingLevel('info');
    const unknownToken = (e) => /progress notification for an unknown token/.test(e.message);
    assert.deepEqual(errors.filter((e) => !unknownToken(e)), []);
  } finally {
    await client.close();
  }
});

test('elicitation round trip: accept runs the second pass, decline keeps the first result', async () => {
  for (const action of ['accept', 'decline']) {
    const { client } = await connect({ elicitation: {} });
    try {
      client.setRequestHandler(ElicitRequestSchema, async (req) => {
        assert.equal(req.params.message, 'Which company?');
        return action === 'accept' ? { action, content: { company_id: 42 } } : { action };
      });
      const r = await client.callTool({ name: 'needs', arguments: { limit: 5 } });
      if (action === 'accept') {
        assert.equal(r.content[0].text, 'found');
      } else {
        assert.equal(r.isError, true);
        assert.deepEqual(r._meta, { other: 1 });
      }
    } finally {
      await client.close();
    }
  }
});

test('raw lines through the SDK transport: clamp, opener check, modern refusal', async () => {
  const transport = new StdioClientTransport({ command: STUB, args: [], stderr: 'pipe' });
  let stderr = '';
  transport.stderr.on('data', (d) => (stderr += d));
  const got = [];
  transport.onmessage = (m) => got.push(m);
  await transport.start();
  const answer = async (id) => {
    for (let k = 0; k < 500; k++) {
      const m = got.find((x) => x.id === id && !('method' in x));
      if (m) return m;
      await sleep(10);
    }
    throw new Error(`no answer to ${id}`);
  };
  try {
    await transport.send({ jsonrpc: '2.0', id: 1, method: 'tools/list' });
    assert.equal((await answer(1)).error.code, -32602);
    const meta = { 'io.modelcontextprotocol/protocolVersion': '2025-06-18', 'io.modelcontextprotocol/clientCapabilities': {} };
    await transport.send({ jsonrpc: '2.0', id: 2, method: 'tools/list', params: { _meta: meta } });
    assert.equal((await answer(2)).result.tools.length, 3);
    await transport.send({
      jsonrpc: '2.0',
      id: 3,
      method: 'tools/list',
      params: { _meta: { ...meta, 'io.modelcontextprotocol/protocolVersion': '2026-07-28' } },
    });
    const modern = await answer(3);
    assert.equal(modern.error.code, -32022);
    await transport.send({ jsonrpc: '2.0', id: 4, method: 'initialize', params: { protocolVersion: '2026-07-28', capabilities: {}, clientInfo: { name: 'raw', version: '1' } } });
    assert.equal((await answer(4)).result.protocolVersion, '2025-06-18');
    assert.match(stderr, /clamped to the legacy era/);
  } finally {
    await transport.close();
  }
});
