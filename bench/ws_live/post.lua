-- The live stream benchmark's wrk script: posts one machine record of about
-- 300 bytes per request to /api/ingest/bench/<id> with the API token of
-- KELM_BENCH_TOKEN, and stops each thread after its share of
-- KELM_BENCH_RECORDS (KELM_BENCH_THREADS threads).
local token = os.getenv("KELM_BENCH_TOKEN") or ""
local records = tonumber(os.getenv("KELM_BENCH_RECORDS") or "400000")
local threads = tonumber(os.getenv("KELM_BENCH_THREADS") or "1")
local share = math.ceil(records / threads)
local counter = 0
local answered = 0
local headers = {["Content-Type"] = "application/json", ["Authorization"] = "Bearer " .. token}

request = function()
  counter = counter + 1
  local id = "M" .. ((counter % 16) + 1)
  local body = '{"source":"bench","timestamp":"2026-12-18T04:00:00.000Z",' ..
    '"machine":{"id":"' .. id .. '","name":"Press ' .. id .. '"},' ..
    '"status":{"state":"running"},"spindle":{"speed":1200.0,"load":35.5},"quality":"good",' ..
    '"axes":[{"name":"X","position":125.5,"unit":"mm"}],' ..
    '"metadata":{"temp":21.5,"line":"L2","shift":"B","seq":' .. counter .. '}}'
  return wrk.format("POST", "/api/ingest/bench/" .. id, headers, body)
end

response = function(status)
  answered = answered + 1
  if answered >= share then wrk.thread:stop() end
end

done = function(summary)
  io.write(string.format("requests %d\n", summary.requests))
  io.write(string.format("errors %d\n", summary.errors.status + summary.errors.connect + summary.errors.read +
    summary.errors.write + summary.errors.timeout))
end
