// A gateway whose workers cannot start, through the built binary: with the
// HTTP transport disabled every worker exits at once, and a signed-in
// person's call is answered 502 with how the worker exited and why, the
// gateway's log and `doctor` say the same, and the worker is not started
// again by every request; once the transport is enabled the next call is
// served and `doctor` has nothing left to report. The worker the gateway
// started ends with the gateway (SIGKILL, SIGINT); one `identity
// ensure-remote` started stays, and a second serve on its port ends quietly.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { realpathSync } from 'node:fs';
import {
  BIN, installation, writeGateway, freePort, startGateway, reserveWorker, join, writeFileSync, workerPids, portFree,
  until, sleep, killWorkers,
} from './gateway_support.mjs';
import { makeTlsPair, signingKeys, startIdp } from '../peers/idp.mjs';
import { scratchDir } from './scratch.mjs';

const skip = !BIN;
const INIT = '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"c","version":"1"}}}';
// The worker's refusal names this program by its path in the worker's
// configuration directory (nothing may be on PATH).
const reasonFor = (dir) => 'HTTP/SSE transport is disabled. Enable it first: ' +
  `\`QUILLMERE_CONFIG_DIR=${dir} ${realpathSync(BIN)} transport http enable --confirm\`.`;
const escaped = (text) => text.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&');

test('a worker that exits at start is reported with its reason, in the 502, the log and doctor', { skip }, async () => {
  const inst = await installation();
  const REASON = reasonFor(inst.dir);
  const tlsDir = scratchDir('qm-gw-exit-');
  const idpTls = makeTlsPair(tlsDir, 'idp');
  let idp;
  let g;
  try {
    const gport = await freePort();
    const audience = `https://127.0.0.1:${gport}/mcp`;
    idp = await startIdp({ tls: idpTls, keys: await signingKeys(), resources: { [audience]: 'RS256' } });
    const [, upstream] = await reserveWorker(inst, 'svc');
    const port = Number(upstream.slice(upstream.lastIndexOf(':') + 1));
    inst.cli(['identity', 'create', 'svc', '--kind', 'human']);
    inst.cli(['identity', 'oidc', 'add', 'svc', '--iss', idp.issuer, '--sub', 'tunnel-client']);
    writeGateway(inst.dir, { enabled: true, port: gport, auth_mode: 'oidc', issuer: idp.issuer, audience });
    inst.cli(['identity', 'ensure-remote', 'svc']);
    g = await startGateway(inst, { SSL_CERT_FILE: idpTls.caFile });
    const token = await idp.token(audience);
    const post = async () => {
      const r = await fetch(`${g.base}/mcp`, { method: 'POST', body: INIT, headers: {
        authorization: `Bearer ${token}`, 'content-type': 'application/json', accept: 'application/json, text/event-stream' } });
      return { status: r.status, body: await r.text() };
    };
    const starts = () => g.stderr.split('\n').filter((l) => l.includes('gateway: started HTTP worker process')).length;

    // The caller learns that the worker exited and why, not that a relay failed.
    const first = await post();
    assert.equal(first.status, 502, first.body);
    const message = JSON.parse(first.body);
    assert.equal(message.error, 'bad_gateway');
    assert.match(message.message, new RegExp(`^worker did not start: it exited with status \\d+ before it listened: ${escaped(REASON)}$`));
    // The gateway's log: an exit with its reason, not a listener that was slow.
    assert.match(g.stderr, new RegExp(`gateway: HTTP worker process exited before it listened .*profile_id=svc .*port=${port} .*reason=.*${escaped(REASON)}`));
    assert.doesNotMatch(g.stderr, /did not open a listener/);
    assert.equal(starts(), 1, g.stderr);

    // Asked again: the same answer, and the worker is not started again.
    const second = await post();
    assert.equal(second.status, 502);
    assert.equal(second.body, first.body);
    assert.equal(starts(), 1, g.stderr);

    // doctor reads the exit back, in its text and its JSON.
    const text = inst.run(['doctor']).stdout;
    assert.match(text, new RegExp(`WARNING: +worker svc on :${port} exited with status \\d+ before it listened: ${escaped(REASON)} \\(see `));
    const section = () => inst.run(['doctor', '--json']).stdout.split('\n').filter(Boolean).map((l) => JSON.parse(l))
      .find((d) => d.section === 'gateway_multi_user');
    const before = section();
    assert.equal(before.healthy, false);
    assert.deepEqual(before.worker_exits.map((e) => [e.profile_id, e.port, e.reason]), [['svc', port, REASON]]);
    assert.match(before.worker_exits[0].exit, /^status \d+$/);

    // Enabling the transport changes what the worker reads: the next call
    // starts it without waiting for the back-off, and it serves.
    writeFileSync(join(inst.dir, 'transport.toml'), 'enabled = true\n');
    const served = await post();
    assert.equal(served.status, 200, served.body + g.stderr);
    assert.equal(starts(), 2, g.stderr);
    assert.deepEqual(section().worker_exits, []);

    // The worker the gateway started ends with it, however it ends: by
    // SIGKILL here, by SIGINT after the next start.
    assert.equal(workerPids(inst.dir).length, 1);
    for (const signal of ['SIGKILL', 'SIGINT']) {
      await g.stop(signal);
      await until(`the worker to end with the gateway (${signal})`, async () => workerPids(inst.dir).length === 0 &&
                                                                           await portFree(port), 30000);
      if (signal === 'SIGKILL') {
        g = await startGateway(inst, { SSL_CERT_FILE: idpTls.caFile });
        assert.equal((await post()).status, 200, g.stderr);
        assert.equal(workerPids(inst.dir).length, 1);
      }
    }
    // One `identity ensure-remote` starts stays resident: nothing it ends with.
    inst.cli(['identity', 'ensure-remote', 'svc']);
    await until('the resident worker to listen', async () => !(await portFree(port)));
    await sleep(500);
    assert.equal(workerPids(inst.dir).length, 1);
    // A second serve of the profile on its port loses the race quietly.
    const lost = inst.run(['transport', 'http', 'serve', '--profile', 'svc', '--port', String(port)]);
    assert.equal(lost.status, 0, lost.stderr);
    assert.doesNotMatch(lost.stderr, /FATAL|every relaunch/);
    assert.match(lost.stderr, /already listens on this port/);
    killWorkers(inst.dir);
  } finally {
    if (g) await g.stop('SIGKILL');
    if (idp) await idp.close();
    await inst.close();
    execFileSync('rm', ['-rf', tlsDir]);
  }
});
