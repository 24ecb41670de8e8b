#!/usr/bin/env bash
# The stdio MCP server side by side with a floor and the SDK, each driven by
# the same SDK client (bench/mcp/driver.mjs):
#   - start-up, launch to the initialize reply, 50 launches in rounds
#     alternating with the floor's, one signed test plugin installed and
#     allowed: quillmere <= 1.5x the floor;
#   - 2,000 sequential READ tools/call of the test plugin's echo through the
#     whole dispatch, in four rounds of 500 interleaved with the SDK echo
#     server's and the floor's: quillmere's per-call time <= 1x the SDK's;
#   - 2,000 sequential calls of the built-in quillmere_calc, in the same
#     rounds: <= 0.5x the SDK echo;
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
# rounds <result>... <per round>: the median of the rounds' medians.
rounds() {
  node -e 'const a = process.argv.slice(1), per = Number(a.pop());
           const m = a.map((t) => JSON.parse(t).median).sort((x, y) => x - y);
           const h = m.length >> 1, median = m.length % 2 ? m[h] : (m[h - 1] + m[h]) / 2;
           console.log(JSON.stringify({ median, n: per * m.length }));' "$@"
}
q_start=$(rounds "${q_rounds[@]}" 10)
f_start=$(rounds "${f_rounds[@]}" 10)
# The call series run the same way: four rounds of 500 calls, each round
# running quillmere's READ calls, the SDK's, the floor's and quillmere's
# calculator calls one after another (each server warmed by untimed calls
# first), and each side reports the median of its rounds' medians.
calc='{"operation":"expression","expression":"12.5*4+1"}'
q_rounds=() s_rounds=() f_rounds=() k_rounds=()
for _ in 1 2 3 4; do
  q_rounds+=("$(QUILLMERE_CONFIG_DIR=$work/one drive calls 500 echo -- "$bin" serve --profile p1)")
  s_rounds+=("$(drive calls 500 echo -- node "$here/mcp/sdk_echo_stdio.mjs")")
  f_rounds+=("$(drive calls 500 echo -- "$floor")")
  k_rounds+=("$(BENCH_ARGS=$calc QUILLMERE_CONFIG_DIR=$work/one drive calls 500 quillmere_calc -- "$bin" serve --profile p1)")
done
q_calls=$(rounds "${q_rounds[@]}" 500)
s_calls=$(rounds "${s_rounds[@]}" 500)
f_calls=$(rounds "${f_rounds[@]}" 500)
q_calc=$(rounds "${k_rounds[@]}" 500)
q_sw_read=$(QUILLMERE_CONFIG_DIR=$work/one drive switches 1000 echo -- "$bin" serve --profile p1)
q_sw_calc=$(BENCH_ARGS=$calc QUILLMERE_CONFIG_DIR=$work/one drive switches 1000 quillmere_calc -- "$bin" serve --profile p1)
q_hwm=$(QUILLMERE_CONFIG_DIR=$work/ten drive hwm 1000 echo -- "$bin" serve --profile p1)

node - "$q_start" "$f_start" "$q_calls" "$s_calls" "$f_calls" "$q_hwm" "$q_calc" "$q_sw_read" "$q_sw_calc" <<'JS'
const [qs, fs, qc, sc, fc, qh, qk, swr, swk] = process.argv.slice(2).map((t) => JSON.parse(t));
const ms = (v) => `${v.toFixed(2)} ms`;
console.log(`start-up (${qs.n} launches, median of the rounds' medians): quillmere ${ms(qs.median)}, floor ${ms(fs.median)}, ratio ${(qs.median / fs.median).toFixed(2)} (target <= 1.5)`);
console.log(`tools/call READ (${qc.n} calls, median of the rounds' medians): quillmere ${ms(qc.median)}, sdk echo ${ms(sc.median)}, floor ${ms(fc.median)}, ratio to sdk ${(qc.median / sc.median).toFixed(2)} (target <= 1)`);
console.log(`tools/call quillmere_calc (${qk.n} calls, median of the rounds' medians): quillmere ${ms(qk.median)}, ratio to sdk echo ${(qk.median / sc.median).toFixed(2)} (target <= 0.5)`);
console.log(`per call in serve: READ ${swr.switches_per_call.toFixed(1)} voluntary switches, ${swr.cpu_ms_per_call.toFixed(2)} ms CPU; calc ${swk.switches_per_call.toFixed(1)} switches, ${swk.cpu_ms_per_call.toFixed(2)} ms CPU`);
console.log(`VmHWM of serve with 10 plugins after ${qh.n} calls: ${(qh.vmhwm_kb / 1024).toFixed(1)} MB (target <= 25 MB)`);
JS
