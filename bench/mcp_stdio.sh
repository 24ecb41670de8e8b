#!/usr/bin/env bash
# The stdio MCP server side by side with a floor and the SDK, each driven by
# the same SDK client (bench/mcp/driver.mjs):
#   - start-up, launch to the initialize reply, 50 launches in rounds
#     alternating with the floor's, one signed test plugin installed and
#     allowed: quillmere <= 1.5x the floor; timed through the SDK's Node
#     client and, beside it, through a small C++ client (bench_mcp_startup),
#     since the Node client adds about the same milliseconds to both sides
#     and so flattens the ratio;
#   - 2,000 sequential READ tools/call of the test plugin's echo through the
#     whole dispatch, in four rounds of 500 interleaved with the SDK echo
#     server's and the floor's, each server warmed until its per-call time
#     has settled (at least 3,000 untimed calls, see driver.mjs): quillmere's
#     per-call time <= 1x the SDK's;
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
starter=$build/bench/bench_mcp_startup
for t in "$floor" "$starter"; do
  [ -x "$t" ] || cmake --build "$build" --target "$(basename "$t")" >/dev/null
done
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
# medians. Every round runs both through the Node client and through the C++
# one, after one untimed warm-up round of each (the page cache, the loader's
# and the Node client's own first start).
startup() {  # client runs -- command...
  local client=$1
  shift
  if [ "$client" = node ]; then drive startup "$@"; else "$starter" "$@"; fi
}
for client in node cpp; do
  QUILLMERE_CONFIG_DIR=$work/one startup "$client" 10 -- "$bin" serve --profile p1 >/dev/null
  startup "$client" 10 -- "$floor" >/dev/null
done
q_rounds=() f_rounds=() qc_rounds=() fc_rounds=()
for _ in 1 2 3 4 5; do
  q_rounds+=("$(QUILLMERE_CONFIG_DIR=$work/one startup node 10 -- "$bin" serve --profile p1)")
  f_rounds+=("$(startup node 10 -- "$floor")")
  qc_rounds+=("$(QUILLMERE_CONFIG_DIR=$work/one startup cpp 10 -- "$bin" serve --profile p1)")
  fc_rounds+=("$(startup cpp 10 -- "$floor")")
done
# rounds <result>... <per round>: the median of the rounds' medians.
rounds() {
  node -e 'const a = process.argv.slice(1), per = Number(a.pop());
           const m = a.map((t) => JSON.parse(t).median).sort((x, y) => x - y);
           const h = m.length >> 1, median = m.length % 2 ? m[h] : (m[h - 1] + m[h]) / 2;
           const w = a.map((t) => JSON.parse(t)).filter((r) => r.warm_calls !== undefined);
           const warm = w.length ? { warm_min: Math.min(...w.map((r) => r.warm_calls)),
                                     warm_max: Math.max(...w.map((r) => r.warm_calls)),
                                     unsteady: w.filter((r) => !r.warm_steady).length } : {};
           console.log(JSON.stringify({ median, n: per * m.length, ...warm }));' "$@"
}
q_start=$(rounds "${q_rounds[@]}" 10)
f_start=$(rounds "${f_rounds[@]}" 10)
qc_start=$(rounds "${qc_rounds[@]}" 10)
fc_start=$(rounds "${fc_rounds[@]}" 10)
# The call series run the same way: four rounds of 500 calls, each round
# running quillmere's READ calls, the SDK's, the floor's and quillmere's
# calculator calls one after another (each server warmed by untimed calls
# until its round medians are steady), and each side reports the median of
# its rounds' medians.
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

node - "$q_start" "$f_start" "$q_calls" "$s_calls" "$f_calls" "$q_hwm" "$q_calc" "$q_sw_read" "$q_sw_calc" \
  "$qc_start" "$fc_start" "$(cut -d' ' -f1-3 /proc/loadavg)" <<'JS'
const [qs, fs, qc, sc, fc, qh, qk, swr, swk, qcs, fcs] = process.argv.slice(2, 13).map((t) => JSON.parse(t));
const loadAvg = process.argv[13];
const ms = (v) => `${v.toFixed(2)} ms`;
const ms3 = (v) => `${v.toFixed(3)} ms`;
console.log(`start-up (${qs.n} launches each, median of the rounds' medians, after an untimed round; load ${loadAvg}):`);
console.log(`  through the SDK's Node client: quillmere ${ms(qs.median)}, floor ${ms(fs.median)}, ratio ${(qs.median / fs.median).toFixed(2)} (target <= 1.5)`);
console.log(`  through a C++ client:          quillmere ${ms(qcs.median)}, floor ${ms(fcs.median)}, ratio ${(qcs.median / fcs.median).toFixed(2)} (target <= 1.5)`);
const warm = (r) => `${r.warm_min}${r.warm_max > r.warm_min ? `-${r.warm_max}` : ''}` + (r.unsteady ? `, ${r.unsteady} launch(es) not settled` : '');
console.log(`warm-up before the timed calls, untimed calls per launch: quillmere READ ${warm(qc)}, sdk echo ${warm(sc)}, floor ${warm(fc)}, quillmere calc ${warm(qk)}`);
console.log(`tools/call READ (${qc.n} calls, median of the rounds' medians): quillmere ${ms3(qc.median)}, sdk echo ${ms3(sc.median)}, floor ${ms3(fc.median)}, ratio to sdk ${(qc.median / sc.median).toFixed(2)} (target <= 1)`);
console.log(`tools/call quillmere_calc (${qk.n} calls, median of the rounds' medians): quillmere ${ms3(qk.median)}, ratio to sdk echo ${(qk.median / sc.median).toFixed(2)} (target <= 0.5)`);
console.log(`per call in serve: READ ${swr.switches_per_call.toFixed(1)} voluntary switches, ${swr.cpu_ms_per_call.toFixed(2)} ms CPU; calc ${swk.switches_per_call.toFixed(1)} switches, ${swk.cpu_ms_per_call.toFixed(2)} ms CPU`);
console.log(`VmHWM of serve with 10 plugins after ${qh.n} calls: ${(qh.vmhwm_kb / 1024).toFixed(1)} MB (target <= 25 MB)`);
JS
