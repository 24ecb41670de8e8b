-- wrk script of the tunnel serve benchmark: every request POSTs one
-- stateless `tools/call` of MCP_TOOL with MCP_ARGS, with the bearer in
-- MCP_TOKEN when set. Counts 503 answers apart from other failures.
local token = os.getenv("MCP_TOKEN")
local tool = os.getenv("MCP_TOOL") or "echo"
local args = os.getenv("MCP_ARGS") or "{}"

wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Accept"] = "application/json, text/event-stream"
if token and token ~= "" then wrk.headers["Authorization"] = "Bearer " .. token end

local threads = {}
setup = function(thread)
  table.insert(threads, thread)
end

local id = 0
request = function()
  id = id + 1
  local body = string.format(
    '{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"%s","arguments":%s}}', id, tool, args)
  return wrk.format(nil, nil, nil, body)
end

overloaded = 0
failed = 0
response = function(status, headers, body)
  if status == 503 then
    overloaded = overloaded + 1
  elseif status ~= 200 or not string.find(body, '"result"', 1, true) or string.find(body, '"isError":true', 1, true) then
    failed = failed + 1
  end
end

done = function(summary, latency, requests)
  local o, f = 0, 0
  for _, t in ipairs(threads) do
    o = o + (t:get("overloaded") or 0)
    f = f + (t:get("failed") or 0)
  end
  local secs = summary.duration / 1e6
  io.write(string.format("RESULT rps=%.1f p99_ms=%.3f requests=%d overloaded=%d failed=%d\n",
    summary.requests / secs, latency:percentile(99) / 1000, summary.requests, o, f))
end
