#!/usr/bin/env bash
# The gateway's relay under wrk: four people signed in through the built-in
# OAuth server (`local_oauth`), each pinned to an instance profile with its
# own worker; every request is a session-less `tools/call` of
# `quillmere_calc` (bench/gateway/relay.lua).
#   1. One connection, interleaved rounds of 5 s each: through the gateway,
#      directly at one worker with its own bearer, and through the floor relay
#      (bench_gateway_floor: one thread, a kept-alive worker connection, the
#      request and answer copied and nothing else) to that same worker. The
#      medians over the rounds of each one's median latency, and the ratios
#      gateway/worker (target <= 1.3x), floor/worker (what the extra hop alone
#      costs) and gateway/floor (what the gateway adds to the hop). Beside
#      each p50, the CPU time per request of the servers on the path (user +
#      system from /proc/<pid>/stat before and after each load): the
#      gateway's own and its workers', the worker's alone, the floor relay's
#      and the worker's; one connection's latency hides what a request costs
#      the machine, which is what bounds the relay under many connections.
#   2. 64 connections over the four profiles for 10 s, twice: requests per
#      second, p99, CPU per request of the gateway and of its workers, and no
#      answer outside 2xx.
#   3. 64 connections on one profile for 10 s, through the gateway and through
#      the floor relay to that profile's worker: requests per second and p99
#      of each, and the gateway's over the floor's (the gateway keeps a worker
#      connection for each caller connection in use, as the floor does).
#   4. VmHWM of the gateway process (workers excluded) after each 64-connection
#      run: at most 25 MB, and no growth from the first run to the second.
#
#   bash bench/gateway_relay.sh [build]
#
# BENCH_PROFILE_DIR=dir adds a profile of the gateway under one connection.
# QUILLMERE_BENCH_CORES=S,L (default 2,3) pins the servers (the gateway, the
# workers it starts and the floor relay) to core S and wrk to core L, the same
# way for every measurement; QUILLMERE_BENCH_ROUNDS (default 5) sets the
# rounds of step 1.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# Tokens and bearers live in the keychain: run inside a private keyring.
if [ -z "${QUILLMERE_BENCH_KEYRING:-}" ]; then
  QUILLMERE_BENCH_KEYRING=1 exec "$here/../scripts/with-keyring" bash "$0" "$@"
