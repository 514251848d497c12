-- Posts one machine record per request to /api/ingest/bench/M<n>, taking the
-- next of 16 machine ids so that the records spread over the engine's lanes.
-- The API token comes from the environment (KELM_BENCH_TOKEN).
local token = os.getenv("KELM_BENCH_TOKEN") or ""
local counter = 0

request = function()
  counter = counter + 1
  local id = "M" .. ((counter % 16) + 1)
  local body = '{"source":"bench","timestamp":"2026-12-18T04:00:00.000Z",' ..
    '"machine":{"id":"' .. id .. '"},"status":{"state":"running"},' ..
    '"metadata":{"temp":21.5,"line":"L2","shift":"B","operator":"op-7"}}'
  return wrk.format("POST", "/api/ingest/bench/" .. id,
    {["Content-Type"] = "application/json", ["Authorization"] = "Bearer " .. token}, body)
end

done = function(summary, latency)
  io.write(string.format("requests/s %.0f\n", summary.requests / (summary.duration / 1e6)))
  io.write(string.format("p50_ms %.2f\n", latency:percentile(50) / 1000))
  io.write(string.format("p99_ms %.2f\n", latency:percentile(99) / 1000))
  io.write(string.format("errors %d\n", summary.errors.status + summary.errors.connect +
    summary.errors.read + summary.errors.write + summary.errors.timeout))
end
