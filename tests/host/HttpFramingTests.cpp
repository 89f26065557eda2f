// How the example host frames HTTP: what it refuses before the protocol sees a request, and
// that no peer (slow, oversized, garbled or gone early) stops it serving the others.

#include "HostTesting.h"

#include <gtest/gtest.h>

#include <memory>

namespace varnock::test
{
namespace
{
    std::string refusal (const std::string& statusLine)
    {
        return statusLine + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    }

    std::string head (int port, const std::string& lines)
    {
        return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string (port) + "\r\n" + lines + "\r\n";
    }

    /** A POST of `body` in the session with the given Connection field ("" for none) and
        request line version. */
    std::string post (const HostProcess& host, const std::string& sessionId, const std::string& body,
                      const std::string& connectionField = {}, const std::string& version = "HTTP/1.1")
    {
        return "POST /mcp " + version + "\r\nHost: 127.0.0.1:" + std::to_string (host.port()) + "\r\nAuthorization: Bearer "
             + host.token() + "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
             + (connectionField.empty() ? "" : "Connection: " + connectionField + "\r\n") + sessionHeaders (sessionId)
             + "Content-Length: " + std::to_string (body.size()) + "\r\n\r\n" + body;
    }

    std::string ping (const HostProcess& host, const std::string& sessionId, int id, const std::string& connectionField = {},
                      const std::string& version = "HTTP/1.1")
    {
        return post (host, sessionId, message (id, "ping"), connectionField, version);
    }

    /** A call of the demo's slow tool: 100 ms a step; past a second its answer becomes an event stream. */
    std::string countSlowly (int id, int steps)
    {
        return message (id, "tools/call", mcp::object ({ { "name", "count_slowly" },
                                                         { "arguments", mcp::object ({ { "steps", steps }, { "stepMs", 100 } }) } }));
    }

    /** The host's plain answer to ping `id`, ending with the connection or keeping it open. */
    std::string pong (int id, bool keptAlive)
    {
        const auto body = "{\"jsonrpc\": \"2.0\", \"id\": " + std::to_string (id) + ", \"result\": {}}";
        return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string (body.size())
             + (keptAlive ? "\r\nConnection: keep-alive\r\n\r\n" : "\r\nConnection: close\r\n\r\n") + body;
    }

    /** A ping that the host answers when it is still serving: no session, so 404. */
    void expectStillServing (const HostProcess& host)
    {
        const auto answer = roundTrip (host.port(), postRequest (host.port(), host.token(), message (1, "ping"), sessionHeaders ("none")));
        EXPECT_EQ (answer, refusal ("HTTP/1.1 404 Not Found"));
    }

    constexpr int maxConnections = 32;

    class HttpFraming : public ::testing::Test
    {
    protected:
        HostProcess host { { "--read-timeout-ms", "2000", "--max-connections", std::to_string (maxConnections) } };
    };

    class KeepAlive : public HttpFraming
    {
    protected:
        const std::string session = openSession (host.port(), host.token());

