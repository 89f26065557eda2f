#include "ServerLoop.h"
#include "Acceptor.h"
#include "LookBriefly.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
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
    constexpr uint64_t wakerKey = ~uint64_t (0);

    /** How often the loop looks at its timers while it has connections. */
    constexpr int tickMs = 50;

    /** How long a stopping server waits for its last answers to leave. */
    constexpr double stopGraceMs = 2000.0;

    /** Requests one connection may have answered on the loop in a row before the loop turns to
        its other connections: a pipelining client of a tool that runs on the loop must not
        keep them waiting. */
    constexpr int requestsPerTurn = 16;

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

    bool watch (int poller, int descriptor, uint64_t key, uint32_t events)
    {
        epoll_event entry {};
        entry.events = events;
        entry.data.u64 = key;
        return ::epoll_ctl (poller, EPOLL_CTL_ADD, descriptor, &entry) == 0;
    }

    bool watchConnection (int poller, const Connection& connection)
    {
        return watch (poller, connection.descriptor, connection.serial, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET);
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

    /** A call whose answer may be switched to an event stream once it runs long: one the client
        may be answered that way, and never a subscriptions/listen request, whose answer is itself
        a stream that must be counted against its credential's limit before its head is sent
        (a stateless request's Mcp-Method is the method of its body, or it is refused). */
    bool mayBeSwitched (const Call& call)
    {
        return call.context.streamable && call.request.methodHeader != "subscriptions/listen";
    }
}

//==============================================================================
EventLoop::EventLoop (Server::Loop& serverIn, int index)
    : server (serverIn), settings (serverIn.settings), waiterBit (1u << index), streams (serverIn.streamCounts)
{
    poller = ::epoll_create1 (EPOLL_CLOEXEC);
    waker = ::eventfd (0, EFD_NONBLOCK | EFD_CLOEXEC);

    if (poller < 0 || waker < 0 || ! watch (poller, waker, wakerKey, EPOLLIN))
    {
        const auto failure = std::runtime_error (std::string ("Cannot start the event loop: ") + std::strerror (errno));

        for (auto descriptor : { poller, waker })
            if (descriptor >= 0)
                ::close (descriptor);

        throw failure;
    }
}

EventLoop::~EventLoop()
{
    beginStop();
    join();
}

void EventLoop::start()
{
    thread = std::thread ([this] { run(); });
}

void EventLoop::join()
{
    if (thread.joinable())
        thread.join();

    if (poller >= 0)
        ::close (std::exchange (poller, -1));

    const std::lock_guard<std::mutex> guard (inboxLock);

    if (waker >= 0)
        ::close (std::exchange (waker, -1));
}

void EventLoop::beginStop()
{
    stopping = true;
    wake();
}

void EventLoop::adopt (int descriptor, uint64_t serial)
{
    {
        const std::lock_guard<std::mutex> guard (inboxLock);

        if (! exited)
        {
            adopted.emplace_back (descriptor, serial);
            return wakeLocked();
        }
    }

    ::close (descriptor);
    --handed;
    --server.openConnections;
}

bool EventLoop::evict (uint64_t serial)
{
    std::promise<bool> done;
    auto closed = done.get_future();
    {
        const std::lock_guard<std::mutex> guard (inboxLock);

        if (exited)
            return false;

        evictions.push_back ({ serial, std::move (done) });
        wakeLocked();
    }

    return closed.get();
}

void EventLoop::resume (std::unique_ptr<Connection> connection, std::shared_ptr<Call> call)
{
    {
        const std::lock_guard<std::mutex> guard (inboxLock);

        if (! exited)
        {
            resumptions.push_back ({ std::move (connection), std::move (call) });
            return wakeLocked();
        }
    }

    ::close (connection->descriptor);
    --server.openConnections;
}

void EventLoop::resourceChanged (const juce::String& uri)
{
    const std::lock_guard<std::mutex> guard (inboxLock);
    changed.addIfNotAlreadyThere (uri);
    wakeLocked();
}

