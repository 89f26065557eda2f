// HTTP admission: who may come in and what the transport must look like, and the one place
// where every failure of the later layers becomes an HTTP status and a JSON-RPC error body.

#include "ProtocolInternal.h"
#include "Tasks.h"
#include "JsonInternal.h"

#include <cstring>
#include <limits>

namespace varnock::mcp
{

namespace
{
    const juce::String bearerPrefix ("Bearer ");

    /** A listener that builds its strings from raw bytes can hand over text that is not UTF-8,
        which JUCE's string functions read past the end of; such a request is refused before
        any of its fields is read as text. The check reads each field's bytes up to its
        terminator, never JUCE's character count, which walks malformed text the same unsafe way. */
    bool holdsOnlyUtf8 (const HttpRequest& request)
    {
        for (const auto* field : { &request.method, &request.host, &request.origin, &request.authorization,
                                   &request.protocolVersion, &request.sessionId, &request.methodHeader,
                                   &request.nameHeader, &request.contentType, &request.accept, &request.lastEventId,
                                   &request.body })
            if (! detail::isWellFormedUtf8 (field->toRawUTF8()))
                return false;

        return true;
    }

    bool isLoopbackAuthority (const juce::String& authority, int port)
    {
        const auto portText = juce::String (port);
        return authority == "127.0.0.1:" + portText || authority == "localhost:" + portText;
    }

    bool isPermittedOrigin (const juce::String& origin, int port)
    {
        static const juce::String scheme ("http://");

        return origin.isEmpty()
            || (origin.startsWith (scheme) && isLoopbackAuthority (origin.substring (scheme.length()), port));
    }

    juce::String mediaType (const juce::String& contentType)
    {
        return contentType.upToFirstOccurrenceOf (";", false, false).trim();
    }

    /** The bodiless answer a request earns before any JSON is read, if any. */
    std::optional<int> transportRefusal (const HttpRequest& request)
    {
        const auto isPost = request.method == "POST";

        if (! isPost && request.method != "GET" && request.method != "DELETE")
            return 405;

        if (std::strlen (request.body.toRawUTF8()) > (size_t) limits::payloadBytes)
            return 413;

        if (isPost && mediaType (request.contentType) != "application/json")
            return 415;

        // Answers may come as JSON or as an event stream, so a client must take both. The
        // field is well-formed UTF-8 by now, so a search of its bytes finds what a search of
        // its characters would.
        const auto* accept = request.accept.toRawUTF8();

        if (isPost && ! (std::strstr (accept, "application/json") != nullptr && std::strstr (accept, "text/event-stream") != nullptr))
            return 406;

        return std::nullopt;
    }

    bool isIdValue (const juce::var& id)
    {
        return id.isString() || id.isInt() || id.isInt64();
    }

    /** The client's answer to a request of the server's: an id, and a result or an error. */
    bool isResponseEnvelope (const juce::var& message)
    {
        const auto& error = message["error"_member];

        // Asked of every message: a request, which has a method, is told apart first.
        return message.getDynamicObject() != nullptr
            && ! detail::hasMember (message, "method"_member)
            && message["jsonrpc"_member].toString() == "2.0"
            && isIdValue (message["id"_member])
            && detail::hasMember (message, "result"_member) != detail::hasMember (message, "error"_member)
            && (! detail::hasMember (message, "error"_member)
                || (error.getDynamicObject() != nullptr && (error["code"_member].isInt() || error["code"_member].isInt64())
                    && error["message"_member].isString()));
    }

    bool isEnvelope (const juce::var& message)
    {
        return message.getDynamicObject() != nullptr
            && message["jsonrpc"_member].toString() == "2.0"
            && message["method"_member].isString()
            && (! detail::hasMember (message, "id"_member) || isIdValue (message["id"_member]))
            && (! detail::hasMember (message, "params"_member) || message["params"_member].getDynamicObject() != nullptr);
    }

    /** Parses the body, which admission found to be well-formed UTF-8, and keeps its id
        before the envelope is judged, so that even an "Invalid request" answer names the
        request it refuses. */
    void readMessage (detail::Exchange& exchange)
    {
        exchange.message = detail::parseWellFormedBounded (exchange.request.body);
        exchange.responseId = exchange.message["id"_member];

        exchange.isResponse = isResponseEnvelope (exchange.message);

        if (! isEnvelope (exchange.message) && ! exchange.isResponse)
            throw Error (codes::invalidRequest, "Invalid request", {});

        exchange.methodName = exchange.message["method"_member].toString();

        if (detail::hasMember (exchange.message, "params"_member))
            exchange.params = exchange.message["params"_member];
    }

