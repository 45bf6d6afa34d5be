-- The compute workloads for Lua 5.4 and LuaJIT, line for line the C text
-- of workloads.inc. Add is the native, a C function registered by the host;
-- a Lua programmer keeps it in a local.
local Add, Started = Add, Started

local function fib(n)
    if n < 2 then return n end
    return fib(n - 1) + fib(n - 2)
end

local function loop(n)
    local acc = 0
    for i = 0, n - 1 do
        acc = Add(acc, i)
    end
    return acc
end

-- A run's start: the first native call, where the warm start ends.
local function run()
    Started(1)
    return 0
end

return { fib = fib, loop = loop, run = run }
