#!/usr/bin/env bash
# Times the `stats` reports over a 1,000,000-call journal: a year of
# timestamps, 40 tools, the domain plugin ids, 2,000 sessions, 5% errors.
# Targets: the overview and `calls` well under 1 s, `tools` at most 1 s.
#
#   bash bench/stats_report.sh [build/quillmere]
set -euo pipefail
source "$(dirname "$0")/lib/stats_journal.sh"
bin=$(realpath "${1:-build/quillmere}")
cfg=$(mktemp -d)
out=$(mktemp -d)
trap 'rm -rf "$cfg" "$out"' EXIT
export QUILLMERE_CONFIG_DIR=$cfg

fill_stats_journal "$bin" "$cfg" 1000000

export TZ=Europe/Berlin
hyperfine --warmup 1 --runs 5 -N \
  "$bin stats --json" \
  "$bin stats --json --utc" \
  "$bin stats tools --json" \
  "$bin stats tools --json --utc" \
  "$bin stats calls --limit 50" \
  "$bin stats sessions"
hyperfine --warmup 1 --runs 5 \
  --prepare "rm -f $out/export.json" "$bin stats export --out $out/export.json" \
  --prepare "rm -f $out/export.json" "$bin stats export --utc --out $out/export.json"
