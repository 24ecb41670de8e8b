#!/usr/bin/env bash
# Times whole `quillmere` processes against `/bin/true`: the start-up cost of
# help and of two read-only operator commands. hyperfine's summary gives each
# command's time as a multiple of `/bin/true` (target: at most 2x).
#
# The floor beside them, bench_cli_floor, is the same executable (same objects,
# libraries and link) returning as soon as main is entered: what any command
# of this executable pays for exec, the dynamic loader, static initialisers
# and exit. A command's time above the floor is what the command itself costs.
#
#   bash bench/cli.sh [build/quillmere] [cpu]   (cpu: pin every process to that core)
set -euo pipefail
bin=${1:-build/quillmere}
floor=$(dirname "$bin")/bench/bench_cli_floor
pin=()
[[ -n "${2:-}" ]] && pin=(taskset -c "$2")
cfg=$(mktemp -d)
trap 'rm -rf "$cfg"' EXIT
QUILLMERE_CONFIG_DIR=$cfg "$bin" settings set locale en >/dev/null
export QUILLMERE_CONFIG_DIR=$cfg
uptime
"${pin[@]}" hyperfine --warmup 10 --runs 200 -N \
  "/bin/true" \
  "$floor" \
  "$bin --help" \
  "$bin settings list" \
  "$bin profile list"
