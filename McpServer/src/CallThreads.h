// The threads that run calls for the server's event loop: a call may run as long as its
// handler needs, so it never runs on the loop itself.

#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace varnock::mcp
{
    /** Runs jobs on at most `maxThreads` threads, started as jobs need them and kept for the
        next job once idle (starting a thread costs more than most calls). Jobs beyond the limit
        wait their turn in arrival order. The destructor lets every job given, queued ones
        included, run to its end, then joins the threads. */
    class CallThreads
    {
    public:
        explicit CallThreads (int maxThreadsIn);
        ~CallThreads();

        CallThreads (const CallThreads&) = delete;
        CallThreads& operator= (const CallThreads&) = delete;

        /** Never waits for a job. Throws std::system_error, with the job not taken, when no
            thread runs and none can be started. */
        void run (std::function<void()> job);

    private:
        void takeJobs();

        const size_t maxThreads;

        std::mutex lock;
        std::condition_variable wakeUp;
        std::deque<std::function<void()>> jobs;   // guarded by lock
        size_t idle = 0;                          // threads asleep until a job comes; guarded by lock
        size_t looking = 0;                       // threads looking for a job before they sleep; guarded by lock
        std::atomic<size_t> queued { 0 };         // jobs.size(), for the threads that look without the lock
        bool ending = false;                      // guarded by lock
        std::vector<std::thread> threads;         // guarded by lock
    };
}
