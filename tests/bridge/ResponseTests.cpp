// The client's responses to server-to-client requests: posted with the session's headers and
// answered by no line, outside the request table and its limit; refused when malformed or under
// the stateless version; and the server's requests that they answer, on a call's stream and on
// the event stream.

#include "BridgeTesting.h"

#include <McpCore.h>

#include <algorithm>

using namespace varnock::test;

namespace
{
    const std::string notRequest = errorLine ("null", -32600, "Expected a JSON-RPC request or notification");

    std::string responseLine (const std::string& id, const std::string& result = "{}")
    {
        return "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"result\":" + result + "}";
    }

    /** The line as the bridge writes or sends JSON: compact, members in their order. */
    std::string compact (const std::string& json)
    {
        return varnock::mcp::toCompactJson (juce::JSON::parse (json)).toStdString();
    }

    std::string event (const std::string& json)
    {
        return "data: " + json + "\n\n";
    }

    const std::string samplingRequest = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"sampling/createMessage\",\"params\":{\"maxTokens\":5}}";
}

//==============================================================================
using Responses = BridgeTest;

TEST_F (Responses, AreSentWithTheSessionsHeadersAndGetNoLine)
{
    struct Case
    {
        const char* name;
        std::string version; // "" for no "initialize" before the response
        std::string session;
        std::string line;
        std::vector<std::string> extraHeaders;
    };

    const Case cases[] = {
        { "before any initialize: the fixed headers only", "", "", responseLine ("1", "{ \"roots\" : [ ] }"), {} },
        { "session version with its session id", "2025-11-25", "s-1",
          "{\"jsonrpc\":\"2.0\",\"id\":\"r-1\",\"error\":{\"code\":-1,\"message\":\"caf\xc3\xa9\",\"data\":[1,{\"a\":null}]}}",
          { "MCP-Protocol-Version: 2025-11-25", "Mcp-Session-Id: s-1" } },
        { "version without a session id", "2025-06-18", "",
          "{\"result\":{\"action\":\"accept\",\"content\":{\"n\":2.0}},\"id\":10000000000,\"jsonrpc\":\"2.0\",\"x\":1}",
          { "MCP-Protocol-Version: 2025-06-18" } },
        { "an error code beyond 32 bits", "2025-11-25", "s-2", "{\"jsonrpc\":\"2.0\",\"id\":0,\"error\":{\"code\":-10000000000,\"message\":\"\"}}",
          { "MCP-Protocol-Version: 2025-11-25", "Mcp-Session-Id: s-2" } },
        { "a result of null", "", "", responseLine ("-3", "null"), {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ScriptedPeer casePeer;
        auto caseBridge = launchBridge (casePeer.endpoint());

        if (! c.version.empty())
        {
            ASSERT_TRUE (negotiateWith (casePeer, *caseBridge, c.version, c.session));
        }

        casePeer.on ("POST", Reply::empty (202));
        casePeer.on ("POST ping", Reply::result());
        caseBridge->sendLine (c.line);

        // The next line answers the ping: the response got none.
        caseBridge->sendLine (requestLine ("7", "ping"));
        EXPECT_EQ (caseBridge->readLine(), resultLine ("7"));

        // Sent before the next line is read, so before the ping.
        const auto requests = casePeer.requests();
        ASSERT_EQ (requests.size(), c.version.empty() ? 2u : 3u);
        const auto& sent = requests[requests.size() - 2];
        EXPECT_EQ (sent.requestLine, "POST /mcp HTTP/1.1");
        EXPECT_EQ (sent.headerLines(), withFixedHeaders (c.extraHeaders));
        EXPECT_EQ (sent.body, compact (c.line));
        EXPECT_EQ (sent.header ("Content-Length"), std::to_string (sent.body.size()));

        expectCleanExit (*caseBridge);
    }
}

TEST_F (Responses, WhateverTheServerAnswersOnlyTheTraceLineTellsIt)
{
    struct Case
    {
        const char* name;
        Reply reply;
        std::string traceLine; // "" when the head was refused: no exchange to trace
    };

    const std::string refusal = "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32600,\"message\":\"No such request\"}}";

    const std::vector<Case> cases = {
        { "accepted", Reply::empty (202), "HTTP 202; length=0; position=0\n" },
        { "refused with a JSON-RPC error", Reply::json (refusal, 400), "HTTP 400; length=" + std::to_string (refusal.size()) + "; position=0\n" },
        { "session unknown", Reply::empty (404), "HTTP 404; length=0; position=0\n" },
        { "answered as a request, on an event stream", Reply::eventStream().send (event (responseLine ("1"))), "HTTP 200; length=-1; position=0\n" },
        { "a head the bridge refuses", Reply::raw ("HTTP/2 200 OK\r\n\r\n"), "" },
        { "reset before the head", Reply().reset(), "" },
    };

    for (const auto& c : cases)
    {
        for (const auto* trace : { "1", "" })
        {
            SCOPED_TRACE (std::string (c.name) + (*trace != 0 ? ", traced" : ""));
            ScriptedPeer casePeer;
            auto caseBridge = launchBridge (casePeer.endpoint(), { { "MCP_BRIDGE_TRACE", trace } });
            casePeer.on ("POST", c.reply);

            caseBridge->sendLine (responseLine ("1"));
            ASSERT_TRUE (casePeer.waitForRequests (1));

            // The end of input is read only once the response's exchange is over.
            expectCleanExit (*caseBridge);
            EXPECT_EQ (caseBridge->errorText(), *trace != 0 ? c.traceLine : "");
        }
    }
}

TEST_F (Responses, AServerRequestOnACallsStreamIsWrittenAndAnsweredWhileTheCallRuns)
{
    startBridge();
    negotiate ("2025-11-25", "s-1");

    // The server's request carries the call's own id: it is no answer to the call.
    const auto progress = std::string ("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{\"progress\":1}}");
    peer.on ("POST tools/call", Reply::eventStream().send (event (progress) + event (samplingRequest)).hold()
                                    .send (event ("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"done\":true}}")));
    peer.on ("POST", Reply::empty (202));

    bridge->sendLine (requestLine ("1", "tools/call", "{\"name\":\"summarise\"}"));
    EXPECT_EQ (bridge->readLine(), compact (progress));
    EXPECT_EQ (bridge->readLine(), compact (samplingRequest));

    const auto answer = responseLine ("1", "{\"role\":\"assistant\",\"content\":{\"type\":\"text\",\"text\":\"ok\"}}");
    bridge->sendLine (answer);
    ASSERT_TRUE (peer.waitForRequests (3));

    // The call still holds its stream while its server hears the answer.
    EXPECT_TRUE (peer.waitForHolds (1));
    const auto sent = peer.request (2);
    EXPECT_EQ (sent.body, compact (answer));
    EXPECT_EQ (sent.header ("Mcp-Session-Id"), "s-1");

    peer.release();
    EXPECT_EQ (bridge->readLine(), resultLine ("1", "{\"done\": true}"));
    expectCleanExit (*bridge);
}

TEST_F (Responses, AServerRequestOnTheEventStreamIsWrittenAndAnswered)
{
    const auto rootsRequest = std::string ("{\"jsonrpc\":\"2.0\",\"id\":\"roots-1\",\"method\":\"roots/list\"}");
    peer.on ("POST notifications/initialized", Reply::empty (202));
    peer.on ("GET", Reply::eventStream().send (event (rootsRequest)).hold());
    peer.on ("POST", Reply::empty (202));
    startBridge();
    negotiate ("2025-06-18", "s-9");

    bridge->sendLine (notificationLine ("notifications/initialized"));
    EXPECT_EQ (bridge->readLine(), compact (rootsRequest));

    const auto answer = "{\"jsonrpc\":\"2.0\",\"id\":\"roots-1\",\"result\":{\"roots\":[{\"uri\":\"file:///work\"}]}}";
    bridge->sendLine (answer);
    ASSERT_TRUE (peer.waitForRequests (4));

    const auto sent = peer.request (3);
    EXPECT_EQ (sent.body, compact (answer));
    EXPECT_EQ (sent.headerLines(), withFixedHeaders ({ "MCP-Protocol-Version: 2025-06-18", "Mcp-Session-Id: s-9" }));
    expectCleanExit (*bridge);
}

TEST_F (Responses, AResponseWithTheIdOfARequestInFlightLeavesThatRequestAlone)
{
    peer.on ("POST tools/call 5", Reply().hold().then (Reply::result ("{\"own\": true}")));
    peer.on ("POST", Reply::empty (202), 2);
    startBridge();

    bridge->sendLine (requestLine ("5", "tools/call"));
    ASSERT_TRUE (peer.waitForHolds (1));
    bridge->sendLine (responseLine ("5"));
    bridge->sendLine ("{\"jsonrpc\":\"2.0\",\"id\":5,\"error\":{\"code\":-1,\"message\":\"declined\"}}");
    ASSERT_TRUE (peer.waitForRequests (3));

    // Request 5 is still filed under its id, and its exchange still waits for its own answer.
    bridge->sendLine (requestLine ("5", "tools/call"));
    EXPECT_EQ (bridge->readLine(), errorLine ("5", -32600, "Request ID is already active"));

    peer.release();
    EXPECT_EQ (bridge->readLine(), resultLine ("5", "{\"own\": true}"));
    expectCleanExit (*bridge);
}

TEST_F (Responses, EightRequestsInFlightLeaveRoomForAResponse)
{
    // Calls that wait for the client's answer may fill the limit; the answer must still get through.
    peer.on ("POST tools/call", Reply().hold().then (Reply::result()), 8);
    peer.on ("POST", Reply::empty (202));
    startBridge();

    for (int id = 1; id <= 8; ++id)
        bridge->sendLine (requestLine (std::to_string (id), "tools/call"));

    ASSERT_TRUE (peer.waitForHolds (8));
    bridge->sendLine (responseLine ("\"sampling-1\""));
    ASSERT_TRUE (peer.waitForRequests (9));
    EXPECT_EQ (peer.request (8).body, compact (responseLine ("\"sampling-1\"")));

    // The response took no place of the eight.
    bridge->sendLine (requestLine ("9", "tools/call"));
    EXPECT_EQ (bridge->readLine(), errorLine ("9", -32000, "Bridge concurrency limit reached"));

    peer.release();
    auto answers = bridge->readLines (8);
    std::sort (answers.begin(), answers.end());

    for (int id = 1; id <= 8; ++id)
        EXPECT_EQ (answers[(size_t) id - 1], resultLine (std::to_string (id)));

    expectCleanExit (*bridge);
}

//==============================================================================
TEST_F (Responses, MalformedResponsesAreRefusedUnsent)
{
    const auto withError = [] (const std::string& error) { return "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":" + error + "}"; };

    const std::pair<const char*, std::string> cases[] = {
        { "both result and error", "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{},\"error\":{\"code\":1,\"message\":\"m\"}}" },
        { "neither result nor error", "{\"jsonrpc\":\"2.0\",\"id\":1}" },
        { "no id", "{\"jsonrpc\":\"2.0\",\"result\":{}}" },
        { "a null id", responseLine ("null") },
        { "a whole number written as a fraction", responseLine ("1.0") },
        { "a number with an exponent", responseLine ("1e2") },
        { "a boolean id", responseLine ("true") },
        { "an array id", responseLine ("[1]") },
        { "an object id", responseLine ("{\"n\":1}") },
        { "an error that is a string", withError ("\"failed\"") },
        { "an error that is an array", withError ("[-1,\"m\"]") },
        { "an error that is null", withError ("null") },
        { "an error without code", withError ("{\"message\":\"m\"}") },
        { "an error code written as a fraction", withError ("{\"code\":-32000.0,\"message\":\"m\"}") },
        { "an error code that is a string", withError ("{\"code\":\"-32000\",\"message\":\"m\"}") },
        { "an error without message", withError ("{\"code\":-1}") },
        { "an error message that is a number", withError ("{\"code\":-1,\"message\":1}") },
        { "another JSON-RPC version", "{\"jsonrpc\":\"1.0\",\"id\":1,\"result\":{}}" },
        { "no JSON-RPC version", "{\"id\":1,\"result\":{}}" },
        { "a batch of responses", "[" + responseLine ("1") + "," + responseLine ("2") + "]" },
    };

    startBridge();
    negotiate ("2025-11-25", "s-1");

    for (const auto& [name, line] : cases)
    {
        SCOPED_TRACE (name);
        bridge->sendLine (line);
        EXPECT_EQ (bridge->readLine(), notRequest);
    }

    expectCleanExit (*bridge);
    EXPECT_EQ (peer.requests().size(), 1u);
}

TEST_F (Responses, AreRefusedUnsentWhereNoneCanBeSent)
{
    struct Case
    {
        const char* name;
        std::string announced;  // the version the client's initialize announces
        std::string negotiated; // the version the server's result names, as JSON text
        std::string refusal;
    };

    const Case cases[] = {
        // The stateless version has no server-to-client requests, so nothing to answer.
        { "the stateless version", "2026-07-28", "\"2026-07-28\"", notRequest },
        { "a negotiated version that would break its header line", "2025-11-25", "\"2025-11-25\\r\\nX-Injected: 1\"",
          errorLine ("null", -32600, "Request method or protocol version holds a line break") },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ScriptedPeer casePeer;
        auto caseBridge = launchBridge (casePeer.endpoint());
        casePeer.on ("POST initialize", Reply::result ("{\"protocolVersion\": " + c.negotiated + "}", "Mcp-Session-Id: s-1\r\n"));
        caseBridge->sendLine (requestLine ("0", "initialize", "{\"protocolVersion\":\"" + c.announced + "\"}"));
        ASSERT_TRUE (caseBridge->readLine());

        caseBridge->sendLine (responseLine ("1"));
        EXPECT_EQ (caseBridge->readLine(), c.refusal);

        expectCleanExit (*caseBridge);
        EXPECT_EQ (casePeer.requests().size(), 1u);
    }
}
