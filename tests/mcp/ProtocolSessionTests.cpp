// The session mode: a whole conversation in each session version, the handshake's
// negotiation, version and initialization checks, sessions that belong to one credential,
// the cap of 128 with the idle purge, and the header checks of the stateless mode.

#include "ProtocolTesting.h"

#include <JsonText.h>

using namespace varnock::mcp;
using namespace varnock::test;

namespace
{
    const std::string notInitialized = "400 -32600 Session is not initialized";
    const std::string versionMismatch = "400 -32600 Session protocol version mismatch";
    const std::string metadataMismatch = "400 -32020 Request metadata headers mismatch";
    const std::string nameMismatch = "400 -32020 Request name header mismatch";
    const std::string malformedName = "400 -32020 Malformed request name header";

    constexpr double hourMs = 3600000.0;

    juce::var initializeParams (const juce::var& version)
    {
        return object ({ { "protocolVersion", version }, { "capabilities", object ({}) },
                         { "clientInfo", object ({ { "name", "c" }, { "version", "1" } }) } });
    }

    class ProtocolSessions : public ProtocolTest
    {
    protected:
        Protocol::Session& session (const juce::String& id) { return protocol.sessions.at (id); }
    };
}

//==============================================================================
TEST_F (ProtocolSessions, WholeConversationInEachSessionVersion)
{
    for (const auto& version : { sessionVersion, previousVersion })
    {
        SCOPED_TRACE (version);

        const auto opened = send (post (rpc (1, "initialize", initializeParams (version))));
        EXPECT_EQ (answerOf (opened),
                   "200 {\"jsonrpc\": \"2.0\", \"id\": 1, \"result\": {\"protocolVersion\": \"" + version.toStdString() + "\", "
                   "\"serverInfo\": {\"name\": \"Quillmore Test Host\", \"version\": \"9.8.7\"}, "
                   "\"capabilities\": {\"tools\": {}, \"resources\": {\"subscribe\": true}, \"prompts\": {}}}}");

        const auto id = opened.sessionId;
        const auto in = [&] (const juce::String& body) { return send (sessionPost (id, body, version)); };

        EXPECT_EQ (answerOf (in (rpc (2, "ping"))), R"(200 {"jsonrpc": "2.0", "id": 2, "result": {}})");
        EXPECT_EQ (errorOf (in (rpc (3, "tools/list"))), notInitialized);
        EXPECT_EQ (answerOf (in (rpc ({}, "notifications/initialized"))), "202 no body");

        EXPECT_EQ (jsonText (in (rpc (4, "tools/list")).body["result"]["tools"][0]["name"]), "\"arguments\"");
        EXPECT_EQ (answerOf (in (rpc ("five", "tools/call", object ({ { "name", "echo" }, { "arguments", object ({ { "text", "hi" } }) } })))),
                   "200 {\"jsonrpc\": \"2.0\", \"id\": \"five\", \"result\": {\"content\": [{\"type\": \"text\", "
                   "\"text\": \"{\\r\\n  \\\"text\\\": \\\"hi\\\"\\r\\n}\"}], \"structuredContent\": {\"text\": \"hi\"}, \"isError\": false}}");
        EXPECT_EQ (answerOf (in (rpc (6, "resources/read", object ({ { "uri", "res://items/7" } })))),
                   "200 {\"jsonrpc\": \"2.0\", \"id\": 6, \"result\": {\"contents\": [{\"uri\": \"res://items/7\", "
                   "\"mimeType\": \"application/json\", \"text\": \"{\\r\\n  \\\"item\\\": \\\"7\\\"\\r\\n}\"}]}}");
        EXPECT_EQ (answerOf (in (rpc (7, "prompts/get", object ({ { "name", "greet" } })))),
                   R"(200 {"jsonrpc": "2.0", "id": 7, "result": {"description": "Greets", )"
                   R"("messages": [{"role": "user", "content": {"type": "text", "text": "Say hello"}}]}})");
        EXPECT_EQ (answerOf (in (rpc (8, "resources/subscribe", object ({ { "uri", "res://notes" } })))),
                   R"(200 {"jsonrpc": "2.0", "id": 8, "result": {}})");

        const auto stream = send (sessionRequest ("GET", id, full.token));
        EXPECT_EQ (answerOf (stream), "200 no body");
        EXPECT_EQ (streamOf (stream), R"(stream 1, listen 0, filters {"resourceSubscriptions": ["res://notes"]}, requestId null)");

        EXPECT_EQ (answerOf (send (sessionRequest ("DELETE", id, full.token))), "204 no body");
        EXPECT_EQ (answerOf (in (rpc (9, "ping"))), "404 no body");
        EXPECT_EQ (answerOf (send (sessionRequest ("GET", id, full.token))), "404 no body");
        EXPECT_EQ (answerOf (send (sessionRequest ("DELETE", id, full.token))), "404 no body");
        EXPECT_EQ (sessionTable(), "");
    }
}

TEST_F (ProtocolSessions, HandshakeNegotiatesFromTheParamsAlone)
{
    struct Case { const char* name; juce::var asked; juce::String header; juce::String negotiated; };

    const Case cases[] = {
        { "the current session version", sessionVersion, {}, sessionVersion },
        { "the previous session version", previousVersion, {}, previousVersion },
        { "the stateless version", statelessVersion, {}, sessionVersion },
        { "an unknown version", "2024-11-05", {}, sessionVersion },
        { "no version", juce::var(), {}, sessionVersion },
        { "a number", 20250618, {}, sessionVersion },
        { "the header names another version", sessionVersion, previousVersion, sessionVersion },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        protocol.clearSessions();

        auto request = post (rpc (1, "initialize", initializeParams (c.asked)));
        request.protocolVersion = c.header;
        const auto response = send (request);

        EXPECT_EQ (response.body["result"]["protocolVersion"].toString(), c.negotiated);
        EXPECT_EQ (sessionTable(), response.sessionId.toStdString() + " full " + c.negotiated.toStdString() + " new "
                                   + juce::String (session (response.sessionId).lastSeen, 3).toStdString() + " []\n");
        EXPECT_EQ (response.sessionId.length(), 64);
        EXPECT_TRUE (response.sessionId.containsOnly ("0123456789abcdef"));
    }
}

TEST_F (ProtocolSessions, HandshakeNeedsNoIdAndIgnoresTheSessionHeader)
{
    const auto first = openSession();

    auto again = sessionPost (first, rpc ({}, "initialize", initializeParams (previousVersion)), {});
    const auto response = send (again);

    EXPECT_EQ (jsonText (response.body["id"]), "null");
    EXPECT_NE (response.sessionId, first);
    EXPECT_EQ (protocol.sessions.size(), 2u);
    EXPECT_TRUE (session (first).initialized);
}

TEST_F (ProtocolSessions, HandshakeIgnoresCancellation)
{
    cancelled = true;
    EXPECT_EQ (send (post (rpc (1, "initialize", initializeParams (sessionVersion)))).status, 200);
}

TEST_F (ProtocolSessions, RequestsMustRepeatTheNegotiatedVersion)
{
    const auto id = openSession (full.token, previousVersion);
    session (id).lastSeen = 5.0;
    const auto before = sessionTable();

    struct Case { const char* name; juce::String header; std::string outcome; };

    const Case cases[] = {
        { "no version header", {}, versionMismatch },
        { "the other session version", sessionVersion, versionMismatch },
        { "an unknown version", "2025-06-19", "400 -32022 Unsupported protocol version" },
        { "the version with a trailing space", previousVersion + " ", "400 -32022 Unsupported protocol version" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (errorOf (send (sessionPost (id, rpc (1, "ping"), c.header))), c.outcome);
        EXPECT_EQ (sessionTable(), before);
    }

    EXPECT_EQ (errorOf (send (sessionPost (id, rpc (1, "ping"), previousVersion))), "200 ok");
    EXPECT_GT (session (id).lastSeen, 5.0);
}

TEST_F (ProtocolSessions, UnsupportedVersionsNameTheSupportedOnes)
{
    auto request = post (rpc ("v", "tools/list"));
    request.protocolVersion = "2024-11-05";

    EXPECT_EQ (answerOf (send (request)),
               R"(400 {"jsonrpc": "2.0", "id": "v", "error": {"code": -32022, "message": "Unsupported protocol version", )"
               R"("data": {"supported": ["2026-07-28", "2025-11-25", "2025-06-18"], "requested": "2024-11-05"}}})");
    EXPECT_EQ (sessionTable(), "");
}

TEST_F (ProtocolSessions, OnlyPingIsServedBeforeTheClientIsInitialized)
{
    const auto id = openSession (full.token, sessionVersion, false);

    struct Case { const char* name; HttpRequest request; std::string outcome; };

    const Case cases[] = {
        { "ping", sessionPost (id, rpc (1, "ping")), "200 ok" },
        { "a listing", sessionPost (id, rpc (2, "tools/list")), notInitialized },
        { "the initialized notification sent as a request", sessionPost (id, rpc (3, "notifications/initialized")), notInitialized },
        { "another notification", sessionPost (id, rpc ({}, "notifications/cancelled")), notInitialized },
        { "the event stream", sessionRequest ("GET", id, full.token), notInitialized },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (errorOf (send (c.request)), c.outcome);
        EXPECT_FALSE (session (id).initialized);
    }

    EXPECT_EQ (answerOf (send (sessionRequest ("DELETE", id, full.token))), "204 no body");
    EXPECT_EQ (sessionTable(), "");
}

TEST_F (ProtocolSessions, ASessionServesOnlyTheCredentialThatOpenedIt)
{
    const auto id = openSession (editor.token);
    const auto before = sessionTable();

    auto foreign = sessionPost (id, rpc (1, "ping"));
    EXPECT_EQ (answerOf (send (foreign)), "404 no body");
    EXPECT_EQ (answerOf (send (sessionRequest ("GET", id, full.token))), "404 no body");
    EXPECT_EQ (answerOf (send (sessionRequest ("DELETE", id, reader.token))), "404 no body");
    EXPECT_EQ (sessionTable(), before);

    foreign.authorization = "Bearer " + editor.token;
    EXPECT_EQ (errorOf (send (foreign)), "200 ok");
}

TEST_F (ProtocolSessions, ARotatedCredentialLosesItsSessions)
{
    const auto id = openSession (editor.token);
    const auto token = permissions.rotate (editor.grant.id);

    auto request = sessionPost (id, rpc (1, "ping"));
    request.authorization = "Bearer " + token;
    EXPECT_EQ (answerOf (send (request)), "404 no body");
}

TEST_F (ProtocolSessions, UnknownAndEndedSessionIdsFindNothing)
{
    const auto id = openSession();
    const auto cleared = openSession();
    protocol.clearSessions();
    const auto live = openSession();

    struct Case { const char* name; juce::String id; };

    const Case cases[] = {
        { "no session header", {} },
        { "an id never issued", juce::String::repeatedString ("0", 64) },
        { "the id in capitals", live.toUpperCase() },
        { "an id ended by clearing", cleared },
        { "an id ended by clearing, reused", id },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        EXPECT_EQ (answerOf (send (sessionPost (c.id, rpc (1, "ping")))), "404 no body");
        EXPECT_EQ (answerOf (send (sessionRequest ("GET", c.id, full.token))), "404 no body");
        EXPECT_EQ (answerOf (send (sessionRequest ("DELETE", c.id, full.token))), "404 no body");
    }

    EXPECT_EQ (protocol.sessions.size(), 1u);
}

TEST_F (ProtocolSessions, TheTableHoldsAtMost128SessionsAndPurgesIdleOnesAtInitialize)
{
    juce::StringArray ids;

    for (int i = 0; i < 128; ++i)
        ids.add (openSession (full.token, sessionVersion, false));

    // Idle for 59 minutes: still live, so there is no room.
    session (ids[0]).lastSeen -= hourMs - 60000.0;
    const auto before = sessionTable();

    const auto refused = send (post (rpc (1, "initialize", initializeParams (sessionVersion))));
    EXPECT_EQ (answerOf (refused), "429 no body");
    EXPECT_EQ (refused.sessionId, juce::String());
    EXPECT_EQ (sessionTable(), before);

    // Idle for over an hour: purged at the next initialize, which then finds room.
    session (ids[1]).lastSeen -= hourMs + 1000.0;
    session (ids[2]).lastSeen -= hourMs + 1000.0;

    const auto opened = send (post (rpc (2, "initialize", initializeParams (sessionVersion))));
    EXPECT_EQ (opened.status, 200);
    EXPECT_EQ (protocol.sessions.size(), 127u);
    EXPECT_EQ (protocol.sessions.count (ids[1]) + protocol.sessions.count (ids[2]), 0u);
    EXPECT_EQ (protocol.sessions.count (ids[0]) + protocol.sessions.count (opened.sessionId), 2u);
}

TEST_F (ProtocolSessions, IdleSessionsServeUntilAnInitializePurgesThem)
{
    const auto id = openSession();
    session (id).lastSeen -= 2 * hourMs;

    EXPECT_EQ (errorOf (send (sessionPost (id, rpc (1, "ping")))), "200 ok");
    EXPECT_GT (juce::Time::getMillisecondCounterHiRes() - session (id).lastSeen, -1.0);
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - session (id).lastSeen, hourMs);

    session (id).lastSeen -= 2 * hourMs;
    openSession();
    EXPECT_EQ (protocol.sessions.count (id), 0u);
    EXPECT_EQ (answerOf (send (sessionPost (id, rpc (2, "ping")))), "404 no body");
}

TEST_F (ProtocolSessions, OnlyAcceptedPostsCountAsActivity)
{
    const auto id = openSession();
    session (id).lastSeen = 5.0;

    send (sessionRequest ("GET", id, full.token));
    EXPECT_EQ (session (id).lastSeen, 5.0);

    send (sessionPost (id, rpc (1, "ping"), previousVersion));
    EXPECT_EQ (session (id).lastSeen, 5.0);

    // A POST that passed the version check counts, even when its method then fails.
    EXPECT_EQ (errorOf (send (sessionPost (id, rpc (2, "prompts/get", object ({ { "name", "nope" } }))))), "400 -32602 Unknown prompt");
    EXPECT_GT (session (id).lastSeen, 5.0);
}

//==============================================================================
TEST_F (ProtocolSessions, StatelessRequestsStateTheirVersionMethodAndClientTwice)
{
    const auto call = statelessPost (1, "tools/call", object ({ { "name", "echo" }, { "arguments", object ({ { "text", "hi" } }) } }));
    const auto prefix = juce::String (mcpMetaPrefix);

    const auto withMeta = [&] (const juce::String& member, const juce::var& value)
    {
        auto request = call;
        auto message = juce::JSON::parse (request.body);
        auto meta = message["params"]["_meta"];

        if (value.isUndefined())
            meta.getDynamicObject()->removeProperty (prefix + member);
        else
            meta.getDynamicObject()->setProperty (prefix + member, value);

        request.body = toCompactJson (message);
        return request;
    };

    const auto withHeaders = [&] (const juce::String& version, const juce::String& method)
    {
        auto request = call;
        request.protocolVersion = version;
        request.methodHeader = method;
        return request;
    };

    auto metaArray = call;
    metaArray.body = rpc (1, "tools/call", object ({ { "name", "echo" }, { "_meta", array ({ 1 }) } }));

    struct Case { const char* name; HttpRequest request; std::string outcome; };

    const juce::var removed = juce::var::undefined();

    const Case cases[] = {
        { "everything stated", call, "200 ok" },
        { "no version header, _meta choosing the mode", withHeaders ({}, "tools/call"), "400 -32022 Unsupported protocol version" },
        { "a session version header", withHeaders (sessionVersion, "tools/call"), metadataMismatch },
        { "no method header", withHeaders (statelessVersion, {}), metadataMismatch },
        { "another method header", withHeaders (statelessVersion, "tools/list"), metadataMismatch },
        { "the method header in capitals", withHeaders (statelessVersion, "Tools/call"), metadataMismatch },
        { "_meta naming another version", withMeta ("/protocolVersion", sessionVersion), metadataMismatch },
        { "_meta without the version", withMeta ("/protocolVersion", removed), metadataMismatch },
        { "_meta without client information, which is optional", withMeta ("/clientInfo", removed), "200 ok" },
        { "client information as null", withMeta ("/clientInfo", juce::var()), metadataMismatch },
        { "client information as an array", withMeta ("/clientInfo", array ({})), metadataMismatch },
        { "client information as text", withMeta ("/clientInfo", "c"), metadataMismatch },
        { "_meta without client capabilities", withMeta ("/clientCapabilities", removed), metadataMismatch },
        { "client capabilities as null", withMeta ("/clientCapabilities", juce::var()), metadataMismatch },
        { "_meta as an array", metaArray, metadataMismatch },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (errorOf (send (c.request)), c.outcome);
    }

    EXPECT_EQ (sessionTable(), "");
}

TEST_F (ProtocolSessions, AStatelessRequestWithoutAVersionHeaderNamesAnEmptyRequest)
{
    auto request = statelessPost (1, "ping");
    request.protocolVersion = {};

    EXPECT_EQ (jsonText (send (request).body["error"]["data"]),
               R"({"supported": ["2026-07-28", "2025-11-25", "2025-06-18"], "requested": ""})");
}

TEST_F (ProtocolSessions, StatelessGetAndDeleteAreNotAllowed)
{
    const auto id = openSession();

    for (const auto& method : { "GET", "DELETE" })
    {
        SCOPED_TRACE (method);
        auto request = sessionRequest (method, id, full.token);
        request.protocolVersion = statelessVersion;
        EXPECT_EQ (answerOf (send (request)), "405 no body");
    }

    EXPECT_EQ (protocol.sessions.count (id), 1u);
}

TEST_F (ProtocolSessions, TheNameHeaderMustSpellTheNamedToolPromptOrResource)
{
    const auto cafe = juce::String::fromUTF8 ("caf\xc3\xa9 \xe2\x82\xac");

    struct Case { const char* name; juce::String method; juce::var params; juce::String header; std::string outcome; };

    const auto echo = object ({ { "name", "echo" }, { "arguments", object ({ { "text", "hi" } }) } });
    const auto notes = object ({ { "uri", "res://notes" } });
    const auto greet = object ({ { "name", "greet" } });

    const Case cases[] = {
        { "the plain name", "tools/call", echo, "echo", "200 ok" },
        { "the wrapped name", "tools/call", echo, wrappedName ("echo"), "200 ok" },
        { "a wrapped name beyond ASCII", "tools/call", object ({ { "name", cafe } }), wrappedName (cafe), "200 ok" },
        { "the plain URI of a read", "resources/read", notes, "res://notes", "200 ok" },
        { "the wrapped name of a prompt", "prompts/get", greet, wrappedName ("greet"), "200 ok" },
        { "no header", "tools/call", echo, {}, nameMismatch },
        { "the name in capitals", "tools/call", echo, "Echo", nameMismatch },
        { "the name of a read's resource, not its URI", "resources/read", notes, "Notes", nameMismatch },
        { "the prefix without the suffix is taken as it stands", "tools/call", echo, "=?base64?ZWNobw==", nameMismatch },
        { "prefix and suffix overlapping are taken as they stand", "tools/call", object ({ { "name", "=?base64?=" } }), "=?base64?=",
          "400 -32602 Unknown tool: =?base64?=" },
        { "a wrapped empty name", "tools/call", echo, "=?base64?" "?=", nameMismatch },
        { "Base64 cut short", "tools/call", echo, "=?base64?ZWNobw?=", malformedName },
        { "characters outside Base64", "tools/call", echo, "=?base64?ZW!obw==?=", malformedName },
        { "padding at the start", "tools/call", echo, "=?base64?==ZWNo?=", malformedName },
        { "bytes that are not UTF-8", "tools/call", echo, "=?base64?//4=?=", malformedName },
        { "a NUL after the name", "tools/call", echo, "=?base64?ZWNobwB4?=", malformedName },
        { "a wrapped name beyond ASCII, compared unwrapped", "tools/call", object ({ { "name", cafe } }), cafe, "200 ok" },
        { "methods without a name ignore the header", "tools/list", juce::var(), "anything", "200 ok" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto request = statelessPost (1, c.method, c.params);
        request.nameHeader = c.header;
        EXPECT_EQ (errorOf (send (request)), c.outcome);
    }
}

TEST_F (ProtocolSessions, WholeStatelessConversationLeavesTheSessionTableAlone)
{
    EXPECT_EQ (answerOf (send (statelessPost ("d", "server/discover"))),
               R"(200 {"jsonrpc": "2.0", "id": "d", "result": {"_meta": {"io.modelcontextprotocol/serverInfo": )"
               R"({"name": "Quillmore Test Host", "version": "9.8.7"}}, "capabilities": {"tools": {}, "resources": {"subscribe": true}, )"
               R"("prompts": {}}, "supportedVersions": ["2026-07-28", "2025-11-25", "2025-06-18"], "resultType": "complete", )"
               R"("ttlMs": 0, "cacheScope": "private"}})");
    EXPECT_EQ (answerOf (send (statelessPost ({}, "notifications/initialized"))), "202 no body");
    EXPECT_EQ (jsonText (send (statelessPost (2, "prompts/list")).body["result"]),
               R"({"prompts": [{"name": "greet", "description": "Greets"}], "resultType": "complete", "ttlMs": 0, "cacheScope": "private"})");
    EXPECT_EQ (jsonText (send (statelessPost (3, "tools/call", object ({ { "name", "write" } }))).body["result"]),
               R"({"content": [{"type": "text", "text": "{\r\n  \"done\": true\r\n}"}], "structuredContent": {"done": true}, )"
               R"("isError": false, "resultType": "complete"})");
    EXPECT_EQ (jsonText (send (statelessPost (4, "resources/read", object ({ { "uri", "res://notes" } }))).body["result"]),
               R"({"contents": [{"uri": "res://notes", "mimeType": "application/json", "text": "{\r\n  \"n\": 1\r\n}"}], )"
               R"("resultType": "complete", "ttlMs": 0, "cacheScope": "private"})");

    const auto listen = send (statelessPost (5, "subscriptions/listen",
                                             object ({ { "notifications", object ({ { "resourceSubscriptions", array ({ "res://notes" }) } }) } })));
    EXPECT_EQ (answerOf (listen), "200 no body");
    EXPECT_EQ (streamOf (listen), R"(stream 1, listen 1, filters {"resourceSubscriptions": ["res://notes"]}, requestId 5)");
    EXPECT_EQ (sessionTable(), "");
}
