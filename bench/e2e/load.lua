-- The end-to-end benchmark's wrk script.
--
-- KELM_BENCH_LOAD=ingest (the default) posts one machine record of about 300
-- bytes per request to /api/ingest/bench/<id> with the API token of
-- KELM_BENCH_TOKEN, <id> taking the next of M1..M<KELM_BENCH_MACHINES>
-- (16 unless set), the record's machine.id equal to it. Each record carries
-- a `seq` unique within the benchmark (KELM_BENCH_ROW names the wrk run), so
-- the subscriber can tell a record delivered twice from two records. KELM_BENCH_LOAD=get sends GET
-- /api/health instead.
--
-- Prints requests/s, p50/p90/p99 in milliseconds, the requests answered
-- below 400 (ok) and every kind of error together.
local load = os.getenv("KELM_BENCH_LOAD") or "ingest"
local machines = tonumber(os.getenv("KELM_BENCH_MACHINES") or "16")
local token = os.getenv("KELM_BENCH_TOKEN") or ""
local row = os.getenv("KELM_BENCH_ROW") or "run"
local next_thread = 0

setup = function(thread)
  next_thread = next_thread + 1
  thread:set("thread_id", next_thread)
end

local counter = 0
local headers = {["Content-Type"] = "application/json", ["Authorization"] = "Bearer " .. token}

local function ingest()
  counter = counter + 1
  local id = "M" .. ((counter % machines) + 1)
  local body = '{"source":"bench","timestamp":"2026-12-18T04:00:00.000Z",' ..
    '"machine":{"id":"' .. id .. '","name":"Press ' .. id .. '"},' ..
    '"status":{"state":"running"},"spindle":{"speed":1200.0,"load":35.5},"quality":"good",' ..
    '"axes":[{"name":"X","position":125.5,"unit":"mm"}],' ..
    '"metadata":{"temp":21.5,"line":"L2","shift":"B","seq":"' .. row .. '-' .. thread_id .. '-' .. counter .. '"}}'
  return wrk.format("POST", "/api/ingest/bench/" .. id, headers, body)
end

local health = nil
local function get()
  health = health or wrk.format("GET", "/api/health")
  return health
end

request = load == "get" and get or ingest

done = function(summary, latency)
  local e = summary.errors
  io.write(string.format("requests/s %.0f\n", summary.requests / (summary.duration / 1e6)))
  io.write(string.format("p50_ms %.3f\n", latency:percentile(50) / 1000))
  io.write(string.format("p90_ms %.3f\n", latency:percentile(90) / 1000))
  io.write(string.format("p99_ms %.3f\n", latency:percentile(99) / 1000))
  io.write(string.format("ok %d\n", summary.requests - e.status))
  io.write(string.format("errors %d\n", e.status + e.connect + e.read + e.write + e.timeout))
end
