#!/usr/bin/env bash
# Costs that follow the size of an install, each at two sizes ten times apart
# in one hyperfine run (its summary gives the growth against the smaller
# size; linear growth is about 10x, a cost that does not follow the size
# about 1x):
#   - `doctor --all-profiles` over 3 signed plugins with 30 and 300 instance
#     profiles (each manifest is verified once per command, not per profile:
#     the profiles' own checks grow, about 10x);
#   - `stats calls --tool <no such tool>`, `--error-class <never seen>` and
#     `--gated` (one call in a thousand gated) over 100,000 and 1,000,000
#     calls (answered from the indexes: about 1x);
#   - `approval requests` (its spool sweep first) over 1,000 and 10,000
#     requests whose processes are gone, each with its lock.
#
#   bash bench/msp_growth.sh [build]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/setup.sh"
bench_keyring "$@"
bench_start "${1:-}"

# ---- doctor --all-profiles
for n in 30 300; do
  install_packages "$work/doctor-$n" 3
  instance_profiles "$work/doctor-$n" "$n"
done
hyperfine --warmup 1 --runs 5 -N -i \
  --command-name "doctor --all-profiles, 30 profiles" "env QUILLMERE_CONFIG_DIR=$work/doctor-30 $bin doctor --all-profiles" \
  --command-name "doctor --all-profiles, 300 profiles" "env QUILLMERE_CONFIG_DIR=$work/doctor-300 $bin doctor --all-profiles"

# ---- stats calls with a filter that matches nothing
for n in 100000 1000000; do
  mkdir -p "$work/stats-$n"
  fill_stats_journal "$bin" "$work/stats-$n" "$n"
  sqlite3 "$work/stats-$n/stats/journal.db" "UPDATE calls SET gated = 1, approval = 'approved' WHERE id % 1000 = 0"
done
# Each filter in a run of its own: its summary is the 1M journal against the 100k one.
for filter in "--tool no_such_tool" "--error-class never_seen" "--gated"; do
  hyperfine --warmup 1 --runs 10 -N \
    --command-name "calls $filter, 100k" "env QUILLMERE_CONFIG_DIR=$work/stats-100000 $bin stats calls $filter" \
    --command-name "calls $filter, 1M" "env QUILLMERE_CONFIG_DIR=$work/stats-1000000 $bin stats calls $filter"
done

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
