// The server library in the host's own process: calls side by side on their threads, a client
// that hangs up cancelling its call, and a stop that leaves nothing running behind it.

#include <McpServer.h>
#include <RawHttp.h>
#include <TempDirectory.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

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

    class InProcessServer : public ::testing::Test
    {
    protected:
        InProcessServer()
        {
            addTestTools (registry, seen);
            settings.switchToStreamMs = 50;
        }

        Server& start()
        {
            server.emplace (registry, permissions, settings);
            session = openSession (server->port(), token);
            return *server;
        }

        std::string post (const std::string& body)
        {
            return postRequest (server->port(), token, body, sessionHeaders (session));
        }

        Observations seen;
        TempDirectory temporary;
        Registry registry;
        Permissions permissions { temporary.child ("credentials.json") };
        const std::string token = permissions.create ("Test", Access::edit, false, {}).token.toStdString();
        ServerSettings settings;
        std::optional<Server> server;
        std::string session;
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
}
