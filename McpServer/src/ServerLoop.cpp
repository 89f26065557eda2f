#include "ServerLoop.h"
#include "LookBriefly.h"

#include <arpa/inet.h>
#include <netinet/in.h>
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
    constexpr uint64_t listenerKey = 0;
    constexpr uint64_t wakerKey = ~uint64_t (0);

    /** How often the loop looks at its timers while it has connections. */
    constexpr int tickMs = 50;

    /** How long a write waits for a peer that takes no bytes before the connection is dropped. */
    constexpr double writeStallMs = 10000.0;

    /** How long a refused connection discards what its peer still sends before the close:
        closing with unread bytes would reset the connection, and the peer could lose the
        answer before reading it. */
    constexpr double lingerMs = 1000.0;

    /** How long a stopping server waits for its last answers to leave. */
    constexpr double stopGraceMs = 2000.0;

    /** A running call's connection keeps reading, for the client going away, until this much
        of its next requests waits. */
    constexpr size_t receivedLimit = http::headBytes + limits::payloadBytes;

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

    bool isWaiting (const Connection& connection)
    {
        return connection.phase == Connection::Phase::awaiting || connection.phase == Connection::Phase::readingHead;
    }
}

//==============================================================================
Server::Loop::Loop (Registry& registry, Permissions& permissions, ServerSettings settingsIn)
    : settings (std::move (settingsIn)),
      protocol (registry, permissions, settings.name, settings.version),
      calls (std::make_unique<CallThreads> (settings.maxRunningCalls))
{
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
}

void Server::Loop::stop()
{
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
        const auto timeout = connections.empty() && ! stopping ? -1 : tickMs;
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
    ::epoll_ctl (poller, EPOLL_CTL_DEL, listening, nullptr);

    for (auto& entry : connections)
    {
        auto& connection = *entry.second;

        if (connection.call != nullptr)
            connection.call->cancelled = true;
        else if (connection.phase != Connection::Phase::closing)
            toClose.push_back (connection.serial);
    }
}

//==============================================================================
void Server::Loop::acceptAll (double time)
{
    for (;;)
    {
        const int descriptor = ::accept4 (listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);

        if (descriptor < 0)
        {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;

            return;
        }

        if ((int) connections.size() >= settings.maxConnections && ! makeRoom())
        {
            const auto answer = http::refusal (503);
            [[maybe_unused]] const auto sent = ::send (descriptor, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ::close (descriptor);
            continue;
        }

        const auto serial = nextSerial++;
        auto connection = std::make_unique<Connection> (descriptor, serial);
        connection->deadline = time + settings.readTimeoutMs;

        try
        {
            watch (poller, descriptor, serial, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET);
        }
        catch (const std::runtime_error&)
        {
            ::close (descriptor);
            continue;
        }

        connections.emplace (serial, std::move (connection));
    }
}

/** Closes the connection that has waited longest for a request, if any does: idle and slow
    connections must not keep a client with a request from coming in. */
bool Server::Loop::makeRoom()
{
    for (auto entry = connections.begin(); entry != connections.end(); ++entry)
    {
        if (isWaiting (*entry->second))
        {
            ::close (entry->second->descriptor);
            connections.erase (entry);
            return true;
        }
    }

    return false;
}

void Server::Loop::onEvent (Connection& connection, uint32_t events, double time)
{
    try
    {
        if ((events & EPOLLOUT) != 0)
            flush (connection, time);

        if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0)
        {
            receive (connection);
            advance (connection, time);
        }
    }
    catch (const std::exception&)
    {
        toClose.push_back (connection.serial);
    }
}

void Server::Loop::receive (Connection& connection)
{
    char chunk[16384];

    while (! connection.readingPaused && ! connection.peerClosed)
    {
        const auto count = ::recv (connection.descriptor, chunk, sizeof (chunk), 0);

        if (count > 0)
        {
            // While lingering, what the peer still sends is read only to be dropped.
            if (! connection.lingering)
                connection.received.append (chunk, (size_t) count);

            connection.readingPaused = connection.received.size() >= receivedLimit;
        }
        else if (count == 0 || (errno != EINTR && errno != EAGAIN))
        {
            connection.peerClosed = true;
        }
        else if (errno == EAGAIN)
        {
            return;
        }
    }
}

void Server::Loop::advance (Connection& connection, double time)
{
    using Phase = Connection::Phase;

    if (connection.phase == Phase::awaiting && ! connection.received.empty())
    {
        connection.phase = Phase::readingHead;
        connection.deadline = time + settings.readTimeoutMs;
    }

    if (connection.phase == Phase::readingHead || connection.phase == Phase::readingBody)
        readRequest (connection, time);

    // A client that goes away takes its call and its stream with it: nobody could read them.
    if (connection.peerClosed && (connection.phase != Phase::closing || connection.lingering))
        toClose.push_back (connection.serial);
}

