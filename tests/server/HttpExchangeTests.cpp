// One connection's HTTP exchange without a socket: the bounds it keeps on what a peer sends
// and leaves unread, the order in which connections give way, and how its streams end.

#include "../../McpServer/src/HttpExchange.h"

#include <TempDirectory.h>

#include <gtest/gtest.h>

namespace varnock::test
{
namespace
{
    using namespace mcp;
    using Ending = HttpExchange::Ending;
    using Phase = HttpExchange::Phase;

    class Exchange : public ::testing::Test
    {
    protected:
        std::string head (const std::string& fields, size_t bodyBytes) const
        {
            return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:42002\r\nAuthorization: Bearer " + token
                 + "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n" + fields
                 + "Content-Length: " + std::to_string (bodyBytes) + "\r\n\r\n";
        }

        std::string post (const std::string& body, const std::string& fields = {}) const
        {
            return head (fields, body.size()) + body;
        }

        /** Hands the bytes over as the loop does: never more than the exchange has room for.
            Returns how many it took. */
        static size_t offer (HttpExchange& exchange, const std::string& bytes)
        {
            size_t taken = 0;

            while (taken < bytes.size())
            {
                const auto count = std::min ({ exchange.room(), bytes.size() - taken, size_t (16384) });

                if (count == 0)
                    break;

                exchange.receive (bytes.data() + taken, count);
                taken += count;
            }

            return taken;
        }

        /** Hands the bytes over and reads them as the loop does, a piece and then next(), until
            a request arrives or the exchange takes no more. */
        static std::optional<ArrivedRequest> deliver (HttpExchange& exchange, const std::string& bytes, size_t& taken)
        {
            for (taken = 0;;)
            {
                const auto count = offer (exchange, bytes.substr (taken));
                taken += count;

                // next() may have made room: a head read, a body let into the budget.
                if (auto arrived = exchange.next (0.0); arrived || (count == 0 && (taken == bytes.size() || exchange.room() == 0)))
                    return arrived;
            }
        }

        /** What the exchange has to send, taken as sent. */
        static std::string drain (HttpExchange& exchange, double now = 0.0)
        {
            auto bytes = exchange.outgoing();
            exchange.sent (bytes.size(), now);
            return bytes;
        }

        static std::string statusLine (const std::string& answer)
        {
            return answer.substr (0, answer.find ("\r\n"));
        }

        std::shared_ptr<const EventStream> listenStream() const
        {
            HttpResponse opened;
            opened.stream = true;
            opened.listen = true;
            opened.requestId = 7;
            opened.filters = object ({ { "resourceSubscriptions", array ({ "res://notes" }) } });
            return std::make_shared<const EventStream> (protocol, opened, permissions.list()[0].digest, juce::String());
        }

