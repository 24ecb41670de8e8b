#!/usr/bin/env bash
# Times whole approval command processes over a spool of 1,000 pending
# requests. Targets (median on a developer machine): `approvals --json` and
# `approval requests --pending-only --json` at most 60 ms each, `approval
# status --json` at most 10 ms.
set -euo pipefail
bin=${1:-build/quillmere}
cfg=$(mktemp -d)
trap 'rm -rf "$cfg"' EXIT
export QUILLMERE_CONFIG_DIR=$cfg HOME=$cfg
printf 'mode = "strict"\nprovider = "cli_confirm"\n[actions."psa:close"]\ngated = true\n' >"$cfg/approval.toml"
python3 - "$cfg/approvals/pending" <<'PY'
import json, os, sys, time
d = sys.argv[1]
os.makedirs(d)
exp = int(time.time()) + 86400
for i in range(1000):
    nonce = "%032x" % (i + 1)
    p = {"nonce": nonce, "plugin": "psa", "action": "close_ticket", "risk_class": "WRITE",
         "summary": "Close ticket T-%d with a resolution note" % i, "params_preview": json.dumps({"ticket": i}),
         "params_hash": "0" * 64, "expires_at": exp + i}
    with open(os.path.join(d, nonce + ".json"), "w") as f:
        json.dump(p, f, separators=(",", ":"))
PY

export_args=()
if [ -n "${HYPERFINE_EXPORT:-}" ]; then export_args=(--export-json "$HYPERFINE_EXPORT"); fi
hyperfine --warmup 3 --runs 30 -N "${export_args[@]}" \
  "$bin approvals --json" \
  "$bin approval requests --pending-only --json" \
  "$bin approval status --json"
