// How a call's questions reach the client in each mode. In the session mode the server's
// requests go out on the call's event stream and the client's responses, posted like any
// message, are matched to them by id, credential and session. In the stateless mode a call
// that still lacks answers ends with an input_required result; its requestState carries the
// answers given so far, signed and bound to the credential, the method and its arguments, so
// that the client's next round is checked before the handler runs again.

#include "ProtocolInternal.h"

#include <openssl/crypto.h>

namespace varnock::mcp
{

namespace
{
    constexpr int awaitedPerSession = 16;
    constexpr double stateLifetimeMs = 10 * 60 * 1000.0;
    constexpr int answerPollMs = 10;

    [[noreturn]] void refuseState()
    {
        throw Error (codes::invalidParams, "Invalid request state", {});
    }

    bool equalInConstantTime (const juce::String& a, const juce::String& b)
    {
        return a.getNumBytesAsUTF8() == b.getNumBytesAsUTF8() && CRYPTO_memcmp (a.toRawUTF8(), b.toRawUTF8(), a.getNumBytesAsUTF8()) == 0;
    }

    juce::var requestMessage (const juce::String& id, const ClientRequest& request)
    {
        return object ({ { "jsonrpc"_member, "2.0" }, { "id"_member, id }, { "method"_member, request.method }, { "params"_member, request.params } });
    }

    /** The result of the client's response, or its error as an Error. */
    juce::var resultOf (const juce::var& response)
    {
        if (detail::hasMember (response, "error"_member))
        {
            const auto& error = response["error"_member];
            throw Error ((int) error["code"_member], error["message"_member].toString(), error["data"_member]);
        }

        return response["result"_member];
    }
}

//==============================================================================
juce::var detail::inputResponsesOf (const juce::var& params)
{
    const auto& given = params["inputResponses"_member];

    if (given.isVoid())
        return object ({});

    auto* answers = given.getDynamicObject();

    if (answers == nullptr)
        throw Error (codes::invalidParams, "Invalid input responses", {});

    for (const auto& answer : answers->getProperties())
        if (answer.value.getDynamicObject() == nullptr)
            throw Error (codes::invalidParams, "Invalid input responses", {});

    return given;
}

//==============================================================================
/** What the call may ask its client in the request's mode: the capabilities it declared, and
    the way its questions reach it. */
void Protocol::prepareAsking (detail::Exchange& exchange)
{
    auto& context = exchange.context;

    if (exchange.stateless)
    {
        context.clientCapabilities = detail::declaredCapabilities (exchange.params);
        auto answers = answersOfState (exchange);
        const auto given = detail::inputResponsesOf (exchange.params);

        for (const auto& answer : given.getDynamicObject()->getProperties())
            answers.getDynamicObject()->setProperty (answer.name, answer.value);

        // The answers this run has used: the next round's state carries them, and leaves out
        // those of questions never asked.
        context.askClient = [answers, used = object ({})] (const std::vector<ClientRequest>& requests)
        {
            detail::InputRequired asked { {}, used };
            std::map<juce::String, juce::var> results;

            for (const auto& request : requests)
            {
                const juce::Identifier key (request.key);

                if (! answers.getDynamicObject()->hasProperty (key))
                    asked.unanswered.push_back (request);
                else
                    used.getDynamicObject()->setProperty (key, results[request.key] = answers[key]);
            }

            if (! asked.unanswered.empty())
                throw asked;

            return results;
        };
        return;
    }

    context.clientCapabilities = std::move (exchange.sessionCapabilities);

    // The exchange outlives the method, which alone asks; two pointers keep the function free
    // of an allocation on every call.
    context.askClient = [this, &exchange] (const std::vector<ClientRequest>& requests)
                        { return askInSession (requests, exchange.context.grant.digest, exchange.request.sessionId, exchange.context); };
}

std::map<juce::String, juce::var> Protocol::askInSession (const std::vector<ClientRequest>& requests, const juce::String& digest,
                                                          const juce::String& sessionId, const Context& context)
{
    if (context.toClient == nullptr)
        throw Error (codes::internalError, "The client cannot be asked from here", {});

    std::map<juce::String, juce::String> idsByKey;
    {
        const std::lock_guard<std::mutex> guard (lock);
        const auto waiting = std::count_if (awaiting.begin(), awaiting.end(), [&] (const auto& entry) { return entry.second.sessionId == sessionId; });

        if (waiting + (long) requests.size() > awaitedPerSession)
            throw Error (codes::internalError, "Too many requests await the client", {});

        for (const auto& request : requests)
        {
            const auto id = "server-" + juce::String (++askedCount);
            awaiting[id] = Awaited { digest, sessionId, {} };
            idsByKey[request.key] = id;
        }
    }

    // Taken out of the table on every way out, answered or not.
    struct Forget
    {
        Protocol& protocol;
        const std::map<juce::String, juce::String>& ids;

        ~Forget()
        {
            const std::lock_guard<std::mutex> guard (protocol.lock);

            for (const auto& [key, id] : ids)
                protocol.awaiting.erase (id);
        }
    } forget { *this, idsByKey };

    for (const auto& request : requests)
        context.toClient (requestMessage (idsByKey[request.key], request), Outgoing::request);

    std::map<juce::String, juce::var> results;

    for (const auto& [key, response] : awaitResponses (idsByKey, sessionId, context))
        results[key] = resultOf (response);

    return results;
}

/** The client's responses by key, once every request has one; throws what the context's
    check throws meanwhile, and Error -32800 when the session ends. */
std::map<juce::String, juce::var> Protocol::awaitResponses (const std::map<juce::String, juce::String>& idsByKey,
                                                            const juce::String& sessionId, const Context& context)
{
    std::map<juce::String, juce::var> responses;

    while (responses.size() < idsByKey.size())
    {
        context.check();
        std::unique_lock<std::mutex> guard (lock);

        if (sessions.count (sessionId) == 0)
            throw Error (codes::requestCancelled, "Request cancelled", {});

        answered.wait_for (guard, std::chrono::milliseconds (answerPollMs));

        for (const auto& [key, id] : idsByKey)
            if (const auto found = awaiting.find (id); found != awaiting.end() && ! found->second.response.isVoid())
                responses[key] = found->second.response;
    }

    return responses;
}

/** A response of the session's client to a request of the server's: taken only by the request
    it answers, from the same credential and session, once. */
void Protocol::deliverResponse (detail::Exchange& exchange)
{
    {
        const std::lock_guard<std::mutex> guard (lock);
        const auto found = exchange.responseId.isString() ? awaiting.find (exchange.responseId.toString()) : awaiting.end();

        if (found == awaiting.end() || found->second.digest != exchange.context.grant.digest
            || found->second.sessionId != exchange.request.sessionId || ! found->second.response.isVoid())
            throw Error (codes::invalidRequest, "Invalid request", {});

        found->second.response = exchange.message;
    }

    answered.notify_all();
    exchange.answerWithoutBody (202);
}

bool Protocol::awaitsResponses() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return ! awaiting.empty();
}

