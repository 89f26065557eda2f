// The example host's /mcp endpoint: runs each request through Protocol::dispatch under the one
// lock that serialises the protocol, lets cancellations reach running requests without that
// lock, keeps long calls alive by switching their answer to an event stream, and hands event
// streams to EventStreams.

#pragma once

#include "CallWatcher.h"
#include "EventStreams.h"

#include <map>

namespace varnock::host
{
    class McpEndpoint
    {
    public:
        struct Settings
        {
            double deadlineMs = 30000.0;   /**< each request's time limit, waiting for the lock included */
            int keepAliveMs = 10000;       /**< idle time after which an open stream gets a comment */
        };

        /** The registry and the credential store must outlive the endpoint. */
        McpEndpoint (mcp::Registry& registry, mcp::Permissions& permissionsIn, int port, Settings settingsIn,
                     const std::atomic<bool>& stoppingIn);

        /** Answers one request on its connection (an HttpListener::Handler), dispatching it on
            the connection's own thread. */
        void serve (Connection& connection, const mcp::HttpRequest& request);

        /** Tells the open streams that a resource changed; tool handlers call it. */
        void resourceChanged (const juce::String& uri) { streams.publish (uri); }

        /** A POST whose answer is still being worked on after this long is answered as an event
            stream instead: the bridge gives up on an answer whose head has not come within 5 s. */
        static constexpr int switchToStreamMs = 1000;

    private:
        struct Call;

        void dispatch (Call& call);
        void answer (Connection& connection, const Call& call, bool switched);
        void cancelRunning (const mcp::HttpRequest& cancellation, const juce::var& requestId);

        mcp::Permissions& permissions;
        Settings settings;

        std::mutex protocolLock;   // taken before the lock of `streams`, never after it
        mcp::Protocol protocol;
        EventStreams streams;

        std::mutex runningLock;   // guards `running` only; never held while taking another lock
        std::multimap<juce::String, std::atomic<bool>*> running;

        CallWatcher watcher;   // declared last: ended first, while what its calls use still exists
    };
}