void EventLoop::listChanged (Registry::List list)
{
    const std::lock_guard<std::mutex> guard (inboxLock);
    changedLists |= list;
    wakeLocked();
}

void EventLoop::taskChanged (const juce::String& taskId)
{
    const std::lock_guard<std::mutex> guard (inboxLock);
    changedTasks.addIfNotAlreadyThere (taskId);
    wakeLocked();
}

void EventLoop::sessionsMayHaveEnded()
{
    const std::lock_guard<std::mutex> guard (inboxLock);
    sessionsEnded = true;
    wakeLocked();
}

void EventLoop::bodiesMayFit()
{
    const std::lock_guard<std::mutex> guard (inboxLock);
    budgetGivenBack = true;
    wakeLocked();
}

void EventLoop::wake()
{
    const std::lock_guard<std::mutex> guard (inboxLock);
    wakeLocked();
}

/** Writing the event counter never blocks; holding inboxLock keeps the descriptor open meanwhile.
    One write wakes the loop for everything given to it until it takes its inbox: calls that end
    together cost one wake-up, not one each. */
void EventLoop::wakeLocked()
{
    if (waker < 0 || std::exchange (wakePending, true))
        return;

    const uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write (waker, &one, sizeof (one));
}

//==============================================================================
void EventLoop::run()
{
    BodyBudget::waiterOfThisThread = waiterBit;
    epoll_event events[64];
    auto count = 0;

    while (! stopped())
    {
        // Their turn comes after the events that came meanwhile.
        const auto ready = std::exchange (readyAgain, {});
        const auto timeout = ! ready.empty() ? 0 : connections.empty() && ! stopping ? -1 : tickMs;
        // A running call's answer, or the next request of a client just served, usually comes
        // at once: looking for it briefly costs less than sleeping and being woken for it
        // (measured: 8 kept-alive clients, 34 us of processor a request and 114,000 requests a
        // second with it, 30 us and 76,000 without). A loop woken by its timers alone sleeps again.
        const auto justServed = count > 0;
        count = 0;

        if (running > 0 || justServed)
            lookBriefly ([&] { return (count = ::epoll_wait (poller, events, 64, 0)) != 0; });

        if (count == 0)
            count = ::epoll_wait (poller, events, 64, timeout);

        const auto time = now();

        for (int i = 0; i < count; ++i)
        {
            const auto key = events[i].data.u64;

            if (key == wakerKey)
                takeInbox (time);
            else if (const auto found = connections.find (key); found != connections.end())
                onEvent (*found->second, events[i].events, time);
        }

        serveAgain (ready, time);

        if (stopping && stopDeadline == 0.0)
            beginStop (time);

        if (time >= nextTick)
            tick (time);

        closeMarked();
        readBodiesThatWaited (time);
    }

    while (! connections.empty())
        closeNow (connections.begin());

    closeWhatCameLast();
}

/** What other threads handed the loop after its last pass is closed or refused: nothing is
    taken from now on. */
void EventLoop::closeWhatCameLast()
{
    std::vector<std::pair<int, uint64_t>> lateDescriptors;
    std::vector<Eviction> lateEvictions;
    std::vector<Resumption> lateResumptions;
    {
        const std::lock_guard<std::mutex> guard (inboxLock);
        exited = true;
        lateDescriptors.swap (adopted);
        lateEvictions.swap (evictions);
        lateResumptions.swap (resumptions);
    }

    for (const auto& entry : lateDescriptors)
    {
        ::close (entry.first);
        --handed;
        --server.openConnections;
    }

    for (auto& eviction : lateEvictions)
        eviction.done.set_value (false);

    for (const auto& resumption : lateResumptions)
    {
        ::close (resumption.connection->descriptor);
        --server.openConnections;
    }
}

bool EventLoop::stopped() const
{
    if (! stopping || stopDeadline == 0.0)
        return false;

    // Calls still running refer to the loop, those of closed connections too: wait for every one.
    return running == 0 && (connections.empty() || now() > stopDeadline);
}