void Server::Loop::readRequest (Connection& connection, double time)
{
    using Phase = Connection::Phase;

    if (connection.phase == Phase::readingHead)
    {
        auto reading = http::readHead (connection.received);

        if (reading.outcome == http::HeadReading::Outcome::incomplete)
            return;

        if (reading.outcome == http::HeadReading::Outcome::refused)
            return refuse (connection, reading.status, time);

        // Who the client is and whether it may come in is known from the head: a refused
        // request's body is never read, let alone parsed.
        if (const auto refusal = protocol.refusalOfHeaders (reading.request))
        {
            connection.head.allowsAnother = false;
            connection.lingerAfterWrite = true;
            return answer (connection, refusal->status, http::jsonText (refusal->body), {}, time);
        }

        connection.head = std::move (reading);
        connection.continueSent = false;
        connection.phase = Phase::readingBody;
    }

    const auto& head = connection.head;
    const auto requestEnd = head.length + head.bodyBytes;

    if (connection.received.size() < requestEnd)
    {
        // curl and others hold back a larger body until the server says it wants it.
        if (head.expectsContinue && ! connection.continueSent)
        {
            connection.continueSent = true;
            send (connection, http::continueAnswer(), time);
        }

        return;
    }

    auto body = http::utf8Text (connection.received.data() + head.length, head.bodyBytes);

    if (! body)
        return refuse (connection, 400, time);

    auto request = head.request;
    request.body = std::move (*body);
    bodyBytesSinceTrim += head.bodyBytes;

    // A copy, not an erase: the buffer must not keep a large body's capacity while idle.
    connection.received = connection.received.substr (requestEnd);
    startCall (connection, std::move (request), time);
}

//==============================================================================
void Server::Loop::startCall (Connection& connection, HttpRequest request, double time)
{
    auto call = std::make_shared<Call> (std::move (request), time, time + settings.deadlineMs);
    call->connection = connection.serial;
    connection.call = call;
    connection.switched = false;
    connection.phase = Connection::Phase::running;

    try
    {
        calls->run ([this, call] { execute (call); });
        ++running;
    }
    catch (const std::system_error&)
    {
        connection.call.reset();
        refuse (connection, 503, time);
    }
}

/** Runs on a call thread. */
void Server::Loop::execute (const std::shared_ptr<Call>& shared)
{
    auto& call = *shared;

    try
    {
        call.response = protocol.dispatch (call.request, call.context);
    }
    catch (...)
    {
        // dispatch answers every std::exception itself; anything else a handler throws must
        // still leave the client with an answer and the server running.
        call.response = HttpResponse();
        call.response.status = 500;
        call.response.body = Protocol::error (idOf (call.request), codes::internalError, "Internal error", {});
    }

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
    juce::StringArray changes;
    {
        const std::lock_guard<std::mutex> guard (inboxLock);
        done.swap (finished);
        changes.swapWith (changed);
    }

    running -= done.size();

    if (running == 0 && bodyBytesSinceTrim >= bodyBytesBeforeTrim)
    {
        bodyBytesSinceTrim = 0;
        returnFreedMemory();
    }

    for (const auto& call : done)
    {
        const auto found = connections.find (call->connection);

        if (found != connections.end() && found->second->call.get() == call.get())
            finishCall (*found->second, *call, time);
    }

    if (! changes.isEmpty())
        publish (changes, time);
}

void Server::Loop::finishCall (Connection& connection, Call& call, double time)
{
    const auto keep = connection.call;   // the call lives until its answer is written
    connection.call.reset();
    const auto& response = call.response;

    try
    {
        if (response.stream)
            return openStream (connection, call, time);

        if (! connection.switched)
            return answer (connection, response.status, call.responseText, response.sessionId, time);

        // The status line went out as 200 with the stream head; the answer is its one event.
        connection.phase = Connection::Phase::closing;
        send (connection, call.responseText.empty() ? std::string() : http::event (call.responseText), time);
    }
    catch (const std::exception&)
    {
        toClose.push_back (connection.serial);
    }
}

void Server::Loop::answer (Connection& connection, int status, const std::string& body, const juce::String& sessionId, double time)
{
    const auto keepOpen = connection.head.allowsAnother && ! stopping;
    connection.phase = keepOpen ? Connection::Phase::awaiting : Connection::Phase::closing;
    connection.deadline = time + settings.idleTimeoutMs;
    send (connection, http::plainAnswer (status, body, sessionId, keepOpen), time);

    if (keepOpen)
    {
        // Requests that came while the call ran are served now, in order.
        connection.readingPaused = false;
        receive (connection);
        advance (connection, time);
    }
}

void Server::Loop::refuse (Connection& connection, int status, double time)
{
    connection.head.allowsAnother = false;
    connection.lingerAfterWrite = true;
    answer (connection, status, {}, {}, time);
}

//==============================================================================
void Server::Loop::openStream (Connection& connection, const Call& call, double time)
{
    const auto& credential = call.context.grant.digest;
    auto& open = openStreams[credential];

    if (open >= settings.maxStreamsPerCredential && ! connection.switched)
        return refuse (connection, 429, time);

    ++open;
    connection.phase = Connection::Phase::streaming;
    connection.credential = credential;
    connection.streamRequest = call.request;
    connection.streamResponse = call.response;
    connection.nextKeepAlive = time + settings.keepAliveMs;

    auto opening = connection.switched ? std::string() : http::streamHead();

    if (call.response.listen)
        opening += http::event (http::jsonText (Protocol::listenAcknowledged (call.response)));

    send (connection, opening, time);
}

