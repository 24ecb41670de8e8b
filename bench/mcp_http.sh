#!/usr/bin/env bash
# The local HTTP/SSE transport side by side with the SDK's Streamable HTTP
# server (bench/mcp/sdk_echo_http.mjs), each loaded by wrk with 16
# connections POSTing `tools/call` on one session (bench/mcp/tools_call.lua):
#   - quillmere: the built-in `quillmere_calc` `percent_of` through the whole
#     dispatch (`quillmere_status` while the calculator is not in the build),
#     with the bearer token, over a profile with 10 test plugins;
#   - quillmere: the READ tool `echo` of the test plugin `acme`, so that
#     every call goes through one plugin's pipes;
#   - the SDK: its `echo` tool;
#   - the floor (bench/mcp/floor_http.cpp, bench_mcp_http_floor): a minimal
#     Asio/Beast HTTP/1.1 keep-alive server that reads each POST and answers
#     a canned JSON-RPC result with its length, the least a server on the
#     host's libraries can spend per request.
# So that the ratios are fair, the servers (and the plugins, which inherit
# it) are pinned to the same cores (BENCH_SERVER_CORE, a taskset list,
# default 4; the host serves its connections on one event loop per core it
# may use, up to four, while the SDK and the floor run one thread) and wrk to
# others (BENCH_WRK_CORES, default 5-6); the four loads run one after
# the other, interleaved, for BENCH_ROUNDS rounds (default 3) of
# BENCH_SECONDS each (default 10), and the medians are reported.
# Prints requests per second, p99, errors (non-2xx, socket errors and results
# with `"isError":true` count), the server's CPU time per request (user +
# system of the server process alone; the plugin's own is given apart), the
# throughput ratios (calculator: target >= 20x the SDK; READ through a plugin:
# target >= 5x), the floor's ratio to the SDK and the host's to the floor
# (what is left to gain), the load average, VmHWM of `transport http serve` after
# the runs (target <= 25 MB), and the call journal's rows after the host's
# clean stop against the calls answered (rows the recorder dropped show as
# a shortfall). Every load first runs one untimed warm-up round
# (BENCH_WARMUP_SECONDS, default 3). BENCH_PROFILE_DIR=dir adds a profile of the
# host under each of its two loads (perf record -g).
#
#   bash bench/mcp_http.sh [build]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# The token lives in the keychain: run inside a private keyring.
if [ -z "${QUILLMERE_BENCH_KEYRING:-}" ]; then
  QUILLMERE_BENCH_KEYRING=1 exec "$here/../scripts/with-keyring" bash "$0" "$@"
fi
build=$(realpath "${1:-build}")
bin=$build/quillmere
fixture=$build/tests/mcp_fixture
floor=$build/bench/bench_mcp_http_floor
if [ ! -x "$floor" ]; then
  echo "build the floor server first: cmake --build $build --target bench_mcp_http_floor" >&2
  exit 1
fi
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