        TempDirectory temporary;
        Registry registry;
        Permissions permissions { temporary.child ("credentials.json") };
        const std::string token = permissions.create ("Test", Access::edit, false, {}).token.toStdString();
        Protocol protocol { registry, permissions, "Test", "1.0" };
        ServerSettings settings;
        BodyBudget budget { 2 << 20 };
        const std::string ping = R"({"jsonrpc": "2.0", "id": 1, "method": "ping"})";
    };
}

TEST_F (Exchange, ARequestArrivesWhicheverPiecesItComesIn)
{
    const auto bytes = post (ping);

    for (const size_t piece : { size_t (1), size_t (3), size_t (64), bytes.size() })
    {
        HttpExchange exchange (settings, protocol, budget, 0.0);
        std::optional<ArrivedRequest> arrived;

        for (size_t at = 0; at < bytes.size() && ! arrived; at += piece)
        {
            exchange.receive (bytes.data() + at, std::min (piece, bytes.size() - at));
            arrived = exchange.next (0.0);
        }

        ASSERT_TRUE (arrived.has_value()) << "pieces of " << piece;
        EXPECT_EQ (arrived->request.body.toStdString(), ping);
        EXPECT_EQ (arrived->admission.grant().label, "Test");
        EXPECT_EQ (exchange.phase(), Phase::running);
        EXPECT_EQ (exchange.outgoing(), "");
    }
}

TEST_F (Exchange, HeadsBeyondTheirBoundsAreRefusedBeforeAdmission)
{
    const auto fields = [] (size_t count)
    {
        std::string lines;

        for (size_t i = 0; i < count; ++i)
            lines += "X-Field-" + std::to_string (i) + ": " + std::to_string (i) + "\r\n";

        return lines;
    };

    // head() itself writes five fields; "" stands for a head that is admitted.
    struct Case { const char* what; std::string bytes; std::string expected; };
    const Case cases[] = {
        { "the most fields a head may have", head (fields (http::headFields - 5), 0), "" },
        { "one field more", head (fields (http::headFields - 4), 0), "HTTP/1.1 431 Request Header Fields Too Large" },
        { "11,000 fields", head (fields (11000), 0), "HTTP/1.1 431 Request Header Fields Too Large" },
        { "a name given twice, in another case", head ("HOST: 127.0.0.1:42002\r\n", 0), "HTTP/1.1 400 Bad Request" },
        { "a name that JUCE would match without regard to case", head ("Mcp-Se\xc5\xbf\xc5\xbfion-Id: x\r\n", 0), "HTTP/1.1 400 Bad Request" },
        { "a name with a space", head ("X Field: 1\r\n", 0), "HTTP/1.1 400 Bad Request" },
        { "an empty name", head (": 1\r\n", 0), "HTTP/1.1 400 Bad Request" },
    };

    for (const auto& c : cases)
    {
        HttpExchange exchange (settings, protocol, budget, 0.0);
        offer (exchange, c.bytes);
        const auto arrived = exchange.next (0.0);

        EXPECT_EQ (arrived.has_value(), c.expected.empty()) << c.what;
        EXPECT_EQ (statusLine (drain (exchange)), c.expected) << c.what;
        EXPECT_EQ (exchange.phase(), c.expected.empty() ? Phase::running : Phase::closing) << c.what;
    }
}

TEST_F (Exchange, AMaximalRequestFitsWhatAConnectionReceives)
{
    // A head of exactly headBytes before its empty line, and a body of exactly 1 MiB.
    const std::string prefix = R"({"jsonrpc": "2.0", "id": 1, "method": "ping", "params": {"pad": ")", suffix = "\"}}";
    const auto body = prefix + std::string ((size_t) limits::payloadBytes - prefix.size() - suffix.size(), 'x') + suffix;
    const auto shortHead = head ("X-Pad: \r\n", body.size());
    const auto padded = head ("X-Pad: " + std::string (http::headBytes + http::headEndBytes - shortHead.size(), 'p') + "\r\n", body.size());
    ASSERT_EQ (padded.size(), http::headBytes + http::headEndBytes);

    HttpExchange exchange (settings, protocol, budget, 0.0);
    const auto request = padded + body;
    size_t taken = 0;
    const auto arrived = deliver (exchange, request, taken);
    EXPECT_EQ (taken, request.size());
    ASSERT_TRUE (arrived.has_value()) << exchange.outgoing();
    EXPECT_EQ ((size_t) arrived->request.body.getNumBytesAsUTF8(), body.size());
}

TEST_F (Exchange, WhileARequestIsServedOnlyAHeadsWorthOfTheNextIsTaken)
{
    HttpExchange exchange (settings, protocol, budget, 0.0);
    offer (exchange, post (ping));
    ASSERT_TRUE (exchange.next (0.0).has_value());

    EXPECT_EQ (offer (exchange, std::string (http::requestBytes, 'x')), HttpExchange::lookAheadBytes);
    EXPECT_EQ (exchange.room(), 0u);

    // A hang-up noticed while it reads no more ends the connection, and with it the call.
    exchange.peerClosed();
    EXPECT_EQ (exchange.ending(), Ending::close);
}

