// What the end-to-end tests of `quillmere serve` share: a fixture
// configuration directory, waiting for a condition, an SDK client over stdio
// that also keeps every message in arrival order, and the call journal.
import { execFileSync } from 'node:child_process';
import { realpathSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { scratchDir } from './scratch.mjs';

export const BIN = process.env.QUILLMERE_BIN;

// The command line a hint names for `words` in the configuration directory
// `dir`: this program by its path (links resolved), each word as the shell
// reads it back.
export function hintLine(dir, words) {
  const word = (t) => (/^[A-Za-z0-9/._+,:@-]+$/.test(t) ? t : `'${t.replaceAll("'", "'\\''")}'`);
  return `QUILLMERE_CONFIG_DIR=${word(dir)} ${word(realpathSync(BIN))} ${words}`;
}

// A configuration directory laid out by tests/drivers/mcp_fixture.cpp:
// profile p1 bound to identity op, the signed test plugin acme, and an
// approval policy gating WRITE and INTENSE calls through the terminal spool.
export function fixture(prefix = 'qm-mcp-') {
  const dir = scratchDir(prefix);
  execFileSync(process.env.MCP_FIXTURE, [dir]);
  return dir;
}

// Polls `check` (it may be async) until it gives a truthy value.
export async function until(what, check, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

// `serve --profile <profile>` over stdio with the SDK client. `wire` holds
// every message as it arrives, before the SDK handles it: the SDK runs
// notification handlers a tick after answers, so progress read in one chunk
// with its answer never reaches `onprogress`, while the wire order is what
// the server decided. `close` returns once the server has exited (its
// teardown done).
export async function connect(dir, { capabilities = {}, profile = 'p1', env = {} } = {}) {
  const transport = new StdioClientTransport({
    command: BIN,
    args: ['serve', '--profile', profile],
    env: { ...process.env, QUILLMERE_CONFIG_DIR: dir, QUILLMERE_LOG: 'info', ...env },
    stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr.on('data', (d) => (stderr += d));
  const client = new Client({ name: 'e2e', version: '1.0.0' }, { capabilities });
  const errors = [];
  client.onerror = (e) => errors.push(e);
  await client.connect(transport);
  const exited = new Promise((resolve) => transport._process.once('close', resolve));
  const wire = [];
  const deliver = transport.onmessage;
  transport.onmessage = (m) => {
    wire.push(m);
    deliver(m);
  };
  return {
    client,
    transport,
    errors,
    wire,
    stderr: () => stderr,
    // The SDK's own close signals the server 2 s after ending its input; the
    // teardown under test (the last stats flush, the telemetry upload made at
    // stop) can take longer than that on a loaded machine. So input is ended
    // here and the server's own exit awaited before the client closes.
    close: async () => {
      transport._process?.stdin?.end();
      await exited;
      await client.close();
    },
  };
}

export const journalPath = (dir) => join(dir, 'stats', 'journal.db');

// One statement against the call journal with the sqlite3 shell.
export const sql = (dir, text) => execFileSync('sqlite3', ['-cmd', '.timeout 5000', journalPath(dir), text], { encoding: 'utf8' }).trim();

// The statement's text, or null while the journal is not there yet.
export function trySql(dir, text) {
  try {
    return sql(dir, text);
  } catch {
    return null;
  }
}
