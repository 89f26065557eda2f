// The example host's /mcp endpoint over raw HTTP: plain and streamed answers, cancellation of
// running calls, deadlines, and the event streams of both modes.

#include "HostTesting.h"

#include <JsonText.h>

#include <gtest/gtest.h>

namespace varnock::test
{
namespace
{
    using mcp::array;
    using mcp::object;

    const std::string plainHead = "Content-Type: application/json\r\nContent-Length: ";
    const std::string streamHead = "Content-Type: text/event-stream\r\nCache-Control: no-store\r\nConnection: close\r\n";
    const juce::String statelessMetaPrefix = juce::String (mcp::mcpMetaPrefix) + "/";

    std::string toolCall (int id, const juce::String& name, const juce::var& arguments)
    {
        return message (id, "tools/call", object ({ { "name", name }, { "arguments", arguments } }));
    }

    std::string countSlowly (int id, int steps, int stepMs)
    {
        return toolCall (id, "count_slowly", object ({ { "steps", steps }, { "stepMs", stepMs } }));
    }

    /** The event a tool call's answer is when the call ended in an error result. */
    std::string errorResult (int id, const juce::String& text)
    {
        return normalisedJson ("{\"jsonrpc\": \"2.0\", \"id\": " + juce::String (id)
            + ", \"result\": {\"content\": [{\"type\": \"text\", \"text\": \"" + text + "\"}], \"isError\": true}}");
    }

    std::string countedResult (int id, int steps)
    {
        return normalisedJson ("{\"jsonrpc\": \"2.0\", \"id\": " + juce::String (id)
            + ", \"result\": {\"content\": [{\"type\": \"text\", \"text\": \"{\\r\\n  \\\"counted\\\": " + juce::String (steps)
            + "\\r\\n}\"}], \"structuredContent\": {\"counted\": " + juce::String (steps) + "}, \"isError\": false}}");
    }

    std::string structuredContentOf (const std::string& body)
    {
        return jsonText (mcp::parseBounded (juce::String (body))["result"]["structuredContent"]);
    }

    class Endpoint : public ::testing::Test
    {
    protected:
        std::string post (const std::string& body, const std::string& sessionId)
        {
            return postRequest (host.port(), token, body, sessionHeaders (sessionId));
        }

        /** Starts a call on its own connection and waits until its answer has become a stream. */
        std::unique_ptr<RawConnection> startLongCall (const std::string& body)
        {
            auto connection = std::make_unique<RawConnection> (host.port());
            connection->send (post (body, session));
            EXPECT_TRUE (connection->waitFor (streamHead + "\r\n"));
            return connection;
        }

