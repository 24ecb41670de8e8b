#!/bin/sh
# The manage plane against Avahi, in a network and mount namespace of its own
# (real root only; the daemon hands its runtime directory to the avahi user):
#   unshare -nm sh avahi_check.sh <quillmere> <port>
# Prints the `avahi-browse -rtp` lines, a line "--- discover", then the JSON of
# `manage discover` run while `avahi-publish-service` publishes a plane.
set -eu
BIN=$1
PORT=$2
work=$(mktemp -d)
pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mount --make-rprivate /
mkdir -p /run/avahi-daemon
mount -t tmpfs tmpfs /run/avahi-daemon
ip link set lo up
ip link add v0 type veth peer name v1
ip addr add 192.0.2.1/24 dev v0
ip addr add 192.0.2.2/24 dev v1
ip link set v0 up
ip link set v1 up

cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$work/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
dbus-daemon --config-file="$work/bus.conf" --nofork &
pids="$pids $!"
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/bus"
for _ in $(seq 50); do [ -S "$work/bus" ] && break; sleep 0.1; done

cat >"$work/avahi.conf" <<CONF
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=v0,v1
[wide-area]
enable-wide-area=no
[publish]
publish-workstation=no
CONF
avahi-daemon --no-drop-root --no-chroot --no-rlimits -f "$work/avahi.conf" >"$work/avahi.log" 2>&1 &
pids="$pids $!"
for _ in $(seq 100); do avahi-browse -at >/dev/null 2>&1 && break; sleep 0.1; done

export QUILLMERE_CONFIG_DIR="$work/config"
# Waits (up to 60 s) until Avahi resolves a service of this name on the
# interface given.
seen() {
  for _ in $(seq 120); do
    avahi-browse -rtp _quillmere-manage._tcp 2>/dev/null | grep -q "^=;$2;IPv4;$1;_quillmere-manage._tcp;" && return 0
    sleep 0.5
  done
  return 1
}

"$BIN" manage serve --bind 192.0.2.1 --insecure-lab --port "$PORT" --name avahi-check 2>"$work/plane.err" &
pids="$pids $!"
seen avahi-check v0 || { cat "$work/plane.err" >&2; exit 1; }
avahi-browse -rtp _quillmere-manage._tcp 2>/dev/null || true

avahi-publish-service published _quillmere-manage._tcp 9555 path=/v1/manage v=1 proto=manage tls=0 >/dev/null 2>&1 &
pids="$pids $!"
seen published v0 || { echo "Avahi never resolved the published service" >&2; exit 1; }
echo "--- discover"
"$BIN" manage discover --json --timeout 3s
