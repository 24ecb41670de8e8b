#!/usr/bin/env bash
# The local HTTP/SSE transport side by side with the SDK's Streamable HTTP
# server (bench/mcp/sdk_echo_http.mjs), each loaded by wrk with 16
# connections for 10 s POSTing `tools/call` on one session
# (bench/mcp/tools_call.lua):
#   - quillmere: the built-in `quillmere_calc` `percent_of` through the whole
#     dispatch (`quillmere_status` while the calculator is not in the build),
#     with the bearer token, over a profile with 10 test plugins;
#   - quillmere: the READ tool `echo` of the test plugin `acme`, so that
#     every call goes through one plugin's pipes;
#   - the SDK: its `echo` tool.
# Prints requests per second, p99 and the throughput ratios (calculator:
# target >= 20x; READ through a plugin: target >= 5x), and VmHWM of
# `transport http serve` after the runs (target <= 25 MB).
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
load() {  # url session token tool args
  MCP_SESSION=$2 MCP_TOKEN=$3 MCP_TOOL=$4 MCP_ARGS=$5 \
    wrk -t 2 -c 16 -d 10s --latency -s "$here/mcp/tools_call.lua" "$1" | grep '^RESULT'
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
"$bin" transport http serve --profile p1 --port "$qport" 2>"$work/serve.log" &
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
q=$(load "$qurl" "$qsid" "$token" "$tool" "$args")
p=$(load "$qurl" "$qsid" "$token" echo '{"text":"hello"}')
q_hwm=$(awk '/^VmHWM/{print $2}' "/proc/$qpid/status")

# The SDK's server.
sport=$(free_port)
node "$here/mcp/sdk_echo_http.mjs" "$sport" >/dev/null &
pids+=($!)
wait_health "$sport" /
surl=http://127.0.0.1:$sport/mcp
ssid=$(open_session "$surl" "")
s=$(load "$surl" "$ssid" "" echo '{"text":"hello"}')

node - "$q" "$s" "$q_hwm" "$tool" "$p" <<'JS'
const [q, s, hwm, tool, p] = process.argv.slice(2);
const parse = (line) => Object.fromEntries(line.replace(/^RESULT /, '').split(' ').map((kv) => kv.split('=')).map(([k, v]) => [k, Number(v)]));
const a = parse(q), b = parse(s), c = parse(p);
console.log(`wrk 16 connections, 10 s, tools/call on one session:`);
console.log(`  quillmere (${tool}): ${a.rps.toFixed(0)} req/s, p99 ${a.p99_ms.toFixed(2)} ms, errors ${a.non2xx_or_error}`);
console.log(`  quillmere (plugin echo): ${c.rps.toFixed(0)} req/s, p99 ${c.p99_ms.toFixed(2)} ms, errors ${c.non2xx_or_error}`);
console.log(`  sdk echo:            ${b.rps.toFixed(0)} req/s, p99 ${b.p99_ms.toFixed(2)} ms, errors ${b.non2xx_or_error}`);
console.log(`  throughput ratio ${(a.rps / b.rps).toFixed(1)}x (target >= 20x)`);
console.log(`  READ through a plugin: ratio ${(c.rps / b.rps).toFixed(1)}x (target >= 5x)`);
console.log(`VmHWM of transport http serve with 10 plugins after the run: ${(Number(hwm) / 1024).toFixed(1)} MB (target <= 25 MB)`);
JS
