-- Mixed requests for bench/soak.sh: the three routes in turn, every tenth
-- request asking to close the connection after its reply.
local paths = { "/pippo", "/pluto", "/koch.png" }
local n = 0

request = function()
  n = n + 1
  local path = paths[n % #paths + 1]
  if n % 10 == 0 then
    return wrk.format("GET", path, { ["Connection"] = "close" })
  end
  return wrk.format("GET", path)
end

done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("wrk: %d requests, errors: connect %d, read %d, write %d, status %d, timeout %d\n",
    summary.requests, e.connect, e.read, e.write, e.status, e.timeout))
end
