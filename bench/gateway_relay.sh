#!/usr/bin/env bash
# The gateway's relay under wrk: four people signed in through the built-in
# OAuth server (`local_oauth`), each pinned to an instance profile with its
# own worker; every request is a session-less `tools/call` of
# `quillmere_calc` (bench/gateway/relay.lua).
#   1. One connection for 10 s through the gateway, then directly at one
#      worker with its own bearer: the median latencies and their ratio
#      (target <= 1.3x).
#   2. 64 connections over the four profiles for 10 s, twice: requests per
#      second, p99, and no answer outside 2xx.
#   3. VmHWM of the gateway process (workers excluded) after each 64-connection
#      run: at most 25 MB, and no growth from the first run to the second.
#
#   bash bench/gateway_relay.sh [build]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# Tokens and bearers live in the keychain: run inside a private keyring.
if [ -z "${QUILLMERE_BENCH_KEYRING:-}" ]; then
  QUILLMERE_BENCH_KEYRING=1 exec "$here/../scripts/with-keyring" bash "$0" "$@"
fi
build=$(realpath "${1:-build}")
bin=$build/quillmere
work=$(mktemp -d)
gpid=
source "$here/lib/gateway.sh"
cleanup() {
  [ -n "$gpid" ] && kill "$gpid" 2>/dev/null || true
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
accounts='['
for n in 1 2 3 4; do
  id=bench-$n
  "$bin" identity create "$id" --kind human >/dev/null
  "$bin" identity local-auth set-login "$id" --email "$id@example.test" >/dev/null
  printf 'bench password %s\n' "$n" | "$bin" identity local-auth set-password "$id" >/dev/null
  secret=$("$bin" identity local-auth enroll-totp "$id" --json | node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>process.stdout.write(JSON.parse(s).totp_secret))')
  "$bin" identity ensure-remote "$id" >/dev/null 2>&1
  [ "$n" -gt 1 ] && accounts+=','
  accounts+="{\"login\":\"$id@example.test\",\"password\":\"bench password $n\",\"totp\":\"$(oathtool --totp -b "$secret")\"}"
done
accounts+=']'

"$bin" transport gateway serve 2>"$work/gateway.log" &
gpid=$!
wait_health "$gport"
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
for answer in "$(probe "$base/mcp" "${tokens%%,*}")" "$(probe "http://127.0.0.1:$wport/mcp" "$wtoken")"; do
  if [[ $answer != *'"result"'* ]]; then
    echo "a probe call failed: $answer" >&2
    exit 1
  fi
done

load() {  # url tokens connections threads
  MCP_TOKENS=$2 wrk -t "$4" -c "$3" -d 10s --latency -s "$here/gateway/relay.lua" "$1" | grep '^RESULT'
}
# Warm both paths once.
load "$base/mcp" "${tokens%%,*}" 1 1 >/dev/null
one_gw=$(load "$base/mcp" "${tokens%%,*}" 1 1)
one_direct=$(load "http://127.0.0.1:$wport/mcp" "$wtoken" 1 1)
many1=$(load "$base/mcp" "$tokens" 64 4)
hwm1=$(awk '/^VmHWM/{print $2}' "/proc/$gpid/status")
many2=$(load "$base/mcp" "$tokens" 64 4)
hwm2=$(awk '/^VmHWM/{print $2}' "/proc/$gpid/status")

node - "$one_gw" "$one_direct" "$many1" "$many2" "$hwm1" "$hwm2" <<'JS'
const [gw, direct, m1, m2, h1, h2] = process.argv.slice(2);
const parse = (line) => Object.fromEntries(line.replace(/^RESULT /, '').split(' ').map((kv) => kv.split('=')).map(([k, v]) => [k, Number(v)]));
const a = parse(gw), b = parse(direct), c = parse(m1), d = parse(m2);
console.log('one connection, 10 s, session-less tools/call of quillmere_calc:');
console.log(`  through the gateway: median ${a.p50_ms.toFixed(3)} ms (${a.rps.toFixed(0)} req/s, errors ${a.non2xx_or_error})`);
console.log(`  directly at the worker: median ${b.p50_ms.toFixed(3)} ms (${b.rps.toFixed(0)} req/s, errors ${b.non2xx_or_error})`);
console.log(`  ratio ${(a.p50_ms / b.p50_ms).toFixed(2)}x (target <= 1.3x)`);
for (const [n, r] of [[1, c], [2, d]])
  console.log(`64 connections over 4 profiles, 10 s, run ${n}: ${r.rps.toFixed(0)} req/s, p99 ${r.p99_ms.toFixed(2)} ms, non-2xx or error ${r.non2xx_or_error} (target 0)`);
console.log(`VmHWM of the gateway: ${(Number(h1) / 1024).toFixed(1)} MB after run 1, ${(Number(h2) / 1024).toFixed(1)} MB after run 2 (target <= 25 MB, no growth)`);
JS
