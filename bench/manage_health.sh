#!/usr/bin/env bash
# The manage plane's health answer under load: wrk with 16 connections for
# 10 s on `GET /healthz` of a loopback `manage serve`. Prints requests per
# second and the p99 latency (target >= 20,000 requests/s).
#
#   bash bench/manage_health.sh [build]
set -euo pipefail
build=$(realpath "${1:-build}")
work=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
QUILLMERE_CONFIG_DIR=$work QUILLMERE_LOG=warn "$build/quillmere" manage serve --port "$port" 2>"$work/serve.log" &
pid=$!
for _ in $(seq 1 200); do curl -s -o /dev/null "http://127.0.0.1:$port/healthz" && break; sleep 0.05; done
out=$(wrk -t 2 -c 16 -d 10s --latency "http://127.0.0.1:$port/healthz")
rps=$(awk '/^Requests\/sec:/{print $2}' <<<"$out")
p99=$(awk '$1=="99%"{print $2}' <<<"$out")
echo "manage GET /healthz: ${rps} requests/s, p99 ${p99} (target >= 20000/s)"
