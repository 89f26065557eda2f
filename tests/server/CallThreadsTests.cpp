// The threads that run the server's calls, shared by the keys (credentials) that give them
// jobs: a key's share of the threads, the turns the keys take, the bound on a key's queue,
// the destructor's promise to run every job, and the wake-up of threads that sleep.

#include "../../McpServer/src/CallThreads.h"
#include "Latch.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace varnock::mcp;
using varnock::test::generously;
using varnock::test::Latch;

namespace
{
    /** What the jobs did, as the test thread sees it. */
    class Observed
    {
    public:
        /** A job of `key` that notes its start as `name`, then waits for `release` if given. */
        std::function<void()> job (const std::string& key, const std::string& name, Latch* release = nullptr)
        {
            return [this, key, name, release]
            {
                change ([&] { startOrder.push_back (name); ++startedOf[key]; peakOf[key] = std::max (peakOf[key], ++runningOf[key]); });

                if (release != nullptr)
                {
                    EXPECT_TRUE (release->waitFor());
                }

                change ([&] { --runningOf[key]; ++finished; });
            };
        }

        /** False when `condition`, asked under the lock, is still false after a generous wait. */
        template <typename Condition>
        bool awaitUntil (Condition condition)
        {
            std::unique_lock<std::mutex> guard (lock);
            return changed.wait_for (guard, generously, condition);
        }

        bool awaitStarted (const std::string& key, int count)
        {
            return awaitUntil ([&] { return startedOf[key] >= count; });
        }

        bool awaitFinished (int count)
        {
            return awaitUntil ([&] { return finished >= count; });
        }

        std::vector<std::string> started()
        {
            const std::lock_guard<std::mutex> guard (lock);
            return startOrder;
        }

        int startedCount (const std::string& key)
        {
            const std::lock_guard<std::mutex> guard (lock);
            return startedOf[key];
        }

        /** The most jobs of the key that ran at once. */
        int peakRunning (const std::string& key)
        {
            const std::lock_guard<std::mutex> guard (lock);
            return peakOf[key];
        }

    private:
        template <typename Change>
        void change (Change apply)
        {
            const std::lock_guard<std::mutex> guard (lock);
            apply();
            changed.notify_all();
        }

        std::mutex lock;
        std::condition_variable changed;
        std::vector<std::string> startOrder;
        std::map<std::string, int> startedOf, runningOf, peakOf;
        int finished = 0;
    };

    /** Polls, as the threads tell nothing when they fall asleep; false after a generous wait. */
    bool awaitAsleep (CallThreads& calls, size_t threadCount)
    {
        const auto until = std::chrono::steady_clock::now() + generously;

        while (calls.sleepingThreads() != threadCount)
        {
            if (std::chrono::steady_clock::now() >= until)
                return false;

            std::this_thread::yield();
        }

        return true;
    }

    /** Gives the jobs, keys and names alike, and expects each to be taken. */
    void runAll (CallThreads& calls, Observed& observed, const std::vector<std::string>& names, Latch* release = nullptr)
    {
        for (const auto& name : names)
            ASSERT_TRUE (calls.run (juce::String (name.substr (0, 1)), observed.job (name.substr (0, 1), name, release)));
    }
}

TEST (CallThreads, AKeyRunsAtMostItsShareAndAnotherKeysJobRunsBesideIt)
{
    struct Case
    {
        int threads, share;
    };

    // The first leaves exactly one thread beside the blocked share.
    for (const auto& c : { Case { 3, 2 }, Case { 8, 3 }, Case { 64, 16 } })
    {
        SCOPED_TRACE ("threads " + std::to_string (c.threads) + ", share " + std::to_string (c.share));
        const int queuedOfA = 5;
        Observed observed;
        Latch releaseA, bRan;

        {
            CallThreads calls (c.threads, c.share, 100);

            for (int i = 0; i < c.share + queuedOfA; ++i)
                ASSERT_TRUE (calls.run ("A", observed.job ("A", "A" + std::to_string (i), &releaseA)));

            ASSERT_TRUE (observed.awaitStarted ("A", c.share));
            ASSERT_TRUE (calls.run ("B", [&bRan] { bRan.open(); }));

            EXPECT_TRUE (bRan.waitFor()) << "a job of B waited behind A's blocked jobs";
            EXPECT_EQ (observed.startedCount ("A"), c.share);

            releaseA.open();
        }

        EXPECT_EQ (observed.startedCount ("A"), c.share + queuedOfA);
        EXPECT_EQ (observed.peakRunning ("A"), c.share);
    }
}

