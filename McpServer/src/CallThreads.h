// The threads that run calls for the server's event loop: a call may run as long as its
// handler needs, so it never runs on the loop itself. The calls come under keys, the
// credentials of the clients, and each key gets its share of the threads, so that one
// client's load never keeps another client's calls waiting.

#pragma once

#include "FairQueues.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace varnock::mcp
{
    /** Runs jobs, each under a key, on at most `maxThreads` threads:

        - each key's jobs start in the order given;
        - a thread that comes free takes the first job of the next key in turn (round robin
          over the keys with a job that may start), so a job of one key waits behind at most
          one job of each other key, never behind another key's whole queue;
        - at most `maxRunningPerKey` jobs of one key run at once, even while other threads are
          free: a key whose jobs block cannot take every thread, and another key finds one
          free unless maxThreads / maxRunningPerKey keys are all at their share;
        - at most `maxQueuedPerKey` jobs of one key wait beyond its share (for one of its
          running jobs to end); run refuses the next.

        Threads are started as jobs need them and kept for the next job once idle (starting a
        thread costs more than most calls). A thread whose job has ended looks for its next
        one for a moment before it sleeps (see LookBriefly.h), so that under load it is seldom
        woken; no more than a few look at once, which bounds the processor time spent looking.
        The destructor lets every job given, queued ones included, run to its end, then joins
        the threads.

        A key is kept only while it has jobs, but the caller bounds how many keys there can be
        (the loop's are credentials). Jobs must not throw, nor call the destructor.
    */
    class CallThreads
    {
    public:
        /** Limits below 1 count as 1; maxRunningPerKey is at most maxThreads. */
        CallThreads (int maxThreads, int maxRunningPerKey, int maxQueuedPerKey);

        ~CallThreads();

        CallThreads (const CallThreads&) = delete;
        CallThreads& operator= (const CallThreads&) = delete;

        /** Queues the job under its key and never waits for it. False, with the job not taken,
            when maxQueuedPerKey jobs of the key already wait. Throws std::system_error, with
            the job not taken, when no thread runs and none can be started. Any thread may call it. */
        [[nodiscard]] bool run (const juce::String& key, std::function<void()> job);

        /** How many threads sleep until a job comes; for tests that need the threads at rest. */
        size_t sleepingThreads();

    private:
        void wakeOrStartTaker (std::unique_lock<std::mutex>& guard);
        void takeJobs();
        void lookForJobs (std::unique_lock<std::mutex>& guard);
        void runTaken (std::unique_lock<std::mutex>& guard);

        const size_t maxThreads;
        const size_t maxQueuedPerKey;

        std::mutex lock;
        std::condition_variable wakeUp;
        FairQueues<std::function<void()>> jobs;   // guarded by lock
        std::atomic<size_t> startable { 0 };      // jobs.takeable(), for the threads that look without the lock
        size_t idle = 0;                          // threads asleep until a job comes; guarded by lock
        size_t looking = 0;                       // threads looking for a job before they sleep; guarded by lock
        bool ending = false;                      // guarded by lock
        std::vector<std::thread> threads;         // guarded by lock
    };
}
