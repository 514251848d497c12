-- tools/list (KELM_BENCH_MCP=list) or a cheap tools/call of get_status
-- (KELM_BENCH_MCP=call) per request on keep-alive connections, outside a
-- session: each request names its protocol version in _meta. The API token
-- comes from the environment (KELM_BENCH_TOKEN).
local token = os.getenv("KELM_BENCH_TOKEN") or ""
local which = os.getenv("KELM_BENCH_MCP") or "list"
local meta = '"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-11-25",' ..
  '"io.modelcontextprotocol/clientCapabilities":{}}'
local body
if which == "call" then
  body = '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_status","arguments":{},' .. meta .. '}}'
else
  body = '{"jsonrpc":"2.0","id":1,"method":"tools/list","params":{' .. meta .. '}}'
end

request = function()
  return wrk.format("POST", "/mcp", {["Content-Type"] = "application/json",
    ["Accept"] = "application/json, text/event-stream", ["Authorization"] = "Bearer " .. token}, body)
end

done = function(summary, latency)
  io.write(string.format("requests/s %.0f\n", summary.requests / (summary.duration / 1e6)))
  io.write(string.format("p50_ms %.2f\n", latency:percentile(50) / 1000))
  io.write(string.format("p99_ms %.2f\n", latency:percentile(99) / 1000))
  io.write(string.format("errors %d\n", summary.errors.status + summary.errors.connect +
    summary.errors.read + summary.errors.write + summary.errors.timeout))
end
