// Call recording seen from outside: `quillmere serve --profile p1` answers
// calls through the SDK client while `sqlite3` reads (and locks, and
// corrupts) the call journal under the fixture's configuration directory.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { join } from 'node:path';
import { BIN, connect, fixture, journalPath as journal, sql, trySql, until } from './support.mjs';
import { scratchDir } from './scratch.mjs';

const COLUMNS = [
  'id', 'ts_ms', 'duration_ms', 'gate_ms', 'session_id', 'tool', 'action', 'plugin', 'outcome', 'error_class',
  'gated', 'approval', 'params_json', 'result_bytes', 'result_sample', 'result_truncated', 'profile_id',
  'dispatch_id', 'identity_incarnation',
];

const echo = (client, n) => client.callTool({ name: 'echo', arguments: { n } });

test('a call lands in the journal with its profile, in WAL mode, with its columns and the meta rows', async () => {
  const dir = fixture('qm-stats-');
  const s = await connect(dir);
  try {
    const r = await echo(s.client, 1);
    assert.notEqual(r.isError, true, JSON.stringify(r));
    await until('the journal row', () => trySql(dir, "SELECT count(*) FROM calls WHERE tool = 'echo'") === '1');
    assert.equal(sql(dir, "SELECT profile_id, outcome, plugin FROM calls WHERE tool = 'echo'"), 'p1|ok|acme');
    assert.equal(statSync(journal(dir)).mode & 0o777, 0o600);
    assert.equal(statSync(join(dir, 'stats')).mode & 0o777, 0o700);
    assert.equal(sql(dir, 'PRAGMA journal_mode'), 'wal');
    assert.deepEqual(sql(dir, 'SELECT name FROM pragma_table_info(\'calls\') ORDER BY cid').split('\n'), COLUMNS);
    const meta = Object.fromEntries(sql(dir, 'SELECT key, value FROM meta').split('\n').map((l) => l.split('|')));
    assert.equal(meta.schema_version, '3');
    assert.match(meta.created_ms, /^\d{13}$/);
    assert.equal(meta.dropped_records, '0');
  } finally {
    await s.close();
  }
});

test('an outside write lock held for 3 s delays no answer, and every row is kept or counted as dropped', async () => {
  const dir = fixture('qm-stats-');
  const s = await connect(dir);
  let calls = 0;
  try {
    await echo(s.client, calls++);
    await until('the journal', () => trySql(dir, 'SELECT count(*) FROM calls') === '1');
    // sqlite3 takes the write lock, prints a marker, holds the lock for 3 s.
    const holder = spawn('sqlite3', [journal(dir)], { stdio: ['pipe', 'pipe', 'inherit'] });
    let held = '';
    holder.stdout.on('data', (d) => (held += d));
    let released = false;
    const holderDone = new Promise((resolve) => holder.once('exit', () => resolve((released = true))));
    holder.stdin.end('.timeout 5000\nBEGIN IMMEDIATE;\nSELECT \'locked\';\n.shell sleep 3\nCOMMIT;\n');
    await until('the outside lock', () => held.includes('locked'));
    for (let k = 0; k < 5; k++) {
      const r = await echo(s.client, calls++);
      assert.notEqual(r.isError, true, JSON.stringify(r));
    }
    assert.equal(released, false, 'the calls were answered while the journal was locked');
    await holderDone;
    await until('the flush warning', () => /batch flush failed.*rows=/.test(s.stderr()), 30000);
  } finally {
    await s.close();
  }
  const [rows, dropped] = sql(dir, "SELECT (SELECT count(*) FROM calls), (SELECT value FROM meta WHERE key = 'dropped_records')")
    .split('|')
    .map(Number);
  // A failed batch is counted beside the journal, where doctor adds it to the journal's own count.
  const unsaved = Number(readFileSync(join(dir, 'stats', 'unsaved-rows'), 'utf8'));
  assert.ok(dropped + unsaved > 0, 'the locked batch was counted');
  assert.equal(rows + dropped + unsaved, calls);
  const doctor = JSON.parse(spawnSync(BIN, ['doctor', '--json'], { env: { ...process.env, QUILLMERE_CONFIG_DIR: dir }, encoding: 'utf8' })
    .stdout.split('\n').find((l) => l.includes('"stats_journal"')));
  assert.equal(doctor.stats_journal.dropped_records, dropped + unsaved);
});

test('a journal of random bytes: calls are answered, one warning, the file untouched', async () => {
  const dir = fixture('qm-stats-');
  mkdirSync(join(dir, 'stats'), { mode: 0o700 });
  const junk = randomBytes(8192);
  writeFileSync(journal(dir), junk, { mode: 0o600 });
  const s = await connect(dir);
  try {
    for (let k = 0; k < 2; k++) {
      const r = await echo(s.client, k);
      assert.notEqual(r.isError, true, JSON.stringify(r));
    }
  } finally {
    await s.close();
  }
  assert.equal(s.stderr().split('\n').filter((l) => l.includes('stats journal unavailable')).length, 1, s.stderr());
  assert.ok(readFileSync(journal(dir)).equals(junk));
});

// A call run under an effect plan is answered before its row is written;
// whenever the serving process is killed after that answer (its first call
// opens the journal too), the call is found afterwards: its row, or the
// pending record that `effect-journal list` and doctor report.
test('a plan-mandatory call whose server is killed right after answering is never left unrecorded', async () => {
  for (const [what, calls] of [['its first call', 1], ['a later call', 3]]) {
    const dir = scratchDir('qm-stats-planned-');
    execFileSync(process.env.MCP_FIXTURE, [dir, '--planned']);
    const s = await connect(dir);
    const server = s.transport._process;
    const exited = new Promise((resolve) => server.once('exit', resolve));
    for (let k = 0; k < calls; k++) {
      const r = await s.client.callTool({ name: 'purge', arguments: { target: `t-${k}` } });
      assert.notEqual(r.isError, true, `${what}: ${JSON.stringify(r)}`);
    }
    server.kill('SIGKILL');
    await exited;
    await s.client.close().catch(() => {});

    const env = { ...process.env, QUILLMERE_CONFIG_DIR: dir };
    const rows = Number(trySql(dir, "SELECT count(*) FROM calls WHERE tool = 'purge'") ?? '0');
    const listed = JSON.parse(execFileSync(BIN, ['effect-journal', 'list', '--json'], { env, encoding: 'utf8' }));
    // Each call has its row, its pending record, or both (killed between the two).
    assert.ok(rows + listed.count >= calls, `${what}: ${rows} rows, ${JSON.stringify(listed)}`);
    assert.ok(listed.unresolved_pending.every((p) => p.plugin === 'plan' && p.tool === 'purge'), JSON.stringify(listed));
    if (listed.count > 0) {
      const doctor = spawnSync(BIN, ['doctor'], { env, encoding: 'utf8' });
      assert.match(doctor.stdout, /unresolved effect-plan dispatch/, doctor.stdout + doctor.stderr);
    }

    // A process left to write its row removes its call's pending record.
    const again = await connect(dir);
    try {
      const r = await again.client.callTool({ name: 'purge', arguments: { target: 'after' } });
      assert.notEqual(r.isError, true, JSON.stringify(r));
      await until('the row of the call after the restart', () =>
        trySql(dir, "SELECT count(*) FROM calls WHERE tool = 'purge' AND params_json LIKE '%after%'") === '1');
      await until('its pending record removed', () =>
        JSON.parse(execFileSync(BIN, ['effect-journal', 'list', '--json'], { env, encoding: 'utf8' })).count ===
        listed.count);
    } finally {
      await again.close();
    }
  }
});
