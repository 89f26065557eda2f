// The example host's loopback HTTP listener: accepts connections on 127.0.0.1, gives each its
// own thread (a bounded number at once), reads requests on it and hands them on.

#pragma once

#include "HttpConnection.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace varnock::host
{
    /** Runs jobs on threads that are kept for the next job once idle: starting a thread for
        every connection cost more than most requests. There are as
        many threads as jobs have ever run at once (the listener's connection limit bounds
        that); the destructor lets the jobs under way finish and ends the threads. */
    class ReusedThreads
    {
    public:
        ReusedThreads() = default;
        ~ReusedThreads();

        ReusedThreads (const ReusedThreads&) = delete;
        ReusedThreads& operator= (const ReusedThreads&) = delete;

        /** Starts the job on an idle thread, or on a new one; throws std::system_error, with
            the job not run, when a thread is needed and none can be started. */
        void run (std::function<void()> job);

    private:
        void takeJobs();

        std::mutex lock;
        std::condition_variable wakeUp;
        std::deque<std::function<void()>> jobs;   // guarded by lock
        size_t idle = 0;                          // threads waiting for a job; guarded by lock
        bool ending = false;                      // guarded by lock
        std::vector<std::thread> threads;         // guarded by lock
    };

    class HttpListener
    {
    public:
        /** Serves one request that was read in full; runs on the connection's own thread and
            writes the answer itself. */
        using Handler = std::function<void (Connection&, const mcp::HttpRequest&)>;

        /** Binds 127.0.0.1 on the port (0 takes a free one) and starts listening. Throws
            std::runtime_error when the port cannot be bound. */
        HttpListener (int port, int readTimeoutMsIn, Handler handlerIn);
        ~HttpListener();

        HttpListener (const HttpListener&) = delete;
        HttpListener& operator= (const HttpListener&) = delete;

        /** The bound port. */
        int port() const { return boundPort; }

        /** Accepts connections until `stopping` is set, then waits for every connection's
            thread to end. A connection serves requests until an answer ends it (see
            Connection::read and Connection::answer). At the limit, the longest-open connection
            that is idle between kept-alive requests is closed to make room; when none is idle,
            or no thread can be started, the new connection is answered 503 at once. */
        void run (const std::atomic<bool>& stopping);

        /** At most this many connections are served at once: each one holds a thread. */
        static constexpr size_t maxConnections = 32;

    private:
        struct Worker
        {
            explicit Worker (int descriptor) : connection (descriptor) {}

            Connection connection;
            bool finished = false;   // guarded by workersLock
        };

        void admit (int descriptor, const std::atomic<bool>& stopping);
        bool reclaimIdle();
        void serve (Connection& connection, const std::atomic<bool>& stopping);
        void reapFinished();
        void awaitFinished (const std::function<bool()>& done);

        int listening = -1;
        int boundPort = 0;
        int readTimeoutMs;
        Handler handler;
        std::list<std::unique_ptr<Worker>> workers;   // the list is touched only by the thread in run()
        std::mutex workersLock;
        std::condition_variable workerFinished;
        ReusedThreads threads;   // declared last: ended first, while the workers still exist
    };
}
