// The server library in the host's own process: calls side by side on their threads, a client
// that hangs up cancelling its call, and a stop that leaves nothing running behind it.

#include "ServerStage.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <ctime>
#include <future>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace varnock::test
{
namespace
{
    using namespace mcp;

    constexpr auto generousBound = std::chrono::seconds (20);

    /** What the test tools saw, shared with the test thread. */
    struct Observations
    {
        std::mutex lock;
        std::condition_variable changed;
        int arrivedAtMeeting = 0;       // guarded by lock
        std::optional<int> holdEndedWith;   // the code a held call ended with; guarded by lock

        template <typename Predicate>
        bool awaitUntil (Predicate predicate)
        {
            std::unique_lock<std::mutex> guard (lock);
            return changed.wait_for (guard, generousBound, predicate);
        }
    };

    Operation tool (const juce::String& name, std::function<juce::var (const juce::var&, Context&)> handler)
    {
        Operation operation;
        operation.name = name;
        operation.description = name;
        operation.inputSchema = schema (object ({}), array ({}));
        operation.outputSchema = openObjectSchema();
        operation.requiredCapabilities = Capability::read;
        operation.handler = std::move (handler);
        return operation;
    }

    /** "meet" returns once two calls of it are running at the same time; "hold" runs until
        its request is cancelled and reports how it ended. */
    void addTestTools (Registry& registry, Observations& seen)
    {
        registry.add (tool ("meet", [&seen] (const juce::var&, Context&)
        {
            std::unique_lock<std::mutex> guard (seen.lock);
            ++seen.arrivedAtMeeting;
            seen.changed.notify_all();
            const auto met = seen.changed.wait_for (guard, generousBound, [&] { return seen.arrivedAtMeeting >= 2; });
            return object ({ { "met", met } });
        }));

        registry.add (tool ("hold", [&seen] (const juce::var&, Context& context)
        {
            const auto until = std::chrono::steady_clock::now() + generousBound;

            try
            {
                while (std::chrono::steady_clock::now() < until)
                {
                    context.check();
                    std::this_thread::sleep_for (std::chrono::milliseconds (2));
                }
            }
            catch (const Error& e)
            {
                const std::lock_guard<std::mutex> guard (seen.lock);
                seen.holdEndedWith = e.code;
                seen.changed.notify_all();
                throw;
            }

            return object ({});
        }));
    }

    std::string call (int id, const juce::String& name)
    {
        return message (id, "tools/call", object ({ { "name", name }, { "arguments", object ({}) } }));
    }

    /** Threads (/proc/self/task) or open descriptors (/proc/self/fd) of this process. */
    long countEntries (const char* folder)
    {
        return std::distance (std::filesystem::directory_iterator (folder), std::filesystem::directory_iterator());
    }

    /** A base of its own, so that what the tools saw outlives the server that runs them. */
    struct Seen
    {
        Observations seen;
    };

    class InProcessServer : public ::testing::Test, protected Seen, protected ServerStage
    {
    protected:
        InProcessServer()
        {
            addTestTools (registry, seen);
            settings.switchToStreamMs = 50;
        }

        Server& start() { return startServer(); }
        std::string post (const std::string& body) const { return sessionPost (body); }
    };
}

TEST_F (InProcessServer, CallsRunSideBySide)
{
    start();
    RawConnection first (server->port()), second (server->port());
    first.send (post (call (1, "meet")));
    second.send (post (call (2, "meet")));

    // Plain or streamed, whichever the meeting's timing made it: each met the other.
    for (auto* connection : { &first, &second })
    {
        const auto answer = connection->readToEnd();
        EXPECT_NE (answer.find (R"("structuredContent": {"met": true})"), std::string::npos) << answer;
    }
}

TEST_F (InProcessServer, ClientThatHangsUpCancelsItsCall)
{
    start();
    {
        RawConnection connection (server->port());
        connection.send (post (call (1, "hold")));
        ASSERT_TRUE (connection.waitFor ("Content-Type: text/event-stream"));
    }

    ASSERT_TRUE (seen.awaitUntil ([&] { return seen.holdEndedWith.has_value(); }));
    EXPECT_EQ (*seen.holdEndedWith, -32800);
}

TEST_F (InProcessServer, StopAnswersRunningCallsAndLeavesNoThreadOrDescriptor)
{
    // ThreadSanitizer starts a thread of its own with the process's first thread: let it, so
    // that the count before is not one short.
    std::thread ([] {}).join();
    const auto threadsBefore = countEntries ("/proc/self/task");
    const auto descriptorsBefore = countEntries ("/proc/self/fd");
    start();

    {
        RawConnection idle (server->port()), kept (server->port()), running (server->port());
        auto keptAlive = post (message (1, "ping"));
        keptAlive.erase (keptAlive.find ("Connection: close\r\n"), 19);
        kept.send (keptAlive);
        ASSERT_TRUE (kept.waitFor ("\"result\": {}}"));
        running.send (post (call (2, "hold")));
        ASSERT_TRUE (running.waitFor ("Content-Type: text/event-stream"));

        server->stop();

        EXPECT_EQ (*seen.holdEndedWith, -32800);
        EXPECT_EQ (eventData (split (running.readToEnd()).body),
                   std::vector<std::string> { R"({"jsonrpc": "2.0", "id": 2, "result": {"content": [{"type": "text", "text": "Request cancelled"}], "isError": true}})" });
        EXPECT_TRUE (kept.closedByHost());
        EXPECT_TRUE (idle.closedByHost());
    }

    EXPECT_EQ (countEntries ("/proc/self/task"), threadsBefore);
    EXPECT_EQ (countEntries ("/proc/self/fd"), descriptorsBefore);
}

TEST_F (InProcessServer, PortInUseIsRefusedAtConstruction)
{
    start();
    settings.port = server->port();

    try
    {
        Server second (registry, permissions, settings);
        FAIL() << "a second server bound the same port";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_EQ (std::string (e.what()).rfind ("Cannot listen on 127.0.0.1", 0), 0u) << e.what();
    }
}

//==============================================================================
// What a neighbour does to a server, and how the server holds to its contracts meanwhile

namespace
{
    /** A stateless subscriptions/listen request for one resource, and the fields it needs. */
    std::string listenRequest (int port, const std::string& token, int id, const juce::String& uri)
    {
        const juce::String prefix = juce::String (mcpMetaPrefix) + "/";
        const auto meta = object ({ { prefix + "protocolVersion", "2026-07-28" },
                                    { prefix + "clientInfo", object ({ { "name", "test" }, { "version", "1" } }) },
                                    { prefix + "clientCapabilities", object ({}) } });
        const auto body = message (id, "subscriptions/listen",
                                   object ({ { "notifications", object ({ { "resourceSubscriptions", array ({ uri }) } }) },
                                             { "_meta", meta } }));
        return postRequest (port, token, body, "MCP-Protocol-Version: 2026-07-28\r\nMcp-Method: subscriptions/listen\r\n");
    }

    /** The loop looks at its timers every 50 ms; a few of its ticks have passed after this. */
    void letTheLoopTickAFewTimes()
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (300));
    }
}

