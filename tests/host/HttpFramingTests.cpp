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

    /** A ping that the host answers when it is still serving: no session, so 404. */
    void expectStillServing (const HostProcess& host)
    {
        const auto answer = roundTrip (host.port(), postRequest (host.port(), host.token(), message (1, "ping"), sessionHeaders ("none")));
        EXPECT_EQ (answer, refusal ("HTTP/1.1 404 Not Found"));
    }

    class HttpFraming : public ::testing::Test
    {
    protected:
        HostProcess host { { "--read-timeout-ms", "2000" } };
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
        { "body not UTF-8", head (port, "Content-Length: 2\r\n") + "\xc3\x28", refusal ("HTTP/1.1 400 Bad Request") },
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
                                        "Accept: application/json, text/event-stream\r\n" + sessionHeaders ("none")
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

TEST_F (HttpFraming, ConnectionsBeyondTheLimitAreToldToComeBack)
{
    std::vector<std::unique_ptr<RawConnection>> idle;

    for (int i = 0; i < 32; ++i)
        idle.push_back (std::make_unique<RawConnection> (host.port()));

    EXPECT_EQ (roundTrip (host.port(), "GET /mcp HTTP/1.1\r\n\r\n"), refusal ("HTTP/1.1 503 Service Unavailable"));
    idle.clear();

    // The idle connections' threads end when they see the close; until then the host is still full.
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
}
