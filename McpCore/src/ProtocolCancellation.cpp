// Requests in flight: the table of requests whose method runs, and the client's
// notifications/cancelled, which reaches through it the request that it names. A client can
// cancel only its own requests: the credential and the session are part of the name.

#include "ProtocolInternal.h"

#include <functional>
#include <string_view>
#include <tuple>

namespace varnock::mcp
{

namespace
{
    /** Ids are compared as exact JSON, so the string "1" never names the number 1. */
    juce::String idText (const juce::var& id)
    {
        return toCompactJson (id);
    }

    size_t hashOf (const juce::String& text)
    {
        return std::hash<std::string_view>() ({ text.toRawUTF8(), text.getNumBytesAsUTF8() });
    }
}

//==============================================================================
Protocol::CallKey::CallKey (juce::String digestIn, juce::String sessionIdIn, juce::String requestIdIn)
    : digest (std::move (digestIn)), sessionId (std::move (sessionIdIn)), requestId (std::move (requestIdIn)),
      hash (hashOf (digest) ^ (hashOf (sessionId) * 31) ^ (hashOf (requestId) * 961))
{
}

/** The hashes first, so that the table's lock is held over comparisons of numbers: calls in
    flight under one credential and session share 128 leading characters of their key. */
bool Protocol::CallKey::operator< (const CallKey& other) const
{
    if (hash != other.hash)
        return hash < other.hash;

    return std::tie (digest, sessionId, requestId) < std::tie (other.digest, other.sessionId, other.requestId);
}

Protocol::RunningCall::RunningCall (Protocol& protocol, CallKey key, Context& context)
    : part (protocol.runningPart (key))
{
    const std::lock_guard<std::mutex> guard (part.lock);
    entry = part.calls.emplace (std::move (key), &context);
}

Protocol::RunningCall::RunningCall (Protocol& protocol, const detail::Exchange& exchange)
    : RunningCall (protocol, { exchange.context.grant.digest, exchange.request.sessionId, idText (exchange.responseId) }, exchange.context)
{
}

Protocol::RunningCall::~RunningCall()
{
    const std::lock_guard<std::mutex> guard (part.lock);
    part.calls.erase (entry);
}

//==============================================================================
void Protocol::cancelRunning (const detail::Exchange& exchange)
{
    const CallKey key { exchange.context.grant.digest, exchange.request.sessionId, idText (exchange.params["requestId"_member]) };

    auto& part = runningPart (key);
    const std::lock_guard<std::mutex> guard (part.lock);
    const auto [first, last] = part.calls.equal_range (key);

    for (auto call = first; call != last; ++call)
        call->second->clientCancelled = true;
}

} // namespace varnock::mcp