TEST_F (InProcessServer, StopCalledFromAHandlerReturnsAndTheServerStops)
{
    registry.add (tool ("shut_down", [this] (const juce::var&, Context&)
    {
        server->stop();
        return object ({ { "stopping", true } });
    }));
    start();

    RawConnection connection (server->port());
    connection.send (post (call (1, "shut_down")));
    const auto answer = split (connection.readToEnd());
    EXPECT_EQ (answer.statusLine, "HTTP/1.1 200 OK");
    EXPECT_NE (answer.body.find (R"("structuredContent": {"stopping": true})"), std::string::npos) << answer.body;

    server->stop();
    EXPECT_THROW (RawConnection { server->port() }, std::runtime_error);
}

TEST_F (InProcessServer, AClientThatHangsUpWhileItsBytesAreNotReadCancelsItsCall)
{
    // No keep-alive comes to find out that the client has gone.
    settings.keepAliveMs = 600000;
    start();
    {
        RawConnection connection (server->port());
        connection.send (post (call (1, "hold")));
        ASSERT_TRUE (connection.awaitUnreadBytes());

        // More pipelined bytes than the server reads while it serves the call: it stops reading.
        const auto offered = connection.sendUntilRefused (std::string (8 << 20, 'x'));
        ASSERT_LT (offered, size_t (8 << 20));
    }   // closed with the stream's head unread: reset

    ASSERT_TRUE (seen.awaitUntil ([&] { return seen.holdEndedWith.has_value(); }));
    EXPECT_EQ (*seen.holdEndedWith, -32800);
}