void EventLoop::beginStop (double time)
{
    stopDeadline = time + stopGraceMs;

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
void EventLoop::insert (std::unique_ptr<Connection> connection)
{
    const std::lock_guard<std::mutex> guard (tableLock);
    const auto serial = connection->serial;
    connections.emplace (serial, std::move (connection));
}

std::unique_ptr<Connection> EventLoop::release (ConnectionMap::iterator entry)
{
    const std::lock_guard<std::mutex> guard (tableLock);
    auto connection = std::move (entry->second);
    connections.erase (entry);
    return connection;
}

/** The connections the acceptor handed over become the loop's own. They move from the inbox
    to the table under both locks, so that the acceptor, looking for a connection to make
    room, finds each of them in one place or the other, never in neither. */
void EventLoop::adoptAll (double time)
{
    std::vector<Connection*> adoptedNow;
    {
        const std::lock_guard<std::mutex> table (tableLock);
        const std::lock_guard<std::mutex> inbox (inboxLock);

        for (const auto& [descriptor, serial] : adopted)
        {
            auto connection = std::make_unique<Connection> (descriptor, serial, settings, server.protocol, server.bodies, time);

            // A newcomer of a stopping server is closed as an idle connection is.
            if (stopDeadline != 0.0 || ! watchConnection (poller, *connection))
            {
                ::close (descriptor);
                --handed;
                --server.openConnections;
                continue;
            }

            adoptedNow.push_back (connection.get());
            connections.emplace (serial, std::move (connection));
        }

        adopted.clear();
    }

    // Their requests are often there already.
    for (auto* connection : adoptedNow)
        serve (*connection, time);
}

void EventLoop::evictAll (std::vector<Eviction>& evictionsToDo)
{
    for (auto& eviction : evictionsToDo)
    {
        const auto found = connections.find (eviction.serial);
        const auto givesWay = found != connections.end() && found->second->exchange.roomRank() != 0;

        if (givesWay)
            closeNow (found);

        eviction.done.set_value (givesWay);
    }
}

/** A connection whose GET resumes a stream of this loop, handed over by the loop that read it. */
void EventLoop::resumeAll (std::vector<Resumption>& resumptionsToDo, double time)
{
    for (auto& [connection, call] : resumptionsToDo)
    {
        if (stopDeadline != 0.0 || ! watchConnection (poller, *connection))
        {
            ::close (connection->descriptor);
            --server.openConnections;
            continue;
        }

        ++handed;
        connection->mayHaveBytes = true;
        auto& resumed = *connection;
        insert (std::move (connection));

        if (! resumeReplay (resumed, *call, time))
            openStream (resumed, *call, time);

        serve (resumed, time);
    }
}

void EventLoop::serveAgain (const std::vector<uint64_t>& ready, double time)
{
    for (const auto serial : ready)
        if (const auto found = connections.find (serial); found != connections.end())
            serve (*found->second, time);
}

void EventLoop::onEvent (Connection& connection, uint32_t events, double time)
{
    // A connection that reads no more still learns of its client's hang-up, which cancels its call.
    if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0 && connection.exchange.room() == 0)
        connection.exchange.peerClosed();

    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0)
        connection.mayHaveBytes = true;

    if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0)
        connection.peerMayHaveGone = true;

    serve (connection, time);
}

/** Moves the connection's bytes until nothing moves: each received byte may complete a
    request, each sent one free room for the answer of the next. Every pass reads, starts or
    sends something, and each of those is bounded by the exchange's limits; a connection
    whose requests are answered on the loop has requestsPerTurn of them, then waits for the
    loop's next pass. */
