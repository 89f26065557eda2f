// What the server library's tests may see of the work that waits for the JUCE message thread.

#pragma once

#include <cstddef>

namespace varnock::mcp
{
    /** How many works given to runOnMessageThread wait for the message thread to take them
        up; for tests that must know their work is queued. */
    size_t worksWaitingForMessageThread();
}
