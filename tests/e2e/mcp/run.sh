#!/usr/bin/env bash
# Runs the MCP end-to-end tests (all, or the named files) with the SDK from the committed lock file
# (installed with `npm ci` when node_modules does not match it).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"
bash "$here/install.sh"
# Named test files, or every one.
if [ $# -gt 0 ]; then
  exec node --test --test-concurrency=1 "$@"
fi
exec node --test --test-concurrency=1 "$here"/*.test.mjs
