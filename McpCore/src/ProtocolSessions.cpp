// Protocol versions and modes: the header checks of the stateless mode, and the session table
// with its initialize handshake. Receives admitted requests with their parsed message.

#include "ProtocolInternal.h"

namespace varnock::mcp
{

namespace
{
    constexpr double idleLimitMs = 3600000.0;
    constexpr size_t sessionLimit = 128;

    const char* const notInitialized = "Session is not initialized";

    /** The _meta members that a stateless request must carry. Identifiers are pooled, so
        they are made once. */
    struct MetaKeys
    {
        juce::Identifier protocolVersion, clientInfo, clientCapabilities;
    };

    const MetaKeys& metaKeys()
    {
        const auto prefixed = [] (const char* name) { return juce::Identifier (juce::String (mcpMetaPrefix) + name); };
        static const MetaKeys keys { prefixed ("/protocolVersion"), prefixed ("/clientInfo"), prefixed ("/clientCapabilities") };
        return keys;
    }

    Error unsupportedVersion (const juce::String& requested)
    {
        return Error (codes::unsupportedVersion, "Unsupported protocol version",
                      object ({ { "supported"_member, detail::supportedVersions() }, { "requested"_member, requested } }));
    }

    bool choosesStatelessMode (const detail::Exchange& exchange)
    {
        return exchange.request.protocolVersion == detail::statelessVersion
            || detail::hasMember (exchange.params["_meta"_member], metaKeys().protocolVersion);
    }

    /** The version and method that a stateless request states twice, in its headers and in
        its _meta, must agree, and its _meta must carry the client's capabilities. Its identity
        is optional (clients should send it), but one it gives must be an object. */
    bool metadataAgrees (const detail::Exchange& exchange)
    {
        const auto& meta = exchange.params["_meta"_member];
        const auto& clientInfo = metaKeys().clientInfo;

        return meta[metaKeys().protocolVersion].toString() == exchange.request.protocolVersion
            && exchange.request.methodHeader == exchange.methodName
            && (! detail::hasMember (meta, clientInfo) || meta[clientInfo].getDynamicObject() != nullptr)
            && meta[metaKeys().clientCapabilities].getDynamicObject() != nullptr;
    }

    /** The name the Mcp-Name header must carry for the method, if it must carry one: a task's
        methods name their task only where the server offers tasks. */
    std::optional<juce::String> expectedName (const detail::Exchange& exchange, bool tasksOffered)
    {
        const auto* member = wire::namedBy (exchange.methodName);

        if (member == nullptr || (! tasksOffered && exchange.methodName.startsWith ("tasks/")))
            return std::nullopt;

        return exchange.params[MemberName (member).identifier].toString();
    }

    void checkNameHeader (const detail::Exchange& exchange, bool tasksOffered)
    {
        const auto expected = expectedName (exchange, tasksOffered);

        if (expected.has_value() && wire::decodeName (exchange.request.nameHeader) != *expected)
            throw Error (codes::requestNameMismatch, "Request name header mismatch", {});
    }

    juce::String negotiatedVersion (const juce::var& asked)
    {
        const auto text = asked.toString();
        return text == detail::previousSessionVersion ? text : juce::String (detail::sessionVersion);
    }

