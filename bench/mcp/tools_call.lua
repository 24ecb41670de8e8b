-- wrk script of the MCP HTTP benchmark: every request POSTs one `tools/call`
-- on the session named by MCP_SESSION, with the bearer in MCP_TOKEN (when
-- set) and the tool in MCP_TOOL with the JSON arguments in MCP_ARGS.
local session = os.getenv("MCP_SESSION")
local token = os.getenv("MCP_TOKEN")
local tool = os.getenv("MCP_TOOL") or "echo"
local args = os.getenv("MCP_ARGS") or "{}"

wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Accept"] = "application/json, text/event-stream"
wrk.headers["Mcp-Session-Id"] = session
wrk.headers["Mcp-Protocol-Version"] = "2025-06-18"
if token and token ~= "" then wrk.headers["Authorization"] = "Bearer " .. token end

-- Each wrk thread runs request() and response() in a Lua state of its own;
-- done() runs in the main state, which reads the threads' counters.
local threads = {}
setup = function(thread)
  table.insert(threads, thread)
  thread:set("tid", #threads)
end

-- Ids are unique across threads: the server refuses an id still in flight
-- in the same session.
tid = 0
local id = 0
request = function()
  id = id + 1
  local call_id = tid * 1000000000 + id
  local body = string.format(
    '{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"%s","arguments":%s}}', call_id, tool, args)
  return wrk.format(nil, nil, nil, body)
end

-- Global (not local), so that thread:get can read it. A tool result that
-- reports an error (`"isError":true`), a JSON-RPC error and any status but
-- 200 are failed calls, not successes; wrk itself counts the statuses above
-- 399 (summary.errors.status) and the socket errors and timeouts, which are
-- failures too.
errors = 0
response = function(status, headers, body)
  if status > 399 then return end
  if status ~= 200 or not string.find(body, '"result"', 1, true) or string.find(body, '"isError":true', 1, true) then
    errors = errors + 1
  end
end

done = function(summary, latency, requests)
  local failed = 0
  for _, t in ipairs(threads) do failed = failed + (t:get("errors") or 0) end
  local secs = summary.duration / 1e6
  io.write(string.format("RESULT rps=%.1f p99_ms=%.3f requests=%d non2xx_or_error=%d\n",
    summary.requests / secs, latency:percentile(99) / 1000, summary.requests,
    (summary.errors.status or 0) + (summary.errors.connect or 0) + (summary.errors.read or 0) +
      (summary.errors.write or 0) + (summary.errors.timeout or 0) + failed))
end
