#!/usr/bin/env bash
# Times the plugin store's read side as whole processes over a store of 50
# installed signed plugins: `plugin list`, `plugin list --json`, and one run
# of the load selection (manifest verification and digests included).
# Target: each at most 10 ms median.
#
#   bash bench/store.sh [build/quillmere] [build/bench/store_select]
set -euo pipefail
bin=$(realpath "${1:-build/quillmere}")
select_bin=$(realpath "${2:-build/bench/store_select}")
cfg=$(mktemp -d)
pkgs=$(mktemp -d)
trap 'rm -rf "$cfg" "$pkgs"' EXIT
export QUILLMERE_CONFIG_DIR=$cfg

"$select_bin" packages "$pkgs" 50
for dir in "$pkgs"/*/; do
  "$bin" plugin install "$dir" >/dev/null
done
chosen=$("$select_bin" select "$cfg")
if [ "$chosen" != 50 ]; then
  echo "store bench: the selection chose $chosen plugins, expected 50" >&2
  exit 1
fi

hyperfine --warmup 10 --runs 200 -N ${HYPERFINE_EXPORT:+--export-json "$HYPERFINE_EXPORT"} \
  "$bin plugin list" \
  "$bin plugin list --json" \
  "$select_bin select $cfg"
