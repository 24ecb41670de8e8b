#!/usr/bin/env bash
# Commands that read one large file, each timed beside the same command on a
# small one in the same hyperfine run (its summary gives the ratio):
#   - `telemetry status` and `doctor` with a 1 MiB telemetry/config.toml
#     (comments around the switch): each reads the file once;
#   - `connect codex --yes` with a 4 MiB ~/.codex/config.toml beside the same
#     with a 4 KiB one: a TOML client file above its cap is refused before it
#     is parsed.
#
#   bash bench/large_files.sh [build]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/setup.sh"
bench_start "${1:-}"

pad() {  # <file> <bytes>: comment lines up to about that size
  python3 - "$1" "$2" <<'PY'
import sys
path, size = sys.argv[1], int(sys.argv[2])
line = "# " + "x" * 76 + "\n"
with open(path, "w") as f:
    f.write(line * (size // len(line)))
    f.write("[telemetry]\nenabled = false\n")
PY
}

for size in small large; do
  mkdir -p "$work/$size/telemetry"
done
pad "$work/small/telemetry/config.toml" 1024
pad "$work/large/telemetry/config.toml" $((1 << 20))
hyperfine --warmup 2 --runs 10 -N \
  "env QUILLMERE_CONFIG_DIR=$work/small $bin telemetry status" \
  "env QUILLMERE_CONFIG_DIR=$work/large $bin telemetry status"
hyperfine --warmup 1 --runs 5 -N -i \
  "env QUILLMERE_CONFIG_DIR=$work/small $bin doctor" \
  "env QUILLMERE_CONFIG_DIR=$work/large $bin doctor"

# A runnable profile for connect, and the two client files.
export QUILLMERE_CONFIG_DIR=$work/connect
connect_profile "$QUILLMERE_CONFIG_DIR"
for size in small large; do mkdir -p "$work/home-$size/.codex"; done
python3 - "$work" <<'PY'
import sys
work = sys.argv[1]
entry = lambda i: f"[projects.\"/p/{i}\"]\ntrust_level = \"trusted\"\n"
def document(size):
    parts, n = [], 0
    while n < size:
        parts.append(entry(len(parts)))
        n += len(parts[-1])
    return "".join(parts)
open(f"{work}/codex-large.toml", "w").write(document(4 << 20))
open(f"{work}/codex-small.toml", "w").write(document(4 << 10))
PY
# Each run starts from the same client file; the large one is refused above
# the cap (its status is ignored: the time is what counts).
hyperfine --warmup 1 --runs 5 -N -i \
  --prepare "cp $work/codex-small.toml $work/home-small/.codex/config.toml" \
  "env HOME=$work/home-small $bin connect codex --profile work --yes" \
  --prepare "cp $work/codex-large.toml $work/home-large/.codex/config.toml" \
  "env HOME=$work/home-large $bin connect codex --profile work --yes"
