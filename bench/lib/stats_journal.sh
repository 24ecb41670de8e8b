# Sourced by the benchmarks that need a filled stats journal.
#
#   fill_stats_journal <quillmere> <config dir> <calls>
#
# Creates the journal through `stats --json`, then inserts <calls> calls over
# a year of timestamps (40 tools, the domain plugin ids, 2,000 sessions, 5%
# errors) and the 2,000 sessions, in one transaction.
fill_stats_journal() {
  local bin=$1 cfg=$2 calls=$3
  QUILLMERE_CONFIG_DIR=$cfg "$bin" stats --json >/dev/null   # creates the journal
  local now_ms=$(( $(date +%s) * 1000 ))
  sqlite3 "$cfg/stats/journal.db" <<SQL
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $calls - 1)
INSERT INTO calls (ts_ms, duration_ms, gate_ms, session_id, tool, action, plugin, outcome, error_class, gated,
                   approval, params_json, result_bytes, result_sample, result_truncated, profile_id)
SELECT $now_ms - (abs(random()) % 31536000000),
       abs(random()) % 2000, 0,
       'session-' || (i % 2000),
       'tool_' || (i % 40),
       CASE WHEN i % 3 = 0 THEN NULL ELSE 'action_' || (i % 7) END,
       CASE i % 9 WHEN 0 THEN 'psa' WHEN 1 THEN 'psa-time' WHEN 2 THEN 'rmm' WHEN 3 THEN 'screenconnect'
                  WHEN 4 THEN 'cpq' WHEN 5 THEN 'x360' WHEN 6 THEN 'sentinelone' WHEN 7 THEN 'custom' ELSE NULL END,
       CASE WHEN i % 20 = 0 THEN 'error' ELSE 'ok' END,
       CASE WHEN i % 20 = 0 THEN 'timeout' ELSE NULL END,
       0, NULL, '{}', 10, 'ok', 0, 'ops'
FROM n;
WITH RECURSIVE s(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM s WHERE i < 1999)
INSERT INTO sessions (session_id, started_ms, last_ms, client, pid)
SELECT 'session-' || i, $now_ms - 31536000000, $now_ms - (i * 1000), NULL, i FROM s;
COMMIT;
SQL
}