TEST_F (InProcessServer, RefusedConnectionsMakeRoomForANewcomer)
{
    settings.maxConnections = 4;
    start();
    std::vector<std::unique_ptr<RawConnection>> refused;

    // Each is refused with 404 and lingers, its peer neither reading nor closing.
    for (int i = 0; i < settings.maxConnections; ++i)
    {
        refused.push_back (std::make_unique<RawConnection> (server->port()));
        refused.back()->send ("GET /elsewhere HTTP/1.1\r\n\r\n");
        ASSERT_TRUE (refused.back()->waitFor ("404 Not Found"));
    }

    EXPECT_EQ (split (roundTrip (server->port(), post (message (1, "ping")))).body, R"({"jsonrpc": "2.0", "id": 1, "result": {}})");
}

TEST_F (InProcessServer, AListenRequestThatRunsLongCountsAgainstItsCredentialsStreams)
{
    settings.maxStreamsPerCredential = 2;
    std::promise<void> release;
    std::shared_future<void> released (release.get_future());
    Resource slow;
    slow.uri = "res://slow";
    slow.name = "slow";
    slow.reader = [released] (Context&) { released.wait(); return juce::var (object ({})); };
    registry.add (slow);
    start();

    std::vector<std::unique_ptr<RawConnection>> listeners;

    for (int id = 1; id <= 3; ++id)
    {
        listeners.push_back (std::make_unique<RawConnection> (server->port()));
        listeners.back()->send (listenRequest (server->port(), token, id, "res://slow"));
    }

    // Past switchToStreamMs, a call would have been switched to a stream by now.
    letTheLoopTickAFewTimes();
    release.set_value();

    std::vector<std::string> statusLines;

    for (auto& listener : listeners)
    {
        ASSERT_TRUE (listener->waitFor ("\r\n\r\n"));
        statusLines.push_back (split (listener->received()).statusLine);
    }

    std::sort (statusLines.begin(), statusLines.end());
    EXPECT_EQ (statusLines, (std::vector<std::string> { "HTTP/1.1 200 OK", "HTTP/1.1 200 OK", "HTTP/1.1 429 Too Many Requests" }));
}

TEST_F (InProcessServer, ARequestThatMayNotStreamIsNeverSwitched)
{
    settings.maxRunningCalls = 1;
    start();
    auto held = std::make_unique<RawConnection> (server->port());
    held->send (post (call (1, "hold")));
    ASSERT_TRUE (held->waitFor ("Content-Type: text/event-stream"));

    // A notification waits its turn behind the held call, far past switchToStreamMs.
    RawConnection waiting (server->port());
    waiting.send (post (R"({"jsonrpc": "2.0", "method": "notifications/initialized"})"));
    letTheLoopTickAFewTimes();
    held.reset();

    EXPECT_EQ (split (waiting.readToEnd()).statusLine, "HTTP/1.1 202 Accepted");
}

TEST_F (InProcessServer, WithoutAFreeDescriptorTheServerWaitsWithoutSpinningAndThenLetsTheClientIn)
{
    start();

    // Every descriptor taken but one, which the client's socket then takes: the server cannot accept it.
    std::vector<int> hogs;

    for (rlimit limit {}; ::getrlimit (RLIMIT_NOFILE, &limit) == 0 && hogs.size() < limit.rlim_cur;)
    {
        const auto descriptor = ::open ("/dev/null", O_RDONLY | O_CLOEXEC);

        if (descriptor < 0)
            break;

        hogs.push_back (descriptor);
    }

    ASSERT_EQ (errno, EMFILE);
    ::close (hogs.back());
    hogs.pop_back();
    RawConnection client (server->port());
    ASSERT_TRUE (client.send (post (message (1, "ping"))));

    // A loop that spins on the waiting connection burns the whole wait on its core.
    const auto cpuBefore = std::clock();
    letTheLoopTickAFewTimes();
    const auto cpuMs = 1000.0 * double (std::clock() - cpuBefore) / CLOCKS_PER_SEC;
    EXPECT_LT (cpuMs, 150.0);

    ::close (hogs.back());
    hogs.pop_back();
    EXPECT_EQ (split (client.readToEnd()).body, R"({"jsonrpc": "2.0", "id": 1, "result": {}})");

    for (const auto descriptor : hogs)
        ::close (descriptor);
}