TEST_F (Exchange, APipelinedRequestWaitsWhileTheAnswersBeforeItAreUnread)
{
    settings.maxUnsentAnswerBytes = 1000;
    HttpExchange exchange (settings, protocol, budget, 0.0);
    offer (exchange, post (ping) + post (ping) + post (ping));
    ASSERT_TRUE (exchange.next (0.0).has_value());

    HttpResponse response;
    const std::string largeAnswer (2000, 'a');
    exchange.answer (response, largeAnswer, 0.0);
    EXPECT_FALSE (exchange.next (0.0).has_value());
    EXPECT_EQ (exchange.phase(), Phase::awaiting);

    // Once the client has read its answers, the next request is served.
    exchange.sent (exchange.outgoing().size() - 500, 1.0);
    ASSERT_TRUE (exchange.next (1.0).has_value());
    exchange.answer (response, "{}", 1.0);
    ASSERT_TRUE (exchange.next (1.0).has_value());
}

TEST_F (Exchange, AStreamWhoseClientReadsNothingEndsPastItsBound)
{
    settings.maxUnsentStreamBytes = 200000;
    HttpExchange exchange (settings, protocol, budget, 0.0);
    offer (exchange, post (ping));
    ASSERT_TRUE (exchange.next (0.0).has_value());
    exchange.openStream (listenStream(), 0.0);
    EXPECT_EQ (exchange.phase(), Phase::streaming);
    EXPECT_NE (exchange.outgoing().find ("notifications/subscriptions/acknowledged"), std::string::npos);

    const std::string event (80000, 'e');
    exchange.sendEvents (event, 0.0);
    exchange.sendEvents (event, 0.0);
    EXPECT_EQ (exchange.ending(), Ending::none);

    // Read at last, the backlog leaves no room behind; unread again, it ends the stream.
    const auto backlogRoom = exchange.outgoing().capacity();
    drain (exchange);
    EXPECT_LT (exchange.outgoing().capacity(), backlogRoom);
    exchange.sendEvents (event, 0.0);
    exchange.sendEvents (event, 0.0);

    exchange.sendEvents (event, 0.0);
    EXPECT_EQ (exchange.ending(), Ending::close);
}

TEST_F (Exchange, AStreamWhoseCredentialIsRevokedEndsAtItsNextKeepAlive)
{
    HttpExchange exchange (settings, protocol, budget, 0.0);
    offer (exchange, post (ping));
    ASSERT_TRUE (exchange.next (0.0).has_value());
    exchange.openStream (listenStream(), 0.0);
    drain (exchange);

    exchange.tick (settings.keepAliveMs + 1.0);
    EXPECT_EQ (drain (exchange), ": keep-alive\n\n");

    permissions.revoke (permissions.list()[0].id);
    exchange.tick (2.0 * settings.keepAliveMs + 2.0);
    EXPECT_EQ (exchange.outgoing(), "");
    EXPECT_EQ (exchange.ending(), Ending::close);
}

TEST_F (Exchange, RefusedConnectionsGiveWayBeforeWaitingOnesAndServingOnesNever)
{
    HttpExchange refused (settings, protocol, budget, 0.0), waiting (settings, protocol, budget, 0.0), serving (settings, protocol, budget, 0.0);
    offer (refused, "GET /elsewhere HTTP/1.1\r\n\r\n");
    EXPECT_FALSE (refused.next (0.0).has_value());
    offer (serving, post (ping));
    ASSERT_TRUE (serving.next (0.0).has_value());

    EXPECT_EQ (refused.roomRank(), 1);
    EXPECT_EQ (waiting.roomRank(), 2);
    EXPECT_EQ (serving.roomRank(), 0);

    // Sent, the refusal lingers for the client to read it, and still gives way first.
    EXPECT_EQ (statusLine (drain (refused)), "HTTP/1.1 404 Not Found");
    EXPECT_EQ (refused.ending(), Ending::shutdownAndLinger);
    refused.lingering (0.0);
    EXPECT_EQ (refused.roomRank(), 1);
}

