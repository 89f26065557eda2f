// What the bridge sends: request line, header composition under each protocol version, the body,
// the request table's duplicate and concurrency limits, workers that cannot start, cancellation,
// the closing of each exchange's connection, and the server-event GET.

#include "BridgeTesting.h"

#include <algorithm>

using namespace varnock::test;

namespace
{
    const std::string stateless = "2026-07-28";
}

//==============================================================================
using Forwarding = BridgeTest;

TEST_F (Forwarding, RequestLineHostLengthAndBodyAreComposedForLoopback)
{
    peer.on ("POST tools/call", Reply::result());
    bridge = launchBridge ("http://localhost:" + std::to_string (peer.port()) + "/mcp");

    bridge->sendLine ("{\"method\":\"tools/call\",\"params\":{\"name\":\"caf\xc3\xa9\",\"n\":2.0},\"id\":9,\"jsonrpc\":\"2.0\"}");
    EXPECT_EQ (bridge->readLine(), resultLine ("9"));

    const auto sent = peer.request (0);
    EXPECT_EQ (sent.requestLine, "POST /mcp HTTP/1.1");
    ASSERT_FALSE (sent.headers.empty());
    EXPECT_EQ (sent.headers.front(), std::make_pair (std::string ("Host"), "127.0.0.1:" + std::to_string (peer.port())));
    EXPECT_EQ (sent.headerLines(), withFixedHeaders ({}));
    EXPECT_EQ (sent.headers.back().first, "Content-Length");
    EXPECT_EQ (sent.header ("Content-Length"), std::to_string (sent.body.size()));

    // Re-serialised compactly, members in their input order.
    EXPECT_EQ (sent.body, "{\"method\": \"tools/call\", \"params\": {\"name\": \"caf\\u00e9\", \"n\": 2.0}, \"id\": 9, \"jsonrpc\": \"2.0\"}");
    expectCleanExit (*bridge);
}

TEST_F (Forwarding, NonAsciiTokenIsSentWholeWithTheBodyAfterIt)
{
    // 64 characters in 128 bytes: every count in the request text must be taken in bytes.
    std::string token;

    for (int i = 0; i < 64; ++i)
        token += "\xc3\xa9";

    peer.on ("POST tools/call", Reply::result());
    bridge = std::make_unique<BridgeProcess> (VARNOCK_BRIDGE_EXECUTABLE, std::vector<std::string> { "--endpoint", peer.endpoint() },
                                              BridgeProcess::Environment { { "QUILLMORE_MCP_TOKEN", token } });

    bridge->sendLine (requestLine ("4", "tools/call", "{\"name\":\"outline\"}"));
    EXPECT_EQ (bridge->readLine(), resultLine ("4"));

    const auto sent = peer.request (0);
    EXPECT_EQ (sent.header ("Authorization"), "Bearer " + token);
    EXPECT_EQ (sent.body, "{\"jsonrpc\": \"2.0\", \"id\": 4, \"method\": \"tools/call\", \"params\": {\"name\": \"outline\"}}");
    EXPECT_EQ (sent.header ("Content-Length"), std::to_string (sent.body.size()));
    expectCleanExit (*bridge);
}

