#include "CallThreads.h"
#include "LookBriefly.h"

#include <system_error>

namespace varnock::mcp
{
CallThreads::CallThreads (int maxThreadsIn) : maxThreads ((size_t) std::max (1, maxThreadsIn)) {}

CallThreads::~CallThreads()
{
    std::vector<std::thread> started;
    {
        const std::lock_guard<std::mutex> guard (lock);
        ending = true;
        started.swap (threads);
    }

    wakeUp.notify_all();

    for (auto& thread : started)
        thread.join();
}

void CallThreads::run (std::function<void()> job)
{
    std::unique_lock<std::mutex> guard (lock);
    jobs.push_back (std::move (job));
    queued = jobs.size();

    // A thread that is still looking takes the job without being woken.
    if (looking >= jobs.size())
        return;

    if (idle + looking >= jobs.size() || threads.size() >= maxThreads)
    {
        guard.unlock();
        wakeUp.notify_one();
        return;
    }

    try
    {
        threads.emplace_back ([this] { takeJobs(); });
    }
    catch (const std::system_error&)
    {
        // The threads already running take the job in their turn.
        if (threads.empty())
        {
            jobs.pop_back();
            throw;
        }
    }
}

void CallThreads::takeJobs()
{
    std::unique_lock<std::mutex> guard (lock);

    for (;;)
    {
        // A thread that saw a job come but lost it to another looks on: under load the next
        // one is near.
        for (auto sawJob = true; sawJob && jobs.empty() && ! ending;)
        {
            ++looking;
            guard.unlock();
            sawJob = lookBriefly ([this] { return queued.load (std::memory_order_relaxed) > 0; });
            guard.lock();
            --looking;
        }

        ++idle;
        wakeUp.wait (guard, [this] { return ending || ! jobs.empty(); });
        --idle;

        if (jobs.empty())
            return;

        auto job = std::move (jobs.front());
        jobs.pop_front();
        queued = jobs.size();
        guard.unlock();
        job();
        guard.lock();
    }
}
}
