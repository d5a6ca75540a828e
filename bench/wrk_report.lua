-- wrk script of the benchmark, with two optional arguments: DEPTH and RATE.
-- With a DEPTH greater than 1, each write carries DEPTH requests at once
-- (pipelining, DEPTH deep); without one, wrk sends its usual single request.
-- With a RATE greater than 0, this thread's connections send RATE requests a
-- second between them, on an even schedule: every connection, once answered,
-- waits for the next free slot of the schedule before it sends again, so the
-- offered load is RATE whatever the server's latency (a server that falls
-- behind gets no burst to catch up; it just answers fewer). At the end it
-- prints one line that bench/bench.py reads: requests completed, the run's
-- length, latency percentiles and errors.

local depth = 1

local ffi = require("ffi")
ffi.cdef [[
  typedef struct { long seconds; long nanoseconds; } bench_timespec;
  int clock_gettime(int clock, bench_timespec *now);
]]
local CLOCK_MONOTONIC = 1
local clock = ffi.new("bench_timespec")

local function nowUs()
  ffi.C.clock_gettime(CLOCK_MONOTONIC, clock)
  return tonumber(clock.seconds) * 1e6 + tonumber(clock.nanoseconds) / 1e3
end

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

  local rate = tonumber(args[2] or "0") or 0
  if rate > 0 then
    local intervalUs = 1e6 / rate
    local nextSlotUs = nowUs()
    -- wrk asks this before every request and waits the milliseconds it
    -- returns; slots are kept in microseconds, so the rounding to whole
    -- milliseconds moves single requests, never the rate.
    delay = function()
      local now = nowUs()
      nextSlotUs = math.max(nextSlotUs + intervalUs, now)
      return math.floor((nextSlotUs - now) / 1000 + 0.5)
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
