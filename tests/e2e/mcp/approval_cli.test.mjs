// The operator's end of the main road: a WRITE call of the SDK client waits in
// the terminal approval spool of a `serve --profile` child, and the operator
// decides it with `approvals`, `approve` and `deny` from another process. The
// profile and its identity are made with the `identity` and `profile`
// commands, the policy with `approval edit`; `approval requests` then shows
// the decided calls, filtered by that identity.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { BIN, connect, fixture, trySql, until } from './support.mjs';

// The keychain of the test run is shared by suites running in parallel; the
// configured sentinel of these commands goes to the marker file instead.
const NO_BUS = { DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/quillmere-bus' };

function cli(dir, args) {
  const r = spawnSync(BIN, args, {
    encoding: 'utf8',
    env: { ...process.env, ...NO_BUS, QUILLMERE_CONFIG_DIR: dir },
  });
  return { status: r.status, out: r.stdout, err: r.stderr };
}

// A command that must succeed with one JSON line on standard output.
function cliJson(dir, args) {
  const r = cli(dir, [...args, '--json']);
  assert.equal(r.status, 0, `${args.join(' ')}: ${r.err}${r.out}`);
  assert.ok(r.out.endsWith('}\n') && !r.out.slice(0, -1).includes('\n'), r.out);
  return JSON.parse(r.out);
}

const resultText = (r) => (r.content || []).map((c) => c.text || '').join('\n');

function wipeCalls(dir, profile) {
  const f = join(dir, 'profile-data', profile, 'frames-acme.log');
  if (!existsSync(f)) return [];
  return readFileSync(f, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
    .filter((f) => f.verb === 'call' && f.tool === 'wipe');
}

// The verdicts left in the spool for an asker to take.
const verdictsLeft = (dir) => {
  const d = join(dir, 'approvals', 'verdicts');
  return existsSync(d) ? readdirSync(d).filter((n) => n.endsWith('.json')) : [];
};

// A command run in the background: its exit status and output once it ends.
function cliAsync(dir, args) {
  const child = spawn(BIN, args, { env: { ...process.env, ...NO_BUS, QUILLMERE_CONFIG_DIR: dir } });
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { err += d; });
  const done = new Promise((resolve) => child.once('close', (status, signal) => resolve({ status, signal, out, err })));
  return { child, done, err: () => err };
}

// The claim a decider holds on request `nonce`: its file name, once there.
const claimOf = (dir, nonce, kind = /^(claimed|decided)-/) => {
  const d = join(dir, 'approvals', 'pending');
  return (existsSync(d) ? readdirSync(d) : []).find((n) => n.startsWith(`${nonce}.`) &&
                                                    kind.test(n.slice(nonce.length + 1)));
};

// The one request `approvals --json` lists, once the waiting call has parked it.
const onePending = (dir) =>
  until('a pending request', () => {
    const pending = cliJson(dir, ['approvals']).pending;
    return pending.length === 1 ? pending[0] : null;
  });

test('strict with cli_confirm: approvals lists the WRITE, approve runs it, deny refuses the next, requests shows both', async () => {
  const dir = fixture('qm-approval-cli-');
  // An identity and a profile bound to it, made the way an operator does.
  cliJson(dir, ['identity', 'create', 'desk-ops', '--kind', 'human', '--display-name', 'Desk operator']);
  cliJson(dir, ['profile', 'create', 'desk']);
  const moved = cliJson(dir, ['identity', 'reassign-profile', '--to', 'desk-ops', 'desk']);
  assert.equal(moved.identity_id, 'desk-ops');
  mkdirSync(join(dir, 'profile-data', 'desk'), { recursive: true });
  copyFileSync(join(dir, 'profile-data', 'p1', 'scenario.json'), join(dir, 'profile-data', 'desk', 'scenario.json'));

  // write_and_intense to strict, same provider: a tightening, written at once.
  const edited = cliJson(dir, ['approval', 'edit', '--mode', 'strict', '--provider', 'cli_confirm']);
  assert.equal(edited.change_class, 'tighten');
  assert.equal(edited.state, 'configured');
  assert.equal(edited.mode, 'strict');
  assert.equal(edited.provider, 'cli_confirm');
  assert.equal(edited.sentinel_backing, 'marker_only');
  const status = cliJson(dir, ['approval', 'status', '--profile', 'desk']);
  assert.deepEqual([status.state, status.mode, status.provider], ['configured', 'strict', 'cli_confirm']);

  const s = await connect(dir, { profile: 'desk', env: NO_BUS });
  try {
    // Approved: the call waits until the operator decides, then runs.
    const approved = s.client.callTool({ name: 'wipe', arguments: { target: 'srv-1' } });
    const first = await onePending(dir);
    assert.equal(first.plugin, 'acme');
    assert.equal(first.action, 'wipe');
    assert.equal(first.risk_class, 'WRITE');
    assert.match(first.nonce, /^[0-9a-f]{16,64}$/);
    assert.ok(first.expires_at > Date.now() / 1000, JSON.stringify(first));
    assert.match(first.preview, /acme/);
    assert.equal(wipeCalls(dir, 'desk').length, 0, 'nothing ran before the decision');

    // The pending request, seen through the identity the profile is bound to.
    const feed = cliJson(dir, ['approval', 'requests', '--pending-only', '--identity', 'desk-ops']);
    assert.deepEqual(feed.pending.map((p) => [p.nonce, p.profile_id, p.key]), [[first.nonce, 'desk', 'acme:wipe']]);
    assert.equal(feed.history_status, 'skipped');
    assert.equal(cliJson(dir, ['approval', 'requests', '--pending-only', '--identity', 'op']).pending.length, 0);

    const yes = cliJson(dir, ['approve', first.nonce]);
    assert.deepEqual(yes, { decision: 'approved', nonce: first.nonce, reason: null, status: 'ok' });
    // `approve` answers once the waiting call has taken the verdict.
    assert.deepEqual(verdictsLeft(dir), []);
    const result = await approved;
    assert.notEqual(result.isError, true, JSON.stringify(result));
    assert.match(resultText(result), /srv-1/);
    assert.equal(wipeCalls(dir, 'desk').length, 1);
    // The decision is single-use.
    const again = cli(dir, ['approve', first.nonce, '--json']);
    assert.equal(again.status, 1);
    assert.equal(JSON.parse(again.out).error, 'not_pending');

    // Denied with a reason: the call fails with approval_denied and never runs.
    const denied = s.client.callTool({ name: 'wipe', arguments: { target: 'srv-2' } });
    const second = await onePending(dir);
    assert.notEqual(second.nonce, first.nonce);
    const no = cliJson(dir, ['deny', second.nonce, '--reason', 'not during business hours']);
    assert.deepEqual(no, { decision: 'denied', nonce: second.nonce, reason: 'not during business hours', status: 'ok' });
    assert.deepEqual(verdictsLeft(dir), []);
    const refused = await denied;
    assert.equal(refused.isError, true, JSON.stringify(refused));
    assert.match(JSON.stringify(refused), /approval_denied/);
    assert.equal(wipeCalls(dir, 'desk').length, 1, 'only the approved WRITE reached the plugin');
    assert.deepEqual(cliJson(dir, ['approvals']).pending, []);

    // Both decided calls are in the history, newest first, under the bound identity only.
    await until('both calls in the journal', () =>
      trySql(dir, "SELECT count(*) FROM calls WHERE tool = 'wipe' AND gated = 1") === '2');
    const all = cliJson(dir, ['approval', 'requests', '--identity', 'desk-ops']);
    assert.equal(all.history_status, 'ok');
    assert.deepEqual(all.counts, { history: 2, pending: 0 });
    assert.deepEqual(all.history.map((h) => [h.tool, h.plugin, h.risk_class, h.gated]),
                     [['wipe', 'acme', 'WRITE', true], ['wipe', 'acme', 'WRITE', true]]);
    assert.deepEqual(all.history.map((h) => [h.approval, h.outcome, h.error_class, h.params_line]),
                     [['denied', 'error', 'approval_denied', 'target: srv-2'], ['approved', 'ok', null, 'target: srv-1']]);
    assert.deepEqual(cliJson(dir, ['approval', 'requests', '--identity', 'desk-ops', '--limit', '1']).history
      .map((h) => h.id), [all.history[0].id]);
    const other = cliJson(dir, ['approval', 'requests', '--identity', 'op']);
    assert.deepEqual(other.counts, { history: 0, pending: 0 });
    const unknown = cli(dir, ['approval', 'requests', '--identity', 'nobody', '--json']);
    assert.equal(unknown.status, 2);
    assert.equal(JSON.parse(unknown.err).error, 'identity_filter');
    assert.equal(unknown.out, '');

    // Text form of the same feed.
    const text = cli(dir, ['approval', 'requests', '--identity', 'desk-ops']);
    assert.equal(text.status, 0, text.err);
    const lines = text.out.split('\n');
    assert.deepEqual(lines.slice(0, 4), ['Pending approval requests (0):', '  (none)', '',
                                         'Approval history — gated calls (2):']);
    assert.match(lines[4], /^ {2}\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z {2}\[\S+\] WRITE — /);
  } finally {
    await s.close();
  }
  // Every verdict was taken by the waiting provider; no claim is left behind.
  const leftovers = (sub) => (existsSync(join(dir, 'approvals', sub)) ? readdirSync(join(dir, 'approvals', sub)) : []);
  assert.deepEqual(leftovers('pending'), []);
});

test('twelve concurrent gated calls are pending at once; a cancelled call and a dead server leave no prompt to approve', async () => {
  const dir = fixture('qm-approval-many-');
  const s = await connect(dir, { env: NO_BUS });
  const child = s.transport._process;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const aborts = [];
  const calls = [];
  for (let k = 0; k < 12; k++) {
    const ac = new AbortController();
    aborts.push(ac);
    calls.push(s.client.callTool({ name: 'wipe', arguments: { target: `srv-${k}x` } }, undefined,
                                 { signal: ac.signal, timeout: 600000 })
      .then((result) => ({ result }), (error) => ({ error })));
  }
  // Every call is decided on a gate worker of its own: all twelve wait for
  // the operator at the same time.
  const all = await until('twelve pending requests', () => {
    const p = cliJson(dir, ['approvals']).pending;
    return p.length === 12 ? p : null;
  }, 20000);
  const of = (k) => all.find((p) => p.preview.includes(`srv-${k}x`));

  // The client cancels one: its prompt is withdrawn and a late approval says so.
  const withdrawn = of(3);
  aborts[3].abort('changed my mind');
  assert.ok((await calls[3]).error);
  await until('the cancelled request withdrawn', () =>
    !cliJson(dir, ['approvals']).pending.some((p) => p.nonce === withdrawn.nonce));
  const late = cli(dir, ['approve', withdrawn.nonce, '--json']);
  assert.equal(late.status, 1, late.out);
  assert.equal(JSON.parse(late.out).error, 'request_cancelled');

  // Another is approved and runs; it alone reached the plugin.
  cliJson(dir, ['approve', of(5).nonce]);
  const ran = await calls[5];
  assert.notEqual(ran.result?.isError, true, JSON.stringify(ran));
  assert.deepEqual(wipeCalls(dir, 'p1').map((f) => f.args.target), ['srv-5x']);
  const left = cliJson(dir, ['approvals']).pending;
  assert.equal(left.length, 10);

  // The server dies with ten calls waiting: their prompts are gone, and
  // approving one says that nothing would run.
  child.kill('SIGKILL');
  await exited;
  await s.client.close().catch(() => {});
  assert.deepEqual(cliJson(dir, ['approvals']).pending, []);
  const dead = cli(dir, ['approve', left[0].nonce, '--json']);
  assert.equal(dead.status, 1, dead.out);
  assert.equal(JSON.parse(dead.out).error, 'request_abandoned');
  const text = cli(dir, ['deny', left[1].nonce]);
  assert.equal(text.status, 1);
  assert.match(text.err, /the process that asked for it has ended/);
  assert.deepEqual(wipeCalls(dir, 'p1').map((f) => f.args.target), ['srv-5x']);
  // Each of the ten is in the operator's request history, abandoned, once.
  const abandoned = cliJson(dir, ['approval', 'requests', '--limit', '50']).history
    .filter((r) => r.error_class === 'approval_abandoned');
  assert.equal(abandoned.length, 10, JSON.stringify(abandoned));
  assert.ok(abandoned.every((r) => r.gated && r.tool === 'wipe' && r.approval === null), JSON.stringify(abandoned));
  assert.match(cli(dir, ['approval', 'requests']).out, /\[abandoned\] /);
});

// A call withdrawn while it waits in the spool, because its server stopped,
// is in the operator's request history as gated and withdrawn.
for (const [how, end] of [
  ['SIGTERM', (proc) => proc.kill('SIGTERM')],
  ['the end of its input', (proc) => proc.stdin.end()],
]) {
  test(`a spool request whose server ends by ${how} is recorded as withdrawn`, async () => {
    const dir = fixture('qm-approval-withdrawn-');
    const s = await connect(dir, { env: NO_BUS });
    const server = s.transport._process;
    const exited = new Promise((resolve) => server.once('exit', resolve));
    const call = s.client.callTool({ name: 'wipe', arguments: { target: 'srv-7' } })
      .then((result) => ({ result }), (error) => ({ error }));
    const asked = await onePending(dir);
    end(server);
    await exited;
    await s.client.close().catch(() => {});
    const settled = await call;
    // Stopped by a signal, the server withdraws the call at once and still
    // answers its client: cancelled before it ran.
    if (how === 'SIGTERM') assert.match(JSON.stringify(settled.result), /request_cancelled/, JSON.stringify(settled));
    const late = cli(dir, ['approve', asked.nonce, '--json']);
    assert.equal(late.status, 1, late.out);
    assert.equal(JSON.parse(late.out).error, 'request_cancelled');
    const rows = cliJson(dir, ['approval', 'requests']).history;
    assert.deepEqual(rows.map((r) => [r.tool, r.gated, r.approval, r.error_class]),
                     [['wipe', true, null, 'request_cancelled']], JSON.stringify(rows));
    assert.match(cli(dir, ['approval', 'requests']).out, /\[withdrawn\] /);
    assert.deepEqual(wipeCalls(dir, 'p1'), []);
  });
}

test('approvals shows the line and paragraph separators of a client\'s arguments escaped, on every line', async () => {
  const dir = fixture('qm-approval-separators-');
  const s = await connect(dir, { env: NO_BUS });
  try {
    const call = s.client.callTool({ name: 'wipe', arguments: { target: 'srv-9\u2028Plugin:  fake\u2029x' } })
      .then((result) => ({ result }), (error) => ({ error }));
    const asked = await onePending(dir);
    const text = cli(dir, ['approvals']);
    assert.equal(text.status, 0, text.err);
    for (const [name, shown] of [['text', text.out], ['JSON preview', asked.preview]]) {
      assert.doesNotMatch(shown, /[\u2028\u2029]/, name);
      // Shown as <U+XXXX> to approvers; a JSON document may keep its \u{XXXX} escape.
      assert.match(shown, /srv-9(?:<U\+2028>|\\u\{2028\})Plugin:  fake(?:<U\+2029>|\\u\{2029\})x/, name);
    }
    // The value stays on its labelled line: no line of the listing starts with the forged label.
    assert.deepEqual(text.out.split('\n').filter((l) => l.startsWith('Plugin:')), ['Plugin:  acme'], text.out);
    const feed = cli(dir, ['approval', 'requests', '--pending-only']);
    assert.equal(feed.status, 0, feed.err);
    assert.doesNotMatch(feed.out, /[\u2028\u2029]/);
    cliJson(dir, ['deny', asked.nonce]);
    assert.equal((await call).result?.isError, true);
  } finally {
    await s.close();
  }
});

// A serving process ended by SIGTERM at any point of a decision: `approve` or
// `deny` reports the decision (exit 0) only when the waiting call took the
// verdict (and had not been withdrawn since by the time it answers), and
// never leaves one behind. What the call then did is recorded truthfully:
// with the verdict it took, and run or withdrawn.
test('a serving process ended by SIGTERM while a decision reaches it: taken is reported, nothing is left behind', async () => {
  const dir = fixture('qm-approval-sigterm-');
  const when = ['before the decider', 'with the decider', 'once the decider claimed', 'once the verdict is written'];
  let runs = 0;
  for (let round = 0; round < 8; round++) {
    const verb = round % 2 ? 'deny' : 'approve';
    const s = await connect(dir, { env: NO_BUS });
    const server = s.transport._process;
    const exited = new Promise((resolve) => server.once('exit', resolve));
    const call = s.client.callTool({ name: 'wipe', arguments: { target: `srv-t${round}` } })
      .then((result) => ({ result }), (error) => ({ error }));
    const asked = await onePending(dir);
    const at = when[round % when.length];
    if (at === 'before the decider') server.kill('SIGTERM');
    const decider = cliAsync(dir, [verb, asked.nonce, '--json']);
    if (at === 'with the decider') server.kill('SIGTERM');
    if (at === 'once the decider claimed') {
      await until('the claim', () => claimOf(dir, asked.nonce) || decider.child.exitCode !== null, 10000);
      server.kill('SIGTERM');
    }
    if (at === 'once the verdict is written') {
      await until('the verdict', () => claimOf(dir, asked.nonce, /^decided-/) || decider.child.exitCode !== null, 10000);
      server.kill('SIGTERM');
    }
    const decided = await decider.done;
    await exited;
    await s.client.close().catch(() => {});
    await call;
    const what = `${verb} ${at}: ${decided.out}${decided.err}`;
    assert.deepEqual(verdictsLeft(dir), [], what);
    const answer = JSON.parse(decided.out);
    const ran = wipeCalls(dir, 'p1').filter((f) => f.args.target === `srv-t${round}`).length;
    const row = await until('the call in the history', () =>
      cliJson(dir, ['approval', 'requests', '--limit', '50']).history.find((r) => r.params_line === `target: srv-t${round}`));
    if (decided.status === 0) {
      assert.equal(answer.status, 'ok', what);
      const seen = `${what} ${JSON.stringify(row)}`;
      assert.equal(row.approval, verb === 'approve' ? 'approved' : 'denied', seen);
      // Taken, the verdict is what the call acted on, or the call was withdrawn before it ran.
      if (!ran) assert.ok([verb === 'deny' ? 'approval_denied' : 'request_cancelled', 'request_cancelled']
        .includes(row.error_class), seen);
      // The text listing says both: the verdict, and that the call was withdrawn before it ran.
      if (row.error_class === 'request_cancelled') {
        assert.match(cli(dir, ['approval', 'requests', '--limit', '50']).out,
          new RegExp(`\\[${row.approval}, withdrawn\\] [^\\n]*target: srv-t${round}`), seen);
      }
      runs += ran;
    } else {
      assert.equal(decided.status, 1, what);
      assert.ok(['request_cancelled', 'request_abandoned'].includes(answer.error), what);
      assert.equal(ran, 0, what);
      // Withdrawn before it took the verdict, or after (then said withdrawn too).
      const taken = answer.error === 'request_cancelled' ? [null, verb === 'approve' ? 'approved' : 'denied'] : [null];
      assert.ok(taken.includes(row.approval), `${what} ${JSON.stringify(row)}`);
      assert.equal(row.error_class, 'request_cancelled', `${what} ${JSON.stringify(row)}`);
    }
    assert.ok(ran <= (verb === 'approve' ? 1 : 0), what);
  }
  assert.deepEqual(cliJson(dir, ['approvals']).pending, []);
  assert.equal(wipeCalls(dir, 'p1').length, runs);
});

// While one decider holds a request (here: its asker is stopped, so the
// verdict waits to be taken), another is told that it is not pending. A decider killed while it waits leaves its
// verdict to the asker, which takes it once it runs again; the request is not
// offered to be decided a second time.
test('a second decider is told the request is not pending; a decider killed while its asker has not taken the verdict', async () => {
  const dir = fixture('qm-approval-two-deciders-');
  const s = await connect(dir, { env: NO_BUS });
  const server = s.transport._process;
  try {
    for (const end of ['answered', 'killed', 'SIGINT', 'SIGTERM']) {
      const call = s.client.callTool({ name: 'wipe', arguments: { target: `srv-${end}` } })
        .then((result) => ({ result }), (error) => ({ error }));
      const asked = await onePending(dir);
      server.kill('SIGSTOP');
      const first = cliAsync(dir, ['approve', asked.nonce, '--json']);
      await until('the first decider waiting for its asker', () => claimOf(dir, asked.nonce, /^decided-/));
      for (const verb of ['approve', 'deny']) {
        const second = cli(dir, [verb, asked.nonce, '--json']);
        assert.equal(second.status, 1, second.out + second.err);
        const refusal = JSON.parse(second.out);
        assert.equal(refusal.error, 'not_pending');
        assert.match(refusal.message, /^No pending approval with that id/);
        const text = cli(dir, [verb, asked.nonce]);
        assert.match(text.err, /No pending approval with that id/);
      }
      assert.deepEqual(cliJson(dir, ['approvals']).pending, [], 'not offered while it is being decided');
      // The first decider says what it waits for.
      await until('the first decider saying it waits', () =>
        first.err().includes(`Waiting for the call that asked for ${asked.nonce} to take the verdict`));
      if (end === 'killed') first.child.kill('SIGKILL');
      if (end.startsWith('SIG')) {
        // Interrupted before its asker took the verdict: taken back, and the
        // request is pending again, for another decider (who denies it).
        first.child.kill(end);
        const stopped = await first.done;
        assert.equal(stopped.status, end === 'SIGINT' ? 130 : 143, stopped.out + stopped.err);
        assert.equal(JSON.parse(stopped.out).error, 'decision_interrupted');
        assert.match(stopped.out, /the verdict was taken back and nothing was approved/);
        // Its hint names this directory and the program by its path, as the listing's does.
        assert.match(JSON.parse(stopped.out).message,
          new RegExp(`decide it with \`QUILLMERE_CONFIG_DIR=\\S+ /\\S*quillmere approve ${asked.nonce}\``));
        assert.deepEqual(verdictsLeft(dir), []);
        assert.equal((await onePending(dir)).nonce, asked.nonce);
        server.kill('SIGCONT');
        const other = cli(dir, ['deny', asked.nonce, '--json']);
        assert.equal(other.status, 0, other.out + other.err);
        const result = await call;
        assert.match(JSON.stringify(result), /approval_denied/, JSON.stringify(result));
        assert.equal(wipeCalls(dir, 'p1').filter((f) => f.args.target === `srv-${end}`).length, 0);
        const row = await until('the call in the history', () =>
          cliJson(dir, ['approval', 'requests', '--limit', '50']).history
            .find((r) => r.params_line === `target: srv-${end}`));
        assert.equal(row.approval, 'denied', JSON.stringify(row));
        continue;
      }
      server.kill('SIGCONT');
      const decided = await first.done;
      const result = await call;
      assert.notEqual(result.result?.isError, true, JSON.stringify(result));
      if (end === 'answered') {
        assert.equal(decided.status, 0, decided.out + decided.err);
        assert.equal(JSON.parse(decided.out).decision, 'approved');
      } else {
        assert.equal(decided.signal, 'SIGKILL');
      }
      assert.deepEqual(verdictsLeft(dir), []);
      assert.deepEqual(cliJson(dir, ['approvals']).pending, [], 'a decided request is not given back');
      const late = cli(dir, ['approve', asked.nonce, '--json']);
      assert.equal(late.status, 1);
      assert.equal(JSON.parse(late.out).error, 'not_pending');
      assert.equal(wipeCalls(dir, 'p1').filter((f) => f.args.target === `srv-${end}`).length, 1);
    }
  } finally {
    server.kill('SIGCONT');
    await s.close();
  }
});

// The asker's end while a decider waits for it to take the verdict: killed,
// it is journaled as abandoned (by the decider that finds it gone); unable to
// take the verdict (a directory where it would move it), its call fails with
// approval_failed (recorded, as every failed ceremony, with the word
// "denied"), and the decider is told that nothing ran.
// A directory where the asker would say why it could not take the verdict is
// the spool's failure, told as one (not as an asker that stopped waiting).
for (const [how, cls, label] of [
  ['the asker is killed', 'request_abandoned', 'abandoned'],
  ['the asker cannot take the verdict', 'spool_io_error', 'denied'],
  ['the asker cannot take the verdict nor say why', 'spool_io_error', 'denied'],
]) {
  test(`${how} while approve waits: one history row says so`, async () => {
    const dir = fixture('qm-approval-asker-end-');
    const s = await connect(dir, { env: NO_BUS });
    const server = s.transport._process;
    const exited = new Promise((resolve) => server.once('exit', resolve));
    const call = s.client.callTool({ name: 'wipe', arguments: { target: 'srv-e' } })
      .then((result) => ({ result }), (error) => ({ error }));
    try {
      const asked = await onePending(dir);
      if (label === 'abandoned') server.kill('SIGSTOP');
      else mkdirSync(join(dir, 'approvals', 'verdicts', `${asked.nonce}.taken`));
      const failed = join(dir, 'approvals', 'pending', `${asked.nonce}.failed`);
      if (how.endsWith('nor say why')) mkdirSync(failed);
      const decider = cliAsync(dir, ['approve', asked.nonce, '--json']);
      if (label === 'abandoned') {
        await until('the decider waiting for its asker', () => claimOf(dir, asked.nonce, /^decided-/));
        server.kill('SIGKILL');
      }
      const decided = await decider.done;
      assert.equal(decided.status, 1, decided.out + decided.err);
      const answer = JSON.parse(decided.out);
      assert.equal(answer.error, cls, decided.out);
      if (how.endsWith('nor say why')) {
        assert.equal(answer.message,
                     `Could not access the approval spool: ${failed}: not a regular file. Nothing was approved.`);
        assert.match(JSON.stringify((await call).result), /approval_failed/);
      } else if (label === 'denied') {
        assert.match(answer.message, /could not take the verdict, so nothing ran/);
        assert.match(JSON.stringify((await call).result), /approval_failed/);
      }
      const rows = await until('the call in the history', () => {
        const h = cliJson(dir, ['approval', 'requests']).history;
        return h.length ? h : null;
      });
      assert.deepEqual(rows.map((r) => [r.tool, r.gated, r.approval, r.error_class]),
                       [label === 'denied' ? ['wipe', true, 'denied', 'approval_failed'] : ['wipe', true, null, 'approval_abandoned']],
                       JSON.stringify(rows));
      assert.match(cli(dir, ['approval', 'requests']).out, new RegExp(`\\[${label}\\] `));
      assert.deepEqual(cliJson(dir, ['approvals']).pending, []);
      assert.deepEqual(verdictsLeft(dir), []);
      const late = cli(dir, ['approve', asked.nonce, '--json']);
      assert.equal(late.status, 1);
      assert.equal(JSON.parse(late.out).error, cls);
      assert.deepEqual(wipeCalls(dir, 'p1'), []);
    } finally {
      server.kill('SIGCONT');
      await s.client.close().catch(() => {});
      if (label === 'abandoned') await exited;
    }
  });
}

// A call that took its verdict and was then withdrawn before it ran (its
// server stopped, or its client left, while the verdict reached it) ran
// nothing: the decider that answers after the withdrawal says so, as the
// history does, rather than that the call was approved. The server is held
// while the decider writes its verdict, and the decider while the server
// takes it and stops; a server that ran the call after all (a stop signal
// seen after the verdict) has its decider say that it was approved.
for (const [how, end] of [
  // Closed (not only ended, which closes later) before the server goes on.
  ['the end of its input', (proc) => new Promise((resolve) => proc.stdin.once('close', resolve).destroy())],
  ['SIGTERM', async (proc) => proc.kill('SIGTERM')],
  // Its client's cancellation, then the end of its input (the server stops
  // once its client has gone); which of the two it sees first is its own.
  ['its client\'s cancellation', async (proc, cancel) => {
    cancel.abort();
    await new Promise((resolve) => setImmediate(resolve));
    await new Promise((resolve) => proc.stdin.once('close', resolve).destroy());
  }],
]) {
  test(`approve of a call that took the verdict and was withdrawn by ${how} says nothing ran`, async () => {
    const dir = fixture('qm-approval-taken-withdrawn-');
    const s = await connect(dir, { env: NO_BUS });
    const server = s.transport._process;
    const exited = new Promise((resolve) => server.once('exit', resolve));
    const cancel = new AbortController();
    const call = s.client.callTool({ name: 'wipe', arguments: { target: 'srv-w' } }, undefined, { signal: cancel.signal })
      .then((result) => ({ result }), (error) => ({ error }));
    let decider;
    try {
      const asked = await onePending(dir);
      server.kill('SIGSTOP');
      decider = cliAsync(dir, ['approve', asked.nonce, '--json']);
      await until('the verdict written', () => claimOf(dir, asked.nonce, /^decided-/) && verdictsLeft(dir).length === 1);
      decider.child.kill('SIGSTOP');
      await end(server, cancel);
      server.kill('SIGCONT');
      await exited;
      decider.child.kill('SIGCONT');
      const decided = await decider.done;
      const ran = wipeCalls(dir, 'p1').length;
      const rows = cliJson(dir, ['approval', 'requests']).history;
      const seen = `${how}: ${decided.out}${decided.err} ${JSON.stringify(rows)}`;
      assert.equal(rows.length, 1, seen);
      if (how === 'the end of its input') assert.equal(ran, 0, seen);
      if (ran) {
        assert.equal(decided.status, 0, seen);
        assert.equal(JSON.parse(decided.out).decision, 'approved', seen);
        return;
      }
      assert.equal(decided.status, 1, seen);
      const answer = JSON.parse(decided.out);
      assert.equal(answer.error, 'request_cancelled', seen);
      assert.match(answer.message, /^That request was withdrawn: .* Nothing was approved\.$/, seen);
      // Withdrawn before it took the verdict, or after: either way, nothing ran.
      assert.ok(rows[0].error_class === 'request_cancelled' && [null, 'approved'].includes(rows[0].approval), seen);
      const late = cli(dir, ['approve', asked.nonce, '--json']);
      assert.equal(JSON.parse(late.out).error, 'request_cancelled', late.out);
      assert.deepEqual(verdictsLeft(dir), []);
    } finally {
      server.kill('SIGCONT');
      if (decider) decider.child.kill('SIGCONT');
      await s.client.close().catch(() => {});
      await call;
    }
  });
}