TEST_F (Forwarding, HeadersFollowTheAnnouncedVersion)
{
    struct Case
    {
        const char* name;
        std::string negotiated; // "" for no "initialize" before the request
        std::string session;
        std::string line;
        std::vector<std::string> extraHeaders;
    };

    const auto call = [] (const std::string& method, const std::string& params) { return requestLine ("1", method, params); };
    const auto meta = std::string ("{\"_meta\":{\"io.modelcontextprotocol/protocolVersion\":\"") + "2026-07-28" + "\"}}";

    const Case cases[] = {
        { "no version known yet", "", "", call ("tools/list", "{}"), {} },
        { "initialize announcing 2025-06-18", "", "", call ("initialize", "{\"protocolVersion\":\"2025-06-18\"}"),
          { "MCP-Protocol-Version: 2025-06-18" } },
        { "initialize announcing the stateless version", "", "", call ("initialize", "{\"protocolVersion\":\"2026-07-28\"}"),
          { "MCP-Protocol-Version: 2026-07-28", "Mcp-Method: initialize" } },
        { "session version with its session id", "2025-11-25", "s-1", call ("tools/call", "{\"name\":\"echo\"}"),
          { "MCP-Protocol-Version: 2025-11-25", "Mcp-Session-Id: s-1" } },
        { "stateless plain tool name", stateless, "", call ("tools/call", "{\"name\":\"echo\"}"),
          { "MCP-Protocol-Version: 2026-07-28", "Mcp-Method: tools/call", "Mcp-Name: echo" } },
        { "stateless name with trailing space", stateless, "", call ("tools/call", "{\"name\":\"echo \"}"),
          { "MCP-Protocol-Version: 2026-07-28", "Mcp-Method: tools/call", "Mcp-Name: =?base64?ZWNobyA=?=" } },
        { "stateless non-ASCII name", stateless, "", call ("prompts/get", "{\"name\":\"caf\xc3\xa9\"}"),
          { "MCP-Protocol-Version: 2026-07-28", "Mcp-Method: prompts/get", "Mcp-Name: =?base64?Y2Fmw6k=?=" } },
        { "stateless name that looks encoded", stateless, "", call ("tools/call", "{\"name\":\"=?base64?eA==?=\"}"),
          { "MCP-Protocol-Version: 2026-07-28", "Mcp-Method: tools/call", "Mcp-Name: =?base64?PT9iYXNlNjQ/ZUE9PT89?=" } },
        { "stateless control character in name", stateless, "", call ("tools/call", "{\"name\":\"a\\nb\"}"),
          { "MCP-Protocol-Version: 2026-07-28", "Mcp-Method: tools/call", "Mcp-Name: =?base64?YQpi?=" } },
        { "stateless resources/read uses the uri", stateless, "", call ("resources/read", "{\"uri\":\"file:///a\",\"name\":\"n\"}"),
          { "MCP-Protocol-Version: 2026-07-28", "Mcp-Method: resources/read", "Mcp-Name: file:///a" } },
        { "stateless number name", stateless, "", call ("tools/call", "{\"name\":42}"),
          { "MCP-Protocol-Version: 2026-07-28", "Mcp-Method: tools/call", "Mcp-Name: 42" } },
        { "stateless missing name is sent empty", stateless, "", call ("tools/call", "{}"),
          { "MCP-Protocol-Version: 2026-07-28", "Mcp-Method: tools/call", "Mcp-Name: " } },
        { "stateless tasks/get names its task", stateless, "", call ("tasks/get", "{\"taskId\":\"t-9\"}"),
          { "MCP-Protocol-Version: 2026-07-28", "Mcp-Method: tasks/get", "Mcp-Name: t-9" } },
        { "stateless tasks/cancel names its task", stateless, "", call ("tasks/cancel", "{\"taskId\":\"t-9\"}"),
          { "MCP-Protocol-Version: 2026-07-28", "Mcp-Method: tasks/cancel", "Mcp-Name: t-9" } },
        { "stateless tools/list has no name", stateless, "", call ("tools/list", "{}"),
          { "MCP-Protocol-Version: 2026-07-28", "Mcp-Method: tools/list" } },
        { "_meta version overrides the negotiated one", "2025-11-25", "s-2", call ("tools/call", meta),
          { "MCP-Protocol-Version: 2026-07-28", "Mcp-Session-Id: s-2", "Mcp-Method: tools/call", "Mcp-Name: " } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ScriptedPeer casePeer;
        auto caseBridge = launchBridge (casePeer.endpoint());

        if (! c.negotiated.empty())
        {
            ASSERT_TRUE (negotiateWith (casePeer, *caseBridge, c.negotiated, c.session));
        }

        casePeer.on ("POST " + juce::JSON::parse (c.line)["method"].toString().toStdString() + " 1", Reply::result());
        caseBridge->sendLine (c.line);
        EXPECT_EQ (caseBridge->readLine(), resultLine ("1"));

        const auto requests = casePeer.requests();
        EXPECT_EQ (requests.back().headerLines(), withFixedHeaders (c.extraHeaders));
    }
}

TEST_F (Forwarding, LineBreaksInMethodOrVersionAreRefusedUnsent)
{
    startBridge();

    bridge->sendLine (requestLine ("3", "a\\r\\nX-Injected: 1"));
    EXPECT_EQ (bridge->readLine(), errorLine ("3", -32600, "Request method or protocol version holds a line break"));

    bridge->sendLine (requestLine ("\"v\"", "ping", "{\"_meta\":{\"io.modelcontextprotocol/protocolVersion\":\"1\\nX: 2\"}}"));
    EXPECT_EQ (bridge->readLine(), errorLine ("\"v\"", -32600, "Request method or protocol version holds a line break"));

    expectCleanExit (*bridge);
    EXPECT_TRUE (peer.requests().empty());
}

//==============================================================================
TEST_F (Forwarding, InitializedIsForwardedBeforeTheEventStreamIsOpened)
{
    startBridge();
    negotiate (stateless);
    peer.on ("POST notifications/initialized", Reply().hold().then (Reply::empty (202)));
    peer.on ("GET", Reply::eventStream().hold());
    peer.on ("POST ping", Reply::result());
    bridge->sendLine (notificationLine ("notifications/initialized"));
    bridge->sendLine (requestLine ("1", "ping"));

    // While the notification's exchange runs, nothing else is started.
    ASSERT_TRUE (peer.waitForHolds (1));
    EXPECT_EQ (peer.requests().size(), 2u);

    peer.release();
    EXPECT_EQ (bridge->readLine(), resultLine ("1"));
    ASSERT_TRUE (peer.waitForRequests (4));

    const auto requests = peer.requests();
    EXPECT_EQ (requests[1].rpcMethod(), "notifications/initialized");
    const auto& events = requests[2].httpMethod() == "GET" ? requests[2] : requests[3];
    EXPECT_EQ (events.requestLine, "GET /mcp HTTP/1.1");
    EXPECT_EQ (events.headerLines(), withFixedHeaders ({ "MCP-Protocol-Version: 2026-07-28", "Mcp-Method: " }));
    EXPECT_EQ (events.header ("Content-Length"), "0");
    EXPECT_EQ (events.body, "");

    expectCleanExit (*bridge);
}

TEST_F (Forwarding, EventStreamOpensEvenWhenInitializedIsRefusedByTheServer)
{
    peer.on ("POST notifications/initialized", Reply::raw ("garbage\r\n\r\n"));
    peer.on ("GET", Reply::empty (405));
    startBridge();
    bridge->sendLine (notificationLine ("notifications/initialized"));

    ASSERT_TRUE (peer.waitForRequests (2));
    expectCleanExit (*bridge);
}

TEST_F (Forwarding, SecondEventStreamIsRefusedAsActive)
{
    peer.on ("POST notifications/initialized", Reply::empty (202), 2);
    peer.on ("GET", Reply::eventStream().hold());
    startBridge();

    bridge->sendLine (notificationLine ("notifications/initialized"));
    ASSERT_TRUE (peer.waitForHolds (1));
    bridge->sendLine (notificationLine ("notifications/initialized"));
    EXPECT_EQ (bridge->readLine(), errorLine ("null", -32600, "Request ID is already active"));

    expectCleanExit (*bridge);
    EXPECT_EQ (peer.requests().size(), 3u);
}

//==============================================================================
TEST_F (Forwarding, DuplicateIdsInFlightAreRefusedOthersPass)
{
    peer.on ("POST tools/call 7", Reply().hold().then (Reply::result ("{\"first\": true}")));
    peer.on ("POST tools/call \"7\"", Reply().hold().then (Reply::result()));
    peer.on ("POST notifications/progress", Reply().hold().then (Reply::empty (202)), 2);
    startBridge();

    bridge->sendLine (requestLine ("7", "tools/call"));
    bridge->sendLine (requestLine ("\"7\"", "tools/call"));
    bridge->sendLine (notificationLine ("notifications/progress"));
    bridge->sendLine (notificationLine ("notifications/progress"));
    ASSERT_TRUE (peer.waitForHolds (4));

    bridge->sendLine (requestLine ("7", "tools/call", "{\"second\":true}"));
    EXPECT_EQ (bridge->readLine(), errorLine ("7", -32600, "Request ID is already active"));

    peer.release();
    auto answers = bridge->readLines (2);
    std::sort (answers.begin(), answers.end());
    EXPECT_EQ (answers, (std::vector<std::string> { resultLine ("\"7\""), resultLine ("7", "{\"first\": true}") }));

    // Once completed, the id may be used again.
    peer.on ("POST tools/call 7", Reply::result());
    bridge->sendLine (requestLine ("7", "tools/call"));
    EXPECT_EQ (bridge->readLine(), resultLine ("7"));

    expectCleanExit (*bridge);
    EXPECT_EQ (peer.requests().size(), 5u);
}

TEST_F (Forwarding, AtMostEightExchangesRunAtOnce)
{
    peer.on ("POST tools/call", Reply().hold().then (Reply::result()), 8);
    startBridge();

    for (int id = 1; id <= 8; ++id)
        bridge->sendLine (requestLine (std::to_string (id), "tools/call"));

    ASSERT_TRUE (peer.waitForHolds (8));
    bridge->sendLine (requestLine ("9", "tools/call"));
    EXPECT_EQ (bridge->readLine(), errorLine ("9", -32000, "Bridge concurrency limit reached"));
    bridge->sendLine (notificationLine ("notifications/progress"));
    EXPECT_EQ (bridge->readLine(), errorLine ("null", -32000, "Bridge concurrency limit reached"));

    peer.release();
    EXPECT_EQ (bridge->readLines (8).size(), 8u);

    // Completed exchanges are reaped before the limit is applied.
    peer.on ("POST tools/call 10", Reply::result());
    bridge->sendLine (requestLine ("10", "tools/call"));
    EXPECT_EQ (bridge->readLine(), resultLine ("10"));

    expectCleanExit (*bridge);
    EXPECT_EQ (peer.requests().size(), 9u);
}

TEST_F (Forwarding, EventStreamCountsTowardsTheLimit)
{
    peer.on ("POST notifications/initialized", Reply::empty (202));
    peer.on ("GET", Reply::eventStream().hold());
    peer.on ("POST tools/call", Reply().hold().then (Reply::result()), 7);
    startBridge();

    bridge->sendLine (notificationLine ("notifications/initialized"));

    for (int id = 1; id <= 7; ++id)
        bridge->sendLine (requestLine (std::to_string (id), "tools/call"));

    ASSERT_TRUE (peer.waitForHolds (8));
    bridge->sendLine (requestLine ("8", "tools/call"));
    EXPECT_EQ (bridge->readLine(), errorLine ("8", -32000, "Bridge concurrency limit reached"));

    expectCleanExit (*bridge);
}

TEST_F (Forwarding, RequestWhoseThreadCannotStartIsTakenBackAndAnsweredWithAnError)
{
    // The kernel refuses the bridge's new threads (RLIMIT_NPROC), as at a real thread limit.
    // It does not apply that limit to root, hence the unprivileged user.
    peer.on ("POST ping", Reply::result(), 0);
    peer.on ("POST notifications/initialized", Reply::empty (202));
    peer.on ("GET", Reply::eventStream().hold());
    startBridge ({}, BridgeProcess::User::unprivileged);

    // Served normally first; this also starts any helper thread of a sanitizer's run-time.
    bridge->sendLine (requestLine ("1", "ping"));
    ASSERT_EQ (bridge->readLine(), resultLine ("1"));
    ASSERT_TRUE (bridge->limitThreads (true));

    struct Case
    {
        const char* name;
        std::string line;
        std::string answer; // "" for no line
    };

    const auto noThread = [] (const std::string& id) { return errorLine (id, -32000, "Bridge cannot start a thread for this request"); };

    const Case cases[] = {
        { "number id", requestLine ("2", "tools/call"), noThread ("2") },
        { "the same id again: it was not left filed", requestLine ("2", "tools/call"), noThread ("2") },
        { "string id", requestLine ("\"2\"", "tools/call"), noThread ("\"2\"") },
        { "null id", requestLine ("null", "ping"), noThread ("null") },
        { "notification: no line", notificationLine ("notifications/progress"), "" },
        { "initialized, waited for, then the event stream: no lines", notificationLine ("notifications/initialized"), "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        bridge->sendLine (c.line);

        if (! c.answer.empty())
        {
            EXPECT_EQ (bridge->readLine(), c.answer);
        }

        // Still reading its input: a malformed line is answered, and nothing came before it.
        bridge->sendLine ("hello");
        EXPECT_EQ (bridge->readLine(), errorLine ("null", -32700, "Parse error"));
    }

    // None of them stayed in the table: more than eight never meet the concurrency limit.
    for (int id = 10; id < 20; ++id)
    {
        bridge->sendLine (requestLine (std::to_string (id), "tools/call"));
        EXPECT_EQ (bridge->readLine(), noThread (std::to_string (id)));
    }

    // Once threads can start again, the ids and the event stream are free.
    ASSERT_TRUE (bridge->limitThreads (false));
    peer.on ("POST tools/call 2", Reply::result());
    bridge->sendLine (requestLine ("2", "tools/call"));
    EXPECT_EQ (bridge->readLine(), resultLine ("2"));
    bridge->sendLine (notificationLine ("notifications/initialized"));
    EXPECT_TRUE (peer.waitForHolds (1));

    expectCleanExit (*bridge);
    EXPECT_EQ (peer.requests().size(), 4u);
}

//==============================================================================
TEST_F (Forwarding, CancellationAbortsTheExchangeAndIsForwardedOnlyBeforeStateless)
{
    struct Case
    {
        const char* name;
        std::string version;
        bool forwarded;
    };

    const Case cases[] = {
        { "session version: aborted and forwarded", "2025-06-18", true },
        { "stateless version: aborted, not forwarded", stateless, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ScriptedPeer casePeer;
        auto caseBridge = launchBridge (casePeer.endpoint());
        casePeer.on ("POST initialize", Reply::result ("{\"protocolVersion\": \"" + c.version + "\"}"));
        caseBridge->sendLine (requestLine ("0", "initialize", "{\"protocolVersion\":\"" + c.version + "\"}"));
        ASSERT_TRUE (caseBridge->readLine());

        casePeer.on ("POST tools/call", Reply().hold(), 2);
        caseBridge->sendLine (requestLine ("5", "tools/call"));
        caseBridge->sendLine (requestLine ("\"5\"", "tools/call"));
        ASSERT_TRUE (casePeer.waitForHolds (2));

        if (c.forwarded)
            casePeer.on ("POST notifications/cancelled", Reply::empty (202), 2);

        // Aborted before the response head: the request gets the connection error.
        caseBridge->sendLine (notificationLine ("notifications/cancelled", "{\"requestId\":5}"));
        EXPECT_EQ (caseBridge->readLine(), errorLine ("5", -32000, "Cannot connect to the selected Quillmore instance"));

        // An unknown id cancels nothing; only the forwarding rule applies.
        caseBridge->sendLine (notificationLine ("notifications/cancelled", "{\"requestId\":\"unknown\"}"));

        if (c.forwarded)
        {
            EXPECT_TRUE (casePeer.waitForRequests (5));
        }

        expectCleanExit (*caseBridge);
        EXPECT_EQ (casePeer.requests().size(), c.forwarded ? 5u : 3u);
    }
}

TEST_F (Forwarding, CancellationDuringTheBodyGivesTheEmptyResponseError)
{
    // The trace line tells that the response head has been taken.
    startBridge ({ { "MCP_BRIDGE_TRACE", "1" } });
    negotiate (stateless);
    peer.on ("POST tools/call", Reply::raw ("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 50\r\n\r\n").hold());
    bridge->sendLine (requestLine ("\"c\"", "tools/call"));
    ASSERT_TRUE (bridge->waitForErrorText ("HTTP 200; length=50; position=0\n"));

    bridge->sendLine (notificationLine ("notifications/cancelled", "{\"requestId\":\"c\"}"));
    EXPECT_EQ (bridge->readLine(), errorLine ("\"c\"", -32000, "MCP endpoint returned an empty response (HTTP 200)"));
    expectCleanExit (*bridge);
}

TEST_F (Forwarding, CancellationsOfNothingInFlightChangeNothing)
{
    startBridge();
    negotiate (stateless);
    peer.on ("POST tools/call 1", Reply::result());
    peer.on ("POST ping", Reply::result());

    // Request 1 has finished and closed its connection; its record stays filed until the next start.
    bridge->sendLine (requestLine ("1", "tools/call"));
    ASSERT_EQ (bridge->readLine(), resultLine ("1"));

    const std::string params[] = {
        "{\"requestId\":1}",     // finished, not yet reaped
        "{\"requestId\":\"1\"}", // a string id is another key
        "{\"requestId\":{\"a\":[1]}}",
        "{\"requestId\":null}",
        "{}",
        "[]",
        "\"text\"",
    };

    for (const auto& p : params)
        bridge->sendLine (notificationLine ("notifications/cancelled", p));

    // None is sent under the stateless version, none writes a line, and the bridge reads on.
    bridge->sendLine (notificationLine ("notifications/cancelled"));
    bridge->sendLine (requestLine ("2", "ping"));
    EXPECT_EQ (bridge->readLine(), resultLine ("2"));

    expectCleanExit (*bridge);
    EXPECT_EQ (peer.requests().size(), 3u);
}

TEST_F (Forwarding, ConnectionClosesAsSoonAsItsExchangeEnds)
{
    // The server must learn at once that an exchange is over: under the stateless version no
    // cancellation notice is sent, and the closing of the connection is all the server hears.
    // Each server below keeps its end open; the bridge must close its own without waiting for
    // more input, which would reap the exchange's record.
    struct Case
    {
        const char* name;
        std::string version;
        Reply reply;
        std::string line;
        bool cancel;          // the client cancels request 5 once the server holds the connection
        std::string headSeen; // before cancelling, wait for this trace text: the response head was taken
        std::string answer;   // the one line the bridge writes, "" for none
    };

    const auto call = requestLine ("5", "tools/call");
    const auto headOnly = std::string ("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 50\r\n\r\n");
    const auto connectionError = errorLine ("5", -32000, "Cannot connect to the selected Quillmore instance");

    const std::vector<Case> cases = {
        { "cancelled before the head, stateless: not forwarded", stateless, Reply().hold(), call, true, "", connectionError },
        { "cancelled before the head, session version: also forwarded", "2025-06-18", Reply().hold(), call, true, "", connectionError },
        { "cancelled while the body is awaited", stateless, Reply::raw (headOnly).hold(), call, true, "length=50; position=0\n",
          errorLine ("5", -32000, "MCP endpoint returned an empty response (HTTP 200)") },
        { "cancelled event stream", stateless, Reply::eventStream().hold(), call, true, "length=-1; position=0\n", "" },
        { "finished: the whole answer read", stateless, Reply::result().hold(), call, false, "", resultLine ("5") },
        { "finished: a notification's empty answer", stateless, Reply::empty (202).hold(), notificationLine ("tools/call"), false, "", "" },
        { "failed: a head the bridge refuses", stateless, Reply::raw ("HTTP/2 200 OK\r\n\r\n").hold(), call, false, "", connectionError },
        { "failed: event data that is not JSON", stateless, Reply::eventStream().send ("data: nope\n\n").hold(), call, false, "",
          errorLine ("5", -32700, "Parse error") },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ScriptedPeer casePeer;
        auto caseBridge = launchBridge (casePeer.endpoint(), { { "MCP_BRIDGE_TRACE", "1" } });
        casePeer.on ("POST initialize", Reply::result ("{\"protocolVersion\": \"" + c.version + "\"}"));
        caseBridge->sendLine (requestLine ("0", "initialize", "{\"protocolVersion\":\"" + c.version + "\"}"));
        ASSERT_TRUE (caseBridge->readLine());

        casePeer.on ("POST tools/call", c.reply);
        caseBridge->sendLine (c.line);

        if (c.cancel)
        {
            // Only a cancelled exchange is sure to stay open until the cancel; the others may
            // close before a waiter sees the hold, and their close below proves it was reached.
            ASSERT_TRUE (casePeer.waitForHolds (1));

            if (! c.headSeen.empty())
            {
                ASSERT_TRUE (caseBridge->waitForErrorText (c.headSeen));
            }

            if (c.version != stateless)
                casePeer.on ("POST notifications/cancelled", Reply::empty (202));

            caseBridge->sendLine (notificationLine ("notifications/cancelled", "{\"requestId\":5}"));
        }

        // A generous bound, not a timing requirement: without the fix the close never comes.
        // A close is counted only for a connection that reached its hold.
        EXPECT_TRUE (casePeer.waitForClientCloses (1, 5000));

        if (! c.answer.empty())
        {
            EXPECT_EQ (caseBridge->readLine(), c.answer);
        }

        // The forwarded cancellation is an exchange of its own, which the end of input below
        // would abandon if it came first: initialize, the call and the cancellation.
        if (c.cancel && c.version != stateless)
        {
            EXPECT_TRUE (casePeer.waitForRequests (3));
        }

        expectCleanExit (*caseBridge);
    }
}
