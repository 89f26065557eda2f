// runOnMessageThread against a real JUCE message loop on a thread of its own: where the work
// runs, what comes back from it, what becomes of work whose call gives up, and a message
// thread that is missing or stopping.

#include <McpServer.h>
#include <ErrorOutcome.h>
#include "Latch.h"
#include "../../McpServer/src/MessageThread.h"

#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace juce
{
    /** JUCE's own, which modal loops run: handles the next message, waiting for one. */
    bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

using namespace varnock::mcp;
using varnock::test::generously;
using varnock::test::Latch;
using varnock::test::outcomeOf;

namespace
{
    using std::chrono::milliseconds;

    const std::string unavailable = "-32603 Message thread unavailable";

    double millisecondsFromNow (double interval)
    {
        return juce::Time::getMillisecondCounterHiRes() + interval;
    }

    /** A request's cancellation flag and its context, with a deadline that holds for the test. */
    struct Request
    {
        explicit Request (double deadline = millisecondsFromNow (generously.count()))
            : context (cancelled, deadline)
        {
        }

        /** A request of the credential whose token has this digest. */
        explicit Request (const juce::String& digest) : Request()
        {
            context.grant.digest = digest;
        }

        std::atomic<bool> cancelled { false };
        Context context;
    };

    /** A JUCE message loop on a thread of its own: the thread that creates the message
        manager is its message thread. */
    class MessageLoop
    {
    public:
        MessageLoop()
            : thread ([this] { run(); })
        {
            running.waitFor();
        }

        ~MessageLoop()
        {
            release();
            stop();
            juce::MessageManager::deleteInstance();
        }

        /** Ends the loop and joins its thread; the message manager stays. */
        void stop()
        {
            if (! thread.joinable())
                return;

            juce::MessageManager::getInstanceWithoutCreating()->stopDispatchLoop();
            thread.join();
        }

        /** Returns once the message thread is held by a message that waits for release(). */
        void occupy()
        {
            Latch held;

            juce::MessageManager::callAsync ([this, &held]
            {
                held.open();
                released.waitFor();
            });

            ASSERT_TRUE (held.waitFor());
        }

        void release()
        {
            released.open();
        }

        /** Returns once the messages posted before it have been handled. */
        void roundTrip()
        {
            Latch handled;
            juce::MessageManager::callAsync ([&handled] { handled.open(); });
            ASSERT_TRUE (handled.waitFor());
        }

    private:
        void run()
        {
            auto* messageManager = juce::MessageManager::getInstance();
            running.open();
            messageManager->runDispatchLoop();
        }

        Latch running;
        Latch released;
        std::thread thread;
    };

    /** Polls, as nothing tells when a work has been queued; false after a generous wait. */
    bool awaitWaitingWorks (size_t count)
    {
        const auto until = std::chrono::steady_clock::now() + generously;

        while (worksWaitingForMessageThread() != count)
        {
            if (std::chrono::steady_clock::now() >= until)
                return false;

            std::this_thread::yield();
        }

        return true;
    }

    /** runOnMessageThread on a thread of its own, so the test can act while it waits. */
    class BackgroundCall
    {
    public:
        BackgroundCall (Context& context, std::function<void()> work)
            : thread ([this, &context, work]
                      {
                          result = outcomeOf ([&] { runOnMessageThread (context, work); });
                          returned.open();
                      })
        {
        }

        ~BackgroundCall()
        {
            thread.join();
        }

        /** "ok" or "code message", once the call has returned. */
        std::string outcome()
        {
            return returned.waitFor() ? result : "still waiting";
        }

        Latch returned;

    private:
        std::string result;
        std::thread thread;
    };
}

TEST (MessageThread, RunsWorkOnTheMessageThreadAndItsEffectIsSeenAfterTheCall)
{
    MessageLoop loop;
    Request request;
    bool ranOnMessageThread = false;
    int answer = 0;

    ASSERT_FALSE (juce::MessageManager::existsAndIsCurrentThread());

    runOnMessageThread (request.context, [&]
    {
        ranOnMessageThread = juce::MessageManager::existsAndIsCurrentThread();
        answer = 42;
    });

    EXPECT_TRUE (ranOnMessageThread);
    EXPECT_EQ (answer, 42);
}

TEST (MessageThread, WorkThatReturnsAValueGivesItToTheCaller)
{
    MessageLoop loop;
    Request request;

    const auto names = runOnMessageThread (request.context, [] { return juce::StringArray { "Background", "Ink" }; });
    EXPECT_EQ (names.joinIntoString (","), "Background,Ink");

    const auto onMessageThread = runOnMessageThread (request.context, [] { return juce::MessageManager::existsAndIsCurrentThread(); });
    EXPECT_TRUE (onMessageThread);

    // A value the work cannot copy comes back moved.
    const auto moved = runOnMessageThread (request.context, [] { return std::make_unique<int> (7); });
    ASSERT_NE (moved, nullptr);
    EXPECT_EQ (*moved, 7);

    EXPECT_THROW (runOnMessageThread (request.context, []() -> int { throw std::out_of_range ("no such layer"); }), std::out_of_range);
}

TEST (MessageThread, RethrowsWhatTheWorkThrewWithItsTypeAndMessage)
{
    MessageLoop loop;
    Request request;

    EXPECT_EQ (outcomeOf ([&] { runOnMessageThread (request.context, [] { throw Error (-32005, "Project changed", {}); }); }),
               "-32005 Project changed");

    try
    {
        runOnMessageThread (request.context, [] { throw std::out_of_range ("no track 7"); });
        ADD_FAILURE() << "nothing was thrown";
    }
    catch (const std::out_of_range& e)
    {
        EXPECT_STREQ (e.what(), "no track 7");
    }
}

TEST (MessageThread, WorkFromManyThreadsRunsOneAtATimeOnTheMessageThread)
{
    MessageLoop loop;
    constexpr int threadCount = 6, callsPerThread = 40;
    int total = 0;   // unguarded: only the message thread touches it until the calls have returned
    std::vector<std::thread> callers;

    for (int i = 0; i < threadCount; ++i)
        callers.emplace_back ([&]
        {
            Request request;

            for (int call = 0; call < callsPerThread; ++call)
                runOnMessageThread (request.context, [&] { ++total; });
        });

    for (auto& caller : callers)
        caller.join();

    EXPECT_EQ (total, threadCount * callsPerThread);
}

TEST (MessageThread, CredentialsTakeTurnsSoOneCredentialsQueueNeverHoldsUpAnothersWork)
{
    struct Case
    {
        const char* name;
        bool heldByAWorkOfA;   // else by a message of the host's own
        std::vector<std::string> expected;
    };

    const Case cases[] = {
        { "behind a message of the host", false, { "A1", "B1", "A2", "A3", "A4", "A5" } },
        { "behind a work of the busy credential", true, { "A0", "B1", "A1", "A2", "A3", "A4", "A5" } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        std::vector<std::string> order;   // unguarded: only the message thread touches it until the calls have returned
        std::vector<std::unique_ptr<Request>> requests;
        std::vector<std::unique_ptr<BackgroundCall>> calls;
        Latch held, release;
        MessageLoop loop;

        const auto call = [&] (const char* credential, const std::string& name, std::function<void()> then = [] {})
        {
            requests.push_back (std::make_unique<Request> (credential));
            calls.push_back (std::make_unique<BackgroundCall> (requests.back()->context, [&order, name, then]
            {
                order.push_back (name);
                then();
            }));
        };

        if (c.heldByAWorkOfA)
        {
            call ("A", "A0", [&] { held.open(); release.waitFor(); });
            ASSERT_TRUE (held.waitFor());
        }
        else
        {
            loop.occupy();
        }

        for (size_t i = 1; i <= 5; ++i)
        {
            call ("A", "A" + std::to_string (i));
            ASSERT_TRUE (awaitWaitingWorks (i));
        }

        call ("B", "B1");
        ASSERT_TRUE (awaitWaitingWorks (6));
        release.open();
        loop.release();

        for (auto& background : calls)
            EXPECT_EQ (background->outcome(), "ok");

        EXPECT_EQ (order, c.expected);
    }
}

TEST (MessageThread, AWorkThatHandlesMessagesItselfRunsTheNextWorkOfItsOwnCredential)
{
    MessageLoop loop;
    Request first ("A"), second ("A");
    std::vector<std::string> order;   // unguarded: only the message thread touches it until the calls have returned
    Latch firstBegan;

    // The message of the second work is handled while the first, of the same credential, runs.
    BackgroundCall outer (first.context, [&]
    {
        order.push_back ("first began");
        firstBegan.open();
        juce::dispatchNextMessageOnSystemQueue (false);
        order.push_back ("first ended");
    });

    ASSERT_TRUE (firstBegan.waitFor());
    BackgroundCall inner (second.context, [&order] { order.push_back ("second"); });

    EXPECT_EQ (inner.outcome(), "ok");
    EXPECT_EQ (outer.outcome(), "ok");
    EXPECT_EQ (order, (std::vector<std::string> { "first began", "second", "first ended" }));
}

TEST (MessageThread, GivingUpWhileTheWorkIsQueuedThrowsAndTheWorkNeverRuns)
{
    enum class GiveUp { cancelledBefore, cancelledWhileQueued, deadlinePassedBefore, deadlinePassesWhileQueued };

    struct Case
    {
        const char* name;
        GiveUp how;
        std::string expected;
    };

    const Case cases[] = {
        { "cancelled before the call", GiveUp::cancelledBefore, "-32800 Request cancelled" },
        { "cancelled from another thread while queued", GiveUp::cancelledWhileQueued, "-32800 Request cancelled" },
        { "deadline passed before the call", GiveUp::deadlinePassedBefore, "-32002 Request deadline exceeded" },
        { "deadline passes while queued", GiveUp::deadlinePassesWhileQueued, "-32002 Request deadline exceeded" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        const auto deadline = c.how == GiveUp::deadlinePassedBefore      ? millisecondsFromNow (-1.0)
                            : c.how == GiveUp::deadlinePassesWhileQueued ? millisecondsFromNow (20.0)
                                                                         : millisecondsFromNow (generously.count());
        Request request (deadline);
        request.cancelled = c.how == GiveUp::cancelledBefore;
        bool workRan = false;   // read once a later message has been handled

        MessageLoop loop;   // a loop of its own per case, held busy until after the call
        loop.occupy();

        {
            BackgroundCall call (request.context, [&workRan] { workRan = true; });

            if (c.how == GiveUp::cancelledWhileQueued)
            {
                // Nothing shows when the work has been queued; a pause makes that the likely
                // order, and the outcome expected is the same in either order.
                std::this_thread::sleep_for (milliseconds (20));
                std::thread ([&request] { request.cancelled = true; }).join();
            }

            EXPECT_EQ (call.outcome(), c.expected);
        }

        loop.release();
        loop.roundTrip();
        EXPECT_FALSE (workRan);
    }
}

TEST (MessageThread, CancellationWhileTheWorkRunsWaitsForTheWorkToEnd)
{
    MessageLoop loop;
    Request request;
    Latch workStarted, workMayEnd;
    bool workEnded = false;

    BackgroundCall call (request.context, [&]
    {
        workStarted.open();
        workMayEnd.waitFor();
        workEnded = true;
    });

    ASSERT_TRUE (workStarted.waitFor());
    request.cancelled = true;

    // A call that gave up on running work would return within a check interval or two.
    EXPECT_FALSE (call.returned.waitFor (milliseconds (200))) << "the call returned while its work was running";

    workMayEnd.open();
    EXPECT_EQ (call.outcome(), "ok");
    EXPECT_TRUE (workEnded);
}

TEST (MessageThread, CalledOnTheMessageThreadItRunsTheWorkAtOnce)
{
    MessageLoop loop;
    // A call that queued its work here would wait for itself until this deadline.
    Request request (millisecondsFromNow (5000.0));
    std::string outcome;
    bool ranBeforeReturning = false;
    Latch done;

    juce::MessageManager::callAsync ([&]
    {
        bool ran = false;
        outcome = outcomeOf ([&] { runOnMessageThread (request.context, [&ran] { ran = true; }); });
        ranBeforeReturning = ran;
        done.open();
    });

    ASSERT_TRUE (done.waitFor());
    EXPECT_EQ (outcome, "ok");
    EXPECT_TRUE (ranBeforeReturning);
}

TEST (MessageThread, AStoppedMessageLoopRefusesTheWork)
{
    MessageLoop loop;
    Request request;
    bool workRan = false;
    loop.stop();

    EXPECT_EQ (outcomeOf ([&] { runOnMessageThread (request.context, [&workRan] { workRan = true; }); }), unavailable);
    EXPECT_FALSE (workRan);
}

TEST (MessageThread, WithoutAMessageManagerTheWorkIsRefused)
{
    ASSERT_EQ (juce::MessageManager::getInstanceWithoutCreating(), nullptr);

    Request request;
    bool workRan = false;

    EXPECT_EQ (outcomeOf ([&] { runOnMessageThread (request.context, [&workRan] { workRan = true; }); }), unavailable);
    EXPECT_FALSE (workRan);
    EXPECT_EQ (juce::MessageManager::getInstanceWithoutCreating(), nullptr);
}
