#!/usr/bin/env bash
# Times whole `quillmere` processes against `/bin/true`: the start-up cost of
# help and of two read-only operator commands. hyperfine's summary gives each
# command's time as a multiple of `/bin/true` (target: at most 2x).
set -euo pipefail
bin=${1:-build/quillmere}
cfg=$(mktemp -d)
trap 'rm -rf "$cfg"' EXIT
QUILLMERE_CONFIG_DIR=$cfg "$bin" settings set locale en >/dev/null
export QUILLMERE_CONFIG_DIR=$cfg
hyperfine --warmup 10 --runs 200 -N \
  "/bin/true" \
  "$bin --help" \
  "$bin settings list" \
  "$bin profile list"
