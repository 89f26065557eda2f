// Event streams: the session stream of a GET, the listen stream of a stateless
// subscriptions/listen, and what streamGrant and streamFilters tell the host while a stream
// is open: after a revoke, a rotation, a DELETE, a purge and a clear.

#include "ProtocolTesting.h"

#include <JsonText.h>

using namespace varnock::mcp;
using namespace varnock::test;

namespace
{
    const std::string sessionExpired = "-32001 Session expired";
    const std::string unauthenticated = "-32001 Authentication required";
    const std::string invalidSubscriptions = "400 -32602 Invalid resource subscriptions";

    /** What streamGrant says: "ok <credential id>" or "code message". */
    std::string grantOutcome (const Protocol& protocol, const HttpRequest& request)
    {
        try
        {
            return "ok " + protocol.streamGrant (request).id.toStdString();
        }
        catch (const Error& e)
        {
            return std::to_string (e.code) + " " + e.what();
        }
    }

    juce::var listenParams (const juce::var& resourceSubscriptions)
    {
        auto notifications = object ({});

        if (! resourceSubscriptions.isUndefined())
            notifications.getDynamicObject()->setProperty ("resourceSubscriptions", resourceSubscriptions);

        return object ({ { "notifications", notifications } });
    }

    juce::var itemUris (int count)
    {
        juce::Array<juce::var> uris;

        for (int i = 0; i < count; ++i)
            uris.add ("res://items/" + juce::String (i));

        return uris;
    }

    class ProtocolStreams : public ProtocolTest
    {
    protected:
        HttpResponse subscribe (const juce::String& sessionId, const juce::String& method, const juce::String& uri)
        {
            return send (sessionPost (sessionId, rpc (1, method, object ({ { "uri", uri } }))));
        }
    };
}

