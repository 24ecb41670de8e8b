// The multicast-dns side of the manage plane's mDNS checks. Runs inside a
// network namespace of its own (`unshare -rn`, loopback up with multicast on)
// so nothing is sent on the machine's interfaces; prints one JSON object.
//
//   node mdns_peer.mjs resolve <quillmere> <port>   query an advertising plane, then see its goodbyes
//   node mdns_peer.mjs publish <quillmere>          answer as several planes, run `manage discover --json`
import { spawn, execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import dgram from 'node:dgram';
import { setTimeout as sleep } from 'node:timers/promises';
import { scratchDir } from '../mcp/scratch.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(here, '..', 'mcp', 'package.json'));
const makeMdns = require('multicast-dns');

const SERVICE = '_quillmere-manage._tcp.local';
const [mode, bin, port] = process.argv.slice(2);

function open() {
  return makeMdns({ interface: '127.0.0.1', bind: '0.0.0.0', loopback: true, reuseAddr: true });
}

// Packets no reader should accept: a pointer loop, a pointer outside the
// packet, a label over 63 bytes, a record past the end.
function hostilePackets() {
  const head = (qd, an) => Buffer.from([0, 0, an ? 0x84 : 0, 0, 0, qd, 0, an, 0, 0, 0, 0]);
  return [
    Buffer.concat([head(1, 0), Buffer.from([0xc0, 0x0c, 0, 12, 0, 1])]),
    Buffer.concat([head(1, 0), Buffer.from([0xc3, 0xff, 0, 12, 0, 1])]),
    Buffer.concat([head(1, 0), Buffer.from([0x40]), Buffer.alloc(64, 97), Buffer.from([0, 0, 12, 0, 1])]),
    Buffer.concat([head(0, 1), Buffer.from([0, 0, 1, 0, 1, 0, 0, 0, 120, 0, 4, 127])]),
  ];
}

async function sendHostile() {
  const sock = dgram.createSocket({ type: 'udp4', reuseAddr: true });
  await new Promise((r) => sock.bind(0, '127.0.0.1', r));
  for (const p of hostilePackets()) {
    await new Promise((r) => sock.send(p, 5353, '224.0.0.251', r));
    await new Promise((r) => sock.send(p, 5353, '127.0.0.1', r));
  }
  sock.close();
}

async function resolve() {
  const config = scratchDir('qm-mdns-');
  const plane = spawn(bin, ['manage', 'serve', '--bind', '127.0.0.1', '--port', port, '--advertise', '--name', 'Büro PC'], {
    env: { PATH: process.env.PATH, QUILLMERE_CONFIG_DIR: config },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  plane.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((r) => plane.on('close', (code, signal) => r({ code, signal })));
  const m = open();
  const heard = [];
  m.on('response', (res) => heard.push(...res.answers, ...res.additionals));
  for (let i = 0; i < 300 && !stderr.includes('mDNS: advertising'); i++) await sleep(100);
  if (!stderr.includes('mDNS: advertising')) {
    plane.kill('SIGKILL');
    throw new Error(`timed out waiting for the plane to advertise: ${stderr}`);
  }
  await sleep(300);
  await sendHostile();
  heard.length = 0;
  m.query({ questions: [{ name: SERVICE, type: 'PTR' }] });
  await sleep(1500);
  const answers = heard.filter((r) => r.ttl > 0);
  const health = await fetch(`http://127.0.0.1:${port}/healthz`).then((r) => r.status, () => 0);
  heard.length = 0;
  plane.kill('SIGINT');
  const exit = await exited;
  await sleep(500);
  const goodbyes = heard.filter((r) => r.ttl === 0).map((r) => `${r.type} ${r.name}`);
  m.destroy();
  const pick = (type) => answers.filter((r) => r.type === type);
  console.log(
    JSON.stringify({
      ptr: pick('PTR').map((r) => r.data),
      srv: pick('SRV').map((r) => ({ name: r.name, port: r.data.port, target: r.data.target, flush: r.flush })),
      txt: pick('TXT').map((r) => ({ name: r.name, strings: r.data.map((b) => b.toString()), flush: r.flush })),
      a: pick('A').map((r) => ({ name: r.name, data: r.data, ttl: r.ttl })),
      health,
      goodbyes,
      exit,
      stderr,
    }),
  );
}

async function publish() {
  const m = open();
  const inst = (name, txt, a, aaaa, port = 9000) => ({ name, txt, a, aaaa, port });
  const planes = [
    inst('beta', ['path=/v1/manage', 'v=1', 'proto=manage', 'tls=0'], ['127.0.0.1'], null, 9002),
    inst('alpha', ['v=1'], ['127.0.0.1'], null, 9001),
    inst('gamma', ['proto=other'], ['127.0.0.1'], null),
    inst('delta', ['proto=manage'], null, ['::1']),
  ];
  m.on('query', (q) => {
    if (!q.questions.some((x) => x.name.toLowerCase() === SERVICE.toLowerCase())) return;
    const answers = [];
    for (const p of planes) {
      const full = `${p.name}.${SERVICE}`;
      const host = `${p.name}-host.local`;
      answers.push({ name: SERVICE, type: 'PTR', ttl: 120, data: full });
      answers.push({ name: full, type: 'SRV', ttl: 120, data: { port: p.port, target: host } });
      answers.push({ name: full, type: 'TXT', ttl: 120, data: p.txt });
      for (const a of p.a ?? []) answers.push({ name: host, type: 'A', ttl: 120, data: a });
      for (const a of p.aaaa ?? []) answers.push({ name: host, type: 'AAAA', ttl: 120, data: a });
    }
    m.respond({ answers });
  });
  const config = scratchDir('qm-mdns-');
  const out = await new Promise((res) => {
    const child = spawn(bin, ['manage', 'discover', '--json', '--timeout', '2s'], {
      env: { PATH: process.env.PATH, QUILLMERE_CONFIG_DIR: config },
    });
    let o = '';
    let e = '';
    child.stdout.on('data', (d) => (o += d));
    child.stderr.on('data', (d) => (e += d));
    child.on('close', (code) => res({ code, out: o, err: e }));
  });
  m.destroy();
  console.log(JSON.stringify(out));
}

if (mode === 'resolve') await resolve();
else if (mode === 'publish') await publish();
else {
  console.error('usage: mdns_peer.mjs resolve|publish <quillmere> [port]');
  process.exit(2);
}
