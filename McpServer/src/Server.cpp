#include "ServerLoop.h"
#include "Acceptor.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace varnock::mcp
{
namespace
{
    /** The most loops a server runs: each costs two descriptors of the reserve. */
    constexpr int maxEventLoops = 16;

    /** The loops a server runs when not told: beyond four, the loops spend more time waiting
        for the locks that every request takes (the credential store's among them) than they
        gain (measured with bench/host_http on 15 cores: 4 loops 100k requests/s, 8 loops 41k). */
    constexpr int defaultEventLoops = 4;

    int loopCount (int asked)
    {
        const auto cores = (int) std::max (1u, std::thread::hardware_concurrency());
        return std::clamp (asked > 0 ? asked : std::min (cores, defaultEventLoops), 1, maxEventLoops);
    }

    /** Raises the soft limit on descriptors to the hard one, where that is allowed, and checks
        that the settings' connections fit in it. */
    void provideDescriptors (int maxConnections)
    {
        rlimit limit {};

        if (::getrlimit (RLIMIT_NOFILE, &limit) != 0)
            throw std::runtime_error (std::string ("Cannot read the descriptor limit: ") + std::strerror (errno));

        if (limit.rlim_cur < limit.rlim_max)
        {
            auto raised = limit;
            raised.rlim_cur = limit.rlim_max;

            if (::setrlimit (RLIMIT_NOFILE, &raised) == 0)
                limit = raised;
        }

        const auto needed = (rlim_t) maxConnections + (rlim_t) ServerSettings::descriptorReserve;

        if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed)
            throw std::runtime_error ("ServerSettings::maxConnections is " + std::to_string (maxConnections) + ", which needs "
                                      + std::to_string (needed) + " descriptors, but the process may open only "
                                      + std::to_string (limit.rlim_cur) + " (ulimit -n)");
    }
}

//==============================================================================
Server::Loop::Loop (Registry& registryIn, Permissions& permissions, ServerSettings settingsIn)
    : settings (std::move (settingsIn)),
      protocol (registryIn, permissions, settings.name, settings.version),
      registry (registryIn),
      bodies ((size_t) settings.maxBodyBytesPerCredential,
              [this] (uint32_t waiters)
              {
                  for (size_t i = 0; i < loops.size(); ++i)
                      if ((waiters & (1u << i)) != 0)
                          loops[i]->bodiesMayFit();
              }),
      streamCounts (settings.maxStreamsPerCredential),
      calls (std::make_unique<CallThreads> (settings.maxRunningCalls, settings.maxRunningCallsPerCredential,
                                            settings.maxQueuedCallsPerCredential))
{
    provideDescriptors (settings.maxConnections);
    acceptor = std::make_unique<Acceptor> (*this, settings.port);
    boundPort = acceptor->port();
    protocol.port = boundPort;

    for (int i = 0, count = loopCount (settings.eventLoops); i < count; ++i)
        loops.push_back (std::make_unique<EventLoop> (*this, i));

    // Set before the first request; the tasks that call it end in stop(), before the loops go.
    protocol.setTaskListener ([this] (const juce::String& taskId)
    {
        for (auto& eventLoop : loops)
            eventLoop->taskChanged (taskId);
    });

    try
    {
        for (auto& eventLoop : loops)
            eventLoop->start();

        acceptor->start();
    }
    catch (...)
    {
        // What started must end before the members that it uses go.
        acceptor->stop();

        for (auto& eventLoop : loops)
            eventLoop->beginStop();

        for (auto& eventLoop : loops)
            eventLoop->join();

        throw;
    }

    running = true;
    listChangedListener = registry.onListChanged ([this] (Registry::List list)
    {
        for (auto& eventLoop : loops)
            eventLoop->listChanged (list);
    });
    resourceChangedListener = registry.onResourceChanged ([this] (const juce::String& uri) { resourceChanged (uri); });
}

Server::Loop::~Loop()
{
    stop();
    registry.removeListener (listChangedListener);
    registry.removeListener (resourceChangedListener);
}

bool Server::Loop::stopIsCalledFromTheServer() const
{
    return loopOfThisCall == this;
}

void Server::Loop::stop()
{
    // A handler's own thread cannot wait for the calls to end, its own among them: it only
    // starts the stop, which ends once the handler has returned.
    if (stopIsCalledFromTheServer())
    {
        acceptor->beginStop();

        for (auto& eventLoop : loops)
            eventLoop->beginStop();

        return;
    }

    const std::lock_guard<std::mutex> serialised (stopLock);

    if (! std::exchange (running, false))
        return;

    // No newcomer first, then each loop answers and closes its own.
    acceptor->stop();

    for (auto& eventLoop : loops)
        eventLoop->beginStop();

    for (auto& eventLoop : loops)
        eventLoop->join();

    // Every call has been taken back by its loop, so the threads are idle; the tasks, which
    // outlive their exchanges, end with the server.
    calls.reset();
    acceptor.reset();
    protocol.endTasks();
}

void Server::Loop::resourceChanged (const juce::String& uri)
{
    for (auto& eventLoop : loops)
        eventLoop->resourceChanged (uri);
}

EventLoop* Server::Loop::replayOwner (const juce::String& replayId)
{
    const std::lock_guard<std::mutex> guard (replayLock);
    const auto found = replayOwners.find (replayId);
    return found == replayOwners.end() ? nullptr : found->second;
}

void Server::Loop::ownReplay (const juce::String& replayId, EventLoop* owner)
{
    const std::lock_guard<std::mutex> guard (replayLock);

    if (owner != nullptr)
        replayOwners[replayId] = owner;
    else
        replayOwners.erase (replayId);
}

//==============================================================================
Server::Server (Registry& registry, Permissions& permissions, ServerSettings settings)
    : loop (std::make_unique<Loop> (registry, permissions, std::move (settings)))
{
}

Server::~Server() = default;

int Server::port() const
{
    return loop->boundPort;
}

void Server::resourceChanged (const juce::String& uri)
{
    loop->resourceChanged (uri);
}

void Server::stop()
{
    loop->stop();
}
}
