#!/usr/bin/env bash
# Times whole `quillmere transport gateway` processes. Target (median on a
# developer machine): `status --json` against a running gateway at most 5 ms
# (its liveness probe answered by the gateway's /healthz). Reported only:
# `enable --confirm --json` (a locked read-modify-write of gateway.toml).
#
#   bash bench/gateway_commands.sh [build]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# The gateway's sign-in runtime keeps its keys in the keychain.
if [ -z "${QUILLMERE_BENCH_KEYRING:-}" ]; then
  QUILLMERE_BENCH_KEYRING=1 exec "$here/../scripts/with-keyring" bash "$0" "$@"
fi
build=$(realpath "${1:-build}")
bin=$build/quillmere
work=$(mktemp -d)
gpid=
cleanup() {
  [ -n "$gpid" ] && kill -INT "$gpid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
export QUILLMERE_CONFIG_DIR=$work/cfg HOME=$work QUILLMERE_LOG=warn
mkdir -p "$QUILLMERE_CONFIG_DIR"
gport=$(free_port)
"$bin" transport gateway enable --confirm --json --audience "https://gw.bench.test/mcp" --port "$gport" >/dev/null
"$bin" transport gateway serve 2>"$work/gateway.log" &
gpid=$!
for _ in $(seq 1 400); do
  curl -s -o /dev/null "http://127.0.0.1:$gport/healthz" && break
  sleep 0.05
done
"$bin" transport gateway status --json | grep -q '"running":true' || { echo "the gateway does not answer" >&2; exit 1; }

export_args=()
if [ -n "${HYPERFINE_EXPORT:-}" ]; then export_args=(--export-json "$HYPERFINE_EXPORT"); fi
hyperfine --warmup 10 --runs 100 -N "${export_args[@]}" \
  "$bin transport gateway status --json" \
  "$bin transport gateway enable --confirm --json --audience https://gw.bench.test/mcp --port $gport"
