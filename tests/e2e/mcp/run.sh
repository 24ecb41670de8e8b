#!/usr/bin/env bash
# Runs the MCP end-to-end tests (all, or the named files) with the SDK from the committed lock file
# (installed with `npm ci` when node_modules does not match it).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"
bash "$here/install.sh"
# Every test, and every file as a whole, has a deadline (a test may set a
# longer one of its own), so a hung test fails by name instead of holding the
# suite; ctest sets it a little under the suite's own time limit. When the
# tests are done the runner ends, even if a child or handle a failed test left
# behind is still there.
runner=(node --test --test-concurrency=1 --test-force-exit "--test-timeout=${QUILLMERE_E2E_TEST_TIMEOUT_MS:-600000}")
# Named test files, or every one.
if [ $# -gt 0 ]; then
  exec "${runner[@]}" "$@"
fi
exec "${runner[@]}" "$here"/*.test.mjs