    int statusOf (const Error& error)
    {
        switch (error.code)
        {
            case codes::authenticationRequired: return 401;
            case codes::notPermitted: return 403;
            default:     return 400;
        }
    }

    /** A fresh answer that carries nothing but the error, whatever the failed layer had set. */
    HttpResponse errorAnswer (int status, juce::var body)
    {
        HttpResponse response;
        response.status = status;
        response.body = std::move (body);
        return response;
    }

    HttpResponse errorAnswer (const juce::var& id, const Error& e)
    {
        return errorAnswer (statusOf (e), Protocol::error (id, e.code, juce::String::fromUTF8 (e.what()), e.data));
    }
}

//==============================================================================
juce::var detail::supportedVersions()
{
    return array ({ statelessVersion, sessionVersion, previousSessionVersion });
}

juce::String detail::bearerToken (const juce::String& authorization)
{
    return authorization.substring (bearerPrefix.length());
}

bool detail::hasMember (const juce::var& value, const juce::Identifier& member)
{
    const auto* members = value.getDynamicObject();
    return members != nullptr && members->hasProperty (member);
}

//==============================================================================
Protocol::Protocol (Registry& registryIn, Permissions& permissionsIn, juce::String nameIn, juce::String versionIn)
    : registry (registryIn), permissions (permissionsIn), name (std::move (nameIn)), version (std::move (versionIn)),
      stateKey (secureToken()), tasks (std::make_unique<detail::TaskTable>())
{
}

HttpResponse Protocol::dispatch (const HttpRequest& request, Context& context)
{
    HttpResponse response;
    detail::Exchange exchange (request, context, response);
    return serve (exchange, false);
}

HttpResponse Protocol::dispatch (const HttpRequest& request, const AdmittedHead& admitted, Context& context)
{
    HttpResponse response;
    detail::Exchange exchange (request, context, response);
    context.grant = admitted.grant();
    return serve (exchange, true);
}

std::variant<HttpResponse, AdmittedHead> Protocol::admitHead (const HttpRequest& request) const
{
    const std::atomic<bool> notCancelled { false };
    Context context (notCancelled, std::numeric_limits<double>::infinity());
    HttpResponse response;
    detail::Exchange exchange (request, context, response);

    try
    {
        admitHeaders (exchange);
        return AdmittedHead (std::move (context.grant));
    }
    catch (const Error& e)
    {
        return errorAnswer (exchange.responseId, e);
    }
}

AdmittedHead Protocol::admitLocalPeer (Grant grant)
{
    return AdmittedHead (std::move (grant));
}

HttpResponse Protocol::serve (detail::Exchange& exchange, bool admitted)
{
    auto& response = exchange.response;

    try
    {
        if (admitted ? admitTransport (exchange) : admit (exchange))
        {
            serveInMode (exchange);
            attachEventStream (exchange);
        }
    }
    catch (const Error& e)
    {
        response = errorAnswer (exchange.responseId, e);
    }
    catch (const std::exception&)
    {
        response = errorAnswer (500, error (exchange.responseId, codes::internalError, "Internal error", {}));
    }

    return response;
}

/** Runs the admission checks; false when the request has had its bodiless answer. The order
    is part of the contract: Host and Origin come before the credential, so that a page that
    rebinds a name to the loopback address learns nothing about tokens, and the credential
    comes before everything a client might probe. */
bool Protocol::admit (detail::Exchange& exchange) const
{
    admitHeaders (exchange);
    return admitTransport (exchange);
}

/** The checks that follow the credential's; false when the request has had its bodiless answer. */
bool Protocol::admitTransport (detail::Exchange& exchange) const
{
    const auto& request = exchange.request;

    if (const auto refusal = transportRefusal (request))
    {
        exchange.answerWithoutBody (*refusal);
        return false;
    }

    if (request.method == "POST")
        readMessage (exchange);

    // A response is taken only while a request of the server's awaits one; any other is no
    // envelope of a request, as ever.
    if (exchange.isResponse && ! awaitsResponses())
        throw Error (codes::invalidRequest, "Invalid request", {});

    return true;
}

void Protocol::admitHeaders (detail::Exchange& exchange) const
{
    const auto& request = exchange.request;

    if (! holdsOnlyUtf8 (request))
        throw Error (codes::invalidRequest, "Invalid request", {});

    if (! isLoopbackAuthority (request.host, port))
        throw Error (codes::notPermitted, "Host is not permitted", {});

    if (! isPermittedOrigin (request.origin, port))
        throw Error (codes::notPermitted, "Origin is not permitted", {});

    if (! request.authorization.startsWith (bearerPrefix))
        throw Error (codes::authenticationRequired, "Authentication required", {});

    exchange.context.grant = permissions.authenticate (detail::bearerToken (request.authorization));
}

} // namespace varnock::mcp
