#!/usr/bin/env bash
# Times whole `quillmere doctor` processes over one install built with the
# public commands: 10 signed test plugins, 5 instance profiles forked from a
# template with an allowlist, each with stored credentials for every plugin,
# a stats journal of 10,000 calls, the skills deployed, and the HTTP
# transport enabled and serving. The bare `lsof` command line the port-owner
# section runs is timed beside them for comparison.
# Targets (median): `doctor` under 300 ms, `doctor --all-profiles` under 500 ms.
#
#   bash bench/doctor.sh [build]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/setup.sh"
bench_keyring "$@"
bench_start "${1:-}"
spid=
cleanup() {
  [ -n "$spid" ] && kill "$spid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
export QUILLMERE_CONFIG_DIR=$work/cfg
cfg=$QUILLMERE_CONFIG_DIR

# 10 signed plugins, each with a base URL and a secret API key to configure;
# 5 instance profiles of one identity, forked from a template with an
# allowlist, and every plugin's credentials stored for all five.
install_packages "$cfg" 10
instance_profiles "$cfg" 5
profile_args=()
for i in 1 2 3 4 5; do profile_args+=(--profile "ops$i"); done
printf '{"base_url":"https://vendor.example","api_key":"bench-secret"}' >"$work/creds.json"
for id in "${plugins[@]}"; do
  "$bin" plugin config set "$id" "${profile_args[@]}" --from-file "$work/creds.json" >/dev/null
done

fill_stats_journal "$bin" "$cfg" 10000

# The skills as released.
cp -r "$here/../skills" "$cfg/skills"
rm -f "$cfg/skills/README.md"

# The transport, enabled for the first profile and serving. No command
# names the transport's profile: its key in transport.toml does.
port=$(free_port)
"$bin" profile localhost ops1 --on >/dev/null
echo 'profile = "ops1"' >"$cfg/transport.toml"
"$bin" transport http enable --confirm --port "$port" >/dev/null
"$bin" transport http serve --profile ops1 --port "$port" 2>"$work/serve.log" &
spid=$!
for _ in $(seq 1 400); do
  "$bin" transport http status --json | grep -q '"running":true' && break
  sleep 0.05
done
"$bin" transport http status --json | grep -q '"running":true' || {
  echo "the transport does not answer" >&2
  cat "$work/serve.log" >&2
  exit 1
}

export_args=()
if [ -n "${HYPERFINE_EXPORT:-}" ]; then export_args=(--export-json "$HYPERFINE_EXPORT"); fi
# Each command answers before it is timed.
"$bin" doctor >/dev/null
"$bin" doctor --json >/dev/null
lsof -nP -iTCP:"$port" -sTCP:LISTEN >/dev/null
hyperfine --warmup 3 --runs 30 -N "${export_args[@]}" \
  "$bin doctor" \
  "$bin doctor --json"
# The per-profile view exits 1 here, since the template the instances were
# forked from is listed as REFUSED, and the bare `lsof` is there for
# comparison only: their times count whatever their status.
hyperfine --warmup 3 --runs 30 -N -i \
  "$bin doctor --all-profiles" \
  "lsof -nP -iTCP:$port -sTCP:LISTEN"
