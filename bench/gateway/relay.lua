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

errors = 0
response = function(status, headers, body)
  if status < 200 or status > 299 or not string.find(body, '"result"', 1, true) then errors = errors + 1 end
end

done = function(summary, latency, requests)
  local secs = summary.duration / 1e6
  local errors = 0
  for _, t in ipairs(threads) do errors = errors + (t:get("errors") or 0) end
  io.write(string.format("RESULT rps=%.1f p50_ms=%.3f p99_ms=%.3f requests=%d non2xx_or_error=%d\n",
    summary.requests / secs, latency:percentile(50) / 1000, latency:percentile(99) / 1000, summary.requests,
    (summary.errors.status or 0) + errors))
end
