#include "McpEndpoint.h"

namespace varnock::host
{
using namespace varnock::mcp;

namespace
{
    double now() { return juce::Time::getMillisecondCounterHiRes(); }

    /** The body of a POST as a value, read before dispatch and outside the lock to learn the
        message's id and method; dispatch parses it again and judges it. Void when it does not parse. */
    juce::var peekMessage (const HttpRequest& request)
    {
        try
        {
            return request.method == "POST" ? parseBounded (request.body) : juce::var();
        }
        catch (const Error&)
        {
            return {};
        }
    }

    bool hasId (const juce::var& message)
    {
        const auto* members = message.getDynamicObject();
        return members != nullptr && members->hasProperty ("id");
    }

    /** Requests are told apart by credential, session and id, so one client can cancel only
        its own; the token enters only as its digest. */
    juce::String callKey (const HttpRequest& request, const juce::var& id)
    {
        return fingerprint (request.authorization) + " " + request.sessionId + " " + toCompactJson (id);
    }

    /** initialize is always answered plainly: the bridge takes the session id and the version
        only from a plain answer. */
    bool mayStream (const HttpRequest& request, const juce::var& message)
    {
        return request.method == "GET" || (request.method == "POST" && hasId (message) && message["method"] != "initialize");
    }
}

//==============================================================================
struct McpEndpoint::Call
{
    Call (const HttpRequest& requestIn, const juce::var& messageIn, double deadline)
        : request (requestIn), message (messageIn), context (cancelled, deadline)
    {
    }

    const HttpRequest& request;
    const juce::var& message;              // the parsed body of a POST; void otherwise
    std::atomic<bool> cancelled { false }; // set by the watcher or by a cancellation
    Context context;
    HttpResponse response;
};

//==============================================================================
McpEndpoint::McpEndpoint (Registry& registry, Permissions& permissionsIn, int port, Settings settingsIn,
                          const std::atomic<bool>& stoppingIn)
    : permissions (permissionsIn),
      settings (settingsIn),
      protocol (registry, permissionsIn, "Quillmore Example Host", "0.1.0"),
      streams (protocol, protocolLock, settingsIn.keepAliveMs, stoppingIn),
      watcher (switchToStreamMs, settingsIn.keepAliveMs, stoppingIn)
{
    protocol.port = port;
}

void McpEndpoint::serve (Connection& connection, const HttpRequest& request)
{
    const auto message = peekMessage (request);

    if (message["method"] == "notifications/cancelled" && ! hasId (message))
        cancelRunning (request, message["params"]["requestId"]);

    Call call (request, message, now() + settings.deadlineMs);

    // While the request runs, a cancellation naming it finds its flag here.
    struct Tracking
    {
        Tracking (McpEndpoint& endpointIn, const juce::String& key, std::atomic<bool>& cancelled) : endpoint (endpointIn)
        {
            const std::lock_guard<std::mutex> guard (endpoint.runningLock);
            entry = endpoint.running.emplace (key, &cancelled);
        }

        ~Tracking()
        {
            const std::lock_guard<std::mutex> guard (endpoint.runningLock);
            endpoint.running.erase (entry);
        }

        McpEndpoint& endpoint;
        std::multimap<juce::String, std::atomic<bool>*>::iterator entry;
    } tracking (*this, hasId (message) ? callKey (request, message["id"]) : juce::String(), call.cancelled);

    CallWatcher::Watch watch (watcher, connection, call.cancelled, mayStream (request, message));
    dispatch (call);
    answer (connection, call, watch.end());
}

void McpEndpoint::dispatch (Call& call)
{
    try
    {
        const std::lock_guard<std::mutex> guard (protocolLock);
        call.response = protocol.dispatch (call.request, call.context);
    }
    catch (...)
    {
        // dispatch answers every std::exception itself; anything else a handler throws must
        // still leave the client with an answer and the host running.
        call.response.status = 500;
        call.response.body = Protocol::error (call.message["id"], -32603, "Internal error", {});
    }
}

void McpEndpoint::answer (Connection& connection, const Call& call, bool switched)
{
    const auto& response = call.response;

    if (response.stream)
    {
        streams.serve (connection, call.request, response, switched);
    }
    else if (! switched)
    {
        connection.answer (response.status, response.body, response.sessionId);
    }
    else if (hasId (call.message))
    {
        // The status line has gone out as 200, so an answer without a body still needs a message.
        const auto message = response.body.isVoid()
                               ? Protocol::error (call.message["id"], -32000,
                                                  "Request answered with HTTP " + juce::String (response.status) + " and no body", {})
                               : response.body;
        connection.write (event (message));
    }
}

void McpEndpoint::cancelRunning (const HttpRequest& cancellation, const juce::var& requestId)
{
    // Checked here, outside the protocol lock, so that a long call can be cancelled at all.
    try
    {
        if (! cancellation.authorization.startsWith ("Bearer "))
            return;

        permissions.authenticate (cancellation.authorization.substring (7));
    }
    catch (const Error&)
    {
        return;
    }

    const std::lock_guard<std::mutex> guard (runningLock);
    const auto [first, last] = running.equal_range (callKey (cancellation, requestId));

    for (auto entry = first; entry != last; ++entry)
        *entry->second = true;
}
}
