// What a running call's handler tells its client (progress, log messages) until the loop sends
// it on the call's own event stream: bounded, so that a handler that tells much to a client
// that reads little costs dropped notices, never memory.

#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace varnock::mcp
{
class CallNotices
{
public:
    /** The bytes of events a call may have waiting for the loop; beyond them a log message is
        dropped. Progress never is: it replaces the progress still waiting. */
    static constexpr size_t waitingBytesLimit = 64 * 1024;

    /** Keeps the event (one server-sent event, framed) for the loop, unless the call has
        ended or the bound is reached. True when the loop must be told: nothing was waiting. */
    bool add (std::string event, bool isProgress)
    {
        const std::lock_guard<std::mutex> guard (lock);

        if (ended)
            return false;

        const auto wasEmpty = waiting.empty();

        if (isProgress && progressAt.has_value())
        {
            bytes = bytes - waiting[*progressAt].size() + event.size();
            waiting[*progressAt] = std::move (event);
            return false;
        }

        if (! isProgress && bytes + event.size() > waitingBytesLimit)
            return false;

        if (isProgress)
            progressAt = waiting.size();

        bytes += event.size();
        waiting.push_back (std::move (event));
        return wasEmpty;
    }

    /** Everything waiting, in the order told. */
    std::string take()
    {
        std::vector<std::string> taken;
        {
            const std::lock_guard<std::mutex> guard (lock);
            taken.swap (waiting);
            bytes = 0;
            progressAt.reset();
        }

        std::string events;

        for (const auto& event : taken)
            events += event;

        return events;
    }

    /** The call has ended: what comes later is dropped. */
    void end()
    {
        const std::lock_guard<std::mutex> guard (lock);
        ended = true;
    }

private:
    std::mutex lock;                    // guards the members below
    std::vector<std::string> waiting;
    size_t bytes = 0;
    std::optional<size_t> progressAt;   // the index of the progress waiting, if one is
    bool ended = false;
};
}
