# Sourced by the benchmarks that run a gateway with its per-profile workers.
#
#   install_node_peers            the e2e Node peers, from the committed lock
#   free_port                     a free loopback port
#   wait_health <port>            until /healthz answers (20 s at most)
#   end_workers <config dir>      kills the workers started for that directory
#                                 (they outlive the gateway), group and all
install_node_peers() {
  (cd "$(dirname "${BASH_SOURCE[0]}")/../../tests/e2e/mcp" && { cmp -s package-lock.json node_modules/.installed-lock 2>/dev/null ||
    { npm ci --no-audit --no-fund --loglevel=error >/dev/null && cp package-lock.json node_modules/.installed-lock; }; })
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_health() {
  for _ in $(seq 1 400); do
    curl -s -o /dev/null "http://127.0.0.1:$1/healthz" && return 0
    sleep 0.05
  done
  echo "nothing answers on port $1" >&2
  return 1
}
end_workers() {
  local p
  for p in $(pgrep -f "transport http serve --profile" || true); do
    if tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qx "QUILLMERE_CONFIG_DIR=$1"; then
      kill -9 -- "-$p" 2>/dev/null || kill -9 "$p" 2>/dev/null || true
    fi
  done
}
