-- The live stream benchmark's wrk script: posts one machine record of about
-- 300 bytes per request to /api/ingest/bench/<id> with the API token of
-- KELM_BENCH_TOKEN, and stops each thread after its share of
-- KELM_BENCH_RECORDS (KELM_BENCH_THREADS threads). A stopped thread does
-- not end wrk (it sleeps out its -d): each thread that has its share
-- answered leaves a file in KELM_BENCH_DONE_DIR, and run.sh interrupts wrk
-- once all of them are there.
local token = os.getenv("KELM_BENCH_TOKEN") or ""
local records = tonumber(os.getenv("KELM_BENCH_RECORDS") or "400000")
local threads = tonumber(os.getenv("KELM_BENCH_THREADS") or "1")
local share = math.ceil(records / threads)
local counter = 0
local answered = 0
local done_dir = os.getenv("KELM_BENCH_DONE_DIR")
local next_id = 0
local headers = {["Content-Type"] = "application/json", ["Authorization"] = "Bearer " .. token}

-- Runs once per thread in wrk's main state; `id` becomes that thread's global.
setup = function(thread)
  next_id = next_id + 1
  thread:set("id", next_id)
end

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
  if answered == share then
    if done_dir then
      local f = io.open(done_dir .. "/thread-" .. id, "w")
      if f then f:close() end
    end
    wrk.thread:stop()
  end
end

done = function(summary)
  io.write(string.format("requests %d\n", summary.requests))
  io.write(string.format("errors %d\n", summary.errors.status + summary.errors.connect + summary.errors.read +
    summary.errors.write + summary.errors.timeout))
end
