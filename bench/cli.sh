#!/usr/bin/env bash
# Times whole `quillmere` processes: start-up cost of help and a settings read.
# Target: each under 5 ms median on a developer machine.
set -euo pipefail
bin=${1:-build/quillmere}
cfg=$(mktemp -d)
trap 'rm -rf "$cfg"' EXIT
QUILLMERE_CONFIG_DIR=$cfg "$bin" settings set locale en >/dev/null
export QUILLMERE_CONFIG_DIR=$cfg
hyperfine --warmup 10 --runs 200 -N \
  "$bin --help" \
  "$bin settings list"
