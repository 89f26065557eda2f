/*
 * Accepts loopback connections on one listening socket and gives each admitted one to a pooled
 * thread, which reads and answers requests until the connection ends. The thread in run() alone
 * adds and removes workers; a connection's thread reports its end through a flag under
 * workersLock, and only then may its worker be destroyed. For a new connection, ended workers are
 * reaped first, then the limit is checked, then a thread is sought. Setting stopping ends the
 * accept loop, which waits for the remaining workers before run() returns.
 */
#include "HttpListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <system_error>

namespace varnock::host
{
namespace
{
    // The longest wait before run() looks at stopping again, even when nobody connects.
    constexpr int acceptSliceMs = 100;

    int boundSocket (int port)
    {
        const auto descriptor = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int reuse = 1;

        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons ((uint16_t) port);
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);

        // Evaluation stops at the first call that fails, so errno still belongs to that call when
        // the reason is read.
        if (descriptor < 0 || ::setsockopt (descriptor, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof (reuse)) != 0 || ::bind (descriptor, (sockaddr*) &address, sizeof (address)) != 0 || ::listen (descriptor, 64) != 0)
        {
            // Read before close(), which may overwrite errno.
            const std::string reason = std::strerror (errno);

            if (descriptor >= 0)
                ::close (descriptor);

            throw std::runtime_error ("Cannot listen on 127.0.0.1:" + std::to_string (port) + ": " + reason);
        }

        return descriptor;
    }

    // Asks the socket rather than repeating the requested port: for port 0 the kernel picks one at
    // bind.
    int portOf (int descriptor)
    {
        sockaddr_in address {};
        socklen_t size = sizeof (address);
        ::getsockname (descriptor, (sockaddr*) &address, &size);
        return ntohs (address.sin_port);
    }
}

//==============================================================================
ReusedThreads::~ReusedThreads()
{
    {
        const std::lock_guard<std::mutex> guard (lock);
        ending = true;
    }

    wakeUp.notify_all();

    // Joined without the lock, since each thread needs it to leave its wait and see ending.
    for (auto& thread : threads)
        thread.join();
}

void ReusedThreads::run (std::function<void()> job)
{
    {
        const std::lock_guard<std::mutex> guard (lock);

        // Queued jobs already have a claim on the idle threads, even on those notified but not yet
        // awake. With 2 idle and 1 job queued, no thread is started; with 2 queued, one is.
        // Starting comes before queuing, so a failed start leaves no job behind.
        if (jobs.size() >= idle)
            threads.emplace_back ([this] { takeJobs(); });

        jobs.push_back (std::move (job));
    }

    // After the lock is released, so that the woken thread does not block on it at once.
    wakeUp.notify_one();
}

void ReusedThreads::takeJobs()
{
    std::unique_lock<std::mutex> guard (lock);

    for (;;)
    {
        ++idle;
        wakeUp.wait (guard, [this] { return ending || ! jobs.empty(); });
        --idle;

        // The queue decides, not ending: jobs queued before destruction still run, and a thread
        // leaves only when none is left.
        if (jobs.empty())
            return;

        auto job = std::move (jobs.front());
        jobs.pop_front();
        guard.unlock();
        job();
        guard.lock();
    }
}

//==============================================================================
HttpListener::HttpListener (int port, int readTimeoutMsIn, Handler handlerIn)
    : listening (boundSocket (port)), boundPort (portOf (listening)), readTimeoutMs (readTimeoutMsIn), handler (std::move (handlerIn))
{
}

HttpListener::~HttpListener()
{
    ::close (listening);
}

void HttpListener::run (const std::atomic<bool>& stopping)
{
    while (! stopping)
    {
        pollfd entry { listening, POLLIN, 0 };

        if (::poll (&entry, 1, acceptSliceMs) <= 0)
            continue;

        const auto descriptor = ::accept4 (listening, nullptr, nullptr, SOCK_CLOEXEC);

        if (descriptor < 0)
            continue;

        reapFinished();
        admit (descriptor, stopping);
    }

    // The connection threads use their workers and stopping by reference, so neither may go before
    // they are done.
    awaitFinished ([this] { return std::all_of (workers.begin(), workers.end(), [] (const auto& worker) { return worker->finished; }); });
    workers.clear();
}

void HttpListener::admit (int descriptor, const std::atomic<bool>& stopping)
{
    // Owns the descriptor from here on, so the early returns below close it.
    auto worker = std::make_unique<Worker> (descriptor);

    if (workers.size() >= maxConnections && ! reclaimIdle())
    {
        worker->connection.refuse (503);
        return;
    }

    // Stays valid when the pointer moves into the list, because the Worker itself does not move.
    auto& admitted = *worker;

    try
    {
        threads.run ([this, &admitted, &stopping]
        {
            serve (admitted.connection, stopping);
            admitted.connection.finish();

            // Notified under the lock: once it is released, the listener may destroy the worker.
            const std::lock_guard<std::mutex> guard (workersLock);
            admitted.finished = true;
            workerFinished.notify_all();
        });
    }
    catch (const std::system_error&)
    {
        worker->connection.refuse (503);   // the system has no thread to spare: the client is told to come back
        return;
    }

    workers.push_back (std::move (worker));
}

// Workers are appended as they arrive, so the first idle one found is the oldest.
bool HttpListener::reclaimIdle()
{
    for (auto worker = workers.begin(); worker != workers.end(); ++worker)
    {
        if ((*worker)->connection.reclaimIfIdle())
        {
            // Bounded: a reclaimed connection gives up within one poll slice.
            const auto& reclaimed = **worker;
            awaitFinished ([&reclaimed] { return reclaimed.finished; });
            workers.erase (worker);
            return true;
        }
    }

    return false;
}

void HttpListener::reapFinished()
{
    const std::lock_guard<std::mutex> guard (workersLock);
    workers.remove_if ([] (const auto& worker) { return worker->finished; });
}

void HttpListener::awaitFinished (const std::function<bool()>& done)
{
    std::unique_lock<std::mutex> guard (workersLock);
    workerFinished.wait (guard, done);
}

void HttpListener::serve (Connection& connection, const std::atomic<bool>& stopping)
{
    try
    {
        for (;;)
        {
            const auto reading = connection.read (readTimeoutMs, stopping);

            if (reading.outcome == Reading::Outcome::refused)
                connection.refuse (reading.status);

            if (reading.outcome != Reading::Outcome::request)
                return;

            handler (connection, reading.request);

            if (! connection.mayServeAnother())
                return;
        }
    }
    catch (const std::exception& e)
    {
        // Only the exception's own text: requests, and with them tokens, never reach the log.
        std::cerr << "quillmore-example-host: connection failed: " << e.what() << std::endl;
    }
}
}
