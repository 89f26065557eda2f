// A server with several event loops: the acceptor hands each newcomer to the loop with the
// fewest connections, the next in turn among equals, so connections opened one after another
// land on loop 0, 1, 2, ... These tests open them in such an order that what must hold for
// the whole server is tested across loops: its limits, the room a full server makes, a loop
// held up that holds up no other, a client's hang-up, the stop, and what reaches streams.

#include "Latch.h"
#include "ServerStage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace varnock::test
{
namespace
{
    using namespace mcp;

    std::string call (int id, const juce::String& name)
    {
        return message (id, "tools/call", object ({ { "name", name }, { "arguments", object ({}) } }));
    }

    /** The request without its "Connection: close" line: the connection stays for the next. */
    std::string keptAlive (std::string request)
    {
        return request.erase (request.find ("Connection: close\r\n"), 19);
    }

    long countEntries (const char* folder)
    {
        return std::distance (std::filesystem::directory_iterator (folder), std::filesystem::directory_iterator());
    }

    const std::string pong = R"({"jsonrpc": "2.0", "id": 1, "result": {}})";

    /** What the hold tool saw; a base of its own, so that it outlives the server that runs the tool. */
    struct Holds
    {
        Latch cancelled;
        std::atomic<int> cancelledCode { 0 };
    };

    class EventLoops : public ::testing::Test, protected Holds, protected ServerStage
    {
    protected:
        EventLoops()
        {
            settings.switchToStreamMs = 50;
            settings.keepAliveMs = 600000;

            // Runs until its request is cancelled, and tells how it ended.
            registry.add (stageTool ("hold", [this] (const juce::var&, Context& context) -> juce::var
            {
                try
                {
                    for (;;)
                    {
                        context.check();
                        std::this_thread::sleep_for (std::chrono::milliseconds (2));
                    }
                }
                catch (const Error& e)
                {
                    cancelledCode = e.code;
                    cancelled.open();
                    throw;
                }
            }));
        }

        /** "occupy", a tool that runs on the loop that read it and holds that loop until `free`
            opens, having opened `occupied`. */
        void addOccupyingTool (Latch& occupied, Latch& free)
        {
            registry.add (stageTool ("occupy", [&occupied, &free] (const juce::var&, Context&)
            {
                occupied.open();
                free.waitFor();
                return object ({});
            }));
            settings.toolsThatNeverBlock.add ("occupy");
        }

        /** Opens the session on as many connections as there are loops, so that the next
            connection lands on loop 0 again, whatever the session took. */
        void start (int loops)
        {
            settings.eventLoops = loops;
            startServer();
            const auto opened = 2;   // initialize and notifications/initialized

            for (int i = opened; i % loops != 0; ++i)
                roundTrip (server->port(), sessionPost (message (1, "ping")));
        }

        /** A connection whose hold call runs, once its stream head has come. */
        std::unique_ptr<RawConnection> holding (int id)
        {
            auto connection = std::make_unique<RawConnection> (server->port());
            connection->send (sessionPost (call (id, "hold")));
            EXPECT_TRUE (connection->waitFor ("Content-Type: text/event-stream"));
            return connection;
        }

        /** A session GET stream, once its head has come. */
        std::unique_ptr<RawConnection> sessionStream()
        {
            auto stream = std::make_unique<RawConnection> (server->port());
            stream->send (sessionRequest ("GET", server->port(), token, session));
            EXPECT_TRUE (stream->waitFor ("\r\n\r\n"));
            return stream;
        }

        /** A connection served one request and kept alive, so that it has been accepted. */
        std::unique_ptr<RawConnection> keptAfterAPing()
        {
            auto connection = std::make_unique<RawConnection> (server->port());
            connection->send (keptAlive (sessionPost (message (1, "ping"))));
            EXPECT_TRUE (connection->waitFor (pong));
            return connection;
        }

    };
}

//==============================================================================
TEST_F (EventLoops, ConnectionsOnEveryLoopCountAgainstOneLimit)
{
    settings.maxConnections = 3;
    start (3);
    std::vector<std::unique_ptr<RawConnection>> running;

    for (int id = 1; id <= 3; ++id)
        running.push_back (holding (id));

    // Each loop has one connection, and none of them gives way.
    const auto refused = split (roundTrip (server->port(), sessionPost (message (1, "ping"))));
    EXPECT_EQ (refused.statusLine, "HTTP/1.1 503 Service Unavailable");
}

TEST_F (EventLoops, AnIdleConnectionOnAnotherLoopMakesRoomForANewcomer)
{
    settings.maxConnections = 3;
    start (3);
    auto first = holding (1);
    RawConnection idle (server->port());   // loop 1: sends nothing
    auto third = holding (3);

    // Every loop has a connection; the idle one on loop 1 makes room.
    EXPECT_EQ (split (roundTrip (server->port(), sessionPost (message (1, "ping")))).body, pong);
    EXPECT_TRUE (idle.closedByHost());
}

TEST_F (EventLoops, AConnectionThatABusyLoopHasNotTakenUpYetMakesRoomForANewcomer)
{
    Latch occupied, free;
    addOccupyingTool (occupied, free);
    settings.maxConnections = 3;
    start (2);

    RawConnection held (server->port());   // loop 0, held up by its call
    held.send (sessionPost (call (1, "occupy")));
    ASSERT_TRUE (occupied.waitFor());
    const auto running = holding (2);      // loop 1
    RawConnection silent (server->port()); // handed to loop 0, which cannot take it up yet

    // The server is full; the silent one gives way once loop 0 takes it up.
    RawConnection newcomer (server->port());
    newcomer.send (sessionPost (message (1, "ping")));
    free.open();

    EXPECT_EQ (split (newcomer.readToEnd()).body, pong);
    EXPECT_TRUE (silent.closedByHost());
    EXPECT_EQ (silent.received(), "");
}

TEST_F (EventLoops, StreamsOfOneCredentialOnDifferentLoopsCountTogether)
{
    settings.maxStreamsPerCredential = 2;
    start (3);
    const auto first = sessionStream(), second = sessionStream();

    EXPECT_EQ (split (roundTrip (server->port(), sessionRequest ("GET", server->port(), token, session))).statusLine,
               "HTTP/1.1 429 Too Many Requests");
}

TEST_F (EventLoops, ALoopHeldUpByItsCallHoldsUpNoOtherLoop)
{
    Latch occupied, free;
    addOccupyingTool (occupied, free);
    start (2);

    // Loop 0 runs the call itself and is held up until the test lets it go.
    RawConnection held (server->port());
    held.send (sessionPost (call (1, "occupy")));
    ASSERT_TRUE (occupied.waitFor());

    EXPECT_EQ (split (roundTrip (server->port(), sessionPost (message (1, "ping")))).body, pong);

    free.open();
    EXPECT_EQ (split (held.readToEnd()).statusLine, "HTTP/1.1 200 OK");
}

TEST_F (EventLoops, APipeliningClientOfACallOnTheLoopTakesTurnsWithTheLoopsOtherConnections)
{
    // The flood's first call holds the loop while the other client's request arrives; its
    // last call tells whether that request was served before it.
    constexpr int floodCalls = 40;
    Latch floodBegun, goOn;
    std::atomic<int> floodCallsRun { 0 };
    std::atomic<bool> otherServed { false }, otherServedBeforeTheFloodEnded { false };
    registry.add (stageTool ("flood", [&] (const juce::var&, Context&)
    {
        const auto number = ++floodCallsRun;

        if (number == 1)
        {
            floodBegun.open();
            goOn.waitFor();
        }

        if (number == floodCalls)
            otherServedBeforeTheFloodEnded = otherServed.load();

        return object ({});
    }));
    registry.add (stageTool ("other", [&] (const juce::var&, Context&)
    {
        otherServed = true;
        return object ({});
    }));
    settings.toolsThatNeverBlock.add ("flood");
    settings.toolsThatNeverBlock.add ("other");
    start (1);

    const auto other = keptAfterAPing();
    RawConnection flooding (server->port());
    std::string requests;

    for (int id = 1; id <= floodCalls; ++id)
        requests += keptAlive (sessionPost (call (id, "flood")));

    flooding.send (requests);
    ASSERT_TRUE (floodBegun.waitFor());
    other->send (keptAlive (sessionPost (call (2, "other"))));
    goOn.open();

    EXPECT_TRUE (flooding.waitFor (R"("id": )" + std::to_string (floodCalls) + ","));
    EXPECT_TRUE (other->waitFor (R"("id": 2,)"));
    EXPECT_TRUE (otherServedBeforeTheFloodEnded);
}

TEST_F (EventLoops, AClientThatHangsUpCancelsItsCallOnWhicheverLoopItLives)
{
    start (3);
    const auto first = keptAfterAPing(), second = keptAfterAPing();
    holding (1).reset();   // loop 2: hangs up with its call running

    ASSERT_TRUE (cancelled.waitFor());
    EXPECT_EQ (cancelledCode, -32800);
}

TEST_F (EventLoops, ListChangesReachTheStreamsOfEveryLoop)
{
    start (3);
    std::vector<std::unique_ptr<RawConnection>> streams;

    for (int i = 0; i < 3; ++i)
        streams.push_back (sessionStream());

    registry.add (stageTool ("added"));

    for (auto& stream : streams)
        EXPECT_TRUE (stream->waitFor (R"("method": "notifications/tools/list_changed")")) << stream->received();
}

TEST_F (EventLoops, AStreamIsResumedFromAConnectionOnAnotherLoop)
{
    Latch release;
    registry.add (stageTool ("later", [&release] (const juce::var&, Context& context)
    {
        context.endStreamForNow();
        release.waitFor();
        return object ({ { "done", true } });
    }));
    settings.resumeWindowMs = 60000;
    start (2);

    // The call's stream lives on loop 0; the resuming GET comes in on loop 1.
    const auto first = split (roundTrip (server->port(), sessionPost (call (2, "later")))).body;
    const auto at = first.find ("id: ") + 4;
    const auto primed = first.substr (at, first.find ('\n', at) - at);
    auto resuming = sessionRequest ("GET", server->port(), token, session);
    resuming.insert (resuming.size() - 2, "Last-Event-ID: " + primed + "\r\n");
    RawConnection resumed (server->port());
    resumed.send (resuming);
    ASSERT_TRUE (resumed.waitFor ("\r\n\r\n"));
    release.open();

    EXPECT_EQ (eventData (split (resumed.readToEnd()).body), std::vector<std::string> {
                   R"({"jsonrpc": "2.0", "id": 2, "result": {"content": [{"type": "text", "text": "{\r\n  \"done\": true\r\n}"}], )"
                   R"("structuredContent": {"done": true}, "isError": false}})" });
}

TEST_F (EventLoops, StopClosesTheConnectionsOfEveryLoopAndLeavesNoThreadOrDescriptor)
{
    std::thread ([] {}).join();
    const auto threadsBefore = countEntries ("/proc/self/task");
    const auto descriptorsBefore = countEntries ("/proc/self/fd");
    start (4);

    {
        const auto kept = keptAfterAPing();
        RawConnection idle (server->port());
        const auto running = holding (1);
        const auto stream = sessionStream();

        server->stop();

        EXPECT_EQ (cancelledCode, -32800);
        EXPECT_NE (running->readToEnd().find ("Request cancelled"), std::string::npos) << running->received();

        for (auto* connection : { kept.get(), &idle, stream.get() })
            EXPECT_TRUE (connection->closedByHost());
    }

    EXPECT_EQ (countEntries ("/proc/self/task"), threadsBefore);
    EXPECT_EQ (countEntries ("/proc/self/fd"), descriptorsBefore);
}
}
