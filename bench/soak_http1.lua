-- wrk script for the soak: ping, logs and a refused start in turn. Replies of one thread's
-- connections interleave, so each reply is checked against the three forms it may take.
local digest = os.getenv("SOAK_DIGEST")
local refusal = "The SHA256 hash of the program requesting execution is: . " ..
  "The helper program only allows execution of applications with the SHA256 hash: " .. digest .. "."
local start_body = '{"path":"Z:\\\\no\\\\such\\\\program.exe","arg":"x"}'
local requests, counter = {}, 0
-- Globals: done() reads them from each thread.
wrong, pings, logs, starts = 0, 0, 0, 0
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init()
  requests[0] = wrk.format("GET", "/ping")
  requests[1] = wrk.format("GET", "/logs")
  requests[2] = wrk.format("POST", "/start", { ["Content-Type"] = "application/json" }, start_body)
end

function request()
  counter = counter + 1
  return requests[counter % 3]
end

-- The captured lines: "tick N" entries, or nothing yet.
local function is_logs(body)
  return body == "" or body:match("^tick %d+\n") ~= nil and body:sub(-1) == "\n"
end

function response(status, headers, body)
  if status ~= 200 then
    wrong = wrong + 1
  elseif body == digest then
    pings = pings + 1
  elseif body == refusal then
    starts = starts + 1
  elseif is_logs(body) then
    logs = logs + 1
  else
    wrong = wrong + 1
  end
end

function done(summary, latency, requests)
  local totals = { wrong = 0, pings = 0, logs = 0, starts = 0 }
  for _, thread in ipairs(threads) do
    for key in pairs(totals) do totals[key] = totals[key] + thread:get(key) end
  end
  local e = summary.errors
  io.write(string.format("http1_requests %d\nhttp1_wrong %d\nhttp1_errors %d\nhttp1_kinds %d/%d/%d\n",
    summary.requests, totals.wrong, e.connect + e.read + e.write + e.status + e.timeout,
    totals.pings, totals.logs, totals.starts))
end
