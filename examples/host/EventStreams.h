// The example host's event streams: the GET stream of a session and the listen stream of the
// stateless mode, kept open on their connections and fed with resource change notifications.

#pragma once

#include "HttpConnection.h"

#include <condition_variable>
#include <mutex>
#include <set>

namespace varnock::host
{
    /** The open event streams. Lock order: the host's protocol lock, then this object's own
        lock; publish() runs inside tool calls, that is, under the protocol lock. */
    class EventStreams
    {
    public:
        EventStreams (mcp::Protocol& protocolIn, std::mutex& protocolLockIn, int keepAliveMsIn, const std::atomic<bool>& stoppingIn);

        /** Tells every open stream that the resource changed; never waits for a stream. */
        void publish (const juce::String& uri);

        /** Keeps the stream that `response` opened for `request` until the peer goes, the host
            stops, or its grant fails (credential revoked or rotated, session ended), which is
            checked before every write. Writes notifications/resources/updated for changed
            resources among its filters, and a keep-alive comment when idle for the interval.
            A listen stream starts with its acknowledgment. `headSent`: the answer's head is
            already on the wire. */
        void serve (Connection& connection, const mcp::HttpRequest& request, const mcp::HttpResponse& response, bool headSent);

    private:
        struct Stream
        {
            juce::StringArray changed;   // guarded by lock
        };

        juce::StringArray takeChanges (Stream& stream);
        std::optional<juce::var> grantedFilters (const mcp::HttpRequest& request, const mcp::HttpResponse& response) const;
        std::string messagesFor (const juce::StringArray& uris, const juce::var& filters, const mcp::HttpResponse& response) const;

        mcp::Protocol& protocol;
        std::mutex& protocolLock;
        const int keepAliveMs;
        const std::atomic<bool>& stopping;

        std::mutex lock;
        std::condition_variable wakeUp;
        std::set<Stream*> open;   // guarded by lock
    };
}
