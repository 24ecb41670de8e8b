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
# hyperfine runs each command's runs one after another, so the machine's drift
# over the minute shows in its ratios; bench_spawn_timer then starts the same
# commands in turn, round by round, and gives each one's median against
# `/bin/true`'s median in the same rounds (the figure to quote).
#
#   bash bench/cli.sh [build/quillmere] [cpu]   (cpu: pin every process to that core)
set -euo pipefail
bin=${1:-build/quillmere}
floor=$(dirname "$bin")/bench/bench_cli_floor
timer=$(dirname "$bin")/bench/bench_spawn_timer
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
"${pin[@]}" "$timer" "${CLI_ROUNDS:-400}" \
  "/bin/true" \
  "$floor" \
  "$bin --help" \
  "$bin settings list" \
  "$bin profile list"
uptime
