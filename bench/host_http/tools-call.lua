-- wrk request script for bench/host_http/run: a tools/call of list_objects in an initialized
-- session, with the headers an MCP client sends. Each request gets its own id, as a client's
-- requests do: a server may route answers by id. BENCH_TOKEN and BENCH_SESSION come from run,
-- which sends the library host the first of these requests by hand (answer_of) once, and has
-- nginx, the ceiling, answer every request with the library's answer to it.

local token = os.getenv("BENCH_TOKEN")
local session = os.getenv("BENCH_SESSION")
local nextId = 0

wrk.method = "POST"
wrk.path = "/mcp"
wrk.headers["Authorization"] = "Bearer " .. token
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Accept"] = "application/json, text/event-stream"
wrk.headers["Mcp-Session-Id"] = session
wrk.headers["MCP-Protocol-Version"] = "2025-11-25"

function request()
    nextId = nextId + 1
    local body = '{"jsonrpc": "2.0", "id": ' .. nextId
              .. ', "method": "tools/call", "params": {"name": "list_objects", "arguments": {}}}'
    return wrk.format(nil, nil, nil, body)
end
