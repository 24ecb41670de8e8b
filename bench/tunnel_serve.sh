#!/usr/bin/env bash
# The tunnel's serve loop under load, beside the SDK's stateless Streamable
# HTTP server (bench/mcp/sdk_echo_http.mjs --stateless):
#   - tests/drivers/tunnel_serve_driver with the default permits (16
#     connections, 4 in flight) and lifted buckets, a real OpenID Connect
#     provider's token (bench/mcp/tunnel_idp.mjs; verified once, then from the
#     key cache), and stateless `tools/call` of the built-in READ tool
#     `quillmere_calc` through the whole admission and dispatch;
#   - wrk at 4 and at 16 connections for 10 s each (bench/mcp/tunnel_call.lua);
#     the share of 503 answers is reported (16 connections against 4
#     in-flight permits are expected to see some).
# Target: at 4 connections >= 3x the SDK's requests per second.
#
#   bash bench/tunnel_serve.sh [build]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath "${1:-build}")
driver=$build/tests/tunnel_serve_driver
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
field() { node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>process.stdout.write(String(JSON.parse(s)[process.argv[1]])))' "$1"; }

audience=https://tunnel.bench/mcp
mkfifo "$work/idp.in"
node "$here/mcp/tunnel_idp.mjs" "$work" "$audience" <"$work/idp.in" >"$work/idp.out" 2>/dev/null &
pids+=($!)
exec 7>"$work/idp.in"
for _ in $(seq 1 200); do [ -s "$work/idp.out" ] && break; sleep 0.05; done
idp=$(head -1 "$work/idp.out")
issuer=$(field issuer <<<"$idp")
ca=$(field caFile <<<"$idp")
token=$(field token <<<"$idp")

mkfifo "$work/tunnel.in"
SSL_CERT_FILE=$ca QUILLMERE_LOG=error "$driver" --issuer "$issuer" --audience "$audience" --subject bench --lifted 1 \
  --expose quillmere_calc --expose quillmere_status \
  <"$work/tunnel.in" >"$work/tunnel.out" 2>"$work/tunnel.err" &
pids+=($!)
exec 8>"$work/tunnel.in"
for _ in $(seq 1 200); do [ -s "$work/tunnel.out" ] && break; sleep 0.05; done
tport=$(head -1 "$work/tunnel.out" | field port)
turl=http://127.0.0.1:$tport/mcp
tool=quillmere_calc
args='{"operation":"percent_of","percent":"47","of":"12847"}'
probe=$(curl -s -H "Content-Type: application/json" -H "Authorization: Bearer $token" \
  --data "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"$tool\",\"arguments\":$args}}" "$turl")
if [[ $probe != *'"result"'* || $probe == *'"isError":true'* ]]; then
  tool=quillmere_status
  args='{}'
  probe=$(curl -s -H "Content-Type: application/json" -H "Authorization: Bearer $token" \
    --data "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"$tool\",\"arguments\":$args}}" "$turl")
  if [[ $probe != *'"result"'* || $probe == *'"isError":true'* ]]; then
    echo "the READ tool call does not pass: $probe" >&2
    exit 1
  fi
fi

sport=$(free_port)
node "$here/mcp/sdk_echo_http.mjs" "$sport" --stateless >/dev/null &
pids+=($!)
for _ in $(seq 1 200); do curl -s -o /dev/null "http://127.0.0.1:$sport/" && break; sleep 0.05; done
surl=http://127.0.0.1:$sport/mcp

load() {  # url connections token tool args [seconds]
  MCP_TOKEN=$3 MCP_TOOL=$4 MCP_ARGS=$5 \
    wrk -t 2 -c "$2" -d "${6:-10}s" --latency -s "$here/mcp/tunnel_call.lua" "$1" | grep '^RESULT'
}
# One untimed warm-up round of each server first: the SDK's first seconds
# run cold (its JIT), which would flatter the ratio.
load "$turl" 4 "$token" "$tool" "$args" 3 >/dev/null
load "$surl" 4 "" echo '{"text":"hello"}' 3 >/dev/null
t4=$(load "$turl" 4 "$token" "$tool" "$args")
t16=$(load "$turl" 16 "$token" "$tool" "$args")
s4=$(load "$surl" 4 "" echo '{"text":"hello"}')
hwm=$(awk '/^VmHWM/{print $2}' "/proc/${pids[1]}/status")

node - "$t4" "$t16" "$s4" "$tool" "$hwm" <<'JS'
const [t4, t16, s4, tool, hwm] = process.argv.slice(2);
const parse = (line) => Object.fromEntries(line.replace(/^RESULT /, '').split(' ').map((kv) => kv.split('=')).map(([k, v]) => [k, Number(v)]));
const a = parse(t4), b = parse(t16), s = parse(s4);
const share = (r) => `${((100 * r.overloaded) / Math.max(1, r.requests)).toFixed(1)}% 503`;
console.log(`tunnel serve loop, stateless tools/call (${tool}) with a cached token, wrk 10 s:`);
console.log(`  4 connections:  ${a.rps.toFixed(0)} req/s, p99 ${a.p99_ms.toFixed(2)} ms, ${share(a)}, other failures ${a.failed}`);
console.log(`  16 connections: ${b.rps.toFixed(0)} req/s, p99 ${b.p99_ms.toFixed(2)} ms, ${share(b)}, other failures ${b.failed}`);
console.log(`  sdk stateless echo, 4 connections: ${s.rps.toFixed(0)} req/s, p99 ${s.p99_ms.toFixed(2)} ms, failures ${s.failed}`);
console.log(`  ratio at 4 connections ${(a.rps / s.rps).toFixed(1)}x (target >= 3x)`);
console.log(`VmHWM of the serve loop after the run: ${(Number(hwm) / 1024).toFixed(1)} MB`);
JS
