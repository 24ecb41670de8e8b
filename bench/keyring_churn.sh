#!/usr/bin/env bash
# Keychain client churn against a throw-away gnome-keyring daemon: does the
# daemon survive many processes, each with many threads, opening keychain
# entries as fast as they can?
#
# Each run starts a private session bus (no service activation, so nothing
# can start a keyring daemon in the real HOME) and `gnome-keyring-daemon
# --foreground` in a temporary HOME with its stderr kept in a file. For
# <seconds> seconds, <procs> slots (started a little apart) each run
# keyring_churn processes of <threads> threads and <life> seconds one after
# another; every other process ends abruptly in the middle of its calls, as a
# worker stopped while busy does. A run counts as a daemon abort when the
# daemon died or its log holds a GLib assertion or error; the run's line also
# gives the processes, the keychain operations and how many failed.
#
#   bash bench/keyring_churn.sh [build] [runs=5] [procs=8] [threads=8] [seconds=10] [life=2]
#
# Prints one line per run and "daemon aborts: N of R runs" at the end; exits 1
# when any run aborted the daemon or any keychain call failed.
set -euo pipefail
build=$(realpath "${1:-build}")
runs=${2:-5}
procs=${3:-8}
threads=${4:-8}
seconds=${5:-10}
life=${6:-2}
driver=$build/bench/keyring_churn
[ -x "$driver" ] || { echo "keyring_churn: build the keyring_churn target first ($driver)" >&2; exit 2; }
for tool in dbus-run-session gnome-keyring-daemon dbus-send; do
  command -v "$tool" >/dev/null || { echo "keyring_churn: $tool is missing (scripts/install-deps)" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/quillmere-churn-XXXXXX")
trap 'rm -rf "$work"' EXIT
cat >"$work/bus.conf" <<'CONF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
  <limit name="max_completed_connections">100000</limit>
  <limit name="max_incomplete_connections">10000</limit>
  <limit name="max_connections_per_user">100000</limit>
  <limit name="max_replies_per_connection">50000</limit>
</busconfig>
CONF

# One run, on the private bus. Prints the run's line; exits 1 when the daemon
# aborted, 3 when keychain calls failed but the daemon lived.
one_run='
set -uo pipefail
run=$1 driver=$2 procs=$3 threads=$4 seconds=$5 stagger=$6 work=$7 life=$8
home="$work/home-$run"
mkdir -p "$home"
log="$work/daemon-$run.log"
echo "" | HOME="$home" XDG_DATA_HOME="$home/.local/share" \
  gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>"$log" &
daemon=$!
for _ in $(seq 1 100); do
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true" && break
  sleep 0.1
done
# Each slot runs short-lived processes one after another until the time is
# up; every other one ends abruptly, in the middle of its keychain calls.
slot() {
  local p=$1 n=0 end=$((SECONDS + seconds))
  while [ "$SECONDS" -lt "$end" ]; do
    n=$((n + 1))
    mode=""
    [ $((n % 2)) = 0 ] && mode=abrupt
    "$driver" "$threads" "$life" "r$run-p$p-$n" $mode >>"$work/out-$run-$p" 2>&1 || true
  done
}
pids=()
for p in $(seq 1 "$procs"); do
  slot "$p" &
  pids+=($!)
  sleep "$stagger"
done
for pid in "${pids[@]}"; do wait "$pid" || true; done
alive=yes
kill -0 "$daemon" 2>/dev/null || alive=no
kill "$daemon" 2>/dev/null || true
wait "$daemon" 2>/dev/null || true
ops=0 failed=0
while IFS= read -r line; do
  o=$(sed -n "s/.* ops=\([0-9]*\).*/\1/p" <<<"$line"); ops=$((ops + ${o:-0}))
  for k in unavailable locked other wrong_value; do
    n=$(sed -n "s/.* $k=\([0-9]*\).*/\1/p" <<<"$line"); failed=$((failed + ${n:-0}))
  done
done < <(cat "$work"/out-"$run"-* | grep "^pid=")
procs_run=$(cat "$work"/out-"$run"-* | grep -c "^pid=" || true)
faults=$(grep -cE "assertion .* failed|GLib-ERROR|CRITICAL" "$log" || true)
printf "run %s: daemon alive at the end: %s, daemon log faults: %s, processes: %s, keychain operations: %s, failed: %s\n" \
  "$run" "$alive" "$faults" "$procs_run" "$ops" "$failed"
if [ "$alive" = no ] || [ "$faults" != 0 ]; then
  grep -E "assertion|GLib-ERROR|CRITICAL" "$log" | sort | uniq -c | sed "s/^/    /" | head -5
  exit 1
fi
[ "$failed" = 0 ] || { grep -h "^pid=" "$work"/out-"$run"-* | grep -v " unavailable=0 locked=0 other=0 wrong_value=0" | head -2 | sed "s/^/    /"; exit 3; }
exit 0
'

aborts=0 failing=0
stagger=$(awk -v l="$life" -v p="$procs" 'BEGIN { printf "%.2f", l / p }')
echo "keyring churn: $runs runs of ${seconds}s, $procs slots of ${life}s processes x $threads threads (slots started ${stagger}s apart)"
for run in $(seq 1 "$runs"); do
  status=0
  dbus-run-session --config-file="$work/bus.conf" -- \
    bash -c "$one_run" one-run "$run" "$driver" "$procs" "$threads" "$seconds" "$stagger" "$work" "$life" \
    2> >(grep --line-buffered -v "Failed to set fd limit" >&2) || status=$?
  case $status in
    0) ;;
    1) aborts=$((aborts + 1)) ;;
    3) failing=$((failing + 1)) ;;
    *) echo "run $run: the run itself failed (status $status)" >&2; failing=$((failing + 1)) ;;
  esac
done
echo "daemon aborts: $aborts of $runs runs; runs with failed keychain calls but a live daemon: $failing"
[ "$aborts" = 0 ] && [ "$failing" = 0 ]