TEST_F (InProcessServer, TheDescriptorLimitIsRaisedToHoldTheConnectionsOrTheServerRefusesToStart)
{
    rlimit limit {};
    ASSERT_EQ (::getrlimit (RLIMIT_NOFILE, &limit), 0);
    ASSERT_GE (limit.rlim_max, rlim_t (600));

    // A soft limit below what the connections need is raised to the hard one.
    limit.rlim_cur = 200;
    ASSERT_EQ (::setrlimit (RLIMIT_NOFILE, &limit), 0);
    settings.maxConnections = 512;
    start();
    rlimit raised {};
    ::getrlimit (RLIMIT_NOFILE, &raised);
    EXPECT_EQ (raised.rlim_cur, limit.rlim_max);
    server.reset();

    // A hard limit below it cannot be raised: the server says what it needs.
    limit.rlim_cur = limit.rlim_max = 300;
    ASSERT_EQ (::setrlimit (RLIMIT_NOFILE, &limit), 0);

    try
    {
        Server tooLarge (registry, permissions, settings);
        FAIL() << "a server started with more connections than descriptors";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ (e.what(), "ServerSettings::maxConnections is 512, which needs 576 descriptors, but the process may open only 300 (ulimit -n)");
    }
}

TEST_F (InProcessServer, OneCredentialsBlockedCallsLeaveAnothersRequestsTheirThreads)
{
    settings.maxRunningCalls = 4;
    settings.maxRunningCallsPerCredential = 2;
    settings.maxQueuedCallsPerCredential = 2;
    std::promise<void> release;
    std::shared_future<void> released (release.get_future());
    std::atomic<int> blocked { 0 };
    registry.add (tool ("block", [&] (const juce::var&, Context&)
    {
        ++blocked;
        released.wait();
        return object ({});
    }));
    start();

    // The busy credential's share runs and its queue fills; one call more is refused.
    std::vector<std::unique_ptr<RawConnection>> busy;

    for (int id = 1; id <= 4; ++id)
    {
        busy.push_back (std::make_unique<RawConnection> (server->port()));
        busy.back()->send (post (call (id, "block")));
    }

    ASSERT_TRUE (seen.awaitUntil ([&] { return blocked == 2; }));
    const auto refused = split (roundTrip (server->port(), post (call (5, "block"))));
    EXPECT_EQ (refused.statusLine, "HTTP/1.1 503 Service Unavailable");

    // Another credential is served while all of that waits.
    const auto other = permissions.create ("Other", Access::readOnly, false, {}).token.toStdString();
    const auto otherSession = openSession (server->port(), other);
    const auto ping = postRequest (server->port(), other, message (6, "ping"), sessionHeaders (otherSession));
    const auto pong = roundTrip (server->port(), ping);
    EXPECT_EQ (split (pong).body, R"({"jsonrpc": "2.0", "id": 6, "result": {}})") << pong;

    release.set_value();

    for (auto& connection : busy)
        EXPECT_NE (connection->readToEnd().find (R"("structuredContent": {})"), std::string::npos) << connection->received();
}

TEST_F (InProcessServer, ALargeBodyThatWaitedForTheBudgetIsReadOnceAnotherTimesOut)
{
    settings.maxBodyBytesPerCredential = 150000;
    settings.readTimeoutMs = 1000;
    settings.deadlineMs = 60000.0;
    start();

    const std::string prefix = R"({"jsonrpc": "2.0", "id": 1, "method": "ping", "params": {"pad": ")", suffix = "\"}}";
    const auto body = prefix + std::string (100000, 'x') + suffix;

    // The first body takes the budget (the server asks for it once it has) and never arrives
    // in full; the second waits for the budget.
    RawConnection stalled (server->port());
    stalled.send (postRequest (server->port(), token, body, sessionHeaders (session) + "Expect: 100-continue\r\n").substr (0, 2000));
    ASSERT_TRUE (stalled.waitFor ("HTTP/1.1 100 Continue"));

    // Half the read time-out later: the first times out while the second still has time.
    std::this_thread::sleep_for (std::chrono::milliseconds (settings.readTimeoutMs / 2));
    RawConnection waiting (server->port());
    waiting.send (post (body));

    EXPECT_NE (stalled.readToEnd().find ("HTTP/1.1 408 Request Timeout"), std::string::npos) << stalled.received();
    EXPECT_EQ (split (waiting.readToEnd()).body, R"({"jsonrpc": "2.0", "id": 1, "result": {}})") << waiting.received();
}
}
