// What the benchmarks that drive the bridge read from its output lines, and how they sum up
// round trips. Header-only: each benchmark is one plain timing program.

#pragma once

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace varnock::bench
{
    /** The number after the first "id" member of a compact JSON line, or -1. */
    inline int idOf (const std::string& json)
    {
        const auto at = json.find ("\"id\":");
        return at == std::string::npos ? -1 : std::atoi (json.c_str() + at + 5);
    }

    /** True for the bridge's refusal of a request beyond its eight exchanges. */
    inline bool isConcurrencyRefusal (const std::string& json)
    {
        return json.find ("Bridge concurrency limit reached") != std::string::npos;
    }

    /** The value below which `fraction` of the values lie (nearest rank); 0 for none. */
    inline double percentile (std::vector<double> values, double fraction)
    {
        if (values.empty())
            return 0;

        std::sort (values.begin(), values.end());
        return values[(size_t) (fraction * (double) (values.size() - 1) + 0.5)];
    }
}
