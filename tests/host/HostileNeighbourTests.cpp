// What one local process can do to the example host without a token, or with one but never
// reading: none of it may keep other clients out or make the host take what a client says on
// trust. Calls run side by side, so one long call holds up nobody.

#include "HostTesting.h"

#include <JsonText.h>

#include <gtest/gtest.h>

#include <memory>

namespace varnock::test
{
namespace
{
    using mcp::object;

    constexpr int maxConnections = 16;
    const std::string streamHead = "Content-Type: text/event-stream\r\n";

    std::string countSlowly (int id, int steps)
    {
        return message (id, "tools/call", object ({ { "name", "count_slowly" },
                                                    { "arguments", object ({ { "steps", steps }, { "stepMs", 100 } }) } }));
    }

    std::string pong (int id)
    {
        return "{\"jsonrpc\": \"2.0\", \"id\": " + std::to_string (id) + ", \"result\": {}}";
    }

    class HostileNeighbour : public ::testing::Test
    {
    protected:
        std::string post (const std::string& body)
        {
            return postRequest (host.port(), token, body, sessionHeaders (session));
        }

        /** A ping in the session on a new connection, answered plainly. */
        void expectPingAnswered (int id)
        {
            const auto answer = split (roundTrip (host.port(), post (message (id, "ping"))));
            EXPECT_EQ (answer.statusLine, "HTTP/1.1 200 OK");
            EXPECT_EQ (answer.body, pong (id));
        }

        HostProcess host { { "--max-connections", std::to_string (maxConnections) } };
        const std::string token = host.token();
        const std::string session = openSession (host.port(), token);
        const std::string wrongToken = std::string (64, 'f');
    };
}

TEST_F (HostileNeighbour, IdleAndSlowConnectionsMakeRoomForAClientWithARequest)
{
    std::vector<std::unique_ptr<RawConnection>> neighbours;

    // Twice the limit: silent connections, and heads sent a byte short of their end.
    for (int i = 0; i < 2 * maxConnections; ++i)
    {
        neighbours.push_back (std::make_unique<RawConnection> (host.port()));

        if (i % 2 == 1)
            neighbours.back()->send ("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    }

    expectPingAnswered (1);
    EXPECT_TRUE (neighbours.front()->closedByHost());
    EXPECT_EQ (neighbours.front()->received(), "");
}

TEST_F (HostileNeighbour, RequestRefusedByItsHeadIsAnsweredBeforeItsBodyIsSent)
{
    struct Case { const char* name; std::string hostField; std::string token; std::string statusLine; std::string error; };
    const auto loopback = "127.0.0.1:" + std::to_string (host.port());
    const Case cases[] = {
        { "a token the host does not know", loopback, wrongToken, "HTTP/1.1 401 Unauthorized", "Authentication required" },
        { "a foreign Host", "evil.example:" + std::to_string (host.port()), token, "HTTP/1.1 403 Forbidden", "Host is not permitted" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        RawConnection connection (host.port());

        // A mebibyte of brackets is announced and never sent: the answer must not wait for it.
        connection.send ("POST /mcp HTTP/1.1\r\nHost: " + c.hostField + "\r\nAuthorization: Bearer " + c.token
                         + "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
                           "Content-Length: 1048576\r\n\r\n");
        const auto answer = split (connection.readToEnd());

        EXPECT_EQ (answer.statusLine, c.statusLine);
        EXPECT_EQ (answer.body, "{\"jsonrpc\": \"2.0\", \"id\": null, \"error\": {\"code\": "
                                    + std::string (c.statusLine.find ("401") != std::string::npos ? "-32001" : "-32003")
                                    + ", \"message\": \"" + c.error + "\"}}");
    }
}

TEST_F (HostileNeighbour, HeaderValuesWithNulOrBareCarriageReturnAreRefused)
{
    struct Case { const char* name; std::string fields; };
    const auto loopback = "Host: 127.0.0.1:" + std::to_string (host.port()) + "\r\n";
    const Case cases[] = {
        { "NUL after the token", loopback + "Authorization: Bearer " + token + std::string ("\0junk", 5) + "\r\n" },
        { "NUL hiding a second Host", "Authorization: Bearer " + token + "\r\nX-Note: a" + std::string ("\0", 1) + "\r\n" + loopback },
        { "bare CR splitting a value", loopback + "Authorization: Bearer " + token + "\rX-Injected: yes\r\n" },
        { "bare LF splitting a value", loopback + "Authorization: Bearer " + token + "\nX-Injected: yes\r\n" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto body = message (1, "ping");
        const auto request = "POST /mcp HTTP/1.1\r\n" + c.fields + sessionHeaders (session)
                           + "Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\nContent-Length: "
                           + std::to_string (body.size()) + "\r\n\r\n" + body;

        EXPECT_EQ (roundTrip (host.port(), request), "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
}

TEST_F (HostileNeighbour, UnreadEventStreamsAreBoundedAndKeepNobodyOut)
{
    std::vector<std::unique_ptr<RawConnection>> streams;

    // The GET streams of one credential, never read.
    for (int i = 0; i < 8; ++i)
    {
        streams.push_back (std::make_unique<RawConnection> (host.port()));
        streams.back()->send (sessionRequest ("GET", host.port(), token, session));
        ASSERT_TRUE (streams.back()->waitFor (streamHead));
    }

    EXPECT_EQ (roundTrip (host.port(), sessionRequest ("GET", host.port(), token, session)),
               "HTTP/1.1 429 Too Many Requests\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    expectPingAnswered (2);

    // A stream that ends makes room for another.
    streams.front()->close();
    std::string answer;

    for (int attempt = 0; attempt < 200 && split (answer).statusLine != "HTTP/1.1 200 OK"; ++attempt)
    {
        RawConnection stream (host.port());
        stream.send (sessionRequest ("GET", host.port(), token, session));
        stream.waitFor ("\r\n\r\n", 5000);
        answer = stream.received();
    }

    EXPECT_EQ (split (answer).statusLine, "HTTP/1.1 200 OK");
}

TEST_F (HostileNeighbour, PingIsAnsweredWhileLongCallsRun)
{
    std::vector<std::unique_ptr<RawConnection>> calls;

    // Six long calls at once: every one of them has switched to a stream, so all six run.
    for (int id = 10; id < 16; ++id)
    {
        calls.push_back (std::make_unique<RawConnection> (host.port()));
        calls.back()->send (post (countSlowly (id, 300)));
    }

    for (auto& call : calls)
        ASSERT_TRUE (call->waitFor (streamHead));

    expectPingAnswered (3);

    // None of the calls has ended meanwhile: the ping did not wait for them.
    for (auto& call : calls)
        EXPECT_TRUE (eventData (split (call->received()).body).empty());
}
}