//==============================================================================
/** What a request's state is bound to: its credential, its method, what it names and its
    arguments, so that no state serves another request than the one it was given for. */
juce::String Protocol::stateBinding (const detail::Exchange& exchange) const
{
    const auto& params = exchange.params;
    return exchange.context.grant.digest + "\n" + exchange.methodName + "\n" + detail::textOf (params["name"_member])
         + "\n" + detail::textOf (params["uri"_member]) + "\n" + toCompactJson (params["arguments"_member]);
}

/** The answers an earlier round carried in its requestState; an empty object when the
    request has none. Throws Error -32602 "Invalid request state" for a state that this server
    did not sign, that was given for another request, or that has expired. */
juce::var Protocol::answersOfState (const detail::Exchange& exchange) const
{
    const auto& state = exchange.params["requestState"_member];

    if (state.isVoid())
        return object ({});

    const auto text = state.toString();
    const auto dot = text.lastIndexOfChar ('.');

    if (! state.isString() || dot < 0 || ! equalInConstantTime (text.substring (dot + 1), detail::keyedDigest (stateKey, text.substring (0, dot))))
        refuseState();

    juce::MemoryOutputStream decoded;

    if (! juce::Base64::convertFromBase64 (decoded, text.substring (0, dot)))
        refuseState();

    const auto payload = parseBounded (jsonTextOf ({ static_cast<const char*> (decoded.getData()), decoded.getDataSize() }));

    if (payload["binding"_member].toString() != fingerprint (stateBinding (exchange))
        || ! ((double) payload["expires"_member] > (double) juce::Time::currentTimeMillis())
        || payload["answers"_member].getDynamicObject() == nullptr)
        refuseState();

    return payload["answers"_member].clone();
}

/** {resultType: "input_required", inputRequests: {key: {method, params}}, requestState}. */
juce::var Protocol::inputRequired (const detail::Exchange& exchange, const detail::InputRequired& asked) const
{
    auto requests = object ({});

    for (const auto& request : asked.unanswered)
        requests.getDynamicObject()->setProperty (request.key, object ({ { "method"_member, request.method }, { "params"_member, request.params } }));

    const auto payload = toCompactJson (object ({ { "binding"_member, fingerprint (stateBinding (exchange)) },
                                                  { "expires"_member, (double) juce::Time::currentTimeMillis() + stateLifetimeMs },
                                                  { "answers"_member, asked.answered } }));
    const auto encoded = juce::Base64::toBase64 (payload.toRawUTF8(), payload.getNumBytesAsUTF8());

    return object ({ { "resultType"_member, "input_required" },
                     { "inputRequests"_member, requests },
                     { "requestState"_member, encoded + "." + detail::keyedDigest (stateKey, encoded) } });
}

} // namespace varnock::mcp
