#include "ServerLoop.h"
#include "LookBriefly.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <malloc.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace varnock::mcp
{
namespace
{
    constexpr uint64_t listenerKey = 0;
    constexpr uint64_t wakerKey = ~uint64_t (0);

    /** How often the loop looks at its timers while it has connections. */
    constexpr int tickMs = 50;

    /** How long a stopping server waits for its last answers to leave. */
    constexpr double stopGraceMs = 2000.0;

    /** Request bodies read since memory was last handed back; beyond this, the next moment
        without running calls hands it back. */
    constexpr size_t bodyBytesBeforeTrim = size_t (8) << 20;

    double now() { return juce::Time::getMillisecondCounterHiRes(); }

    /** A flood of large bodies leaves freed blocks in the allocator's per-thread arenas, which
        glibc keeps (tens of MiB after 32 bodies of 1 MiB at once); give them back. */
    void returnFreedMemory()
    {
       #ifdef __GLIBC__
        ::malloc_trim (0);
       #endif
    }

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

        if (::bind (descriptor, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0 || ::listen (descriptor, 128) != 0)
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

    void watch (int poller, int descriptor, uint64_t key, uint32_t events)
    {
        epoll_event entry {};
        entry.events = events;
        entry.data.u64 = key;

        if (::epoll_ctl (poller, EPOLL_CTL_ADD, descriptor, &entry) != 0)
            throw systemFailure ("Cannot watch a descriptor");
    }

    /** The id of a request whose handler threw what dispatch does not answer. */
    juce::var idOf (const HttpRequest& request)
    {
        try
        {
            return parseBounded (request.body)["id"];
        }
        catch (const Error&)
        {
            return {};
        }
    }

    /** Raises the soft limit on descriptors to the hard one, where that is allowed, and checks
        that the settings' connections fit in it. */
    void provideDescriptors (int maxConnections)
    {
        rlimit limit {};

        if (::getrlimit (RLIMIT_NOFILE, &limit) != 0)
            throw systemFailure ("Cannot read the descriptor limit");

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

    /** A call whose answer may be switched to an event stream once it runs long: one the client
        may be answered that way, and never a subscriptions/listen request, whose answer is itself
        a stream that must be counted against its credential's limit before its head is sent
        (a stateless request's Mcp-Method is the method of its body, or it is refused). */
    bool mayBeSwitched (const Call& call)
    {
        return call.context.streamable && call.request.methodHeader != "subscriptions/listen";
    }

    bool connectionWaits (int listening)
    {
        pollfd entry { listening, POLLIN, 0 };
        return ::poll (&entry, 1, 0) > 0 && (entry.revents & POLLIN) != 0;
    }

    /** Marks the calling thread as one of the server's call threads while a call runs on it. */
    thread_local const Server::Loop* loopOfThisCall = nullptr;
}

//==============================================================================
Server::Loop::Loop (Registry& registryIn, Permissions& permissions, ServerSettings settingsIn)
    : settings (std::move (settingsIn)),
      protocol (registryIn, permissions, settings.name, settings.version),
      registry (registryIn),
      bodies ((size_t) settings.maxBodyBytesPerCredential),
      streams (settings.maxStreamsPerCredential),
      calls (std::make_unique<CallThreads> (settings.maxRunningCalls, settings.maxRunningCallsPerCredential,
                                            settings.maxQueuedCallsPerCredential))
{
    provideDescriptors (settings.maxConnections);
    listening = listenOnLoopback (settings.port);
    boundPort = boundPortOf (listening);
    protocol.port = boundPort;

    try
    {
        poller = ::epoll_create1 (EPOLL_CLOEXEC);
        waker = ::eventfd (0, EFD_NONBLOCK | EFD_CLOEXEC);

        if (poller < 0 || waker < 0)
            throw systemFailure ("Cannot start the event loop");

        watch (poller, listening, listenerKey, EPOLLIN);
        watch (poller, waker, wakerKey, EPOLLIN);
        thread = std::thread ([this] { run(); });
        listChangedListener = registry.onListChanged ([this] (Registry::List list) { listChanged (list); });
    }
    catch (...)
    {
        for (auto descriptor : { listening, poller, waker })
            if (descriptor >= 0)
                ::close (descriptor);

        throw;
    }
}

Server::Loop::~Loop()
{
    stop();
    registry.removeListener (listChangedListener);
}

void Server::Loop::stop()
{
    // A handler's own thread cannot wait for the calls to end, its own among them: it only
    // starts the stop, which ends once the handler has returned.
    if (loopOfThisCall == this)
    {
        stopping = true;
        wake();
        return;
    }

    const std::lock_guard<std::mutex> serialised (stopLock);

    if (! thread.joinable())
        return;

    stopping = true;
    wake();
    thread.join();

    // Every call has been taken back by the loop, so the threads are idle.
    calls.reset();
    ::close (listening);
    ::close (poller);

    const std::lock_guard<std::mutex> guard (inboxLock);
    ::close (waker);
    waker = -1;
}

void Server::Loop::resourceChanged (const juce::String& uri)
{
    const std::lock_guard<std::mutex> guard (inboxLock);
    changed.addIfNotAlreadyThere (uri);
    wakeLocked();
}

void Server::Loop::listChanged (Registry::List list)
{
    const std::lock_guard<std::mutex> guard (inboxLock);
    changedLists |= list;
    wakeLocked();
}

void Server::Loop::wake()
{
    const std::lock_guard<std::mutex> guard (inboxLock);
    wakeLocked();
}

/** Writing the event counter never blocks; holding inboxLock keeps the descriptor open meanwhile. */
void Server::Loop::wakeLocked()
{
    if (waker < 0)
        return;

    const uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write (waker, &one, sizeof (one));
}

//==============================================================================
void Server::Loop::run()
{
    epoll_event events[64];

    while (! stopped())
    {
        const auto timeout = connections.empty() && ! stopping && ! acceptPaused ? -1 : tickMs;
        auto count = 0;

        // A running call's answer, or the client's next request, usually comes at once.
        if (running > 0)
            lookBriefly ([&] { return (count = ::epoll_wait (poller, events, 64, 0)) != 0; });

        if (count == 0)
            count = ::epoll_wait (poller, events, 64, timeout);

        const auto time = now();

        for (int i = 0; i < count; ++i)
        {
            const auto key = events[i].data.u64;

            if (key == listenerKey)
                acceptAll (time);
            else if (key == wakerKey)
                takeInbox (time);
            else if (const auto found = connections.find (key); found != connections.end())
                onEvent (*found->second, events[i].events, time);
        }

        if (stopping && stopDeadline == 0.0)
            beginStop (time);

        if (time >= nextTick)
            tick (time);

        closeMarked();
        readBodiesThatWaited (time);
    }

    for (auto& entry : connections)
        ::close (entry.second->descriptor);

    connections.clear();
}

bool Server::Loop::stopped() const
{
    if (! stopping || stopDeadline == 0.0)
        return false;

    // Calls still running refer to the loop, those of closed connections too: wait for every one.
    return running == 0 && (connections.empty() || now() > stopDeadline);
}

void Server::Loop::beginStop (double time)
{
    stopDeadline = time + stopGraceMs;

    if (! acceptPaused)
        ::epoll_ctl (poller, EPOLL_CTL_DEL, listening, nullptr);

    acceptPaused = false;

    for (auto& entry : connections)
    {
        auto& connection = *entry.second;
        connection.exchange.stop();

        if (connection.call != nullptr)
            connection.call->cancelled = true;
        else if (connection.exchange.phase() != HttpExchange::Phase::closing)
            toClose.push_back (connection.serial);
    }
}

//==============================================================================
void Server::Loop::acceptAll (double time)
{
    // The backlog bounds the loop: each pass takes a connection or ends it.
    for (;;)
    {
        const int descriptor = ::accept4 (listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);

        if (descriptor >= 0)
        {
            accept (descriptor, time);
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

void Server::Loop::accept (int descriptor, double time)
{
    if ((int) connections.size() >= settings.maxConnections && ! makeRoom())
    {
        const auto answer = http::refusal (503);
        [[maybe_unused]] const auto sent = ::send (descriptor, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close (descriptor);
        return;
    }

    const auto serial = nextSerial++;

    try
    {
        watch (poller, descriptor, serial, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET);
    }
    catch (const std::runtime_error&)
    {
        ::close (descriptor);
        return;
    }

    connections.emplace (serial, std::make_unique<Connection> (descriptor, serial, settings, protocol, bodies, time));
}

/** Closes the connection that gives way first (see HttpExchange::roomRank), the oldest of
    its rank, if any may: idle, slow and refused connections must not keep a client with a
    request from coming in. */
bool Server::Loop::makeRoom()
{
    auto chosen = connections.end();
    auto chosenRank = 0;

    for (auto entry = connections.begin(); entry != connections.end(); ++entry)
    {
        const auto rank = entry->second->exchange.roomRank();

        if (rank != 0 && (chosenRank == 0 || rank < chosenRank))
        {
            chosen = entry;
            chosenRank = rank;
        }
    }

    if (chosen == connections.end())
        return false;

    closeNow (chosen);
    return true;
}

void Server::Loop::pauseAccepting()
{
    if (! acceptPaused && ::epoll_ctl (poller, EPOLL_CTL_DEL, listening, nullptr) == 0)
        acceptPaused = true;
}

/** Listening again at once finds a connection that waits, if any: the listener is level-triggered. */
void Server::Loop::resumeAccepting()
{
    if (acceptPaused && ! stopping)
    {
        acceptPaused = false;
        watch (poller, listening, listenerKey, EPOLLIN);
    }
}

//==============================================================================
void Server::Loop::onEvent (Connection& connection, uint32_t events, double time)
{
    // A connection that reads no more still learns of its client's hang-up, which cancels its call.
    if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0 && connection.exchange.room() == 0)
        connection.exchange.peerClosed();

    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0)
        connection.mayHaveBytes = true;

    serve (connection, time);
}

/** Moves the connection's bytes until nothing moves: each received byte may complete a
    request, each sent one free room for the answer of the next. Every pass reads, starts or
    sends something, and each of those is bounded by the exchange's limits. */
void Server::Loop::serve (Connection& connection, double time)
{
    try
    {
        for (auto moved = true; moved;)
        {
            moved = receive (connection);
            const auto roomBefore = connection.exchange.room();

            if (connection.call == nullptr)
            {
                if (auto arrived = connection.exchange.next (time))
                {
                    startCall (connection, std::move (*arrived), time);
                    moved = true;
                }
            }

            // Reading on may have made room (a head read, a body let into the budget).
            moved = settle (connection, time) || moved || connection.exchange.room() > roomBefore;

            if (connection.exchange.ending() == HttpExchange::Ending::close)
                return;
        }
    }
    catch (const std::exception&)
    {
        toClose.push_back (connection.serial);
    }
}

/** Reads while the exchange has room; true when something came (bytes or the hang-up). A
    socket found empty is not read again before its next event: it is edge-triggered. */
bool Server::Loop::receive (Connection& connection)
{
    char chunk[16384];
    auto received = false;

    while (const auto room = connection.mayHaveBytes ? std::min (connection.exchange.room(), sizeof (chunk)) : 0)
    {
        const auto count = ::recv (connection.descriptor, chunk, room, 0);

        if (count > 0)
        {
            connection.exchange.receive (chunk, (size_t) count);
            received = true;
        }
        else if (count == 0 || (errno != EINTR && errno != EAGAIN))
        {
            connection.exchange.peerClosed();
            return true;
        }
        else if (errno == EAGAIN)
        {
            connection.mayHaveBytes = false;
        }
    }

    return received;
}

/** Sends what the exchange has to send and carries out its ending; true when bytes went out
    or the connection began to linger. */
bool Server::Loop::settle (Connection& connection, double time)
{
    const auto sent = flush (connection, time);

    switch (connection.exchange.ending())
    {
        case HttpExchange::Ending::close:
            toClose.push_back (connection.serial);
            return false;

        case HttpExchange::Ending::shutdownAndLinger:
            ::shutdown (connection.descriptor, SHUT_WR);
            connection.exchange.lingering (time);
            return true;

        case HttpExchange::Ending::none:
            return sent;
    }

    return sent;
}

bool Server::Loop::flush (Connection& connection, double time)
{
    const auto& unsent = connection.exchange.outgoing();
    size_t sent = 0;

    while (sent < unsent.size())
    {
        const auto count = ::send (connection.descriptor, unsent.data() + sent, unsent.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);

        if (count > 0)
            sent += (size_t) count;
        else if (count < 0 && errno == EINTR)
            continue;
        else if (count < 0 && errno == EAGAIN)
            break;
        else
        {
            connection.exchange.peerClosed();
            break;
        }
    }

    connection.exchange.sent (sent, time);
    return sent > 0;
}

//==============================================================================
void Server::Loop::startCall (Connection& connection, ArrivedRequest arrived, double time)
{
    const auto credential = arrived.admission.grant().digest;
    bodyBytesSinceTrim += (size_t) arrived.request.body.getNumBytesAsUTF8();

    auto call = std::make_shared<Call> (std::move (arrived), time, time + settings.deadlineMs);
    call->connection = connection.serial;
    call->context.toClient = [this, weak = std::weak_ptr<Call> (call)] (const juce::var& message, Outgoing kind)
                             { tell (weak, message, kind); };
    connection.call = call;

    try
    {
        // One credential's calls wait behind each other, never behind another's.
        if (calls->run (credential, [this, call] { execute (call); }))
            return (void) ++running;
    }
    catch (const std::system_error&)
    {
    }

    bodies.give (credential, call->countedBodyBytes);
    connection.call.reset();
    connection.exchange.refuse (503, time);
}

/** Runs on a call thread. */
void Server::Loop::execute (const std::shared_ptr<Call>& shared)
{
    auto& call = *shared;
    loopOfThisCall = this;

    try
    {
        call.response = protocol.dispatch (call.request, call.admission, call.context);
    }
    catch (...)
    {
        // dispatch answers every std::exception itself; anything else a handler throws must
        // still leave the client with an answer and the server running.
        call.response = HttpResponse();
        call.response.status = 500;
        call.response.body = Protocol::error (idOf (call.request), codes::internalError, "Internal error", {});
    }

    loopOfThisCall = nullptr;
    call.notices.end();

    if (! call.response.stream)
        call.responseText = http::jsonText (call.response.body);

    const std::lock_guard<std::mutex> guard (inboxLock);
    finished.push_back (shared);
    wakeLocked();
}

void Server::Loop::takeInbox (double time)
{
    uint64_t count = 0;
    [[maybe_unused]] const auto read = ::read (waker, &count, sizeof (count));

    std::vector<std::shared_ptr<Call>> done;
    std::vector<std::weak_ptr<Call>> told;
    juce::StringArray changes;
    unsigned lists = 0;
    {
        const std::lock_guard<std::mutex> guard (inboxLock);
        done.swap (finished);
        told.swap (talking);
        changes.swapWith (changed);
        std::swap (lists, changedLists);
    }

    for (const auto& weak : told)
        if (const auto call = weak.lock())
            relayNotices (*call, time);

    running -= done.size();

    if (running == 0 && bodyBytesSinceTrim >= bodyBytesBeforeTrim)
    {
        bodyBytesSinceTrim = 0;
        returnFreedMemory();
    }

    for (const auto& call : done)
    {
        bodies.give (call->admission.grant().digest, call->countedBodyBytes);
        const auto found = connections.find (call->connection);

        if (found != connections.end() && found->second->call.get() == call.get())
            finishCall (*found->second, *call, time);
        else if (call->replayId.isNotEmpty())
            answerReplay (*call, time);
    }

    if (! changes.isEmpty() || lists != 0)
        publish (changes, lists, time);
}

/** Large bodies that waited for room in the budget are read once some has been given back,
    by a call that ended or by a body that will not arrive (timed out, refused, its connection
    closed). */
void Server::Loop::readBodiesThatWaited (double time)
{
    if (! bodies.takeGivenBack())
        return;

    for (auto& entry : connections)
        if (entry.second->exchange.waitsForBudget())
            serve (*entry.second, time);
}

/** Runs on the thread of the handler that tells it. */
void Server::Loop::tell (const std::weak_ptr<Call>& weak, const juce::var& message, Outgoing kind)
{
    const auto call = weak.lock();

    if (call == nullptr || ! call->notices.add (message.isVoid() ? std::string() : http::jsonText (message), kind))
        return;

    const std::lock_guard<std::mutex> guard (inboxLock);
    talking.push_back (weak);
    wakeLocked();
}

void Server::Loop::relayNotices (Call& call, double time)
{
    const auto found = connections.find (call.connection);

    if (found != connections.end() && found->second->call.get() == &call)
    {
        if (sendNotices (*found->second, call, time))
            settle (*found->second, time);
    }
    else if (call.replayId.isNotEmpty())
    {
        relayToReplay (call, time);
    }
}

/** A call that tells its client something is answered as an event stream from then on, as a
    call that runs long is. */
bool Server::Loop::sendNotices (Connection& connection, Call& call, double time)
{
    const auto taken = call.notices.take();
    auto& exchange = connection.exchange;

    if ((taken.messages.empty() && ! taken.endsStream) || ! mayBeSwitched (call))
        return false;

    if (! exchange.switched())
        switchCall (connection, call, time);

    exchange.sendNotices (framed (call, taken.messages), taken.holdsRequest, time);

    if (taken.endsStream && call.replayId.isNotEmpty())
        detach (connection, call, time);

    return true;
}

void Server::Loop::openStream (Connection& connection, const Call& call, double time)
{
    auto& exchange = connection.exchange;

    if (streams.open (connection.serial, call.admission.grant().digest))
        exchange.openStream (call.response.eventStream, time);
    else if (exchange.switched())
        toClose.push_back (connection.serial);   // its 200 is out: a stream past the limit can only end
    else
        exchange.refuse (429, time);
}

//==============================================================================
/** A call of a "2025-11-25" session whose stream a client may resume, when the server keeps such streams. */
bool Server::Loop::resumable (const Call& call) const
{
    return settings.resumeWindowMs > 0 && call.request.method == "POST" && call.request.sessionId.isNotEmpty()
        && call.request.protocolVersion == wire::sessionVersion;
}

void Server::Loop::switchCall (Connection& connection, Call& call, double time)
{
    auto& exchange = connection.exchange;
    exchange.switchToStream (time);

    if (! resumable (call))
        return;

    auto& replay = replays[call.replayId = secureToken().substring (0, 32)];
    replay.id = call.replayId;
    replay.sessionId = call.request.sessionId;
    replay.digest = call.admission.grant().digest;
    replay.connection = connection.serial;
    exchange.sendEvents (replay.priming(), time);
}

/** The messages as the call's stream sends them: numbered and kept when it is resumable. */
std::string Server::Loop::framed (const Call& call, const std::vector<std::string>& messages)
{
    const auto replay = call.replayId.isEmpty() ? replays.end() : replays.find (call.replayId);
    std::string events;

    for (const auto& message : messages)
        events += replay != replays.end() ? replay->second.record (message) : http::event (message);

    return events;
}

/** The connection goes, or the handler ended the stream: the call goes on, and what it says
    waits for the client to resume the stream. */
void Server::Loop::detach (Connection& connection, Call& call, double time)
{
    replays[call.replayId].connection = 0;
    connection.call.reset();
    connection.exchange.finishStream ({}, time);
}

void Server::Loop::relayToReplay (Call& call, double time)
{
    const auto found = replays.find (call.replayId);

    if (found == replays.end())
        return;

    const auto events = framed (call, call.notices.take().messages);

    if (auto* connection = replayConnection (found->second))
    {
        connection->exchange.sendEvents (events, time);
        settle (*connection, time);
    }
}

/** The answer of a call whose stream has no connection now, or has one that resumed it. */
void Server::Loop::answerReplay (Call& call, double time)
{
    relayToReplay (call, time);
    const auto found = replays.find (call.replayId);

    if (found == replays.end())
        return;

    auto& replay = found->second;
    const auto answer = replay.record (call.responseText);
    replay.answered = true;
    replay.keptUntil = time + settings.resumeWindowMs;

    if (auto* connection = replayConnection (replay))
    {
        connection->exchange.finishStream (answer, time);
        settle (*connection, time);
    }
}

/** A GET that names an event of a resumable stream of its session gets what it missed and
    carries the rest; false for any other GET. */
bool Server::Loop::resumeReplay (Connection& connection, const Call& call, double time)
{
    const auto& request = call.request;
    const auto found = replays.find (request.lastEventId.upToFirstOccurrenceOf ("/", false, false));

    if (request.method != "GET" || found == replays.end() || found->second.sessionId != request.sessionId
        || found->second.digest != call.admission.grant().digest)
        return false;

    auto& replay = found->second;

    // One connection carries a stream: one that resumed it before ends now.
    if (auto* earlier = replayConnection (replay))
    {
        earlier->exchange.finishStream ({}, time);
        settle (*earlier, time);
    }

    connection.exchange.resumeStream (replay.after (request.lastEventId), time);

    if (replay.answered)
        connection.exchange.finishStream ({}, time);
    else
        replay.connection = connection.serial;

    return true;
}

Connection* Server::Loop::replayConnection (const StreamReplay& replay)
{
    const auto found = replay.connection == 0 ? connections.end() : connections.find (replay.connection);
    return found != connections.end() ? found->second.get() : nullptr;
}

void Server::Loop::forgetOldReplays (double time)
{
    for (auto entry = replays.begin(); entry != replays.end();)
        entry = entry->second.answered && time > entry->second.keptUntil ? replays.erase (entry) : std::next (entry);
}

void Server::Loop::finishCall (Connection& connection, Call& call, double time)
{
    sendNotices (connection, call, time);
    const auto keep = connection.call;   // the call lives until its answer is written
    connection.call.reset();
    auto& exchange = connection.exchange;
    const auto& response = call.response;

    if (call.replayId.isNotEmpty())
        answerReplay (call, time);   // this connection carries the stream still
    else if (! response.stream)
        exchange.answer (response, call.responseText, time);
    else if (! resumeReplay (connection, call, time))
        openStream (connection, call, time);

    // Requests that came while the call ran are served now, in order.
    serve (connection, time);

    if (call.request.method == "DELETE" && response.status == 204)
        closeStreamsThatFell();
}

/** A session's streams end with it, not at their next keep-alive. */
void Server::Loop::closeStreamsThatFell()
{
    for (const auto& entry : streams.streams())
    {
        const auto found = connections.find (entry.first);

        if (found != connections.end() && found->second->exchange.stream() != nullptr && ! found->second->exchange.stream()->stands())
            toClose.push_back (entry.first);
    }
}

//==============================================================================
void Server::Loop::publish (const juce::StringArray& changedUris, unsigned lists, double time)
{
    for (const auto& entry : streams.streams())
    {
        const auto found = connections.find (entry.first);

        if (found == connections.end() || found->second->exchange.stream() == nullptr)
            continue;

        auto& connection = *found->second;
        const auto& stream = *connection.exchange.stream();
        std::string events;

        for (const auto& message : stream.listChanges (lists))
            events += http::event (http::jsonText (message));

        for (const auto& message : stream.updates (changedUris))
            events += http::event (http::jsonText (message));

        if (events.empty())
            continue;

        // A stream is looked at before every write: its credential or session may have gone.
        if (stream.stands())
            connection.exchange.sendEvents (events, time);
        else
            toClose.push_back (connection.serial);

        settle (connection, time);
    }
}

//==============================================================================
void Server::Loop::tick (double time)
{
    nextTick = time + tickMs;
    forgetOldReplays (time);

    // A descriptor may have come free anywhere in the process, not only here.
    if (acceptPaused)
        resumeAccepting();

    for (auto& entry : connections)
    {
        try
        {
            tick (*entry.second, time);
        }
        catch (const std::exception&)
        {
            toClose.push_back (entry.first);
        }
    }
}

void Server::Loop::tick (Connection& connection, double time)
{
    auto& exchange = connection.exchange;
    exchange.tick (time);

    if (connection.call != nullptr && mayBeSwitched (*connection.call) && exchange.switchIsDue (connection.call->arrived, time))
        switchCall (connection, *connection.call, time);

    if (! exchange.outgoing().empty() || exchange.ending() != HttpExchange::Ending::none)
        settle (connection, time);
}

//==============================================================================
void Server::Loop::closeMarked()
{
    for (const auto serial : toClose)
        if (const auto found = connections.find (serial); found != connections.end())
            closeNow (found);

    toClose.clear();
}

void Server::Loop::closeNow (ConnectionMap::iterator entry)
{
    auto& connection = *entry->second;

    // A resumable stream's call goes on without its connection; any other call is cancelled.
    if (connection.call != nullptr && connection.call->replayId.isNotEmpty())
        replays[connection.call->replayId].connection = 0;
    else if (connection.call != nullptr)
        connection.call->cancelled = true;

    for (auto& [id, replay] : replays)
        if (replay.connection == connection.serial)
            replay.connection = 0;

    streams.close (connection.serial);
    ::close (connection.descriptor);
    connections.erase (entry);

    if (acceptPaused)
        resumeAccepting();
}
}