(cd "$here/../tests/e2e/mcp" && { cmp -s package-lock.json node_modules/.installed-lock 2>/dev/null ||
  { npm ci --no-audit --no-fund --loglevel=error >/dev/null && cp package-lock.json node_modules/.installed-lock; }; })

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_health() {
  for _ in $(seq 1 200); do
    curl -s -o /dev/null "http://127.0.0.1:$1$2" && return 0
    sleep 0.05
  done
  echo "nothing answers on port $1" >&2
  return 1
}
# One initialize (and its notifications/initialized) on $1; prints the session id.
open_session() {
  local url=$1 auth=$2 sid
  sid=$(curl -s -D - -o /dev/null -H "Content-Type: application/json" -H "Accept: application/json, text/event-stream" \
    ${auth:+-H "Authorization: Bearer $auth"} \
    --data '{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}' \
    "$url" | tr -d '\r' | awk 'tolower($1)=="mcp-session-id:"{print $2}')
  curl -s -o /dev/null -H "Content-Type: application/json" -H "Accept: application/json, text/event-stream" \
    -H "Mcp-Session-Id: $sid" -H "Mcp-Protocol-Version: 2025-06-18" ${auth:+-H "Authorization: Bearer $auth"} \
    --data '{"jsonrpc":"2.0","method":"notifications/initialized"}' "$url"
  echo "$sid"
}
core=${BENCH_SERVER_CORE:-4}
wrk_cores=${BENCH_WRK_CORES:-5-6}
rounds=${BENCH_ROUNDS:-3}
secs=${BENCH_SECONDS:-10}
tck=$(getconf CLK_TCK)
# User + system ticks of a process (its threads included, its children not).
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# User + system ticks of the direct children of a process.
child_ticks() {
  local t=0 c
  for c in $(cat /proc/"$1"/task/*/children 2>/dev/null); do t=$((t + $(ticks "$c"))); done
  echo "$t"
}
# url session token tool args pid [seconds] -> "RESULT ... cpu_us=<server> child_us=<its children>"
load() {
  local before cbefore out after cafter
  before=$(ticks "$6")
  cbefore=$(child_ticks "$6")
  out=$(MCP_SESSION=$2 MCP_TOKEN=$3 MCP_TOOL=$4 MCP_ARGS=$5 \
    taskset -c "$wrk_cores" wrk -t 2 -c 16 -d "${7:-$secs}s" --latency -s "$here/mcp/tools_call.lua" "$1" | grep '^RESULT')
  after=$(ticks "$6")
  cafter=$(child_ticks "$6")
  echo "$out cpu_ticks=$((after - before)) child_ticks=$((cafter - cbefore)) tck=$tck"
}

# quillmere, 10 test plugins.
cfg=$work/ten
"$fixture" "$cfg" 9 >/dev/null
echo 'localhost = true' >>"$cfg/profiles/p1.toml"
# The test plugins log no frames here: the figure is the host's path, not a file append per call.
node -e 'const fs=require("fs"),f=process.argv[1],s=JSON.parse(fs.readFileSync(f,"utf8"));s.frame_log="";fs.writeFileSync(f,JSON.stringify(s))' \
  "$cfg/profile-data/p1/scenario.json"
echo 'profile = "p1"' >"$cfg/transport.toml"
export QUILLMERE_CONFIG_DIR=$cfg QUILLMERE_LOG=warn
"$bin" transport http enable --confirm >/dev/null
token=$("$bin" transport http token show --reveal --json | node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>process.stdout.write(JSON.parse(s).token))')
qport=$(free_port)
taskset -c "$core" "$bin" transport http serve --profile p1 --port "$qport" 2>"$work/serve.log" &
qpid=$!
pids+=("$qpid")
wait_health "$qport" /healthz
qurl=http://127.0.0.1:$qport/mcp
qsid=$(open_session "$qurl" "$token")
tool=quillmere_calc
args='{"operation":"percent_of","percent":"47","of":"12847"}'
probe=$(curl -s -H "Content-Type: application/json" -H "Accept: application/json" -H "Mcp-Session-Id: $qsid" \
  -H "Mcp-Protocol-Version: 2025-06-18" -H "Authorization: Bearer $token" \
  --data "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"$tool\",\"arguments\":$args}}" "$qurl")
if [[ $probe == *'"isError":true'* ]]; then
  tool=quillmere_status
  args='{}'
fi
# The SDK's server, on the same core.
sport=$(free_port)
taskset -c "$core" node "$here/mcp/sdk_echo_http.mjs" "$sport" >/dev/null &
spid=$!
pids+=("$spid")
wait_health "$sport" /
surl=http://127.0.0.1:$sport/mcp
ssid=$(open_session "$surl" "")
# The floor, on the same core.
fport=$(free_port)
taskset -c "$core" "$floor" "$fport" &
fpid=$!
pids+=("$fpid")
wait_health "$fport" /
furl=http://127.0.0.1:$fport/mcp

# One untimed warm-up round of every load first (the SDK's JIT, every
# server's caches and allocator), so that no first round runs cold against
# warm ones; the host's warm-up calls are journaled like the others.
warm=${BENCH_WARMUP_SECONDS:-3}
warmed=0
for out in "$(load "$qurl" "$qsid" "$token" "$tool" "$args" "$qpid" "$warm")" \
  "$(load "$qurl" "$qsid" "$token" echo '{"text":"hello"}' "$qpid" "$warm")"; do
  warmed=$((warmed + $(sed -E 's/.* requests=([0-9]+) .*/\1/' <<<"$out")))
done
load "$surl" "$ssid" "" echo '{"text":"hello"}' "$spid" "$warm" >/dev/null
load "$furl" floor "" echo '{"text":"hello"}' "$fpid" "$warm" >/dev/null

: >"$work/results"
for r in $(seq 1 "$rounds"); do
  echo "calc $(load "$qurl" "$qsid" "$token" "$tool" "$args" "$qpid")" >>"$work/results"
  echo "read $(load "$qurl" "$qsid" "$token" echo '{"text":"hello"}' "$qpid")" >>"$work/results"
  echo "sdk $(load "$surl" "$ssid" "" echo '{"text":"hello"}' "$spid")" >>"$work/results"
  echo "floor $(load "$furl" floor "" echo '{"text":"hello"}' "$fpid")" >>"$work/results"
done
# With BENCH_PROFILE_DIR set, one more calculator load and one more READ load
# run under `perf record -g` of the host alone (calc.data, read.data there),
# and where the host's time goes is printed by thread and by symbol.
if [ -n "${BENCH_PROFILE_DIR:-}" ]; then
  mkdir -p "$BENCH_PROFILE_DIR"
  for kind in calc read; do
    if [ "$kind" = calc ]; then ptool=$tool pargs=$args; else ptool=echo pargs='{"text":"hello"}'; fi
    perf record -q -F 2000 -g -p "$qpid" -o "$BENCH_PROFILE_DIR/$kind.data" -- sleep "$secs" >/dev/null 2>&1 &
    perf_pid=$!
    load "$qurl" "$qsid" "$token" "$ptool" "$pargs" "$qpid" >/dev/null
    wait "$perf_pid" || true
    echo "profile of the host under the $kind load ($BENCH_PROFILE_DIR/$kind.data):"
    { perf report -i "$BENCH_PROFILE_DIR/$kind.data" --no-children --sort comm,dso -g none 2>/dev/null | grep '%' | head -8; } || true
    { perf report -i "$BENCH_PROFILE_DIR/$kind.data" --no-children --sort sym -g none 2>/dev/null | grep '%' | head -25; } || true
  done
fi
q_hwm=$(awk '/^VmHWM/{print $2}' "/proc/$qpid/status")
load_avg=$(cut -d' ' -f1-3 /proc/loadavg)
# The journal after a clean stop (the recorder writes what it holds), beside
# the calls the host answered: wrk's completed requests of every host load
# (its requests still in flight when a load ends are answered and journaled
# too, so the rows may exceed this by up to 16 a load) and the probe.
kill -TERM "$qpid"
wait "$qpid" || true
journal_rows=$(sqlite3 "$cfg/stats/journal.db" 'SELECT COUNT(*) FROM calls' 2>/dev/null || echo 0)

node - "$work/results" "$q_hwm" "$tool" "$core" "$load_avg" "$journal_rows" "$warmed" <<'JS'
const fs = require('fs');
const [file, hwm, tool, core, loadAvg, journalRows, warmed] = process.argv.slice(2);
const runs = { calc: [], read: [], sdk: [], floor: [] };
for (const line of fs.readFileSync(file, 'utf8').trim().split('\n')) {
  const [kind, , ...kvs] = line.split(' ');
  const r = Object.fromEntries(kvs.map((kv) => kv.split('=')).map(([k, v]) => [k, Number(v)]));
  r.cpu_us = (r.cpu_ticks / r.tck) * 1e6 / r.requests;
  r.child_us = (r.child_ticks / r.tck) * 1e6 / r.requests;
  runs[kind].push(r);
}
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); const m = s.length >> 1; return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };
const m = (kind, key) => median(runs[kind].map((r) => r[key]));
const sum = (kind, key) => runs[kind].reduce((a, r) => a + r[key], 0);
const line = (label, kind, extra = '') =>
  console.log(`  ${label}: ${m(kind, 'rps').toFixed(0)} req/s (rounds: ${runs[kind].map((r) => r.rps.toFixed(0)).join(', ')}), ` +
    `p99 ${m(kind, 'p99_ms').toFixed(2)} ms, ${m(kind, 'cpu_us').toFixed(1)} us CPU/request${extra}, errors ${sum(kind, 'non2xx_or_error')}`);
