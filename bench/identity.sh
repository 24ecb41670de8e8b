#!/usr/bin/env bash
# Times whole `quillmere identity` processes. Targets (median on a developer
# machine): `show --json` and `local-auth status --json` at most 5 ms, `list
# --json` over 200 identities at most 25 ms. Reported only: revoking one
# identity's tokens in a 1,000-token store, and `set-password` (dominated by
# PBKDF2 by design).
set -euo pipefail
bin=${1:-build/quillmere}
cfg=$(mktemp -d)
trap 'rm -rf "$cfg"' EXIT
export QUILLMERE_CONFIG_DIR=$cfg HOME=$cfg
mkdir -p "$cfg/identities"
for i in $(seq -w 1 200); do
  printf 'kind = "human"\ndisplay_name = "Person %s"\n' "$i" >"$cfg/identities/p$i.toml"
done
"$bin" identity create alice --kind human --display-name Alice >/dev/null
"$bin" identity local-auth set-password alice --password 'bench password 1' >/dev/null

# 1,000 live tokens: 500 access and 500 refresh records, alice's among them.
python3 - "$cfg/local_oauth/issued_tokens.json" <<'PY'
import json, sys, time, hashlib
exp = int(time.time()) + 3600
store = {"version": 2, "access": {}, "refresh": {}, "consumed_refresh": {}, "revoked_families": []}
for i in range(500):
    who = "alice" if i % 10 == 0 else "p%03d" % (i % 200 + 1)
    h = lambda k: hashlib.sha256(f"{k}{i}".encode()).hexdigest()
    store["access"][h("a")] = {"identity_id": who, "audience": "http://127.0.0.1:9411/mcp", "exp_unix": exp,
                               "client_id": "qmc_bench", "login_assurance": "convenience"}
    store["refresh"][h("r")] = {"identity_id": who, "audience": "http://127.0.0.1:9411/mcp", "client_id": "qmc_bench",
                                "exp_unix": exp + 600000, "family_id": "f%d" % i, "login_assurance": "convenience"}
json.dump(store, open(sys.argv[1], "w"), indent=2)
PY
cp "$cfg/local_oauth/issued_tokens.json" "$cfg/tokens.seed"

export_args=()
if [ -n "${HYPERFINE_EXPORT:-}" ]; then export_args=(--export-json "$HYPERFINE_EXPORT"); fi
hyperfine --warmup 10 --runs 100 -N "${export_args[@]}" \
  "$bin identity show alice --json" \
  "$bin identity local-auth status alice --json" \
  "$bin identity list --json"
hyperfine --warmup 3 --runs 30 \
  --prepare "cp '$cfg/tokens.seed' '$cfg/local_oauth/issued_tokens.json'" \
  "$bin identity local-auth revoke-tokens alice --confirm --json"
hyperfine --warmup 1 --runs 10 -N \
  "$bin identity local-auth set-password alice --password 'bench password 2' --json"