fi
build=$(realpath "${1:-build}")
bin=$build/quillmere
floor=$build/bench/bench_gateway_floor
[ -x "$floor" ] || cmake --build "$build" --target bench_gateway_floor >/dev/null
IFS=, read -r server_core load_core <<<"${QUILLMERE_BENCH_CORES:-2,3}"
rounds=${QUILLMERE_BENCH_ROUNDS:-5}
work=$(mktemp -d)
gpid=
fpid=
source "$here/lib/gateway.sh"
cleanup() {
  [ -n "$gpid" ] && kill "$gpid" 2>/dev/null || true
  [ -n "$fpid" ] && kill "$fpid" 2>/dev/null || true
  end_workers "$work/cfg"
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
install_node_peers

export QUILLMERE_CONFIG_DIR=$work/cfg HOME=$work QUILLMERE_LOG=warn
mkdir -p "$QUILLMERE_CONFIG_DIR"
gport=$(free_port)
base=http://127.0.0.1:$gport
printf 'enabled = true\nport = %s\nauth_mode = "local_oauth"\nissuer = "%s"\naudience = "%s/mcp"\n' \
  "$gport" "$base" "$base" >"$QUILLMERE_CONFIG_DIR/gateway.toml"
# Workers serve only while the local transport is enabled.
printf 'enabled = true\n' >"$QUILLMERE_CONFIG_DIR/transport.toml"
secrets=()
for n in 1 2 3 4; do
  id=bench-$n
  "$bin" identity create "$id" --kind human >/dev/null
  "$bin" identity local-auth set-login "$id" --email "$id@example.test" >/dev/null
  printf 'bench password %s\n' "$n" | "$bin" identity local-auth set-password "$id" >/dev/null
  secret=$("$bin" identity local-auth enroll-totp "$id" --json | node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>process.stdout.write(JSON.parse(s).totp_secret))')
  "$bin" identity ensure-remote "$id" >/dev/null 2>&1
  secrets+=("$secret")
done

taskset -c "$server_core" "$bin" transport gateway serve 2>"$work/gateway.log" &
gpid=$!
wait_health "$gport"
# The codes are taken now: a slow set-up must not outlast their window.
accounts='['
for n in 1 2 3 4; do
  [ "$n" -gt 1 ] && accounts+=','
  accounts+="{\"login\":\"bench-$n@example.test\",\"password\":\"bench password $n\",\"totp\":\"$(oathtool --totp -b "${secrets[n-1]}")\"}"
done
accounts+=']'
tokens=$(node "$here/gateway/tokens.mjs" "$base" "$accounts" | paste -sd, -)

# One worker directly: its upstream from gateway.toml, its bearer through the
# transport's own `token show` with that profile bound.
profile=$("$bin" identity show bench-1 --json | node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>process.stdout.write(JSON.parse(s).remote_profile_id))')
wport=$(awk -v p="$profile" '$1=="profile_id"{gsub(/"/,"",$3); cur=$3} $1=="upstream" && cur==p {gsub(/"/,"",$3); n=split($3,a,":"); print a[n]}' "$QUILLMERE_CONFIG_DIR/gateway.toml")
printf 'enabled = true\nprofile = "%s"\n' "$profile" >"$QUILLMERE_CONFIG_DIR/transport.toml"
wtoken=$("$bin" transport http token show --reveal --json | node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>process.stdout.write(JSON.parse(s).token))')

# One call each way first: a failing set-up shows here, not as a figure.
probe() {  # url token
  curl -s -H "Content-Type: application/json" -H "Accept: application/json, text/event-stream" \
    -H "Mcp-Protocol-Version: 2025-06-18" -H "Authorization: Bearer $2" \
    --data '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"quillmere_calc","arguments":{"operation":"percent_of","percent":"47","of":"12847"},"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-06-18","io.modelcontextprotocol/clientCapabilities":{}}}}' "$1"
}
# The floor relay in front of that worker, on the servers' core.
taskset -c "$server_core" "$floor" 0 "$wport" >"$work/floor.out" &
fpid=$!
for _ in $(seq 1 200); do grep -q '^listening' "$work/floor.out" 2>/dev/null && break; sleep 0.05; done
fport=$(awk '/^listening/{print $2}' "$work/floor.out")
for answer in "$(probe "$base/mcp" "${tokens%%,*}")" "$(probe "http://127.0.0.1:$wport/mcp" "$wtoken")" \
  "$(probe "http://127.0.0.1:$fport/mcp" "$wtoken")"; do
  if [[ $answer != *'"result"'* ]]; then
    echo "a probe call failed: $answer" >&2
    exit 1
  fi
done

# Workers may have started before the gateway (a person's first sign-in):
# every one of this directory's workers, all its threads, on the servers' core.
wpids=()
for p in $(pgrep -f "transport http serve --profile" || true); do
  if tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qx "QUILLMERE_CONFIG_DIR=$QUILLMERE_CONFIG_DIR"; then
    taskset -a -p -c "$server_core" "$p" >/dev/null
    wpids+=("$p")
  fi
done
[ "${#wpids[@]}" -gt 0 ] || { echo "no worker of this directory runs" >&2; exit 1; }
tck=$(getconf CLK_TCK)

# User + system clock ticks of processes (all their threads, ended ones too).
ticks() {
  local t=0 p
  for p in "$@"; do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done
  echo "$t"
}
# relay-pid url tokens connections threads seconds: wrk's RESULT line, with the
# CPU ticks the relay (none for "-") and the workers spent during the load.
load() {
  local relay=$1 r0=0 r1=0 w0 w1 out
  shift
  [ "$relay" = - ] || r0=$(ticks "$relay")
  w0=$(ticks "${wpids[@]}")
  out=$(MCP_TOKENS=$2 taskset -c "$load_core" wrk -t "$4" -c "$3" -d "${5:-10}s" --latency -s "$here/gateway/relay.lua" "$1" |
    grep '^RESULT')
  [ "$relay" = - ] || r1=$(ticks "$relay")
  w1=$(ticks "${wpids[@]}")
  echo "$out relay_ticks=$((r1 - r0)) worker_ticks=$((w1 - w0)) tck=$tck"
}
# Warm each path once, then interleaved rounds.
load "$gpid" "$base/mcp" "${tokens%%,*}" 1 1 2 >/dev/null
load - "http://127.0.0.1:$wport/mcp" "$wtoken" 1 1 2 >/dev/null
load "$fpid" "http://127.0.0.1:$fport/mcp" "$wtoken" 1 1 2 >/dev/null
one_gw=() one_direct=() one_floor=()
for _ in $(seq 1 "$rounds"); do
  one_gw+=("$(load "$gpid" "$base/mcp" "${tokens%%,*}" 1 1 5)")
  one_direct+=("$(load - "http://127.0.0.1:$wport/mcp" "$wtoken" 1 1 5)")
  one_floor+=("$(load "$fpid" "http://127.0.0.1:$fport/mcp" "$wtoken" 1 1 5)")
done
# With BENCH_PROFILE_DIR set, one more one-connection gateway load runs under
# `perf record -g` of the gateway alone (gateway.data there), and where its
# time goes is printed by thread and by symbol.
if [ -n "${BENCH_PROFILE_DIR:-}" ]; then
  mkdir -p "$BENCH_PROFILE_DIR"
  perf record -q -F 4000 -g -p "$gpid" -o "$BENCH_PROFILE_DIR/gateway.data" -- sleep 5 >/dev/null 2>&1 &
  perf_pid=$!
  load "$gpid" "$base/mcp" "${tokens%%,*}" 1 1 5 >/dev/null
  wait "$perf_pid" || true
  echo "profile of the gateway under one connection ($BENCH_PROFILE_DIR/gateway.data):"
  { perf report -i "$BENCH_PROFILE_DIR/gateway.data" --no-children --sort comm,dso -g none 2>/dev/null | grep '%' | head -8; } || true
  { perf report -i "$BENCH_PROFILE_DIR/gateway.data" --no-children --sort sym -g none 2>/dev/null | grep '%' | head -30; } || true
fi
many1=$(load "$gpid" "$base/mcp" "$tokens" 64 4)
hwm1=$(awk '/^VmHWM/{print $2}' "/proc/$gpid/status")
many2=$(load "$gpid" "$base/mcp" "$tokens" 64 4)
hwm2=$(awk '/^VmHWM/{print $2}' "/proc/$gpid/status")
one64_gw=$(load "$gpid" "$base/mcp" "${tokens%%,*}" 64 4)
one64_floor=$(load "$fpid" "http://127.0.0.1:$fport/mcp" "$wtoken" 64 4)
hwm3=$(awk '/^VmHWM/{print $2}' "/proc/$gpid/status")
join() { local IFS='|'; echo "$*"; }

node - "$(join "${one_gw[@]}")" "$(join "${one_direct[@]}")" "$(join "${one_floor[@]}")" "$many1" "$many2" "$hwm1" "$hwm2" \
  "$(cut -d' ' -f1-3 /proc/loadavg)" "$server_core" "$load_core" "$one64_gw" "$one64_floor" "$hwm3" <<'JS'
const [gw, direct, floor, m1, m2, h1, h2, load, sc, lc, o64g, o64f, h3] = process.argv.slice(2);
const parse = (line) => Object.fromEntries(line.replace(/^RESULT /, '').split(' ').map((kv) => kv.split('=')).map(([k, v]) => [k, Number(v)]));
const runs = (joined) => joined.split('|').map(parse);
const median = (xs) => { const s = [...xs].sort((x, y) => x - y); const m = s.length >> 1; return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };
const sum = (rs, k) => rs.reduce((t, r) => t + r[k], 0);
const a = runs(gw), b = runs(direct), f = runs(floor), c = parse(m1), d = parse(m2);
const ga = median(a.map((r) => r.p50_ms)), wb = median(b.map((r) => r.p50_ms)), fl = median(f.map((r) => r.p50_ms));
// CPU microseconds per request of the relay and of the workers, each the
// median over the rounds of that round's ticks over its requests.
const us = (r, k) => (r[k] / r.tck) * 1e6 / r.requests;
const cpu = (rs, k) => median(rs.map((r) => us(r, k)));
const both = (rs) => median(rs.map((r) => us(r, 'relay_ticks') + us(r, 'worker_ticks')));
const ag = cpu(a, 'relay_ticks'), aw = cpu(a, 'worker_ticks'), bw = cpu(b, 'worker_ticks');
const ff = cpu(f, 'relay_ticks'), fw = cpu(f, 'worker_ticks');
console.log(`one connection, ${a.length} interleaved rounds of 5 s, session-less tools/call of quillmere_calc (servers on core ${sc}, wrk on core ${lc}, load ${load}):`);
console.log(`  through the gateway:       median ${ga.toFixed(3)} ms (rounds ${a.map((r) => r.p50_ms.toFixed(3)).join(' ')}; ${median(a.map((r) => r.rps)).toFixed(0)} req/s, errors ${sum(a, 'non2xx_or_error')}), ` +
  `CPU/request ${both(a).toFixed(1)} us (gateway ${ag.toFixed(1)} + workers ${aw.toFixed(1)})`);
console.log(`  directly at the worker:    median ${wb.toFixed(3)} ms (rounds ${b.map((r) => r.p50_ms.toFixed(3)).join(' ')}; ${median(b.map((r) => r.rps)).toFixed(0)} req/s, errors ${sum(b, 'non2xx_or_error')}), ` +
  `CPU/request ${bw.toFixed(1)} us (workers)`);
console.log(`  through the floor relay:   median ${fl.toFixed(3)} ms (rounds ${f.map((r) => r.p50_ms.toFixed(3)).join(' ')}; ${median(f.map((r) => r.rps)).toFixed(0)} req/s, errors ${sum(f, 'non2xx_or_error')}), ` +
  `CPU/request ${both(f).toFixed(1)} us (floor relay ${ff.toFixed(1)} + workers ${fw.toFixed(1)})`);
console.log(`  p50: gateway/worker ${(ga / wb).toFixed(2)}x (target <= 1.3x), floor/worker ${(fl / wb).toFixed(2)}x, gateway/floor ${(ga / fl).toFixed(2)}x`);
console.log(`  CPU/request: gateway path/worker ${(both(a) / bw).toFixed(2)}x, floor path/worker ${(both(f) / bw).toFixed(2)}x, ` +
  `gateway/floor relay alone ${(ag / ff).toFixed(2)}x`);
for (const [n, r] of [[1, c], [2, d]])
  console.log(`64 connections over 4 profiles, 10 s, run ${n}: ${r.rps.toFixed(0)} req/s, p99 ${r.p99_ms.toFixed(2)} ms, ` +
    `CPU/request ${(us(r, 'relay_ticks') + us(r, 'worker_ticks')).toFixed(1)} us (gateway ${us(r, 'relay_ticks').toFixed(1)} + workers ${us(r, 'worker_ticks').toFixed(1)}), ` +
    `non-2xx or error ${r.non2xx_or_error} (target 0)`);
const og = parse(o64g), of = parse(o64f);
console.log(`64 connections on one profile, 10 s: through the gateway ${og.rps.toFixed(0)} req/s, p99 ${og.p99_ms.toFixed(2)} ms ` +
  `(non-2xx or error ${og.non2xx_or_error}); through the floor relay ${of.rps.toFixed(0)} req/s, p99 ${of.p99_ms.toFixed(2)} ms ` +
  `(non-2xx or error ${of.non2xx_or_error}); gateway/floor: throughput ${(og.rps / of.rps).toFixed(2)}x, p99 ${(og.p99_ms / of.p99_ms).toFixed(2)}x`);
console.log(`VmHWM of the gateway: ${(Number(h1) / 1024).toFixed(1)} MB after run 1, ${(Number(h2) / 1024).toFixed(1)} MB after run 2, ` +
  `${(Number(h3) / 1024).toFixed(1)} MB after the one-profile run (target <= 25 MB, no growth)`);
JS
