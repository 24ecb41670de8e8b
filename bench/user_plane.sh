#!/usr/bin/env bash
# The gateway's user plane under wrk: one person signed in through the
# built-in OAuth server with a user-plane token (oauth4webapi, the desktop
# client id), pinned to an instance profile. For `GET /v1/user/me` and
# `GET /v1/user/posture`: 4 connections for 10 s each, after a warm-up;
# the median and p99 latencies and requests per second (report only).
#
#   bash bench/user_plane.sh [build]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# The TOTP key and the transport bearers live in the keychain.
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
id=bench-up
"$bin" identity create "$id" --kind human --display-name "Bench Person" >/dev/null
"$bin" identity local-auth set-login "$id" --email "$id@example.test" >/dev/null
printf 'bench password 1\n' | "$bin" identity local-auth set-password "$id" >/dev/null
secret=$("$bin" identity local-auth enroll-totp "$id" --json | node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>process.stdout.write(JSON.parse(s).totp_secret))')
"$bin" identity ensure-remote "$id" >/dev/null 2>&1

"$bin" transport gateway serve 2>"$work/gateway.log" &
gpid=$!
wait_health "$gport"
input=$(printf '{"issuer":"%s","resource":"%s/user","login":"%s@example.test","password":"bench password 1","totp":"%s","insecure":true}' \
  "$base" "$base" "$id" "$(oathtool --totp -b "$secret")")
token=$(node "$here/../tests/e2e/mcp/user_plane_token.mjs" "$input" | node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>process.stdout.write(JSON.parse(s).access_token))')

# A failing set-up shows here, not as a figure.
for path in /v1/user/me /v1/user/posture; do
  status=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" "$base$path")
  if [ "$status" != 200 ]; then
    echo "GET $path answered $status" >&2
    exit 1
  fi
done

# wrk's --latency table: "50%" and "99%" rows, in us/ms/s.
ms() { awk -v row="$1" '$1==row { v=$2; u=v; gsub(/[0-9.]/,"",u); gsub(/[a-z]/,"",v);
  if (u=="us") v/=1000; else if (u=="s") v*=1000; printf "%.3f", v }'; }
for path in /v1/user/me /v1/user/posture; do
  wrk -t 2 -c 4 -d 3s -H "Authorization: Bearer $token" "$base$path" >/dev/null
  out=$(wrk -t 2 -c 4 -d 10s --latency -H "Authorization: Bearer $token" "$base$path")
  p50=$(printf '%s\n' "$out" | ms '50%')
  p99=$(printf '%s\n' "$out" | ms '99%')
  rps=$(printf '%s\n' "$out" | awk '/^Requests\/sec/ {printf "%.0f", $2}')
  bad=$(printf '%s\n' "$out" | awk '/Non-2xx/ {print $NF}')
  echo "GET $path, 4 connections, 10 s: median ${p50} ms, p99 ${p99} ms, ${rps} req/s, non-2xx ${bad:-0}"
done
