// Drives one MCP stdio server for the benchmark with the SDK's own client.
//   node driver.mjs startup <runs> -- <command...>   launch to the initialize reply, ms per launch
//   node driver.mjs calls <n> <tool> -- <command...>  sequential tools/call, ms per call
//   node driver.mjs hwm <n> <tool> -- <command...>    VmHWM (kB) of the server after n calls
// Environment is passed through (QUILLMERE_CONFIG_DIR for quillmere serve);
// BENCH_ARGS, a JSON object, replaces the calls' arguments ({"text": "call <k>"}).
// Prints one JSON line: {"median":…, "p90":…, "p99":…, "n":…} or {"vmhwm_kb":…}.
import { readFileSync } from 'node:fs';

const sdk = (p) => import(new URL(`../../tests/e2e/mcp/node_modules/@modelcontextprotocol/sdk/dist/esm/${p}`, import.meta.url));
const { Client } = await sdk('client/index.js');
const { StdioClientTransport } = await sdk('client/stdio.js');

const argv = process.argv.slice(2);
const sep = argv.indexOf('--');
const [mode, countText, tool] = argv.slice(0, sep);
const [command, ...args] = argv.slice(sep + 1);
const count = Number(countText);
const fixedArgs = process.env.BENCH_ARGS ? JSON.parse(process.env.BENCH_ARGS) : null;

function stats(samples) {
  const s = [...samples].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return { median: at(0.5), p90: at(0.9), p99: at(0.99), n: s.length };
}

async function connect() {
  const transport = new StdioClientTransport({ command, args, env: process.env, stderr: 'ignore' });
  const client = new Client({ name: 'bench', version: '1.0.0' });
  const t0 = performance.now();
  await client.connect(transport);
  return { client, transport, ms: performance.now() - t0 };
}

if (mode === 'startup') {
  const samples = [];
  for (let k = 0; k < count; k++) {
    const { client, ms } = await connect();
    samples.push(ms);
    await client.close();
  }
  console.log(JSON.stringify(stats(samples)));
} else {
  const { client, transport } = await connect();
  const samples = [];
  for (let k = 0; k < count; k++) {
    const t0 = performance.now();
    const r = await client.callTool({ name: tool, arguments: fixedArgs ?? { text: `call ${k}` } });
    samples.push(performance.now() - t0);
    if (r.isError) throw new Error(`call failed: ${JSON.stringify(r.content)}`);
  }
  if (mode === 'hwm') {
    const status = readFileSync(`/proc/${transport.pid}/status`, 'utf8');
    const kb = Number(/VmHWM:\s+(\d+)/.exec(status)[1]);
    console.log(JSON.stringify({ vmhwm_kb: kb, ...stats(samples) }));
  } else {
    console.log(JSON.stringify(stats(samples)));
  }
  await client.close();
}