        HostProcess host { { "--keepalive-ms", "200" } };
        const std::string token = host.token();
        const std::string session = openSession (host.port(), token);
    };
}

TEST_F (Endpoint, QuickAnswerIsPlainJsonFramedByContentLength)
{
    const auto answer = split (roundTrip (host.port(), post (toolCall (2, "list_objects", object ({})), session)));

    EXPECT_EQ (answer.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ (answer.head, plainHead + std::to_string (answer.body.size()) + "\r\nConnection: close\r\n");
    EXPECT_EQ (structuredContentOf (answer.body),
               R"({"objects": [{"type": "number", "name": "answer", "value": "42"}, )"
               R"({"type": "text", "name": "greeting", "value": "Hello from the example host"}]})");
}

TEST_F (Endpoint, LongCallSwitchesToAnEventStreamThatEndsWithItsAnswer)
{
    const auto answer = split (roundTrip (host.port(), post (countSlowly (7, 25, 100), session)));

    EXPECT_EQ (answer.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ (answer.head, streamHead);
    EXPECT_NE (answer.body.find (": keep-alive\n\n"), std::string::npos) << answer.body;
    EXPECT_EQ (eventData (answer.body), std::vector<std::string> { countedResult (7, 25) });
}

TEST_F (Endpoint, InitializeStaysPlainWhileALongCallHoldsTheProtocol)
{
    auto running = startLongCall (countSlowly (7, 30, 100));
    const auto initialize = message (1, "initialize", object ({ { "protocolVersion", "2025-06-18" } }));
    const auto answer = split (roundTrip (host.port(), postRequest (host.port(), token, initialize)));

    EXPECT_EQ (answer.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ (answer.head.rfind ("Content-Type: application/json\r\nMcp-Session-Id: ", 0), 0u) << answer.head;
    EXPECT_EQ (eventData (running->readToEnd()), std::vector<std::string> { countedResult (7, 30) });
}

TEST_F (Endpoint, CancellationReachesOnlyTheCallerOwnRunningCall)
{
    struct Case { const char* name; bool otherToken; bool otherSession; std::string cancelAnswer; std::string callAnswer; };
    const Case cases[] = {
        { "the caller's own cancellation", false, false, "HTTP/1.1 202 Accepted", errorResult (7, "Request cancelled") },
        { "another session of the same credential", false, true, "HTTP/1.1 202 Accepted", countedResult (7, 40) },
        { "a token the host does not know", true, false, "HTTP/1.1 401 Unauthorized", countedResult (7, 40) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto running = startLongCall (countSlowly (7, 40, 100));
        const auto cancel = message ({}, "notifications/cancelled", object ({ { "requestId", 7 }, { "reason", "test" } }));
        const auto from = c.otherSession ? openSession (host.port(), token) : session;
        const auto answer = roundTrip (host.port(), postRequest (host.port(), c.otherToken ? std::string (64, 'f') : token, cancel,
                                                                sessionHeaders (from)));

        EXPECT_EQ (split (answer).statusLine, c.cancelAnswer);
        EXPECT_EQ (eventData (running->readToEnd()), std::vector<std::string> { c.callAnswer });
    }
}

TEST (EndpointStreams, ASessionStreamEndsAsItsSessionIsDeletedNotAtItsNextKeepAlive)
{
    HostProcess host { { "--keepalive-ms", "3600000" } };
    const auto token = host.token();
    const auto session = openSession (host.port(), token);

    RawConnection stream (host.port());
    stream.send (sessionRequest ("GET", host.port(), token, session));
    ASSERT_TRUE (stream.waitFor (streamHead + "\r\n"));

    EXPECT_EQ (split (roundTrip (host.port(), sessionRequest ("DELETE", host.port(), token, session))).statusLine,
               "HTTP/1.1 204 No Content");
    EXPECT_TRUE (stream.closedByHost());
}

TEST_F (Endpoint, SessionStreamReportsSubscribedChangesAndEndsWithItsSession)
{
    const auto subscribe = message (3, "resources/subscribe", object ({ { "uri", "project://objects/greeting" } }));
    EXPECT_EQ (split (roundTrip (host.port(), post (subscribe, session))).body, R"({"jsonrpc": "2.0", "id": 3, "result": {}})");

    RawConnection stream (host.port());
    stream.send (sessionRequest ("GET", host.port(), token, session));
    ASSERT_TRUE (stream.waitFor (": keep-alive\n\n"));

    // The unsubscribed change comes first, so the first event shows it was left out.
    for (const auto* name : { "answer", "greeting" })
        roundTrip (host.port(), post (toolCall (4, "set_value", object ({ { "name", name }, { "value", "changed" } })), session));

    ASSERT_TRUE (stream.waitFor ("data: "));
    EXPECT_EQ (split (roundTrip (host.port(), sessionRequest ("DELETE", host.port(), token, session))).statusLine,
               "HTTP/1.1 204 No Content");
    ASSERT_TRUE (stream.closedByHost());

    EXPECT_EQ (split (stream.received()).head, streamHead);
    EXPECT_EQ (eventData (split (stream.received()).body),
               std::vector<std::string> { R"({"jsonrpc": "2.0", "method": "notifications/resources/updated", "params": {"uri": "project://objects/greeting"}})" });
}

TEST_F (Endpoint, ListenStreamIsAcknowledgedAndReportsItsResources)
{
    const auto meta = object ({ { statelessMetaPrefix + "protocolVersion", "2026-07-28" },
                                { statelessMetaPrefix + "clientInfo", object ({ { "name", "test" }, { "version", "1" } }) },
                                { statelessMetaPrefix + "clientCapabilities", object ({}) } });
    const auto stateless = [&] (const char* method, const std::string& name)
    { return "MCP-Protocol-Version: 2026-07-28\r\nMcp-Method: " + std::string (method) + "\r\n" + (name.empty() ? "" : "Mcp-Name: " + name + "\r\n"); };

    const auto listen = message (5, "subscriptions/listen",
                                 object ({ { "notifications", object ({ { "resourceSubscriptions", array ({ "project://objects" }) } }) },
                                           { "_meta", meta } }));
    RawConnection stream (host.port());
    stream.send (postRequest (host.port(), token, listen, stateless ("subscriptions/listen", {})));
    ASSERT_TRUE (stream.waitFor ("data: "));

    const auto create = message (6, "tools/call", object ({ { "name", "create_object" }, { "_meta", meta },
                                                           { "arguments", object ({ { "type", "text" }, { "name", "new" }, { "value", "v" } }) } }));
    EXPECT_EQ (split (roundTrip (host.port(), postRequest (host.port(), token, create, stateless ("tools/call", "create_object")))).statusLine,
               "HTTP/1.1 200 OK");
    const std::string subscription = R"("_meta": {"io.modelcontextprotocol/subscriptionId": 5})";
    const std::vector<std::string> expected {
        R"({"jsonrpc": "2.0", "method": "notifications/subscriptions/acknowledged", "params": {)" + subscription + "}}",
        R"({"jsonrpc": "2.0", "method": "notifications/resources/updated", "params": {"uri": "project://objects", )" + subscription + "}}",
    };
    ASSERT_TRUE (stream.waitFor ("data: " + expected[1] + "\n\n")) << stream.received();
    stream.close();

    EXPECT_EQ (eventData (split (stream.received()).body), expected);
}

TEST (EndpointDeadline, CallThatOutlivesItsDeadlineEndsWithAnErrorResult)
{
    HostProcess host ({ "--deadline-ms", "2500", "--keepalive-ms", "200" });
    const auto token = host.token();
    const auto session = openSession (host.port(), token);
    const auto answer = roundTrip (host.port(), postRequest (host.port(), token, countSlowly (7, 600, 100), sessionHeaders (session)));

    EXPECT_EQ (eventData (split (answer).body), std::vector<std::string> { errorResult (7, "Request deadline exceeded") });
}

TEST (EndpointFiles, ReadFileReachesOnlyApprovedFolders)
{
    TempDirectory approved, other;
    ASSERT_TRUE (approved.child ("notes.txt").replaceWithText ("inside"));
    ASSERT_TRUE (other.child ("notes.txt").replaceWithText ("outside"));
    HostProcess host ({ "--folder", approved.path().getFullPathName().toStdString() });
    const auto token = host.token();
    const auto session = openSession (host.port(), token);
    const auto inside = approved.child ("notes.txt").getFullPathName(), outside = other.child ("notes.txt").getFullPathName();

    struct Case { const char* name; juce::String path; std::string answer; };
    const Case cases[] = {
        { "a file in an approved folder", inside,
          normalisedJson (R"({"path": ")" + inside + R"(", "text": "inside"})") },
        { "a file elsewhere", outside,
          R"({"content": [{"type": "text", "text": "Path is outside the approved folders"}], "isError": true})" },
        { "a way out of the approved folder", approved.path().getFullPathName() + "/../" + other.path().getFileName() + "/notes.txt",
          R"({"content": [{"type": "text", "text": "Path is outside the approved folders"}], "isError": true})" },
        { "a relative path", "notes.txt", R"({"code": -32602, "message": "The path must be absolute"})" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto body = split (roundTrip (host.port(), postRequest (host.port(), token, toolCall (9, "read_file", object ({ { "path", c.path } })),
                                                                    sessionHeaders (session)))).body;
        const auto answer = mcp::parseBounded (juce::String (body));
        const auto& part = answer["error"].isVoid() ? answer["result"] : answer["error"];
        EXPECT_EQ (jsonText (part.hasProperty ("structuredContent") ? part["structuredContent"] : part), c.answer);
    }
}
}
