#!/usr/bin/env bash
# The offline demo's figures:
#   - 10,000 sequential READ tools/call `psa_tickets_list {"company_id":101}`
#     over stdio through the whole pipeline to the demo plugin and back,
#     median and p99, beside the SDK echo server's per-call time (the stdio
#     server's target: <= 0.5x the SDK's);
#   - `make run` from a built tree to the HTTP listener answering /healthz
#     (the seed and the start, not the build);
#   - the first call of the pack digest in a fresh process (median of 50).
#
#   bash bench/demo.sh [build]
set -euo pipefail
build=$(realpath "${1:-build}")
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
calls=${DEMO_BENCH_CALLS:-10000}

(cd "$root/tests/e2e/mcp" && { cmp -s package-lock.json node_modules/.installed-lock 2>/dev/null ||
  { npm ci --no-audit --no-fund --loglevel=error >/dev/null && cp package-lock.json node_modules/.installed-lock; }; })
drive() { node "$here/mcp/driver.mjs" "$@"; }

DEMO_CONFIG_DIR=$work/cfg PORT=39190 bash "$root/scripts/demo-run" "$build" --seed-only >/dev/null 2>&1
q_calls=$(QUILLMERE_CONFIG_DIR=$work/cfg BENCH_ARGS='{"company_id":101}' \
  drive calls "$calls" psa_tickets_list -- "$build/quillmere" serve --profile demo)
s_calls=$(drive calls "$calls" echo -- node "$here/mcp/sdk_echo_stdio.mjs")

# make run to "listening": the seed script in serve mode until /healthz answers.
port=39191
listen_ms=n/a
if "$build/quillmere" transport http serve --help >/dev/null 2>&1; then
  t0=$(date +%s%N)
  # A process group of its own: the run ignores SIGINT in its wrappers and
  # stops only when the signal reaches the server, as Ctrl-C does.
  DEMO_CONFIG_DIR=$work/run PORT=$port setsid bash "$root/scripts/demo-run" "$build" >"$work/run.log" 2>&1 &
  pid=$!
  for _ in $(seq 1 600); do
    if curl -fsS "http://127.0.0.1:$port/healthz" >/dev/null 2>&1; then
      listen_ms=$(( ($(date +%s%N) - t0) / 1000000 ))
      break
    fi
    sleep 0.01
  done
  kill -INT -- "-$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
fi

digest=()
for _ in $(seq 1 50); do digest+=("$("$build/bench/bench_demo_pack_digest" | cut -d' ' -f1)"); done
digest_median=$(printf '%s\n' "${digest[@]}" | sort -n | sed -n 25p)

node - "$q_calls" "$s_calls" "$listen_ms" "$digest_median" <<'JS'
const [qc, sc] = process.argv.slice(2, 4).map((t) => JSON.parse(t));
const [listen, digestNs] = process.argv.slice(4);
const ms = (v) => `${v.toFixed(3)} ms`;
console.log(`demo READ tools/call over stdio (${qc.n} calls): median ${ms(qc.median)}, p99 ${ms(qc.p99)}; sdk echo median ${ms(sc.median)}; ratio ${(qc.median / sc.median).toFixed(2)} (stdio target <= 0.5)`);
console.log(`make run from a built tree to /healthz answering: ${listen} ms`);
console.log(`first pack_sha256 call in a fresh process (median of 50): ${(Number(digestNs) / 1000).toFixed(1)} us`);
JS
