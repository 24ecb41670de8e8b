-- wrk script of the gateway relay benchmark: every request POSTs one
-- session-less `tools/call` of `quillmere_calc`. The bearers are the
-- comma-separated MCP_TOKENS; thread n uses bearer n (modulo their number),
-- so each thread's connections reach one profile's worker.
local tokens = {}
for t in string.gmatch(os.getenv("MCP_TOKENS") or "", "[^,]+") do tokens[#tokens + 1] = t end
local threads = {}

setup = function(thread)
  threads[#threads + 1] = thread
  thread:set("token", tokens[((#threads - 1) % #tokens) + 1])
end

local id = 0
init = function(args)
  wrk.method = "POST"
  wrk.headers["Content-Type"] = "application/json"
  wrk.headers["Accept"] = "application/json, text/event-stream"
  wrk.headers["Mcp-Protocol-Version"] = "2025-06-18"
  wrk.headers["Authorization"] = "Bearer " .. token
end

request = function()
  id = id + 1
  local body = string.format('{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"quillmere_calc",'
    .. '"arguments":{"operation":"percent_of","percent":"47","of":"12847"},"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-06-18","io.modelcontextprotocol/clientCapabilities":{}}}}', id)
  return wrk.format(nil, nil, nil, body)
end

-- Global (not local), so that thread:get can read it. A tool result that
-- reports an error (`"isError":true`), a JSON-RPC error and any status
-- outside 2xx are failed calls; wrk itself counts the statuses above 399
-- (summary.errors.status) and the socket errors and timeouts, which are
-- failures too.
errors = 0
response = function(status, headers, body)
  if status > 399 then return end
  if status < 200 or status > 299 or not string.find(body, '"result"', 1, true) or
      string.find(body, '"isError":true', 1, true) then
    errors = errors + 1
  end
end

done = function(summary, latency, requests)
  local secs = summary.duration / 1e6
  local failed = 0
  for _, t in ipairs(threads) do failed = failed + (t:get("errors") or 0) end
  io.write(string.format("RESULT rps=%.1f p50_ms=%.3f p99_ms=%.3f requests=%d non2xx_or_error=%d\n",
    summary.requests / secs, latency:percentile(50) / 1000, latency:percentile(99) / 1000, summary.requests,
    (summary.errors.status or 0) + (summary.errors.connect or 0) + (summary.errors.read or 0) +
      (summary.errors.write or 0) + (summary.errors.timeout or 0) + failed))
end
