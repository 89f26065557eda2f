#include "Acceptor.h"
#include "ServerLoop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace varnock::mcp
{
namespace
{
    constexpr uint64_t listenerKey = 0;
    constexpr uint64_t wakerKey = 1;

    /** How often a paused acceptor looks for a free descriptor. */
    constexpr int pausedTickMs = 50;

    /** How many times a full server looks for a connection to make room, when the one it
        chose began a request meanwhile. */
    constexpr int roomAttempts = 4;

    std::runtime_error systemFailure (const char* what)
    {
        return std::runtime_error (std::string (what) + ": " + std::strerror (errno));
    }

    int listenOnLoopback (int port)
    {
        const int descriptor = ::socket (AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);

        if (descriptor < 0)
            throw systemFailure ("Cannot open a socket");

        const int yes = 1;
        ::setsockopt (descriptor, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof (yes));

        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons ((uint16_t) port);
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);

        if (::bind (descriptor, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0 || ::listen (descriptor, 512) != 0)
        {
            const auto failure = systemFailure ("Cannot listen on 127.0.0.1");
            ::close (descriptor);
            throw failure;
        }

        return descriptor;
    }

    int boundPortOf (int descriptor)
    {
        sockaddr_in address {};
        socklen_t size = sizeof (address);
        ::getsockname (descriptor, reinterpret_cast<sockaddr*> (&address), &size);
        return ntohs (address.sin_port);
    }

    bool watch (int poller, int descriptor, uint64_t key)
    {
        epoll_event entry {};
        entry.events = EPOLLIN;
        entry.data.u64 = key;
        return ::epoll_ctl (poller, EPOLL_CTL_ADD, descriptor, &entry) == 0;
    }

    bool connectionWaits (int listening)
    {
        pollfd entry { listening, POLLIN, 0 };
        return ::poll (&entry, 1, 0) > 0 && (entry.revents & POLLIN) != 0;
    }
}

Acceptor::Acceptor (Server::Loop& serverIn, int port) : server (serverIn)
{
    listening = listenOnLoopback (port);
    boundPort = boundPortOf (listening);
    poller = ::epoll_create1 (EPOLL_CLOEXEC);
    waker = ::eventfd (0, EFD_NONBLOCK | EFD_CLOEXEC);

    if (poller < 0 || waker < 0 || ! watch (poller, listening, listenerKey) || ! watch (poller, waker, wakerKey))
    {
        const auto failure = systemFailure ("Cannot start the event loop");

        for (auto descriptor : { listening, poller, waker })
            if (descriptor >= 0)
                ::close (descriptor);

        throw failure;
    }
}

Acceptor::~Acceptor()
{
    stop();

    if (waker >= 0)
        ::close (waker);
}

void Acceptor::start()
{
    thread = std::thread ([this] { run(); });
}

void Acceptor::beginStop()
{
    stopping = true;
    wake();
}

void Acceptor::stop()
{
    beginStop();

    if (thread.joinable())
        thread.join();

    for (auto* descriptor : { &listening, &poller })
        if (*descriptor >= 0)
            ::close (std::exchange (*descriptor, -1));
}

void Acceptor::connectionClosed()
{
    if (wantsWaking.exchange (false))
        wake();
}

/** The waker stays open until the acceptor is destroyed, after every loop has ended. */
void Acceptor::wake()
{
    const uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write (waker, &one, sizeof (one));
}

//==============================================================================
void Acceptor::run()
{
    epoll_event events[2];

    while (! stopping)
    {
        const auto count = ::epoll_wait (poller, events, 2, paused ? pausedTickMs : -1);

        for (int i = 0; i < count; ++i)
        {
            if (events[i].data.u64 == wakerKey)
            {
                uint64_t wakes = 0;
                [[maybe_unused]] const auto read = ::read (waker, &wakes, sizeof (wakes));
            }
        }

        if (stopping)
            break;

        // A descriptor may have come free anywhere in the process, not only in a loop.
        if (paused)
            resumeAccepting();

        if (! paused)
            acceptAll();
    }
}

void Acceptor::acceptAll()
{
    // The backlog bounds the loop: each pass takes a connection or ends it.
    for (;;)
    {
        const int descriptor = ::accept4 (listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);

        if (descriptor >= 0)
        {
            accept (descriptor);
            continue;
        }

        if (errno == EINTR || errno == ECONNABORTED)
            continue;

        // Without a free descriptor a waiting connection stays in the backlog, and the
        // level-triggered listener would report it on every pass: make room, or stop listening
        // until a descriptor is free. (accept4 says so whether a connection waits or not.)
        if ((errno != EMFILE && errno != ENFILE) || ! connectionWaits (listening))
            return;

        if (! makeRoom())
            return pauseAccepting();
    }
}

void Acceptor::accept (int descriptor)
{
    if (server.openConnections.load() >= server.settings.maxConnections && ! makeRoom())
    {
        const auto answer = http::refusal (503);
        [[maybe_unused]] const auto sent = ::send (descriptor, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close (descriptor);
        return;
    }

    ++server.openConnections;
    auto& loop = leastLoaded();
    loop.countHanded();
    loop.adopt (descriptor, nextSerial++);
}

/** The loop with the fewest connections; of several, the next in turn after the last chosen. */
EventLoop& Acceptor::leastLoaded()
{
    const auto& loops = server.loops;
    auto chosen = nextTurn % loops.size();

    for (size_t step = 1; step < loops.size(); ++step)
    {
        const auto candidate = (nextTurn + step) % loops.size();

        if (loops[candidate]->load() < loops[chosen]->load())
            chosen = candidate;
    }

    nextTurn = chosen + 1;
    return *loops[chosen];
}

/** Closes the connection that gives way first over the whole server (see
    HttpExchange::roomRank), the oldest of its rank, if any may: idle, slow and refused
    connections must not keep a client with a request from coming in. Its loop has the last
    word, for the connection may have begun a request since the loop last ranked it. */
bool Acceptor::makeRoom()
{
    for (int attempt = 0; attempt < roomAttempts && ! stopping; ++attempt)
    {
        EventLoop* owner = nullptr;
        uint64_t chosen = 0;
        auto chosenRank = 0;

        for (auto& loop : server.loops)
        {
            loop->visitRanks ([&] (uint64_t serial, int rank)
            {
                if (rank != 0 && (chosenRank == 0 || rank < chosenRank || (rank == chosenRank && serial < chosen)))
                {
                    owner = loop.get();
                    chosen = serial;
                    chosenRank = rank;
                }
            });
        }

        if (owner == nullptr)
            return false;

        if (owner->evict (chosen))
            return true;
    }

    return false;
}

void Acceptor::pauseAccepting()
{
    if (! paused && ::epoll_ctl (poller, EPOLL_CTL_DEL, listening, nullptr) == 0)
    {
        paused = true;
        wantsWaking = true;
    }
}

/** Listening again at once finds a connection that waits, if any: the listener is level-triggered. */
void Acceptor::resumeAccepting()
{
    if (paused && watch (poller, listening, listenerKey))
    {
        paused = false;
        wantsWaking = false;
    }
}
}