//==============================================================================
TEST_F (ProtocolStreams, ASessionStreamReportsTheSubscriptionsInOrder)
{
    const auto id = openSession();
    const auto get = sessionRequest ("GET", id, full.token);

    const auto empty = send (get);
    EXPECT_EQ (answerOf (empty), "200 no body");
    EXPECT_EQ (streamOf (empty), R"(stream 1, listen 0, filters {"resourceSubscriptions": []}, requestId null)");
    EXPECT_EQ (empty.sessionId, juce::String());

    subscribe (id, "resources/subscribe", "res://notes");
    subscribe (id, "resources/subscribe", "res://items/z");
    subscribe (id, "resources/subscribe", "res://items/a");

    EXPECT_EQ (streamOf (send (get)),
               R"(stream 1, listen 0, filters {"resourceSubscriptions": ["res://notes", "res://items/z", "res://items/a"]}, requestId null)");
}

TEST_F (ProtocolStreams, ASessionStreamNeedsAnInitializedSessionInSessionMode)
{
    const auto id = openSession (full.token, sessionVersion, false);

    EXPECT_EQ (errorOf (send (sessionRequest ("GET", id, full.token))), "400 -32600 Session is not initialized");

    auto stateless = sessionRequest ("GET", id, full.token);
    stateless.protocolVersion = statelessVersion;
    EXPECT_EQ (answerOf (send (stateless)), "405 no body");
    EXPECT_FALSE (send (stateless).stream);
}

TEST_F (ProtocolStreams, AListenStreamNamesOnlyResourcesTheCredentialCanReadNow)
{
    const auto undefined = juce::var::undefined();

    struct Case { const char* name; juce::String token; juce::var params; std::string outcome; std::string filters; };

    const Case cases[] = {
        { "no resourceSubscriptions", full.token, listenParams (undefined), "200 no body", "[]" },
        { "resourceSubscriptions null", full.token, juce::JSON::parse (R"({"notifications": {"resourceSubscriptions": null}})"),
          "200 no body", "[]" },
        { "repeats and order kept", full.token, listenParams (array ({ "res://notes", "res://items/1", "res://notes" })),
          "200 no body", R"(["res://notes", "res://items/1", "res://notes"])" },
        { "exactly 32 URIs", full.token, listenParams (itemUris (32)), "200 no body", jsonText (itemUris (32)) },
        { "33 URIs", full.token, listenParams (itemUris (33)), invalidSubscriptions, "null" },
        { "a single string", full.token, listenParams ("res://notes"), invalidSubscriptions, "null" },
        { "an object", full.token, listenParams (object ({ { "uri", "res://notes" } })), invalidSubscriptions, "null" },
        { "a number among the URIs", full.token, listenParams (array ({ "res://notes", 5 })), "400 -32602 Invalid resource URI", "null" },
        { "an unknown resource", full.token, listenParams (array ({ "res://nope" })), "400 -32004 Unknown resource", "null" },
        { "a resource this grant may not read", reader.token, listenParams (array ({ "res://drafts" })),
          "403 -32003 Access profile does not permit this operation", "null" },
        { "no notifications", full.token, object ({}), "400 -32602 Missing notification filters", "null" },
        { "notifications as an array", full.token, object ({ { "notifications", array ({}) } }), "400 -32602 Missing notification filters", "null" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto request = statelessPost ("listen-1", "subscriptions/listen", c.params);
        request.authorization = "Bearer " + c.token;
        const auto response = send (request);

        EXPECT_EQ (errorOf (response), c.outcome);
        EXPECT_EQ (jsonText (response.filters["resourceSubscriptions"]), c.filters);
        EXPECT_EQ (response.stream, c.filters != "null");
        EXPECT_EQ (response.listen, c.filters != "null");
        EXPECT_EQ (jsonText (response.requestId), c.filters != "null" ? "\"listen-1\"" : "null");
    }
}

TEST_F (ProtocolStreams, AListenNotificationOpensNothing)
{
    const auto response = send (statelessPost ({}, "subscriptions/listen", listenParams (array ({ "res://notes" }))));

    EXPECT_EQ (answerOf (response), "202 no body");
    EXPECT_FALSE (response.stream);
}

TEST_F (ProtocolStreams, StreamGrantFollowsTheCredentialAndTheSession)
{
    const auto stateless = statelessPost (1, "subscriptions/listen", listenParams (juce::var::undefined()));
    EXPECT_EQ (grantOutcome (protocol, stateless), "ok " + full.grant.id.toStdString());

    const auto id = openSession (editor.token);
    const auto stream = sessionRequest ("GET", id, editor.token);
    EXPECT_EQ (grantOutcome (protocol, stream), "ok " + editor.grant.id.toStdString());

    const auto foreign = sessionRequest ("GET", id, reader.token);
    EXPECT_EQ (grantOutcome (protocol, foreign), sessionExpired);

    const auto uninitialized = openSession (editor.token, previousVersion, false);
    EXPECT_EQ (grantOutcome (protocol, sessionRequest ("GET", uninitialized, editor.token)), sessionExpired);

    // streamGrant leaves the idle time alone.
    protocol.sessions.at (id).lastSeen = 5.0;
    EXPECT_EQ (grantOutcome (protocol, stream), "ok " + editor.grant.id.toStdString());
    EXPECT_EQ (protocol.sessions.at (id).lastSeen, 5.0);
}

TEST_F (ProtocolStreams, StreamGrantFailsOnceTheStreamLosesItsGround)
{
    struct Case { const char* name; std::function<void (const juce::String& sessionId, IssuedCredential& credential)> end; std::string outcome; };

    const Case cases[] = {
        { "the session deleted", [this] (const juce::String& sessionId, IssuedCredential& credential)
          { send (sessionRequest ("DELETE", sessionId, credential.token)); }, sessionExpired },
        { "the sessions cleared", [this] (const juce::String&, IssuedCredential&) { protocol.clearSessions(); }, sessionExpired },
        { "the session purged", [this] (const juce::String& sessionId, IssuedCredential& credential)
          {
              protocol.sessions.at (sessionId).lastSeen -= 3600001.0;
              openSession (credential.token);
          }, sessionExpired },
        { "the credential revoked", [this] (const juce::String&, IssuedCredential& credential)
          { permissions.revoke (credential.grant.id); }, unauthenticated },
        { "the credential rotated", [this] (const juce::String&, IssuedCredential& credential)
          { permissions.rotate (credential.grant.id); }, unauthenticated },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto credential = permissions.create (c.name, Access::edit, false, {});
        const auto id = openSession (credential.token);
        const auto stream = sessionRequest ("GET", id, credential.token);
        ASSERT_EQ (grantOutcome (protocol, stream), "ok " + credential.grant.id.toStdString());

        c.end (id, credential);
        EXPECT_EQ (grantOutcome (protocol, stream), c.outcome);
    }
}

TEST_F (ProtocolStreams, AStatelessStreamStandsOnItsCredentialAlone)
{
    auto credential = permissions.create ("listener", Access::readOnly, false, {});
    auto listen = statelessPost (1, "subscriptions/listen", listenParams (juce::var::undefined()));
    listen.authorization = "Bearer " + credential.token;

    protocol.clearSessions();
    EXPECT_EQ (grantOutcome (protocol, listen), "ok " + credential.grant.id.toStdString());

    permissions.revoke (credential.grant.id);
    EXPECT_EQ (grantOutcome (protocol, listen), unauthenticated);
}

TEST_F (ProtocolStreams, StreamFiltersFollowTheSessionsSubscriptions)
{
    const auto id = openSession();
    const auto stream = sessionRequest ("GET", id, full.token);
    const auto filters = [&] (const HttpRequest& request) { return jsonText (protocol.streamFilters (request)); };

    EXPECT_EQ (filters (stream), R"({"resourceSubscriptions": []})");

    subscribe (id, "resources/subscribe", "res://notes");
    subscribe (id, "resources/subscribe", "res://items/x");
    EXPECT_EQ (filters (stream), R"({"resourceSubscriptions": ["res://notes", "res://items/x"]})");

    subscribe (id, "resources/unsubscribe", "res://notes");
    EXPECT_EQ (filters (stream), R"({"resourceSubscriptions": ["res://items/x"]})");

    EXPECT_EQ (filters (sessionRequest ("GET", {}, full.token)), R"({"resourceSubscriptions": []})");
    EXPECT_EQ (filters (statelessPost (1, "subscriptions/listen", listenParams (array ({ "res://notes" })))),
               R"({"resourceSubscriptions": []})");

    send (sessionRequest ("DELETE", id, full.token));
    EXPECT_EQ (filters (stream), R"({"resourceSubscriptions": []})");
}

TEST_F (ProtocolStreams, StreamMessagesNameTheListenRequestTheyBelongTo)
{
    const auto sessionStream = send (sessionRequest ("GET", openSession(), full.token));
    const auto listenStream = send (statelessPost ("listen-1", "subscriptions/listen", listenParams (array ({ "res://notes" }))));
    const auto numberedListen = send (statelessPost (5, "subscriptions/listen", listenParams (array ({ "res://notes" }))));

    struct Case { const char* name; juce::var message; std::string text; };

    const Case cases[] = {
        { "an update on a session stream", Protocol::resourceUpdated ("res://notes", sessionStream),
          R"({"jsonrpc": "2.0", "method": "notifications/resources/updated", "params": {"uri": "res://notes"}})" },
        { "an update on a listen stream", Protocol::resourceUpdated ("res://notes", listenStream),
          R"({"jsonrpc": "2.0", "method": "notifications/resources/updated", "params": {"uri": "res://notes", )"
          R"("_meta": {"io.modelcontextprotocol/subscriptionId": "listen-1"}}})" },
        { "an update on a listen stream with a numeric id", Protocol::resourceUpdated ("res://notes", numberedListen),
          R"({"jsonrpc": "2.0", "method": "notifications/resources/updated", "params": {"uri": "res://notes", )"
          R"("_meta": {"io.modelcontextprotocol/subscriptionId": 5}}})" },
        { "the acknowledgement of a listen stream", Protocol::listenAcknowledged (listenStream),
          R"({"jsonrpc": "2.0", "method": "notifications/subscriptions/acknowledged", )"
          R"("params": {"_meta": {"io.modelcontextprotocol/subscriptionId": "listen-1"}}})" },
        { "an acknowledgement on a session stream", Protocol::listenAcknowledged (sessionStream),
          R"({"jsonrpc": "2.0", "method": "notifications/subscriptions/acknowledged", "params": {}})" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (jsonText (c.message), c.text);
    }
}
