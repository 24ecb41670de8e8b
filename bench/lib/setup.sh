# Sourced by the benchmarks: the setup they share (and fill_stats_journal).
#
#   bench_keyring "$@"          first: reruns the script under scripts/with-keyring
#                               (credentials and bearer tokens live in the keychain)
#   bench_start [build]         sets `build`, `bin` and `work` (a directory removed
#                               at exit); HOME is `work`, the log says warnings only
#   install_packages <cfg> <n>  <n> signed configurable test plugins, written once
#                               under $work/pkgs, installed into <cfg>; sets
#                               `plugins` (their ids) and `allow` (comma-joined)
#   instance_profiles <cfg> <n> identity `op`, template `ops` allowing $allow and
#                               instances ops1..ops<n> bound to `op`: the first
#                               forked by the command, the others written as its
#                               copies with creation stamps of their own (fast)
#   connect_profile <cfg>       identity `op` and profile `work`, held by it: a
#                               profile `connect` can write a client entry for
source "$(dirname "${BASH_SOURCE[0]}")/stats_journal.sh"

bench_keyring() {
  if [ -z "${QUILLMERE_BENCH_KEYRING:-}" ]; then
    QUILLMERE_BENCH_KEYRING=1 exec "$here/../scripts/with-keyring" bash "$0" "$@"
  fi
}

bench_start() {
  build=$(realpath "${1:-build}")
  bin=$build/quillmere
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  export HOME=$work QUILLMERE_LOG=warn
}

install_packages() {
  local cfg=$1 n=$2 dir
  if [ ! -d "$work/pkgs" ]; then "$build/bench/store_select" packages "$work/pkgs" "$n" configurable; fi
  mkdir -p "$cfg"
  plugins=()
  for dir in "$work"/pkgs/*/; do
    QUILLMERE_CONFIG_DIR=$cfg "$bin" plugin install "$dir" >/dev/null
    plugins+=("$(basename "$dir")")
  done
  allow=$(IFS=,; echo "${plugins[*]}")
}

instance_profiles() {
  local cfg=$1 n=$2
  QUILLMERE_CONFIG_DIR=$cfg "$bin" identity create op --kind human --display-name Operator >/dev/null
  QUILLMERE_CONFIG_DIR=$cfg "$bin" profile template create ops --plugins "$allow" >/dev/null
  QUILLMERE_CONFIG_DIR=$cfg "$bin" profile fork --from ops --id ops1 --identity op >/dev/null
  python3 - "$cfg/profiles" "$n" <<'PY'
import os, re, sys
profiles, n = sys.argv[1], int(sys.argv[2])
first = open(os.path.join(profiles, "ops1.toml")).read()
for i in range(2, n + 1):
    text = re.sub(r'(?m)^display_name = .*$', f'display_name = "ops{i}"', first)
    text = re.sub(r'(?m)^incarnation = .*$', f'incarnation = "{os.urandom(16).hex()}"', text)
    path = os.path.join(profiles, f"ops{i}.toml")
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o600)
PY
}

connect_profile() {
  local cfg=$1
  QUILLMERE_CONFIG_DIR=$cfg "$bin" identity create op --kind human >/dev/null
  QUILLMERE_CONFIG_DIR=$cfg "$bin" profile create work >/dev/null
  QUILLMERE_CONFIG_DIR=$cfg "$bin" identity reassign-profile --to op work >/dev/null
}
