// Drives one MCP stdio server for the benchmark with the SDK's own client.
//   node driver.mjs startup <runs> -- <command...>   launch to the initialize reply, ms per launch
//   node driver.mjs calls <n> <tool> -- <command...>  sequential tools/call, ms per call (after the warm-up)
//   node driver.mjs hwm <n> <tool> -- <command...>    VmHWM (kB) of the server after n calls
//   node driver.mjs switches <n> <tool> -- <command...> voluntary context switches (all threads) and
//                                                    CPU milliseconds of the server per call
// Environment is passed through (QUILLMERE_CONFIG_DIR for quillmere serve);
// BENCH_ARGS, a JSON object, replaces the calls' arguments ({"text": "call <k>"}).
// `calls` and `switches` start warm: untimed calls in rounds of 250 until at
// least BENCH_WARM_CALLS (default 3000) have run and the round medians have
// settled: none of the last three rounds beats the best round before them by
// more than 5% (a rule that noise from a loaded machine, which only slows
// rounds, does not hold open), BENCH_WARM_MAX calls at most (default 5x
// BENCH_WARM_CALLS). A JIT'ed server keeps getting faster for thousands of
// calls: a short warm-up times it half-warm against warm ones.
// Prints one JSON line: {"median":…, "p90":…, "p99":…, "n":…, "warm_calls":…,
// "warm_steady":…} or {"vmhwm_kb":…}.
import { readFileSync, readdirSync } from 'node:fs';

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

// Voluntary context switches of every thread of `pid`, and its CPU time in clock ticks.
function serverCounters(pid) {
  let switches = 0;
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    try {
      const status = readFileSync(`/proc/${pid}/task/${task}/status`, 'utf8');
      switches += Number(/voluntary_ctxt_switches:\s+(\d+)/.exec(status)[1]);
    } catch {
      // a thread that ended meanwhile
    }
  }
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return { switches, ticks: Number(fields[11]) + Number(fields[12]) };
}

// Untimed calls until the server's per-call time has settled (see above).
async function warm(client) {
  const least = Number(process.env.BENCH_WARM_CALLS ?? 3000);
  const most = Number(process.env.BENCH_WARM_MAX ?? 5 * least);
  const medians = [];
  let calls = 0;
  while (calls < most) {
    const samples = [];
    for (let k = 0; k < 250; k++, calls++) {
      const t0 = performance.now();
      const r = await client.callTool({ name: tool, arguments: fixedArgs ?? { text: `warm ${calls}` } });
      samples.push(performance.now() - t0);
      if (r.isError) throw new Error(`call failed: ${JSON.stringify(r.content)}`);
    }
    medians.push(stats(samples).median);
    if (calls >= least && medians.length >= 4 &&
        Math.min(...medians.slice(-3)) >= 0.95 * Math.min(...medians.slice(0, -3)))
      return { warm_calls: calls, warm_steady: true };
  }
  return { warm_calls: calls, warm_steady: false };
}

if (mode === 'switches') {
  const { client, transport } = await connect();
  const call = async (k) => {
    const r = await client.callTool({ name: tool, arguments: fixedArgs ?? { text: `call ${k}` } });
    if (r.isError) throw new Error(`call failed: ${JSON.stringify(r.content)}`);
  };
  const warmed = await warm(client);
  const before = serverCounters(transport.pid);
  for (let k = 0; k < count; k++) await call(k);
  const after = serverCounters(transport.pid);
  // Clock ticks are 1/100 s on Linux.
  console.log(JSON.stringify({
    switches_per_call: (after.switches - before.switches) / count,
    cpu_ms_per_call: ((after.ticks - before.ticks) * 10) / count,
    n: count,
    ...warmed,
  }));
  await client.close();
} else if (mode === 'startup') {
  const samples = [];
  for (let k = 0; k < count; k++) {
    const { client, ms } = await connect();
    samples.push(ms);
    await client.close();
  }
  console.log(JSON.stringify(stats(samples)));
} else {
  const { client, transport } = await connect();
  // Timed calls start warm (the server's JIT, caches and allocator), as in
  // `switches`. `hwm` counts every call.
  const warmed = mode === 'calls' ? await warm(client) : {};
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
    console.log(JSON.stringify({ ...stats(samples), ...warmed }));
  }
  await client.close();
}