TEST (CallThreads, KeysTakeTurnsOneJobEach)
{
    struct Case
    {
        const char* name;
        const char* holder;   // the job that holds the only thread while the others are given
        std::vector<std::string> given, expected;
    };

    const Case cases[] = {
        { "keys in the order they came", "X0", { "A1", "A2", "A3", "B1", "B2", "C1" }, { "A1", "B1", "C1", "A2", "B2", "A3" } },
        { "a key that came while another key's job ran goes first", "A0", { "A1", "A2", "B1" }, { "B1", "A1", "A2" } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Observed observed;
        Latch release;

        {
            CallThreads calls (1, 1, 100);
            runAll (calls, observed, { c.holder }, &release);
            ASSERT_TRUE (observed.awaitStarted (std::string (c.holder, 1), 1));
            runAll (calls, observed, c.given);
            release.open();
        }

        auto order = observed.started();
        ASSERT_FALSE (order.empty());
        order.erase (order.begin());
        EXPECT_EQ (order, c.expected);
    }
}

TEST (CallThreads, AKeyWithItsQueueFullIsRefusedAndOtherKeysAreNot)
{
    Observed observed;
    Latch release;
    CallThreads calls (1, 1, 3);

    runAll (calls, observed, { "A0" }, &release);
    ASSERT_TRUE (observed.awaitStarted ("A", 1));   // running, so no longer queued

    runAll (calls, observed, { "A1", "A2", "A3", "B1" });
    EXPECT_FALSE (calls.run ("A", observed.job ("A", "A4")));

    release.open();
    ASSERT_TRUE (observed.awaitFinished (5));
    EXPECT_EQ (observed.started(), (std::vector<std::string> { "A0", "B1", "A1", "A2", "A3" }));

    // Once its jobs have started, the key's queue takes jobs again.
    runAll (calls, observed, { "A5" });
    EXPECT_TRUE (observed.awaitFinished (6));
}

TEST (CallThreads, JobsWithinTheirKeysShareAreNotCountedAgainstItsQueue)
{
    Observed observed;
    Latch release;
    CallThreads calls (2, 2, 1);

    runAll (calls, observed, { "A0", "B0" }, &release);
    ASSERT_TRUE (observed.awaitStarted ("A", 1) && observed.awaitStarted ("B", 1));

    // Both threads are taken: A1 waits for a thread, within A's share of two; A2 beyond it.
    EXPECT_TRUE (calls.run ("A", observed.job ("A", "A1")));
    EXPECT_TRUE (calls.run ("A", observed.job ("A", "A2")));
    EXPECT_FALSE (calls.run ("A", observed.job ("A", "A3")));

    release.open();
    ASSERT_TRUE (observed.awaitFinished (4));
    EXPECT_EQ (observed.startedCount ("A"), 3);
}

TEST (CallThreads, TheDestructorRunsEveryJobGivenQueuedOnesIncluded)
{
    Observed observed;
    Latch release;
    auto calls = std::make_unique<CallThreads> (2, 1, 100);

    runAll (*calls, observed, { "A0" }, &release);
    ASSERT_TRUE (observed.awaitStarted ("A", 1));
    runAll (*calls, observed, { "A1", "A2", "A3", "B0", "B1", "B2" });

    // The holder is most likely released once the destructor has begun; either way every job
    // must have run by the time it returns.
    std::thread releaser ([&release] { release.open(); });
    calls.reset();
    releaser.join();

    EXPECT_EQ (observed.started().size(), 7u);
}

TEST (CallThreads, SleepingThreadsAreWokenForAJobGivenFromAnotherThread)
{
    constexpr int threadCount = 4, rounds = 200;
    Observed observed;
    CallThreads calls (threadCount, threadCount, 100);

    // Jobs that all wait until every one has started make every thread.
    Latch release;

    for (int i = 0; i < threadCount; ++i)
        ASSERT_TRUE (calls.run ("start", observed.job ("start", "start", &release)));

    ASSERT_TRUE (observed.awaitStarted ("start", threadCount));
    release.open();

    int given = threadCount;

    for (int round = 0; round < rounds; ++round)
    {
        ASSERT_TRUE (awaitAsleep (calls, threadCount)) << "round " << round;
        const int jobCount = 1 + round % threadCount;

        std::thread ([&]
        {
            for (int i = 0; i < jobCount; ++i)
                EXPECT_TRUE (calls.run (i % 2 == 0 ? "even" : "odd", observed.job ("round", "job")));
        }).join();

        given += jobCount;
        ASSERT_TRUE (observed.awaitFinished (given)) << "round " << round << ": a job given to sleeping threads never ran";
    }
}
