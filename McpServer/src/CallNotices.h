// What a running call's handler tells its client (progress, log messages, requests) until the
// loop sends it on the call's own event stream: bounded, so that a handler that tells much to a
// client that reads little costs dropped notices, never memory.

#pragma once

#include <McpCore.h>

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
    /** The bytes of messages a call may have waiting for the loop; beyond them a log message is
        dropped. Progress never is: it replaces the progress still waiting. Nor is a request,
        of which a call has few waiting (Context::ask bounds them). */
    static constexpr size_t waitingBytesLimit = 64 * 1024;

    /** What take() gives: the messages (JSON texts) in the order told, whether one is a
        request, which the loop must send whatever the client leaves unread, and whether the
        handler asked to end the stream for now. */
    struct Taken
    {
        std::vector<std::string> messages;
        bool holdsRequest = false;
        bool endsStream = false;
    };

    /** Keeps the message (its JSON text) for the loop, unless the call has ended or the bound
        is reached. True when the loop must be told: nothing was waiting. */
    bool add (std::string message, Outgoing kind)
    {
        const std::lock_guard<std::mutex> guard (lock);

        if (ended)
            return false;

        const auto wasEmpty = waiting.empty() && ! endStream;

        if (kind == Outgoing::endStream)
        {
            endStream = true;
            return wasEmpty;
        }

        if (kind == Outgoing::progress && progressAt.has_value())
        {
            bytes = bytes - waiting[*progressAt].size() + message.size();
            waiting[*progressAt] = std::move (message);
            return false;
        }

        if (kind == Outgoing::log && bytes + message.size() > waitingBytesLimit)
            return false;

        if (kind == Outgoing::progress)
            progressAt = waiting.size();

        holdsRequest = holdsRequest || kind == Outgoing::request;
        bytes += message.size();
        waiting.push_back (std::move (message));
        return wasEmpty;
    }

    Taken take()
    {
        const std::lock_guard<std::mutex> guard (lock);
        Taken taken;
        taken.messages.swap (waiting);
        taken.holdsRequest = std::exchange (holdsRequest, false);
        taken.endsStream = std::exchange (endStream, false);
        bytes = 0;
        progressAt.reset();
        return taken;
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
    bool holdsRequest = false;
    bool endStream = false;
    bool ended = false;
};
}