        /** A connection on which ping 1 was answered and kept alive. */
        std::unique_ptr<RawConnection> keptAliveConnection()
        {
            auto connection = std::make_unique<RawConnection> (host.port());
            connection->send (ping (host, session, 1));
            EXPECT_TRUE (connection->waitFor (pong (1, true)));
            return connection;
        }
    };
}

TEST_F (HttpFraming, RefusesWhatItCannotFrameBeforeReadingABody)
{
    struct Case { const char* name; std::string request; std::string answer; };
    const auto port = host.port();
    const Case cases[] = {
        // No body byte is sent: the answer must come from the length alone.
        { "body over 1 MiB", head (port, "Content-Length: 1048577\r\n"), refusal ("HTTP/1.1 413 Content Too Large") },
        { "chunked body", head (port, "Transfer-Encoding: chunked\r\n"), refusal ("HTTP/1.1 411 Length Required") },
        { "length with letters", head (port, "Content-Length: 12abc\r\n"), refusal ("HTTP/1.1 400 Bad Request") },
        { "length with a sign", head (port, "Content-Length: +5\r\n"), refusal ("HTTP/1.1 400 Bad Request") },
        { "two Host fields", head (port, "Host: evil.example\r\n"), refusal ("HTTP/1.1 400 Bad Request") },
        { "header without colon", head (port, "Authorization\r\n"), refusal ("HTTP/1.1 400 Bad Request") },
        { "folded header line", head (port, "Accept: text/event-stream\r\n  application/json\r\n"), refusal ("HTTP/1.1 400 Bad Request") },
        { "another path", "POST /other HTTP/1.1\r\nContent-Length: 0\r\n\r\n", refusal ("HTTP/1.1 404 Not Found") },
        { "path with a query", "GET /mcp?x=1 HTTP/1.1\r\n\r\n", refusal ("HTTP/1.1 404 Not Found") },
        { "garbage", std::string ("\x01\x02\xff hello\r\n\r\n"), refusal ("HTTP/1.1 400 Bad Request") },
        { "HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", refusal ("HTTP/1.1 400 Bad Request") },
        { "unknown HTTP/1 version", "GET /mcp HTTP/1.2\r\n\r\n", refusal ("HTTP/1.1 400 Bad Request") },
        { "body not UTF-8", head (port, "Authorization: Bearer " + host.token() + "\r\nContent-Length: 2\r\n") + "\xc3\x28",
          refusal ("HTTP/1.1 400 Bad Request") },
        // JUCE copies such text past the end of its buffer, so the server refuses it first.
        { "overlong form in a field", head (port, "X-Label: \xe0\x99\x9a\r\n"), refusal ("HTTP/1.1 400 Bad Request") },
        { "overlong form in the body", head (port, "Authorization: Bearer " + host.token() + "\r\nContent-Length: 3\r\n") + "\xe0\x99\x9a",
          refusal ("HTTP/1.1 400 Bad Request") },
        { "head over 64 KiB", head (port, "X-Filler: " + std::string (65536, 'a') + "\r\n"),
          refusal ("HTTP/1.1 431 Request Header Fields Too Large") },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (roundTrip (port, c.request), c.answer);
    }

    expectStillServing (host);
}

TEST_F (HttpFraming, BodyOfExactlyOneMebibytePassesToTheProtocol)
{
    auto body = message (1, "ping");
    body.resize (1 << 20, ' ');
    const auto answer = roundTrip (host.port(), postRequest (host.port(), host.token(), body, sessionHeaders ("none")));
    EXPECT_EQ (answer, refusal ("HTTP/1.1 404 Not Found"));
}

TEST_F (HttpFraming, HeadSentOneByteAtATimeIsServed)
{
    RawConnection connection (host.port());

    for (const auto byte : postRequest (host.port(), host.token(), message (1, "ping"), sessionHeaders ("none")))
        ASSERT_TRUE (connection.send (std::string (1, byte)));

    EXPECT_EQ (connection.readToEnd(), refusal ("HTTP/1.1 404 Not Found"));
}

TEST_F (HttpFraming, BodyHeldBackForContinueIsAskedFor)
{
    const auto body = message (1, "ping");
    RawConnection connection (host.port());
    connection.send (head (host.port(), "Authorization: Bearer " + host.token() + "\r\nContent-Type: application/json\r\n"
                                        "Accept: application/json, text/event-stream\r\nConnection: close\r\n" + sessionHeaders ("none")
                                        + "Expect: 100-continue\r\nContent-Length: " + std::to_string (body.size()) + "\r\n"));

    ASSERT_TRUE (connection.waitFor ("\r\n\r\n"));
    connection.send (body);
    EXPECT_EQ (connection.readToEnd(), "HTTP/1.1 100 Continue\r\n\r\n" + refusal ("HTTP/1.1 404 Not Found"));
}

TEST_F (HttpFraming, StalledHeadTimesOutWithoutHoldingUpOthers)
{
    RawConnection stalled (host.port());
    ASSERT_TRUE (stalled.send ("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1"));

    expectStillServing (host);
    EXPECT_EQ (stalled.readToEnd(), refusal ("HTTP/1.1 408 Request Timeout"));
}

TEST_F (HttpFraming, ConnectionsBeyondTheLimitAreToldToComeBackWhenNoneIsWaiting)
{
    const auto session = openSession (host.port(), host.token());
    std::vector<std::unique_ptr<RawConnection>> busy;

    // Calls that run past the switch to a stream hold their connections; none of them waits.
    for (int i = 0; i < maxConnections; ++i)
    {
        busy.push_back (std::make_unique<RawConnection> (host.port()));
        busy.back()->send (post (host, session, countSlowly (i, 600)));
    }

    for (auto& connection : busy)
        ASSERT_TRUE (connection->waitFor ("Content-Type: text/event-stream"));

    EXPECT_EQ (roundTrip (host.port(), "GET /mcp HTTP/1.1\r\n\r\n"), refusal ("HTTP/1.1 503 Service Unavailable"));

    // Hanging up cancels the calls; the host has room again once it has seen the closes.
    busy.clear();
    std::string answer;

    for (int attempt = 0; attempt < 200 && split (answer).statusLine != "HTTP/1.1 404 Not Found"; ++attempt)
        answer = roundTrip (host.port(), postRequest (host.port(), host.token(), message (1, "ping"), sessionHeaders ("none")));

    EXPECT_EQ (answer, refusal ("HTTP/1.1 404 Not Found"));
}

TEST_F (HttpFraming, PeersThatCloseEarlyGetNothingAndLeaveTheHostServing)
{
    const std::string partials[] = {
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1",
        head (host.port(), "Content-Length: 100\r\n") + "{\"jsonrpc\"",
        head (host.port(), "Content-Length: 5000000\r\n") + std::string (70000, 'x'),
    };

    for (const auto& partial : partials)
    {
        RawConnection connection (host.port());
        connection.send (partial);
        connection.close();
    }

    expectStillServing (host);
    EXPECT_EQ (host.stop(), 0);
}

TEST_F (KeepAlive, ConnectionServesFurtherRequestsUntilOneSaysClose)
{
    RawConnection connection (host.port());

    for (int id = 1; id <= 3; ++id)
    {
        ASSERT_TRUE (connection.send (ping (host, session, id)));
        ASSERT_TRUE (connection.waitFor (pong (id, true)));
    }

    connection.send (ping (host, session, 4, "close"));
    EXPECT_EQ (connection.readToEnd(), pong (1, true) + pong (2, true) + pong (3, true) + pong (4, false));
}

TEST_F (KeepAlive, VersionAndConnectionFieldDecideWhetherTheConnectionStaysOpen)
{
    struct Case { const char* version; const char* connectionField; bool keptAlive; };
    const Case cases[] = {
        { "HTTP/1.1", "", true },
        { "HTTP/1.1", "keep-alive", true },
        { "HTTP/1.1", "close", false },
        { "HTTP/1.1", "Close", false },
        { "HTTP/1.1", "keep-alive, close", false },
        { "HTTP/1.0", "", false },
        { "HTTP/1.0", "close", false },
        { "HTTP/1.0", "keep-alive", true },
        { "HTTP/1.0", "Keep-Alive", true },
        { "HTTP/1.0", "TE, keep-alive", true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string (c.version) + " Connection: " + c.connectionField);
        RawConnection connection (host.port());
        connection.send (ping (host, session, 1, c.connectionField, c.version));

        // A kept connection answers a second request; a closed one has ended after the first answer.
        if (c.keptAlive && connection.waitFor (pong (1, true)))
            connection.send (ping (host, session, 2, "close"));

        EXPECT_EQ (connection.readToEnd(), c.keptAlive ? pong (1, true) + pong (2, false) : pong (1, false));
    }
}

TEST_F (KeepAlive, PipelinedRequestsAreAnsweredInOrderWhereverTheirBytesArrive)
{
    const auto requests = ping (host, session, 1) + ping (host, session, 2) + ping (host, session, 3, "close");
    const auto second = ping (host, session, 1).size();
    const auto third = second + ping (host, session, 2).size();
    const std::pair<const char*, size_t> splits[] = {
        { "all at once", requests.size() },
        { "second head cut short", second + 10 },
        { "second body cut short", third - 5 },
        { "third request a single byte in", third + 1 },
    };

    for (const auto& [name, split] : splits)
    {
        SCOPED_TRACE (name);
        RawConnection connection (host.port());
        connection.send (requests.substr (0, split));
        ASSERT_TRUE (connection.waitFor (pong (1, true)));
        connection.send (requests.substr (split));
        EXPECT_EQ (connection.readToEnd(), pong (1, true) + pong (2, true) + pong (3, false));
    }
}

TEST_F (KeepAlive, RequestSentWhileACallRunsIsKeptForAfterIt)
{
    // The host watches a running call's connection for the client going away; that watch must
    // leave the next request's bytes in place.
    RawConnection connection (host.port());
    connection.send (post (host, session, countSlowly (1, 2)));
    connection.send (ping (host, session, 2, "close"));

    const auto answers = connection.readToEnd();
    const auto first = split (answers);
    EXPECT_EQ (first.statusLine, "HTTP/1.1 200 OK");
    EXPECT_NE (first.head.find ("Connection: keep-alive\r\n"), std::string::npos);
    EXPECT_EQ (answers.substr (answers.size() - pong (2, false).size()), pong (2, false));
}

TEST_F (KeepAlive, RefusalsEndTheConnectionAndLeaveWhatFollowsUnanswered)
{
    struct Case { const char* name; std::string request; std::string answer; };
    const auto port = host.port();
    const Case cases[] = {
        { "body over 1 MiB", head (port, "Content-Length: 1048577\r\n"), refusal ("HTTP/1.1 413 Content Too Large") },
        { "chunked body", head (port, "Transfer-Encoding: chunked\r\n"), refusal ("HTTP/1.1 411 Length Required") },
        { "two Host fields", head (port, "Host: evil.example\r\n"), refusal ("HTTP/1.1 400 Bad Request") },
        { "another path", "POST /other HTTP/1.1\r\nContent-Length: 0\r\n\r\n", refusal ("HTTP/1.1 404 Not Found") },
        { "head over 64 KiB", head (port, "X-Filler: " + std::string (65536, 'a') + "\r\n"),
          refusal ("HTTP/1.1 431 Request Header Fields Too Large") },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (roundTrip (port, ping (host, session, 1) + c.request + ping (host, session, 2)), pong (1, true) + c.answer);
    }
}

TEST_F (KeepAlive, IdleConnectionClosesAfterTheReadTimeoutWithoutAnAnswer)
{
    const auto connection = keptAliveConnection();

    EXPECT_TRUE (connection->closedByHost());
    EXPECT_EQ (connection->received(), pong (1, true));
}

TEST_F (KeepAlive, StreamedAnswerEndsTheConnection)
{
    const auto answer = split (roundTrip (host.port(), post (host, session, countSlowly (1, 15)) + ping (host, session, 2)));

    EXPECT_EQ (answer.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ (answer.head, "Content-Type: text/event-stream\r\nCache-Control: no-store\r\nConnection: close\r\n");
    EXPECT_EQ (eventData (answer.body).size(), 1u);
}

TEST_F (KeepAlive, StoppingHostClosesIdleConnections)
{
    const auto connection = keptAliveConnection();

    EXPECT_EQ (host.stop(), 0);
    EXPECT_TRUE (connection->closedByHost());
    EXPECT_EQ (connection->received(), pong (1, true));
}

TEST_F (KeepAlive, FullHostClosesItsLongestIdleConnectionForANewOne)
{
    std::vector<std::unique_ptr<RawConnection>> kept;

    for (int i = 0; i < maxConnections; ++i)
        kept.push_back (keptAliveConnection());

    EXPECT_EQ (roundTrip (host.port(), ping (host, session, 2, "close")), pong (2, false));
    EXPECT_TRUE (kept.front()->closedByHost());
    EXPECT_EQ (kept.front()->received(), pong (1, true));

    // The others are still open and served.
    kept.back()->send (ping (host, session, 3, "close"));
    EXPECT_EQ (kept.back()->readToEnd(), pong (1, true) + pong (3, false));
}
}
