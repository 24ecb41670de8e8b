#!/usr/bin/env bash
# Installs the Node peers of the end-to-end tests from the committed lock file
# (with `npm ci`, only when node_modules does not match it). Several test runs
# may start at once (ctest -j): one installs, the others wait for it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"
exec 9>"$here/.install.lock"
flock 9
if ! cmp -s package-lock.json node_modules/.installed-lock 2>/dev/null; then
  npm ci --no-audit --no-fund --loglevel=error >/dev/null
  cp package-lock.json node_modules/.installed-lock
fi
