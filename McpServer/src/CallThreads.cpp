#include "CallThreads.h"
#include "LookBriefly.h"

#include <system_error>

namespace varnock::mcp
{
namespace
{
    /** The loop hands jobs over one at a time, so a few threads looking catch them as well
        as many would, and each one looking keeps a processor busy. */
    constexpr size_t maxLookingThreads = 4;

    size_t atLeastOne (int limit)
    {
        return (size_t) std::max (1, limit);
    }
}

CallThreads::CallThreads (int maxThreadsIn, int maxRunningPerKey, int maxQueuedPerKeyIn)
    : maxThreads (atLeastOne (maxThreadsIn)),
      maxQueuedPerKey (atLeastOne (maxQueuedPerKeyIn)),
      jobs (std::min (maxThreads, atLeastOne (maxRunningPerKey)))
{
}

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

bool CallThreads::run (const juce::String& key, std::function<void()> job)
{
    std::unique_lock<std::mutex> guard (lock);

    // Jobs that may start as soon as a thread takes them are not what the bound is for.
    if (jobs.waitingBeyondShare (key) >= maxQueuedPerKey)
        return false;

    const auto startableBefore = jobs.takeable();
    jobs.add (key, std::move (job));
    startable = jobs.takeable();

    // A job that cannot start yet waits for a job of its key to end, and the thread of that
    // one takes it up.
    if (jobs.takeable() > startableBefore)
        wakeOrStartTaker (guard);

    return true;
}

size_t CallThreads::sleepingThreads()
{
    const std::lock_guard<std::mutex> guard (lock);
    return idle;
}

/** For a job that may start now: makes sure some thread that runs no job will take it. */
void CallThreads::wakeOrStartTaker (std::unique_lock<std::mutex>& guard)
{
    const auto startableJobs = jobs.takeable();

    // A thread that is still looking takes the job without being woken.
    if (looking >= startableJobs)
        return;

    if (idle + looking >= startableJobs || threads.size() >= maxThreads)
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
        // The threads already running take the job in their turn. Without one, no job but
        // this one can have been given: taking it out leaves the queues as they were.
        if (threads.empty())
        {
            jobs.done (jobs.take().first);
            startable = 0;
            throw;
        }
    }
}

void CallThreads::takeJobs()
{
    std::unique_lock<std::mutex> guard (lock);

    for (;;)
    {
        lookForJobs (guard);

        ++idle;
        wakeUp.wait (guard, [this] { return ending || jobs.takeable() > 0; });
        --idle;

        if (jobs.takeable() == 0)
            return;

        runTaken (guard);
    }
}

/** A thread that saw a job come but lost it to another looks on: under load the next one is near. */
void CallThreads::lookForJobs (std::unique_lock<std::mutex>& guard)
{
    for (auto sawJob = true; sawJob && jobs.takeable() == 0 && ! ending && looking < maxLookingThreads;)
    {
        ++looking;
        guard.unlock();
        sawJob = lookBriefly ([this] { return startable.load (std::memory_order_relaxed) > 0; });
        guard.lock();
        --looking;
    }
}

/** Takes the next job and runs it without the lock; the job is destroyed before the lock is
    taken again, as it may hold what a call's end releases. */
void CallThreads::runTaken (std::unique_lock<std::mutex>& guard)
{
    auto [key, job] = jobs.take();
    startable = jobs.takeable();
    guard.unlock();
    std::exchange (job, nullptr)();
    guard.lock();
    jobs.done (key);
    startable = jobs.takeable();
}
}