TEST_F (Exchange, ALingeringConnectionDropsABoundedAmountThenCloses)
{
    HttpExchange exchange (settings, protocol, budget, 0.0);
    offer (exchange, "GET /elsewhere HTTP/1.1\r\n\r\n");
    exchange.next (0.0);
    drain (exchange);
    ASSERT_EQ (exchange.ending(), Ending::shutdownAndLinger);
    exchange.lingering (0.0);

    EXPECT_EQ (offer (exchange, std::string (http::requestBytes - 1, 'x')), http::requestBytes - 1);
    EXPECT_EQ (exchange.ending(), Ending::none);
    EXPECT_EQ (offer (exchange, "xx"), 1u);
    EXPECT_EQ (exchange.ending(), Ending::close);
}

TEST_F (Exchange, LargeBodiesOfOneCredentialAreReadOnlyWhileItsBudgetHoldsThemWhole)
{
    const std::string prefix = R"({"jsonrpc": "2.0", "id": 1, "method": "ping", "params": {"pad": ")", suffix = "\"}}";
    const auto body = prefix + std::string (900000, 'x') + suffix;
    const auto large = post (body);
    const auto digest = permissions.list()[0].digest;
    size_t taken = 0;

    // Two bodies fit in the budget of 2 MiB; the third waits, reading nothing of its body.
    HttpExchange first (settings, protocol, budget, 0.0), second (settings, protocol, budget, 0.0);
    auto third = std::make_unique<HttpExchange> (settings, protocol, budget, 0.0);
    const auto one = deliver (first, large, taken);
    ASSERT_TRUE (one.has_value());
    EXPECT_EQ (one->countedBodyBytes, body.size());
    const auto two = deliver (second, large, taken);
    ASSERT_TRUE (two.has_value());
    EXPECT_FALSE (deliver (*third, large, taken).has_value());
    EXPECT_TRUE (third->waitsForBudget());
    EXPECT_EQ (third->room(), 0u);

    // Once a call ends, its body leaves the budget and the waiting one is read.
    budget.give (digest, one->countedBodyBytes);
    const auto three = deliver (*third, large.substr (taken), taken);
    ASSERT_TRUE (three.has_value());

    // A connection that has handed its body over keeps none of its buffer.
    EXPECT_LT (first.receiveBufferBytes(), HttpExchange::lookAheadBytes);

    // A body that does not arrive (timed out, or its connection closed) gives its bytes back.
    HttpExchange slow (settings, protocol, budget, 0.0);
    budget.give (digest, two->countedBodyBytes);
    budget.give (digest, three->countedBodyBytes);
    EXPECT_FALSE (deliver (slow, large.substr (0, large.size() / 2), taken).has_value());
    EXPECT_FALSE (slow.waitsForBudget());
    slow.tick (settings.readTimeoutMs + 1.0);
    EXPECT_EQ (statusLine (drain (slow)), "HTTP/1.1 408 Request Timeout");

    auto closed = std::make_unique<HttpExchange> (settings, protocol, budget, 0.0);
    EXPECT_FALSE (deliver (*closed, large.substr (0, large.size() / 2), taken).has_value());
    closed.reset();

    for (int i = 0; i < 2; ++i)
    {
        HttpExchange next (settings, protocol, budget, 0.0);
        EXPECT_TRUE (deliver (next, large, taken).has_value()) << i;
    }
}

TEST_F (Exchange, ASlowRequestIsAnswered408AndAnIdleConnectionClosedWithoutAnswer)
{
    HttpExchange slow (settings, protocol, budget, 0.0), idle (settings, protocol, budget, 0.0);
    offer (slow, head ({}, 10));
    EXPECT_FALSE (slow.next (1.0).has_value());
    slow.tick (settings.readTimeoutMs + 1.0);
    EXPECT_EQ (statusLine (drain (slow)), "HTTP/1.1 408 Request Timeout");

    offer (idle, post (ping, "Connection: keep-alive\r\n"));
    ASSERT_TRUE (idle.next (0.0).has_value());
    idle.answer (HttpResponse(), "{}", 0.0);
    drain (idle);
    idle.tick (settings.idleTimeoutMs + 1.0);
    EXPECT_EQ (idle.outgoing(), "");
    EXPECT_EQ (idle.ending(), Ending::close);
}
}
