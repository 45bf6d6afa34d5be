-- The natives-heavy loop for LuaJIT with the native called through the FFI:
-- Add is the host's exported C function, declared here.
local ffi = require("ffi")
ffi.cdef [[ int Add(int a, int b); ]]
local C = ffi.C

local function loop(n)
    local acc = 0
    for i = 0, n - 1 do
        acc = C.Add(acc, i)
    end
    return acc
end

return { loop = loop }
