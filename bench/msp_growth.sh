#!/usr/bin/env bash
# Costs that follow the size of an install, each at two sizes ten times apart
# in one hyperfine run (its summary gives the growth; linear growth is about
# 10x, a cost that does not follow the size about 1x):
#   - `doctor --all-profiles` over 3 signed plugins with 10 and 100 instance
#     profiles (each manifest is verified once per command, not per profile);
#   - `stats calls --tool <no such tool>` and `--error-class <never seen>` over
#     100,000 and 1,000,000 calls (answered from the indexes: about 1x);
#   - `approval requests` (its spool sweep first) over 1,000 and 10,000
#     requests whose processes are gone, each with its lock.
#
#   bash bench/msp_growth.sh [build]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${QUILLMERE_BENCH_KEYRING:-}" ]; then
  QUILLMERE_BENCH_KEYRING=1 exec "$here/../scripts/with-keyring" bash "$0" "$@"
fi
source "$here/lib/stats_journal.sh"
build=$(realpath "${1:-build}")
bin=$build/quillmere
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work QUILLMERE_LOG=warn

# ---- doctor --all-profiles
"$build/bench/store_select" packages "$work/pkgs" 3 configurable
for n in 10 100; do
  cfg=$work/doctor-$n
  mkdir -p "$cfg"
  plugins=()
  for dir in "$work"/pkgs/*/; do
    QUILLMERE_CONFIG_DIR=$cfg "$bin" plugin install "$dir" >/dev/null
    plugins+=("$(basename "$dir")")
  done
  allow=$(IFS=,; echo "${plugins[*]}")
  QUILLMERE_CONFIG_DIR=$cfg "$bin" identity create op --kind human >/dev/null
  QUILLMERE_CONFIG_DIR=$cfg "$bin" profile template create ops --plugins "$allow" >/dev/null
  for i in $(seq 1 "$n"); do
    QUILLMERE_CONFIG_DIR=$cfg "$bin" profile fork --from ops --id "ops$i" --identity op >/dev/null
  done
done
hyperfine --warmup 1 --runs 5 -N -i \
  --command-name "doctor --all-profiles, 10 profiles" "env QUILLMERE_CONFIG_DIR=$work/doctor-10 $bin doctor --all-profiles" \
  --command-name "doctor --all-profiles, 100 profiles" "env QUILLMERE_CONFIG_DIR=$work/doctor-100 $bin doctor --all-profiles"

# ---- stats calls with a filter that matches nothing
for n in 100000 1000000; do
  mkdir -p "$work/stats-$n"
  fill_stats_journal "$bin" "$work/stats-$n" "$n"
done
hyperfine --warmup 1 --runs 10 -N \
  --command-name "calls --tool missing, 100k" "env QUILLMERE_CONFIG_DIR=$work/stats-100000 $bin stats calls --tool no_such_tool" \
  --command-name "calls --tool missing, 1M" "env QUILLMERE_CONFIG_DIR=$work/stats-1000000 $bin stats calls --tool no_such_tool" \
  --command-name "calls --error-class unseen, 100k" "env QUILLMERE_CONFIG_DIR=$work/stats-100000 $bin stats calls --error-class never_seen" \
  --command-name "calls --error-class unseen, 1M" "env QUILLMERE_CONFIG_DIR=$work/stats-1000000 $bin stats calls --error-class never_seen"

# ---- the spool sweep over requests whose asker is gone: a lock each, its
# request withdrawn (gone), as a killed call leaves them.
for n in 1000 10000; do
  pending=$work/spool-$n/approvals/pending
  mkdir -p -m 700 "$work/spool-$n" "$work/spool-$n/approvals" "$pending" "$work/spool-$n/approvals/verdicts"
  python3 - "$pending" "$n" <<'PY'
import os, sys
pending, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    open(os.path.join(pending, f"{i:032x}.lock"), "w").close()
PY
done
hyperfine --warmup 0 --runs 1 -N -i \
  --prepare "true" --command-name "approval requests, 1,000 dead" "env QUILLMERE_CONFIG_DIR=$work/spool-1000 $bin approval requests" \
  --prepare "true" --command-name "approval requests, 10,000 dead" "env QUILLMERE_CONFIG_DIR=$work/spool-10000 $bin approval requests"
