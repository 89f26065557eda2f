#include "CallWatcher.h"

#include <algorithm>
#include <utility>

namespace varnock::host
{
namespace
{
    constexpr int roundMs = 100;

    double now() { return juce::Time::getMillisecondCounterHiRes(); }
}

//==============================================================================
struct CallWatcher::Watched
{
    Watched (Connection& connectionIn, std::atomic<bool>& cancelledIn, bool mayStreamIn, double switchAt)
        : connection (connectionIn), cancelled (cancelledIn), mayStream (mayStreamIn), nextWrite (switchAt)
    {
    }

    Connection& connection;
    std::atomic<bool>& cancelled;
    const bool mayStream;

    std::mutex writing;       // held by whichever thread writes to the connection
    double nextWrite;         // the stream's head, then each keep-alive; guarded by writing
    bool switched = false;    // guarded by writing
    bool ended = false;       // the connection's thread has taken it back; guarded by writing
};

//==============================================================================
CallWatcher::Watch::Watch (CallWatcher& watcherIn, Connection& connection, std::atomic<bool>& cancelled, bool mayStream)
    : watcher (watcherIn),
      watched (std::make_shared<Watched> (connection, cancelled, mayStream, now() + watcherIn.switchAfterMs))
{
    watcher.add (watched);
}

CallWatcher::Watch::~Watch()
{
    // The watcher must never touch the connection or the flag after their owner is gone.
    if (watched != nullptr)
        end();
}

bool CallWatcher::Watch::end()
{
    watcher.remove (watched);
    bool switched = false;

    {
        const std::lock_guard<std::mutex> guard (watched->writing);
        watched->ended = true;
        switched = watched->switched;
    }

    // After the guard: the watcher may have let go already, and the mutex goes with the last owner.
    watched.reset();
    return switched;
}

//==============================================================================
CallWatcher::CallWatcher (int switchAfterMsIn, int keepAliveMsIn, const std::atomic<bool>& stoppingIn)
    : switchAfterMs (switchAfterMsIn),
      keepAliveMs (keepAliveMsIn),
      stopping (stoppingIn),
      thread ([this] { watchWhileRunning(); })
{
}

CallWatcher::~CallWatcher()
{
    {
        const std::lock_guard<std::mutex> guard (lock);
        ending = true;
    }

    wakeUp.notify_all();
    thread.join();
}

void CallWatcher::add (const std::shared_ptr<Watched>& watched)
{
    bool wasAsleep = false;

    {
        const std::lock_guard<std::mutex> guard (lock);
        watching.push_back (watched);
        wasAsleep = std::exchange (asleep, false);
    }

    // Only the first call after a quiet spell wakes the watcher; later ones find it awake.
    if (wasAsleep)
        wakeUp.notify_one();
}

void CallWatcher::remove (const std::shared_ptr<Watched>& watched)
{
    const std::lock_guard<std::mutex> guard (lock);
    watching.erase (std::find (watching.begin(), watching.end(), watched));
}

void CallWatcher::watchWhileRunning()
{
    std::unique_lock<std::mutex> guard (lock);

    while (! ending)
    {
        const auto round = awaitNextRound (guard);

        // Without the lock: a write may wait for a slow client, and calls come and go meanwhile.
        guard.unlock();

        for (const auto& watched : round)
            lookAfter (*watched);

        guard.lock();
    }
}

std::vector<std::shared_ptr<CallWatcher::Watched>> CallWatcher::awaitNextRound (std::unique_lock<std::mutex>& guard)
{
    // An idle host wakes no thread: the watcher sleeps until a call comes.
    if (watching.empty())
    {
        asleep = true;
        wakeUp.wait (guard, [this] { return ending || ! asleep; });
    }

    wakeUp.wait_for (guard, std::chrono::milliseconds (roundMs), [this] { return ending; });
    return ending ? std::vector<std::shared_ptr<Watched>>() : watching;
}

void CallWatcher::lookAfter (Watched& watched)
{
    const std::lock_guard<std::mutex> guard (watched.writing);

    if (watched.ended)
        return;

    // A client that hangs up (the bridge does so to cancel in the stateless mode) wants no answer.
    if (stopping || watched.connection.peerClosed())
        watched.cancelled = true;

    if (! watched.mayStream || now() < watched.nextWrite)
        return;

    // The stream's head goes out once, then comments, so the client's wait never runs out.
    // One thread serves every long call, so a client that takes none of these few bytes within
    // a round (its socket full of answers it does not read) loses its call rather than holding
    // up the others.
    if (! watched.connection.write (watched.switched ? keepAlive() : streamHead(), roundMs))
        watched.cancelled = true;

    watched.switched = true;
    watched.nextWrite = now() + keepAliveMs;
}
}
