#!/usr/bin/env bash
# The stdio MCP server side by side with a floor and the SDK, each driven by
# the same SDK client (bench/mcp/driver.mjs):
#   - start-up, launch to the initialize reply, 50 launches in rounds
#     alternating with the floor's, one signed test plugin installed and
#     allowed: quillmere <= 1.5x the floor;
#   - 2,000 sequential READ tools/call of the test plugin's echo through the
#     whole dispatch: quillmere's per-call time <= 1x the SDK echo server's;
#   - 2,000 sequential calls of the built-in quillmere_calc: <= 0.5x the SDK echo;
#   - voluntary context switches (all threads) and CPU time of `serve` per call,
#     for both kinds of call (reported, no target);
#   - VmHWM of `serve` with 10 test plugins after 1,000 calls: <= 25 MB.
#
#   bash bench/mcp_stdio.sh [build]
set -euo pipefail
build=$(realpath "${1:-build}")
here=$(cd "$(dirname "$0")" && pwd)
bin=$build/quillmere
floor=$build/bench/bench_mcp_floor
fixture=$build/tests/mcp_fixture
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$here/../tests/e2e/mcp" && { cmp -s package-lock.json node_modules/.installed-lock 2>/dev/null ||
  { npm ci --no-audit --no-fund --loglevel=error >/dev/null && cp package-lock.json node_modules/.installed-lock; }; })
"$fixture" "$work/one" >/dev/null
"$fixture" "$work/ten" 9 >/dev/null
drive() { node "$here/mcp/driver.mjs" "$@"; }
field() { node -e "process.stdout.write(String(JSON.parse(process.argv[1])[process.argv[2]]))" "$1" "$2"; }

# Start-up is timed in five rounds of ten launches, quillmere's and the
# floor's alternating, so that a change in the machine's load between them
# does not end up in the ratio; each side reports the median of its rounds'
# medians.
q_rounds=() f_rounds=()
for _ in 1 2 3 4 5; do
  q_rounds+=("$(QUILLMERE_CONFIG_DIR=$work/one drive startup 10 -- "$bin" serve --profile p1)")
  f_rounds+=("$(drive startup 10 -- "$floor")")
done
rounds() {
  node -e 'const m = process.argv.slice(1).map((t) => JSON.parse(t).median).sort((a, b) => a - b);
           console.log(JSON.stringify({ median: m[m.length >> 1], n: 10 * m.length }));' "$@"
}
q_start=$(rounds "${q_rounds[@]}")
f_start=$(rounds "${f_rounds[@]}")
q_calls=$(QUILLMERE_CONFIG_DIR=$work/one drive calls 2000 echo -- "$bin" serve --profile p1)
s_calls=$(drive calls 2000 echo -- node "$here/mcp/sdk_echo_stdio.mjs")
f_calls=$(drive calls 2000 echo -- "$floor")
calc='{"operation":"expression","expression":"12.5*4+1"}'
q_calc=$(BENCH_ARGS=$calc QUILLMERE_CONFIG_DIR=$work/one drive calls 2000 quillmere_calc -- "$bin" serve --profile p1)
q_sw_read=$(QUILLMERE_CONFIG_DIR=$work/one drive switches 1000 echo -- "$bin" serve --profile p1)
q_sw_calc=$(BENCH_ARGS=$calc QUILLMERE_CONFIG_DIR=$work/one drive switches 1000 quillmere_calc -- "$bin" serve --profile p1)
q_hwm=$(QUILLMERE_CONFIG_DIR=$work/ten drive hwm 1000 echo -- "$bin" serve --profile p1)

node - "$q_start" "$f_start" "$q_calls" "$s_calls" "$f_calls" "$q_hwm" "$q_calc" "$q_sw_read" "$q_sw_calc" <<'JS'
const [qs, fs, qc, sc, fc, qh, qk, swr, swk] = process.argv.slice(2).map((t) => JSON.parse(t));
const ms = (v) => `${v.toFixed(2)} ms`;
console.log(`start-up (${qs.n} launches, median of the rounds' medians): quillmere ${ms(qs.median)}, floor ${ms(fs.median)}, ratio ${(qs.median / fs.median).toFixed(2)} (target <= 1.5)`);
console.log(`tools/call READ (median of ${qc.n}): quillmere ${ms(qc.median)}, sdk echo ${ms(sc.median)}, floor ${ms(fc.median)}, ratio to sdk ${(qc.median / sc.median).toFixed(2)} (target <= 1)`);
console.log(`tools/call quillmere_calc (median of ${qk.n}): quillmere ${ms(qk.median)}, ratio to sdk echo ${(qk.median / sc.median).toFixed(2)} (target <= 0.5)`);
console.log(`per call in serve: READ ${swr.switches_per_call.toFixed(1)} voluntary switches, ${swr.cpu_ms_per_call.toFixed(2)} ms CPU; calc ${swk.switches_per_call.toFixed(1)} switches, ${swk.cpu_ms_per_call.toFixed(2)} ms CPU`);
console.log(`VmHWM of serve with 10 plugins after ${qh.n} calls: ${(qh.vmhwm_kb / 1024).toFixed(1)} MB (target <= 25 MB)`);
JS