void EventLoop::serve (Connection& connection, double time)
{
    try
    {
        auto turns = requestsPerTurn;

        for (auto moved = true; moved;)
        {
            moved = receive (connection);
            const auto roomBefore = connection.exchange.room();

            if (connection.call == nullptr && turns == 0)
            {
                readyAgain.push_back (connection.serial);
                break;
            }

            if (connection.call == nullptr)
            {
                if (auto arrived = connection.exchange.next (time))
                {
                    --turns;
                    startCall (connection, std::move (*arrived), time);
                    moved = true;
                }
            }

            // Reading on may have made room (a head read, a body let into the budget).
            moved = settle (connection, time) || moved || connection.exchange.room() > roomBefore;

            if (connection.exchange.ending() == HttpExchange::Ending::close)
                break;
        }
    }
    catch (const std::exception&)
    {
        toClose.push_back (connection.serial);
    }

    connection.rank.store (connection.exchange.roomRank(), std::memory_order_relaxed);
}

/** Reads while the exchange has room; true when something came (bytes or the hang-up). A
    socket found empty is not read again before its next event: it is edge-triggered. A read
    that leaves part of the room empty has emptied it too, which saves asking once more only
    to hear so; unless the peer may have gone, whose end must still be read. */
bool EventLoop::receive (Connection& connection)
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
            connection.mayHaveBytes = (size_t) count == room || connection.peerMayHaveGone;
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
bool EventLoop::settle (Connection& connection, double time)
{
    const auto sent = flush (connection, time);
    connection.rank.store (connection.exchange.roomRank(), std::memory_order_relaxed);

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

bool EventLoop::flush (Connection& connection, double time)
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
void EventLoop::startCall (Connection& connection, ArrivedRequest arrived, double time)
{
    // Serving a request now, whatever the call does with the loop meanwhile.
    connection.rank.store (0, std::memory_order_relaxed);
    const auto credential = arrived.admission.grant().digest;
    bodyBytesSinceTrim += (size_t) arrived.request.body.getNumBytesAsUTF8();

    auto call = std::make_shared<Call> (std::move (arrived), time, time + settings.deadlineMs);
    call->connection = connection.serial;
    call->context.toClient = [this, weak = std::weak_ptr<Call> (call)] (const juce::var& message, Outgoing kind)
                             { tell (weak, message, kind); };
    connection.call = call;

    if (runsOnLoop (call->request))
    {
        dispatch (*call);
        server.bodies.give (credential, call->countedBodyBytes);
        answerCall (connection, *call, time);
        return;
    }

    try
    {
        // One credential's calls wait behind each other, never behind another's.
        if (server.calls->run (credential, [this, call] { execute (call); }))
            return (void) ++running;
    }
    catch (const std::system_error&)
    {
    }

    server.bodies.give (credential, call->countedBodyBytes);
    connection.call.reset();
    connection.exchange.refuse (503, time);
}

/** A tools/call of a tool that the host says never blocks: handing it to a thread and back
    would cost more than the call. */
bool EventLoop::runsOnLoop (const HttpRequest& request) const
{
    if (settings.toolsThatNeverBlock.isEmpty() || request.method != "POST")
        return false;

    // Identifiers made once: making one takes JUCE's global string pool lock, which every
    // loop would wait for on every request.
    static const juce::Identifier methodKey ("method"), paramsKey ("params"), nameKey ("name");

    try
    {
        const auto message = parseBounded (request.body);
        return message[methodKey].toString() == "tools/call"
            && settings.toolsThatNeverBlock.contains (message[paramsKey][nameKey].toString());
    }
    catch (const Error&)
    {
        return false;
    }
}

/** Runs on a call thread, or on the loop for a call that runs there. */
void EventLoop::dispatch (Call& call)
{
    loopOfThisCall = &server;

    try
    {
        call.response = server.protocol.dispatch (call.request, call.admission, call.context);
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
}

/** Runs on a call thread. */
void EventLoop::execute (const std::shared_ptr<Call>& shared)
{
    dispatch (*shared);
    const std::lock_guard<std::mutex> guard (inboxLock);
    finished.push_back (shared);
    wakeLocked();
}

void EventLoop::takeInbox (double time)
{
    uint64_t count = 0;
    [[maybe_unused]] const auto read = ::read (waker, &count, sizeof (count));

    std::vector<std::shared_ptr<Call>> done;
    std::vector<std::weak_ptr<Call>> told;
    juce::StringArray changes, tasks;
    unsigned lists = 0;
    auto ended = false;
    std::vector<Eviction> evictionsAsked;
    std::vector<Resumption> resumed;
    {
        const std::lock_guard<std::mutex> guard (inboxLock);
        wakePending = false;
        done.swap (finished);
        told.swap (talking);
        changes.swapWith (changed);
        tasks.swapWith (changedTasks);
        std::swap (lists, changedLists);
        std::swap (ended, sessionsEnded);
        bodiesGivenBack = std::exchange (budgetGivenBack, false) || bodiesGivenBack;
        evictionsAsked.swap (evictions);
        resumed.swap (resumptions);
    }

    // Adopted first: the acceptor may have chosen one of them to make room.
    adoptAll (time);
    evictAll (evictionsAsked);
    resumeAll (resumed, time);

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
        server.bodies.give (call->admission.grant().digest, call->countedBodyBytes);
        const auto found = connections.find (call->connection);

        if (found != connections.end() && found->second->call.get() == call.get())
            finishCall (*found->second, *call, time);
        else if (call->replayId.isNotEmpty())
            answerReplay (*call, time);
    }

    if (! changes.isEmpty() || lists != 0 || ! tasks.isEmpty())
        publish (changes, lists, tasks, time);

    if (ended)
        closeStreamsThatFell();
}

/** Large bodies that waited for room in the budget are read once some has been given back,
    on any loop, by a call that ended or by a body that will not arrive (timed out, refused,
    its connection closed). */
void EventLoop::readBodiesThatWaited (double time)
{
    if (! std::exchange (bodiesGivenBack, false))
        return;

    for (auto& entry : connections)
        if (entry.second->exchange.waitsForBudget())
            serve (*entry.second, time);
}

/** Runs on the thread of the handler that tells it. */
void EventLoop::tell (const std::weak_ptr<Call>& weak, const juce::var& message, Outgoing kind)
{
    const auto call = weak.lock();

    if (call == nullptr || ! call->notices.add (message.isVoid() ? std::string() : http::jsonText (message), kind))
        return;

    const std::lock_guard<std::mutex> guard (inboxLock);
    talking.push_back (weak);
    wakeLocked();
}

void EventLoop::relayNotices (Call& call, double time)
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
bool EventLoop::sendNotices (Connection& connection, Call& call, double time)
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

void EventLoop::openStream (Connection& connection, const Call& call, double time)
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
bool EventLoop::resumable (const Call& call) const
{
    return settings.resumeWindowMs > 0 && call.request.method == "POST" && call.request.sessionId.isNotEmpty()
        && call.request.protocolVersion == wire::sessionVersion;
}

void EventLoop::switchCall (Connection& connection, Call& call, double time)
{
    auto& exchange = connection.exchange;
    exchange.switchToStream (time);

    if (! resumable (call))
        return;

    auto& replay = replays[call.replayId = secureToken().substring (0, 32)];
    server.ownReplay (call.replayId, this);
    replay.id = call.replayId;
    replay.sessionId = call.request.sessionId;
    replay.digest = call.admission.grant().digest;
    replay.connection = connection.serial;
    exchange.sendEvents (replay.priming(), time);
}

/** The messages as the call's stream sends them: numbered and kept when it is resumable. */
std::string EventLoop::framed (const Call& call, const std::vector<std::string>& messages)
{
    const auto replay = call.replayId.isEmpty() ? replays.end() : replays.find (call.replayId);
    std::string events;

    for (const auto& message : messages)
        events += replay != replays.end() ? replay->second.record (message) : http::event (message);

    return events;
}

/** The connection goes, or the handler ended the stream: the call goes on, and what it says
    waits for the client to resume the stream. */
void EventLoop::detach (Connection& connection, Call& call, double time)
{
    replays[call.replayId].connection = 0;
    connection.call.reset();
    connection.exchange.finishStream ({}, time);
}

void EventLoop::relayToReplay (Call& call, double time)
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
void EventLoop::answerReplay (Call& call, double time)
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
bool EventLoop::resumeReplay (Connection& connection, const Call& call, double time)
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

Connection* EventLoop::replayConnection (const StreamReplay& replay)
{
    const auto found = replay.connection == 0 ? connections.end() : connections.find (replay.connection);
    return found != connections.end() ? found->second.get() : nullptr;
}

void EventLoop::forgetOldReplays (double time)
{
    for (auto entry = replays.begin(); entry != replays.end();)
    {
        if (! entry->second.answered || time <= entry->second.keptUntil)
        {
            ++entry;
            continue;
        }

        server.ownReplay (entry->first, nullptr);
        entry = replays.erase (entry);
    }
}

void EventLoop::finishCall (Connection& connection, Call& call, double time)
{
    // Requests that came while the call ran are served now, in order.
    if (answerCall (connection, call, time))
        serve (connection, time);
}

/** Sends the call's answer, or opens the stream it answers with; false when the connection
    went to the loop that owns the stream it resumes. */
bool EventLoop::answerCall (Connection& connection, Call& call, double time)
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
    else if (handOverToReplayOwner (connection, keep))
        return false;
    else if (! resumeReplay (connection, call, time))
        openStream (connection, call, time);

    if (call.request.method == "DELETE" && response.status == 204)
    {
        closeStreamsThatFell();

        for (auto& loop : server.loops)
            if (loop.get() != this)
                loop->sessionsMayHaveEnded();
    }

    return true;
}

