#!/usr/bin/env bash
# Runs the MCP end-to-end tests (all, or the named files) with the SDK from the committed lock file
# (installed with `npm ci` when node_modules does not match it).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"
# Several test runs may start at once (ctest -j): one installs, the others wait.
exec 9>"$here/.install.lock"
flock 9
if ! cmp -s package-lock.json node_modules/.installed-lock 2>/dev/null; then
  npm ci --no-audit --no-fund --loglevel=error >/dev/null
  cp package-lock.json node_modules/.installed-lock
fi
flock -u 9
exec 9>&-
# Named test files, or every one.
if [ $# -gt 0 ]; then
  exec node --test --test-concurrency=1 "$@"
fi
exec node --test --test-concurrency=1 "$here"/*.test.mjs
