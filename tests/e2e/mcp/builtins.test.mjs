// The host's built-in tools and resources through `quillmere serve` over
// stdio: the listed descriptors (checked on the wire bytes and with ajv), the
// calculator's results and refusals, and the two host resources. Built-in
// tools are never filtered by a profile's allowlists, so a profile without
// allowlists and one admitting a single plugin tool see the same host surface.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import Ajv from 'ajv';
import { BIN, connect, fixture, until } from './support.mjs';

const BUILTINS = ['quillmere_calc', 'quillmere_meta', 'quillmere_status'];
const RESOURCES = ['quillmere://host/catalog', 'quillmere://host/status'];

// The fixture plus profile p2, whose allowlists admit the echo tool alone.
function fixtureWithNarrowProfile() {
  const dir = fixture('qm-builtins-');
  writeFileSync(
    join(dir, 'profiles', 'p2.toml'),
    'kind = "instance"\nidentity_id = "op"\nplugins = ["acme"]\ntools = ["echo"]\n',
  );
  return dir;
}

// The raw text of the tools/list answer, as the server wrote it.
async function rawToolsList(dir, profile) {
  const child = spawn(BIN, ['serve', '--profile', profile], {
    env: { ...process.env, QUILLMERE_CONFIG_DIR: dir },
    stdio: ['pipe', 'pipe', 'ignore'],
  });
  let out = '';
  child.stdout.on('data', (d) => (out += d));
  const send = (m) => child.stdin.write(JSON.stringify({ jsonrpc: '2.0', ...m }) + '\n');
  send({ id: 1, method: 'initialize', params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'raw', version: '1' } } });
  await until('initialize', () => out.includes('"id":1'));
  send({ method: 'notifications/initialized' });
  send({ id: 2, method: 'tools/list' });
  const line = await until('tools/list', () => out.split('\n').find((l) => l.includes('"id":2')));
  child.stdin.end();
  await new Promise((resolve) => child.once('exit', resolve));
  return line;
}

function assertKeysAscending(value, where) {
  if (Array.isArray(value)) return value.forEach((v, i) => assertKeysAscending(v, `${where}[${i}]`));
  if (value === null || typeof value !== 'object') return;
  const keys = Object.keys(value);
  const sorted = [...keys].sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
  assert.deepEqual(keys, sorted, where);
  for (const k of keys) assertKeysAscending(value[k], `${where}.${k}`);
}

const callJson = (result) => JSON.parse(result.content[0].text);