// Ratios of the medians, and the median of the per-round ratios (each round's
// loads ran back to back).
const ratio = (kind, ref = 'sdk') => {
  const per = runs[kind].map((r, i) => r.rps / runs[ref][i].rps);
  return `${(m(kind, 'rps') / m(ref, 'rps')).toFixed(2)}x (per round median ${median(per).toFixed(2)}x)`;
};
console.log(`wrk 16 connections, ${runs.calc.length} interleaved rounds, servers pinned to cores ${core}, tools/call on one session (medians):`);
line(`quillmere (${tool})`, 'calc');
line('quillmere (plugin echo)', 'read', ` + plugin ${m('read', 'child_us').toFixed(1)} us`);
line('sdk echo', 'sdk');
line('floor (canned answer)', 'floor');
console.log(`  throughput ratio ${ratio('calc')} (target >= 20x)`);
console.log(`  READ through a plugin: ratio ${ratio('read')} (target >= 5x)`);
console.log(`  floor/sdk ${ratio('floor')}; quillmere/floor: calculator ${ratio('calc', 'floor')}, READ ${ratio('read', 'floor')}`);
console.log(`load average at the end: ${loadAvg}`);
console.log(`VmHWM of transport http serve with 10 plugins after the run: ${(Number(hwm) / 1024).toFixed(1)} MB (target <= 25 MB)`);
const answered = sum('calc', 'requests') + sum('read', 'requests') + Number(warmed) + 1;
const rows = Number(journalRows);
const seconds = (runs.calc.length + runs.read.length) * Number(process.env.BENCH_SECONDS || 10);
console.log(`call journal: ${rows} rows for ${answered} calls answered (wrk's count)` +
  (rows >= answered ? ', none dropped' : `, ${answered - rows} dropped (${((answered - rows) / seconds).toFixed(0)} rows/s)`));
JS
