// Reports what an action threw as one comparable text, so tables of cases can name the exact
// code and message they expect.

#pragma once

#include <McpCore.h>

#include <functional>
#include <string>

namespace varnock::test
{
    /** Runs the action and returns "ok", or the Error it threw as "code message". */
    inline std::string outcomeOf (const std::function<void()>& action)
    {
        try
        {
            action();
            return "ok";
        }
        catch (const varnock::mcp::Error& e)
        {
            return std::to_string (e.code) + " " + e.what();
        }
    }
}