void Server::Loop::publish (const juce::StringArray& changes, double time)
{
    for (auto& entry : connections)
    {
        auto& connection = *entry.second;

        if (connection.phase != Connection::Phase::streaming)
            continue;

        // A listen stream keeps the filters it was opened with; a session's may change meanwhile.
        const auto& response = connection.streamResponse;
        const auto filters = response.listen ? response.filters : protocol.streamFilters (connection.streamRequest);
        const auto* watched = filters["resourceSubscriptions"].getArray();
        std::string events;

        for (const auto& uri : changes)
            if (watched != nullptr && watched->contains (uri))
                events += http::event (http::jsonText (Protocol::resourceUpdated (uri, response)));

        if (! events.empty() && streamStands (connection))
            send (connection, events, time);
    }
}

/** A stream stands while its credential is accepted and, for a session's stream, while its
    session lasts; it is looked at before every write. */
bool Server::Loop::streamStands (Connection& connection)
{
    try
    {
        protocol.streamGrant (connection.streamRequest);
        return true;
    }
    catch (const Error&)
    {
        toClose.push_back (connection.serial);
        return false;
    }
}

//==============================================================================
void Server::Loop::tick (double time)
{
    nextTick = time + tickMs;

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
    using Phase = Connection::Phase;

    if (! connection.unsent.empty() && time - connection.lastProgress > writeStallMs)
        return toClose.push_back (connection.serial);

    switch (connection.phase)
    {
        case Phase::awaiting:
            // An idle connection is not a request gone slow: it ends without an answer, for a
            // 408 could cross a request that the client is sending at that moment.
            if (time > connection.deadline)
                toClose.push_back (connection.serial);
            break;

        case Phase::readingHead:
        case Phase::readingBody:
            if (time > connection.deadline)
                refuse (connection, 408, time);
            break;

        case Phase::running:
            if (! connection.switched && connection.call->context.streamable
                && time - connection.call->arrived >= settings.switchToStreamMs)
            {
                connection.switched = true;
                connection.nextKeepAlive = time + settings.keepAliveMs;
                send (connection, http::streamHead(), time);
            }
            else if (connection.switched && time >= connection.nextKeepAlive)
            {
                connection.nextKeepAlive = time + settings.keepAliveMs;
                send (connection, http::keepAlive(), time);
            }
            break;

        case Phase::streaming:
            if (time >= connection.nextKeepAlive && streamStands (connection))
            {
                connection.nextKeepAlive = time + settings.keepAliveMs;
                send (connection, http::keepAlive(), time);
            }
            break;

        case Phase::closing:
            if (connection.lingering && time > connection.deadline)
                toClose.push_back (connection.serial);
            break;
    }
}

//==============================================================================
void Server::Loop::send (Connection& connection, const std::string& bytes, double time)
{
    if (connection.unsent.empty())
        connection.lastProgress = time;

    connection.unsent += bytes;

    // A stream whose client reads nothing must not grow without end.
    if (connection.phase == Connection::Phase::streaming && connection.unsent.size() > (size_t) settings.maxUnsentStreamBytes)
        return toClose.push_back (connection.serial);

    flush (connection, time);
}

void Server::Loop::flush (Connection& connection, double time)
{
    size_t sent = 0;

    while (sent < connection.unsent.size())
    {
        const auto count = ::send (connection.descriptor, connection.unsent.data() + sent, connection.unsent.size() - sent,
                                   MSG_NOSIGNAL | MSG_DONTWAIT);

        if (count > 0)
        {
            sent += (size_t) count;
            connection.lastProgress = time;
        }
        else if (count < 0 && errno == EINTR)
        {
            continue;
        }
        else if (count < 0 && errno == EAGAIN)
        {
            break;
        }
        else
        {
            connection.unsent.clear();
            return toClose.push_back (connection.serial);
        }
    }

    connection.unsent.erase (0, sent);

    if (connection.unsent.empty() && connection.phase == Connection::Phase::closing && ! connection.lingering)
    {
        // A peer that closed after its last request has left only the end of the stream, which
        // resets nothing; one that sent more is given time to read the answer first.
        if (! connection.lingerAfterWrite && connection.received.empty())
            return toClose.push_back (connection.serial);

        ::shutdown (connection.descriptor, SHUT_WR);
        connection.lingering = true;
        connection.received.clear();
        connection.deadline = time + lingerMs;
        receive (connection);
        advance (connection, time);
    }
}

void Server::Loop::closeMarked()
{
    for (const auto serial : toClose)
    {
        const auto found = connections.find (serial);

        if (found == connections.end())
            continue;

        auto& connection = *found->second;

        if (connection.call != nullptr)
            connection.call->cancelled = true;

        if (connection.phase == Connection::Phase::streaming && --openStreams[connection.credential] <= 0)
            openStreams.erase (connection.credential);

        ::close (connection.descriptor);
        connections.erase (found);
    }

    toClose.clear();
}
}