/** A GET that resumes a stream of another loop is carried by that loop: the stream's call
    and its events are there. */
bool EventLoop::handOverToReplayOwner (Connection& connection, const std::shared_ptr<Call>& call)
{
    const auto& request = call->request;

    if (request.method != "GET" || request.lastEventId.isEmpty())
        return false;

    auto* owner = server.replayOwner (request.lastEventId.upToFirstOccurrenceOf ("/", false, false));

    if (owner == nullptr || owner == this)
        return false;

    ::epoll_ctl (poller, EPOLL_CTL_DEL, connection.descriptor, nullptr);
    --handed;
    owner->resume (release (connections.find (connection.serial)), call);
    return true;
}

/** A session's streams end with it, not at their next keep-alive. */
void EventLoop::closeStreamsThatFell()
{
    for (const auto& entry : streams.streams())
    {
        const auto found = connections.find (entry.first);

        if (found != connections.end() && found->second->exchange.stream() != nullptr && ! found->second->exchange.stream()->stands())
            toClose.push_back (entry.first);
    }
}

//==============================================================================
void EventLoop::publish (const juce::StringArray& changedUris, unsigned lists, const juce::StringArray& changedTaskIds, double time)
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

        for (const auto& message : stream.taskStatuses (changedTaskIds))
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
void EventLoop::tick (double time)
{
    nextTick = time + tickMs;
    forgetOldReplays (time);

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

void EventLoop::tick (Connection& connection, double time)
{
    auto& exchange = connection.exchange;
    exchange.tick (time);

    if (connection.call != nullptr && mayBeSwitched (*connection.call) && exchange.switchIsDue (connection.call->arrived, time))
        switchCall (connection, *connection.call, time);

    if (! exchange.outgoing().empty() || exchange.ending() != HttpExchange::Ending::none)
        settle (connection, time);
}

//==============================================================================
void EventLoop::closeMarked()
{
    for (const auto serial : toClose)
        if (const auto found = connections.find (serial); found != connections.end())
            closeNow (found);

    toClose.clear();
}

void EventLoop::closeNow (ConnectionMap::iterator entry)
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

    // Uncounted before its close: a client that has seen the close finds the room it left.
    --handed;
    --server.openConnections;
    ::close (connection.descriptor);

    // Destroyed without the table's lock: what its body held of the budget goes back, which
    // may wake other loops.
    release (entry).reset();
    server.acceptor->connectionClosed();
}
}
