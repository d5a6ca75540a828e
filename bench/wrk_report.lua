-- wrk script of the benchmark. With an argument N greater than 1, each write
-- carries N requests at once (pipelining, N deep); without one, wrk sends its
-- usual single request. At the end it prints one line that bench/bench.py
-- reads: requests completed, the run's length, latency percentiles and errors.

local depth = 1

init = function(args)
  depth = tonumber(args[1] or "1") or 1
  if depth > 1 then
    local batch = {}
    for i = 1, depth do
      batch[i] = wrk.format()
    end
    local pipelined = table.concat(batch)
    request = function()
      return pipelined
    end
  end
end

done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "BENCH requests=%d duration_us=%d p50_us=%d p99_us=%d errors=%d\n",
    summary.requests, summary.duration,
    latency:percentile(50.0), latency:percentile(99.0),
    e.connect + e.read + e.write + e.status + e.timeout))
end