for (const profile of ['p1', 'p2']) {
  test(`built-in descriptors and host resources under ${profile}`, async () => {
    const dir = fixtureWithNarrowProfile();
    const line = await rawToolsList(dir, profile);
    // The listing writes JSON integers for the bounds of `decimals`.
    assert.match(line, /"decimals":\{"description":"[^"]*","maximum":10,"minimum":0,"type":"integer"\}/);

    // Key order is checked on the answer as written: the SDK's own parsing
    // rebuilds objects in its schema's order.
    const { tools } = JSON.parse(line).result;
    const { client, close, wire } = await connect(dir, { profile });
    try {
      const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
      for (const n of BUILTINS) assert.ok(byName[n], n);
      assert.equal(Boolean(byName.wipe), profile === 'p1');
      assert.ok(byName.echo);

      const calc = byName.quillmere_calc;
      assert.equal(calc.title, 'Server-side exact calculator');
      assert.deepEqual(Object.entries(calc.annotations), [
        ['readOnlyHint', true],
        ['openWorldHint', false],
      ]);
      assert.equal(calc.outputSchema, undefined);
      for (const n of ['quillmere_status', 'quillmere_meta']) {
        assert.equal(typeof byName[n].outputSchema, 'object', n);
        assert.equal(byName[n].title, undefined, n);
        assert.equal(byName[n].annotations, undefined, n);
      }
      for (const n of BUILTINS) {
        assertKeysAscending(byName[n].inputSchema, `${n}.inputSchema`);
        if (byName[n].outputSchema) assertKeysAscending(byName[n].outputSchema, `${n}.outputSchema`);
      }
      assert.deepEqual(Object.keys(calc.inputSchema).slice(0, 2), ['additionalProperties', 'properties']);

      // The listed input schemas hold for the documented arguments and refuse an extra key.
      const ajv = new Ajv({ allowUnionTypes: true });
      const valid = {
        quillmere_calc: [
          { operation: 'percent_of', percent: 47, of: 12847 },
          { operation: 'expression', expression: '(12.5 + 7) * 2' },
          { operation: 'round', value: '2.345', decimals: 2, rounding: 'half_up' },
          { operation: 'aggregate', values: ['1.0', 1.5, '3'] },
          { operation: 'weighted_sum', values: ['1.5'], weights: [2] },
        ],
        quillmere_meta: [{}, { view: 'catalog', plugin: 'acme', detail: 'full' }],
        quillmere_status: [{}, { anything: 1 }],
      };
      const invalid = {
        quillmere_calc: [
          { operation: 'expression', expression: '1+1', extra: 1 },
          { expression: '1+1' },
          { operation: 'round', value: '1', decimals: 11 },
          { operation: 'round', value: '1', decimals: 2.5 },
          { operation: 'sum' },
          { operation: 'aggregate', values: [true] },
        ],
        quillmere_meta: [{ view: 'catalog', extra: 1 }, { detail: 'FULL' }],
        quillmere_status: [],
      };
      for (const n of BUILTINS) {
        const check = ajv.compile(byName[n].inputSchema);
        for (const a of valid[n]) assert.ok(check(a), `${n} ${JSON.stringify(a)}: ${ajv.errorsText(check.errors)}`);
        for (const a of invalid[n]) assert.ok(!check(a), `${n} ${JSON.stringify(a)}`);
      }

      // Both host resources, whatever the allowlists.
      await client.listResources();
      const { resources } = wire.find((m) => m.result && m.result.resources).result;
      assert.deepEqual(
        resources.map((r) => r.uri),
        RESOURCES,
      );
      assert.deepEqual(Object.keys(resources[1]), ['uri', 'name', 'title', 'description', 'mimeType']);
      assert.equal(resources[0].name, 'host_catalog');
      assert.equal(resources[1].title, 'Quillmere host status');

      const status = await client.callTool({ name: 'quillmere_status', arguments: {} });
      const read = await client.readResource({ uri: 'quillmere://host/status' });
      assert.equal(read.contents.length, 1);
      const [content] = read.contents;
      assert.equal(content.uri, 'quillmere://host/status');
      assert.equal(content.mimeType, 'application/json');
      assert.ok(!content.text.includes('\n'));
      assert.equal(content.text, JSON.stringify(status.structuredContent));
      assert.equal(JSON.parse(content.text).profile, profile);

      const catalog = await client.readResource({ uri: 'quillmere://host/catalog' });
      const meta = await client.callTool({ name: 'quillmere_meta', arguments: {} });
      assert.deepEqual(JSON.parse(catalog.contents[0].text), meta.structuredContent);

      for (const uri of ['quillmere://host/status/', 'QUILLMERE://host/status', 'quillmere://host/nope']) {
        await assert.rejects(client.readResource({ uri }), (e) => e.code === -32002, uri);
      }
    } finally {
      await close();
    }
  });
}

test('quillmere_calc over tools/call', async () => {
  const dir = fixture('qm-calc-');
  const { client, close } = await connect(dir);
  try {
    const ok = await client.callTool({
      name: 'quillmere_calc',
      arguments: { operation: 'percent_of', percent: 47, of: 12847 },
    });
    assert.ok(!ok.isError);
    assert.equal(ok.structuredContent, undefined);
    assert.equal(ok.content.length, 1);
    assert.equal(ok.content[0].type, 'text');
    assert.match(ok.content[0].text, /^\{\n {2}"of": "12847",/);
    assert.deepEqual(callJson(ok), { of: '12847', operation: 'percent_of', percent: '47', result: '6038.09' });

    const cases = [
      [{ operation: 'expression', expression: '9999999999999999999999999999 * 10' }, 'calc_overflow', /^The computation exceeds Decimal's representable range/],
      [{ operation: 'expression', expression: '1/0.00' }, 'calc_domain_error', /^Division by zero\.$/],
      [{ operation: 'expression', expression: '2^3' }, 'param_invalid', /^Character `\^` at position 1 /],
      [{ operation: 'round', value: '2.345' }, 'param_invalid', /^`round` requires `decimals`/],
    ];
    for (const [args, cls, message] of cases) {
      const r = await client.callTool({ name: 'quillmere_calc', arguments: args });
      assert.equal(r.isError, true, JSON.stringify(args));
      const body = callJson(r);
      assert.equal(body.error_class, cls, JSON.stringify(args));
      assert.match(body.message, message);
    }
  } finally {
    await close();
  }
});