    void purgeIdle (std::map<juce::String, Protocol::Session>& sessions, double now)
    {
        for (auto entry = sessions.begin(); entry != sessions.end();)
            entry = now - entry->second.lastSeen > idleLimitMs ? sessions.erase (entry) : std::next (entry);
    }
}

//==============================================================================
const juce::var& detail::declaredCapabilities (const juce::var& params)
{
    return params["_meta"_member][metaKeys().clientCapabilities];
}

bool Protocol::supported (const juce::String& versionText)
{
    return versionText == detail::statelessVersion
        || versionText == detail::sessionVersion
        || versionText == detail::previousSessionVersion;
}

juce::var Protocol::capabilities() const
{
    const auto changeable = registry.changeable();
    const auto listChanged = [changeable] (juce::var capability, Registry::List list)
    {
        if ((changeable & list) != 0)
            capability.getDynamicObject()->setProperty ("listChanged"_member, true);

        return capability;
    };

    auto result = object ({ { "tools"_member, listChanged (object ({}), Registry::toolList) },
                            { "resources"_member, listChanged (object ({ { "subscribe"_member, true } }), Registry::resourceList) },
                            { "prompts"_member, listChanged (object ({}), Registry::promptList) } });

    if (registry.offersCompletions())
        result.getDynamicObject()->setProperty ("completions"_member, object ({}));

    if (registry.offersLogging())
        result.getDynamicObject()->setProperty ("logging"_member, object ({}));

    return result;
}

void Protocol::clearSessions()
{
    const std::lock_guard<std::mutex> guard (lock);
    sessions.clear();
}

//==============================================================================
void Protocol::serveInMode (detail::Exchange& exchange)
{
    const auto& requested = exchange.request.protocolVersion;

    if (requested.isNotEmpty() && ! supported (requested))
        throw unsupportedVersion (requested);

    if (choosesStatelessMode (exchange))
        serveStateless (exchange);
    else
        serveSession (exchange);
}

void Protocol::serveStateless (detail::Exchange& exchange)
{
    const auto& requested = exchange.request.protocolVersion;

    if (exchange.request.method != "POST")
        return exchange.answerWithoutBody (405);

    // This mode has no requests of the server's to answer.
    if (exchange.isResponse)
        throw Error (codes::invalidRequest, "Invalid request", {});

    // Reached without a version header when _meta alone chose this mode.
    if (! supported (requested))
        throw unsupportedVersion (requested);

    if (requested != detail::statelessVersion || ! metadataAgrees (exchange))
        throw Error (codes::requestNameMismatch, "Request metadata headers mismatch", {});

    checkNameHeader (exchange, registry.offersTasks());
    exchange.stateless = true;
    serveMethod (exchange);
}

void Protocol::serveSession (detail::Exchange& exchange)
{
    if (exchange.methodName == "initialize")
        return handshake (exchange);

    if (! admitToSession (exchange))
        return;

    if (exchange.isResponse)
        return deliverResponse (exchange);

    serveMethod (exchange);
}

/** The checks of the session table, made under the lock and with no reference to a session
    kept past it: the session may end while the method runs. What the method's setup needs of
    the session is copied into the exchange meanwhile, so that the request takes the lock once.
    False when the request has had its answer. */
bool Protocol::admitToSession (detail::Exchange& exchange)
{
    const auto& request = exchange.request;
    const std::lock_guard<std::mutex> guard (lock);
    const auto found = request.sessionId.isEmpty() ? sessions.end() : sessions.find (request.sessionId);

    // Another credential's session is answered as if it did not exist.
    if (found == sessions.end() || found->second.digest != exchange.context.grant.digest)
    {
        exchange.answerWithoutBody (404);
        return false;
    }

    if (request.method == "DELETE")
    {
        sessions.erase (found);
        exchange.answerWithoutBody (204);
        return false;
    }

    auto& session = found->second;

    if (request.method == "GET")
    {
        if (! session.initialized)
            throw Error (codes::invalidRequest, notInitialized, {});

        exchange.response.stream = true;
        exchange.response.filters = detail::sessionFilter (session.subscriptions);
        return false;
    }

    if (request.protocolVersion != session.protocolVersion)
        throw Error (codes::invalidRequest, "Session protocol version mismatch", {});

    session.lastSeen = juce::Time::getMillisecondCounterHiRes();

    if (exchange.methodName == "notifications/initialized" && exchange.isNotification())
    {
        session.initialized = true;
        exchange.answerWithoutBody (202);
        return false;
    }

    if (! session.initialized && exchange.methodName != "ping")
        throw Error (codes::invalidRequest, notInitialized, {});

    exchange.sessionLogLevel = session.leastLogLevel;
    exchange.sessionCapabilities = session.clientCapabilities;
    return true;
}

/** Opens a session. The version comes from the params alone (a client of the session era
    asks there), and idle sessions make room before the cap is judged. */
void Protocol::handshake (detail::Exchange& exchange)
{
    const auto negotiated = negotiatedVersion (exchange.params["protocolVersion"_member]);
    const auto result = object ({ { "protocolVersion"_member, negotiated },
                                  { "serverInfo"_member, object ({ { "name"_member, name }, { "version"_member, version } }) },
                                  { "capabilities"_member, capabilities() } });
    const auto id = secureToken();

    {
        // The purge, the cap and the new entry are one step, or racing handshakes could pass the cap.
        const std::lock_guard<std::mutex> guard (lock);
        const auto now = juce::Time::getMillisecondCounterHiRes();

        purgeIdle (sessions, now);

        if (sessions.size() >= sessionLimit)
            return exchange.answerWithoutBody (429);

        sessions[id] = Session { exchange.context.grant.digest, negotiated, false, now, {}, LogLevel::debug, exchange.params["capabilities"_member] };
    }

    exchange.response.body = object ({ { "jsonrpc"_member, "2.0" }, { "id"_member, exchange.responseId }, { "result"_member, result } });
    exchange.response.sessionId = id;
}

} // namespace varnock::mcp
