// Bounded abuse of the tunnel's HTTP front over raw sockets, and the
// process's descriptors and memory read from /proc. Each pattern lasts at
// most 10 s and holds at most 64 sockets at once; it reports the answers it
// got (status counts, and how many sockets the server closed without one).
import fs from 'node:fs';
import net from 'node:net';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// One HTTP/1.1 exchange on a socket of its own, byte for byte as given.
// `chunks` are written one after another with their delays; the answer is
// read to its Content-Length. `socket` is handed back so a test can hold it.
export function exchange(port, { method = 'POST', target = '/mcp', headers = [], body = '', chunks, hold = false,
                          timeoutMs = 30000 } = {}) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    let raw = Buffer.alloc(0);
    let done = false;
    const finish = (value) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      if (!hold) socket.destroy();
      resolve(value);
    };
    const timer = setTimeout(() => finish({ status: 0, timedOut: true, socket }), timeoutMs);
    socket.on('error', () => finish({ status: 0, reset: true, socket }));
    socket.on('close', () => finish(parse(raw) ?? { status: 0, closed: true, socket }));
    socket.on('data', (d) => {
      raw = Buffer.concat([raw, d]);
      const r = parse(raw);
      if (r) finish({ ...r, socket });
    });
    socket.on('connect', async () => {
      const lines = [`${method} ${target} HTTP/1.1`, ...headers.map(([k, v]) => `${k}: ${v}`)];
      const pieces = chunks ?? [{ data: body }];
      const length = pieces.reduce((n, c) => n + Buffer.byteLength(c.data), 0);
      if (!headers.some(([k]) => /^content-length$/i.test(k)) && (length > 0 || method === 'POST'))
        lines.push(`Content-Length: ${length}`);
      socket.write(lines.join('\r\n') + '\r\n\r\n');
      for (const c of pieces) {
        if (c.delayMs) await sleep(c.delayMs);
        if (done && !hold) return;
        if (c.data) socket.write(c.data);
      }
    });
  });
}

export function parse(raw) {
  const end = raw.indexOf('\r\n\r\n');
  if (end < 0) return null;
  const head = raw.subarray(0, end).toString('latin1').split('\r\n');
  const status = Number(head[0].split(' ')[1]);
  const headers = {};
  for (const l of head.slice(1)) {
    const i = l.indexOf(':');
    headers[l.slice(0, i).toLowerCase()] = l.slice(i + 1).trim();
  }
  const len = Number(headers['content-length'] ?? 0);
  if (raw.length < end + 4 + len) return null;
  const text = raw.subarray(end + 4, end + 4 + len).toString('utf8');
  let body = null;
  try {
    body = text ? JSON.parse(text) : null;
  } catch {
    body = undefined;  // not JSON (the HTTP layer's own answers)
  }
  return { status, headers, text, body };
}

// Open descriptors and resident memory (KiB) of a process.
export function procStats(pid) {
  const fds = fs.readdirSync(`/proc/${pid}/fd`).length;
  const rss = Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
  return { fds, rss };
}

const tally = (results) => {
  const out = {};
  for (const r of results) {
    const key = r.status === 0 ? (r.timedOut ? 'no answer' : 'closed') : String(r.status);
    out[key] = (out[key] ?? 0) + 1;
  }
  return out;
};

// Runs `count` exchanges, `wave` at a time.
async function waves(count, wave, make) {
  const results = [];
  for (let i = 0; i < count; i += wave)
    results.push(...await Promise.all(Array.from({ length: Math.min(wave, count - i) }, (_, k) => make(i + k))));
  return results;
}

// Sockets that connect and then send nothing, or the head a byte at a time.
async function idleSockets(port, count, { holdMs, dribble = false }) {
  const sockets = Array.from({ length: count }, () => net.connect(port, '127.0.0.1'));
  const closed = sockets.map((s) => new Promise((resolve) => {
    s.on('error', () => {});
    s.on('close', () => resolve(true));
  }));
  let timer;
  if (dribble) {
    const head = 'POST /mcp HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n';
    let at = 0;
    timer = setInterval(() => {
      for (const s of sockets) if (!s.destroyed && s.writable) s.write(head[at % head.length]);
      at++;
    }, 500);
  }
  await sleep(holdMs);
  clearInterval(timer);
  const byServer = sockets.filter((s) => s.destroyed || s.readableEnded).length;
  for (const s of sockets) s.destroy();
  await Promise.all(closed);
  return { closedByServer: byServer };
}

// The patterns: name, and a function of ({ port, post, garbage, subjectToken })
// giving its report. `post(token, body, extra)` builds an exchange.
export const abusePatterns = [
  ['connection flood', ({ port }) => idleSockets(port, 64, { holdMs: 6000 })],
  ['slow heads', ({ port }) => idleSockets(port, 32, { holdMs: 7000, dribble: true })],
  ['slow bodies', async ({ port }) => tally(await Promise.all(Array.from({ length: 8 }, (_, i) =>
    exchange(port, { headers: [['Host', 'h'], ['Content-Type', 'application/json'], ['Content-Length', '1000']],
                     chunks: Array.from({ length: 8 }, () => ({ data: ' ', delayMs: i < 4 ? 1000 : 0 })),
                     timeoutMs: 9000 }))))],
  ['oversized heads', async ({ port }) => tally(await waves(24, 8, (i) =>
    exchange(port, { method: 'GET', target: '/healthz',
                     headers: [['Host', 'h'], ['X-Pad', 'p'.repeat(i % 3 === 0 ? 40000 : 20000)]] })))],
  ['oversized bodies', async ({ port }) => tally(await waves(8, 4, () =>
    exchange(port, { headers: [['Host', 'h'], ['Content-Type', 'application/json']], body: 'x'.repeat(1100000) })))],
  ['batches', async ({ port, post }) => tally(await waves(32, 4, () => exchange(port, post(null, '[{"jsonrpc":"2.0"}]'))))],
  ['origins', async ({ port, post }) => tally(await waves(32, 4, () =>
    exchange(port, post(null, '{"jsonrpc":"2.0","id":1,"method":"ping"}', [['Origin', 'https://evil.test']]))))],
  ["one subject's flood", async ({ port, post, subjectToken }) => {
    const tok = await subjectToken('flooder');
    return tally(await waves(40, 4, () => exchange(port, post(tok, '{"jsonrpc":"2.0","id":1,"method":"ping"}'))));
  }],
  ['token flood', async ({ port, post }) => tally(await waves(64, 4, () =>
    exchange(port, post('not-a-jwt', '{"jsonrpc":"2.0","id":1,"method":"ping"}'))))],
  ['300 subjects', async ({ port, post, subjectToken }) => tally(await waves(300, 4, async (i) =>
    exchange(port, post(await subjectToken(`stranger-${i}`), '{"jsonrpc":"2.0","id":1,"method":"ping"}'))))],
];
