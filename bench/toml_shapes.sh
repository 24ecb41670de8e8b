#!/usr/bin/env bash
# Commands that read a TOML file, each with about 1 MiB of one shape of TOML
# beside the same command on a small file, in one hyperfine run per command
# (its summary gives each shape's ratio to the small file). Reading is linear
# when every ratio stays near the file's own cost (a few tens of ms), whatever
# the shape:
#   array        `pad = [1, 1, 1, ...]` on one line
#   inline       `pad = {k0 = 1, k1 = 1, ...}` on one line
#   keys         `k0 = 1` ... one key a line
#   string       `pad = "xxx..."`
#   comments     `# xxx...` lines
# The files are `telemetry/config.toml` (`telemetry status`), `approval.toml`
# (`approval status`) and a Codex `~/.codex/config.toml` (`connect codex`).
# A member a record does not know may be refused after the whole file is
# read; the exit status is ignored, the time is what counts.
#
#   bash bench/toml_shapes.sh [build]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/setup.sh"
bench_start "${1:-}"
shapes=(array inline keys string comments)

# shape <file> <shape> <head>: <head>, then the shape up to just under 1 MiB
# (the largest TOML file the commands read is 1 MiB).
shape() {
  python3 - "$@" <<'PY'
import sys
path, shape, head = sys.argv[1], sys.argv[2], sys.argv[3].replace("\\n", "\n")
size = (1 << 20) - 4096
if shape == "small":
    body = ""
elif shape == "array":
    body = "pad = [" + "1, " * ((size - 8) // 3) + "1]\n"
elif shape == "inline":
    parts, n, i = [], 8, 0
    while n < size:
        p = f"k{i} = 1"
        parts.append(p)
        n += len(p) + 2
        i += 1
    body = "pad = {" + ", ".join(parts) + "}\n"
elif shape == "keys":
    lines, n, i = [], 0, 0
    while n < size:
        l = f"k{i} = 1\n"
        lines.append(l)
        n += len(l)
        i += 1
    body = "[pad]\n" + "".join(lines)
elif shape == "string":
    body = 'pad = "' + "x" * (size - 9) + '"\n'
elif shape == "comments":
    line = "# " + "x" * 76 + "\n"
    body = line * (size // len(line))
with open(path, "w") as f:
    f.write(head + body)
PY
}

run() {  # <title> <command with @DIR@ for the configuration or home directory> <file under it> <head>
  local title=$1 command=$2 file=$3 head=$4 args=()
  for s in small "${shapes[@]}"; do
    mkdir -p "$(dirname "$work/$title-$s/$file")"
    shape "$work/$title-$s/$file" "$s" "$head"
    args+=(--command-name "$title $s" "${command//@DIR@/$work/$title-$s}")
  done
  echo "== $title"
  hyperfine --warmup 1 --runs 5 -N -i "${args[@]}"
}

run "telemetry-status" "env QUILLMERE_CONFIG_DIR=@DIR@ $bin telemetry status" telemetry/config.toml \
  '[telemetry]\nenabled = false\n'
run "approval-status" "env QUILLMERE_CONFIG_DIR=@DIR@ $bin approval status" approval.toml \
  'mode = "strict"\n'

# connect needs a runnable profile; each run starts from the same client file.
export QUILLMERE_CONFIG_DIR=$work/connect
connect_profile "$QUILLMERE_CONFIG_DIR"
args=()
for s in small "${shapes[@]}"; do
  mkdir -p "$work/codex-$s/.codex"
  shape "$work/codex-$s.toml" "$s" 'model = "x"\n'
  args+=(--prepare "cp $work/codex-$s.toml $work/codex-$s/.codex/config.toml" --command-name "connect-codex $s"
    "env HOME=$work/codex-$s $bin connect codex --profile work --yes")
done
echo "== connect-codex"
hyperfine --warmup 1 --runs 5 -N -i "${args[@]}"
