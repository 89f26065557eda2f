#include "EventStreams.h"

namespace varnock::host
{
using namespace varnock::mcp;

namespace
{
    constexpr int waitSliceMs = 100;

    double now() { return juce::Time::getMillisecondCounterHiRes(); }

    const juce::String subscriptionIdKey = juce::String (mcpMetaPrefix) + "/subscriptionId";

    /** Messages on a listen stream name the listen request they belong to. */
    juce::var notification (const juce::String& method, juce::var params, const HttpResponse& response)
    {
        if (response.listen)
            params.getDynamicObject()->setProperty ("_meta", object ({ { subscriptionIdKey, response.requestId } }));

        return object ({ { "jsonrpc", "2.0" }, { "method", method }, { "params", params } });
    }
}

//==============================================================================
EventStreams::EventStreams (Protocol& protocolIn, std::mutex& protocolLockIn, int keepAliveMsIn, const std::atomic<bool>& stoppingIn)
    : protocol (protocolIn), protocolLock (protocolLockIn), keepAliveMs (keepAliveMsIn), stopping (stoppingIn)
{
}

void EventStreams::publish (const juce::String& uri)
{
    {
        const std::lock_guard<std::mutex> guard (lock);

        for (auto* stream : open)
            stream->changed.addIfNotAlreadyThere (uri);
    }

    wakeUp.notify_all();
}

juce::StringArray EventStreams::takeChanges (Stream& stream)
{
    std::unique_lock<std::mutex> guard (lock);
    wakeUp.wait_for (guard, std::chrono::milliseconds (waitSliceMs), [&] { return ! stream.changed.isEmpty(); });
    juce::StringArray changed;
    changed.swapWith (stream.changed);
    return changed;
}

std::optional<juce::var> EventStreams::grantedFilters (const HttpRequest& request, const HttpResponse& response) const
{
    const std::lock_guard<std::mutex> guard (protocolLock);

    try
    {
        protocol.streamGrant (request);
    }
    catch (const Error&)
    {
        return std::nullopt;
    }

    // A listen stream keeps the filters it was opened with; a session's may change meanwhile.
    return response.listen ? response.filters : protocol.streamFilters (request);
}

std::string EventStreams::messagesFor (const juce::StringArray& uris, const juce::var& filters, const HttpResponse& response) const
{
    const auto* subscribed = filters["resourceSubscriptions"].getArray();
    std::string text;

    for (const auto& uri : uris)
        if (subscribed != nullptr && subscribed->contains (uri))
            text += event (notification ("notifications/resources/updated", object ({ { "uri", uri } }), response));

    return text;
}

void EventStreams::serve (Connection& connection, const HttpRequest& request, const HttpResponse& response, bool headSent)
{
    if (! headSent && ! connection.write (streamHead()))
        return;

    Stream stream;
    {
        const std::lock_guard<std::mutex> guard (lock);
        open.insert (&stream);
    }

    auto pending = response.listen ? event (notification ("notifications/subscriptions/acknowledged", object ({}), response)) : std::string();
    auto nextKeepAlive = now() + keepAliveMs;

    while (! stopping && ! connection.peerClosed())
    {
        const auto changed = takeChanges (stream);

        if (changed.isEmpty() && pending.empty() && now() < nextKeepAlive)
            continue;

        const auto filters = grantedFilters (request, response);

        if (! filters)
            break;

        auto text = pending + messagesFor (changed, *filters, response);
        pending.clear();

        // Changes outside the filters write nothing; only an idle interval writes a keep-alive.
        if (text.empty() && now() < nextKeepAlive)
            continue;

        if (! connection.write (text.empty() ? keepAlive() : text))
            break;

        nextKeepAlive = now() + keepAliveMs;
    }

    const std::lock_guard<std::mutex> guard (lock);
    open.erase (&stream);
}
}
