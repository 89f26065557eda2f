// Requests in flight: the table of requests whose method runs, and the client's
// notifications/cancelled, which reaches through it the request that it names. A client can
// cancel only its own requests: the credential and the session are part of the name.

#include "ProtocolInternal.h"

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
}

//==============================================================================
bool Protocol::CallKey::operator< (const CallKey& other) const
{
    return std::tie (digest, sessionId, requestId) < std::tie (other.digest, other.sessionId, other.requestId);
}

Protocol::RunningCall::RunningCall (Protocol& protocolIn, const detail::Exchange& exchange)
    : protocol (protocolIn)
{
    CallKey key { exchange.context.grant.digest, exchange.request.sessionId, idText (exchange.responseId) };

    const std::lock_guard<std::mutex> guard (protocol.lock);
    entry = protocol.running.emplace (std::move (key), &exchange.context);
}

Protocol::RunningCall::~RunningCall()
{
    const std::lock_guard<std::mutex> guard (protocol.lock);
    protocol.running.erase (entry);
}

//==============================================================================
void Protocol::cancelRunning (const detail::Exchange& exchange)
{
    const CallKey key { exchange.context.grant.digest, exchange.request.sessionId, idText (exchange.params["requestId"_member]) };

    const std::lock_guard<std::mutex> guard (lock);
    const auto [first, last] = running.equal_range (key);

    for (auto call = first; call != last; ++call)
        call->second->clientCancelled = true;
}

} // namespace varnock::mcp
