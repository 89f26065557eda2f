// MCP on standard input and output: each line read becomes the HttpRequest it would be on the
// loopback endpoint, answered by Protocol::dispatch on a pool of threads, and every message for
// the client is written as one line under one lock.

#include "StdioLines.h"

#include <McpServer.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace varnock::mcp
{

namespace
{
    // Made once: an Identifier made from text is looked up in JUCE's global string pool each time.
    const juce::Identifier idMember ("id"), methodMember ("method"), paramsMember ("params"), metaMember ("_meta"),
                           resultMember ("result"), errorMember ("error"), requestIdMember ("requestId");

    constexpr const char* jsonOnly = "application/json";
    constexpr const char* eitherAnswer = "application/json, text/event-stream";

    /** The one grant of the launching client; its digest names no token, only this conversation
        (the session and the running calls are filed under it). */
    Grant localGrant (const StdioSettings& settings)
    {
        Grant grant;
        grant.id = "stdio";
        grant.label = "Standard input and output";
        grant.digest = fingerprint (secureToken());
        grant.access = settings.access;
        grant.advanced = settings.advanced;
        grant.folders = settings.folders;
        return grant;
    }

    bool isRequest (const juce::var& message)
    {
        return message.hasProperty (idMember);
    }

    /** A message without a method that answers something: one of the server's own requests. */
    bool isClientResponse (const juce::var& message)
    {
        return ! message.hasProperty (methodMember) && (message.hasProperty (resultMember) || message.hasProperty (errorMember));
    }

    bool writeAll (int descriptor, const std::string& bytes)
    {
        for (size_t written = 0; written < bytes.size();)
        {
            const auto count = ::write (descriptor, bytes.data() + written, bytes.size() - written);

            if (count < 0 && errno == EINTR)
                continue;

            if (count <= 0)
                return false;

            written += (size_t) count;
        }

        return true;
    }
}

//==============================================================================
namespace stdio
{
    /** One request from the moment its line was read until it is answered. */
    struct Call
    {
        Call (juce::var messageIn, juce::String keyIn, double deadline)
            : message (std::move (messageIn)), key (std::move (keyIn)), context (cancelled, deadline)
        {
        }

        const juce::var message;
        const juce::String key;                 /**< the id as compact JSON */
        HttpRequest request;
        std::atomic<bool> cancelled { false };  /**< the host's flag: set by the client's cancellation and at end of input */
        Context context;
        bool cancelledByClient = false;         /**< guarded by Conversation::lock: answered no more */
    };
}

//==============================================================================
struct StdioServer::Conversation
{
    Conversation (Registry& registryIn, StdioSettings settingsIn, int inputIn, int outputIn);
    ~Conversation();

    void run();
    void resourceChanged (const juce::String& uri);

private:
    void serveLine (const stdio::Line& line);
    void serveMessage (const juce::var& message);
    void notify (const juce::var& message, const juce::String& method);
    void cancel (const juce::var& params);
    void openSessionStream();
    void initialize (const juce::var& message);
    bool refusedAsActive (const juce::var& id);
    void start (const juce::var& message, const juce::String& method);
    const char* enqueue (const std::shared_ptr<stdio::Call>& call);
    void work();
    void answer (stdio::Call& call);
    void endCalls();

    HttpRequest requestFor (const juce::var& message, const juce::String& method) const;
    juce::String announcedVersion (const juce::var& message, const juce::String& method) const;
    std::vector<std::shared_ptr<const EventStream>> openStreams() const;
    void publish (const std::function<juce::Array<juce::var> (const EventStream&)>& messagesOf);
    void write (const juce::var& message);

    Registry& registry;
    const StdioSettings settings;
    const int input, output;
    const std::atomic<bool> noCancellation { false };  // for the messages served on the reading thread
    Permissions noCredentials { juce::File() };    // the Protocol's store; no token is ever asked for
    Protocol protocol;
    const AdmittedHead admission;
    int listChangedListener = -1, resourceChangedListener = -1;

    // Locks are never held together: `lock` for the tables, `outputLock` over one line's write.
    mutable std::mutex lock;
    std::condition_variable callWaiting;
    std::map<juce::String, std::shared_ptr<stdio::Call>> calls;  // running or waiting, by key
    std::deque<std::shared_ptr<stdio::Call>> waiting;
    std::vector<std::thread> workers;
    int idleWorkers = 0;
    bool ending = false;
    juce::String sessionId, protocolVersion;
    std::shared_ptr<const EventStream> sessionStream;
    std::map<juce::String, std::shared_ptr<const EventStream>> listenStreams;  // by their request's key

    std::mutex outputLock;
    bool outputFailed = false;  // guarded by outputLock
};

//==============================================================================
StdioServer::Conversation::Conversation (Registry& registryIn, StdioSettings settingsIn, int inputIn, int outputIn)
    : registry (registryIn),
      settings (std::move (settingsIn)),
      input (inputIn),
      output (outputIn),
      protocol (registryIn, noCredentials, settings.name, settings.version),
      admission (Protocol::admitLocalPeer (localGrant (settings)))
{
    listChangedListener = registry.onListChanged ([this] (Registry::List list)
                                                  { publish ([list] (const EventStream& stream) { return stream.listChanges (list); }); });
    resourceChangedListener = registry.onResourceChanged ([this] (const juce::String& uri) { resourceChanged (uri); });
}

StdioServer::Conversation::~Conversation()
{
    registry.removeListener (resourceChangedListener);
    registry.removeListener (listChangedListener);
}

void StdioServer::Conversation::run()
{
    stdio::LineReader reader (input, (size_t) limits::payloadBytes);

    while (const auto line = reader.next())
        serveLine (*line);

    endCalls();
}

void StdioServer::Conversation::resourceChanged (const juce::String& uri)
{
    publish ([&uri] (const EventStream& stream) { return stream.updates (juce::StringArray (uri)); });
}

//==============================================================================
void StdioServer::Conversation::serveLine (const stdio::Line& line)
{
    try
    {
        if (line.tooLong)
            throw Error (codes::invalidRequest, "Stdio message exceeds the payload limit", {});

        if (! line.bytes.empty())
            serveMessage (parseBounded (jsonTextOf (line.bytes)));
    }
    catch (const Error& error)
    {
        write (Protocol::error ({}, error.code, juce::String::fromUTF8 (error.what()), {}));
    }
}

/** A message is told apart by its members, as the bridge does; dispatch judges the rest. */
void StdioServer::Conversation::serveMessage (const juce::var& message)
{
    if (message.getDynamicObject() != nullptr && isClientResponse (message))
    {
        // Nothing is written for the client's answer, whatever dispatch says of it.
        Context context (noCancellation, std::numeric_limits<double>::infinity());
        protocol.dispatch (requestFor (message, {}), admission, context);
        return;
    }

    if (message.getDynamicObject() == nullptr || ! message[methodMember].isString())
        throw Error (codes::invalidRequest, "Expected a JSON-RPC request or notification", {});

    const auto method = message[methodMember].toString();

    if (! isRequest (message))
        notify (message, method);
    else if (method == "initialize")
        initialize (message);
    else
        start (message, method);
}

/** Notifications are served in the order read, on the reading thread; their answers say nothing. */
void StdioServer::Conversation::notify (const juce::var& message, const juce::String& method)
{
    if (method == "notifications/cancelled")
        cancel (message[paramsMember]);

    Context context (noCancellation, std::numeric_limits<double>::infinity());
    const auto response = protocol.dispatch (requestFor (message, method), admission, context);

    if (method == "notifications/initialized" && response.status == 202)
        openSessionStream();
}

/** The cancelled request is answered no more: one still waiting never runs, and a listen
    request's stream closes. A running call is told through its host flag too, not only by the
    notice that dispatch routes to it: the stateless wire routes none, and a call taken from the
    queue may not be listed as running yet when the notice comes. */
void StdioServer::Conversation::cancel (const juce::var& params)
{
    const auto key = toCompactJson (params[requestIdMember]);
    const std::lock_guard<std::mutex> guard (lock);

    listenStreams.erase (key);
    const auto found = calls.find (key);

    if (found == calls.end())
        return;

    auto& call = *found->second;
    call.cancelledByClient = true;
    call.cancelled.exchange (true);

    const auto queued = std::find (waiting.begin(), waiting.end(), found->second);

    if (queued != waiting.end())
    {
        waiting.erase (queued);
        calls.erase (found);
    }
}

/** The session's own stream, opened as the bridge opens it, with a GET once the session is
    initialized: what the client is told of list changes and of the resources it subscribed to. */
void StdioServer::Conversation::openSessionStream()
{
    auto request = requestFor ({}, {});
    request.method = "GET";
    request.contentType = {};
    request.accept = "text/event-stream";
    request.body = {};

    Context context (noCancellation, std::numeric_limits<double>::infinity());
    const auto response = protocol.dispatch (request, admission, context);

    const std::lock_guard<std::mutex> guard (lock);
    sessionStream = response.eventStream;
}

//==============================================================================
/** initialize runs on the reading thread: the session it opens names every later request. */
void StdioServer::Conversation::initialize (const juce::var& message)
{
    if (refusedAsActive (message[idMember]))
        return;

    Context context (noCancellation, juce::Time::getMillisecondCounterHiRes() + settings.deadlineMs);
    const auto response = protocol.dispatch (requestFor (message, "initialize"), admission, context);

    if (response.status == 200 && response.sessionId.isNotEmpty())
    {
        const std::lock_guard<std::mutex> guard (lock);
        sessionId = response.sessionId;
        protocolVersion = response.body[resultMember]["protocolVersion"].toString();
        sessionStream = nullptr;
    }

    write (response.body);
}

/** True, and the client told so, when a request with this id is still being served. */
bool StdioServer::Conversation::refusedAsActive (const juce::var& id)
{
    const auto key = toCompactJson (id);

    {
        const std::lock_guard<std::mutex> guard (lock);

        if (calls.count (key) == 0 && listenStreams.count (key) == 0)
            return false;
    }

    write (Protocol::error (id, codes::invalidRequest, "Request ID is already active", {}));
    return true;
}

/** Files the request under its id and hands it to the pool. */
void StdioServer::Conversation::start (const juce::var& message, const juce::String& method)
{
    const auto id = message[idMember];

    if (refusedAsActive (id))
        return;

    auto call = std::make_shared<stdio::Call> (message, toCompactJson (id), juce::Time::getMillisecondCounterHiRes() + settings.deadlineMs);
    call->request = requestFor (message, method);
    call->context.toClient = [this] (const juce::var& outgoing, Outgoing kind)
    {
        // A line is the whole of a message: there is no stream to end for now.
        if (kind != Outgoing::endStream)
            write (outgoing);
    };

    if (const auto* refusal = enqueue (call))
        write (Protocol::error (id, codes::transportFailure, refusal, {}));
}

/** Queues the call, starting a thread when none is idle and the pool has room for one; the
    sentence that refuses it when it would wait for a thread beyond maxWaitingCalls. Only the
    reading thread files calls, so the id found free before is still free. */
const char* StdioServer::Conversation::enqueue (const std::shared_ptr<stdio::Call>& call)
{
    const std::lock_guard<std::mutex> guard (lock);

    // The calls queued beyond the idle threads are those that wait for one.
    if (idleWorkers <= (int) waiting.size() && (int) workers.size() < std::max (1, settings.maxRunningCalls))
    {
        try
        {
            workers.emplace_back ([this] { work(); });
            ++idleWorkers;
        }
        catch (const std::exception&)
        {
            // No thread (the process or user thread limit, or memory): an idle one or a
            // running one that ends takes the call, and without any it cannot run.
            if (workers.empty())
                return "Stdio server cannot start a thread for this request";
        }
    }

    if ((int) waiting.size() - idleWorkers >= settings.maxWaitingCalls)
        return "Stdio concurrency limit reached";

    calls.emplace (call->key, call);
    waiting.push_back (call);
    callWaiting.notify_one();
    return nullptr;
}

/** A thread of the pool: takes waiting calls until the conversation ends and none is left. */
void StdioServer::Conversation::work()
{
    std::unique_lock<std::mutex> guard (lock);

    for (;;)
    {
        callWaiting.wait (guard, [this] { return ending || ! waiting.empty(); });

        if (waiting.empty())
            return;

        const auto call = waiting.front();
        waiting.pop_front();
        --idleWorkers;

        guard.unlock();
        answer (*call);
        guard.lock();

        ++idleWorkers;
    }
}

void StdioServer::Conversation::answer (stdio::Call& call)
{
    HttpResponse response;

    try
    {
        response = protocol.dispatch (call.request, admission, call.context);
    }
    catch (...)
    {
        // What a host's handler threw that is no std::exception; dispatch turned the rest into errors.
        response.body = Protocol::error (call.message[idMember], codes::internalError, "Internal error", {});
    }

    auto cancelledByClient = false;

    {
        // The id is free again before its answer goes out, so that a client that has read it may reuse it.
        const std::lock_guard<std::mutex> guard (lock);
        calls.erase (call.key);
        cancelledByClient = call.cancelledByClient;

        if (response.listen && response.eventStream != nullptr && ! cancelledByClient)
            listenStreams[call.key] = response.eventStream;
    }

    if (cancelledByClient)
        return;

    if (response.listen && response.eventStream != nullptr)
        write (response.eventStream->opening());
    else
        write (response.body);
}

/** End of input: every call is cancelled, those waiting are answered at once, and every thread
    is joined once the running ones have been answered. */
void StdioServer::Conversation::endCalls()
{
    std::vector<std::thread> pool;

    {
        const std::lock_guard<std::mutex> guard (lock);
        ending = true;

        for (const auto& entry : calls)
            entry.second->cancelled.exchange (true);

        listenStreams.clear();
        sessionStream = nullptr;
        pool.swap (workers);
        callWaiting.notify_all();
    }

    for (auto& worker : pool)
        worker.join();

    protocol.endTasks();
}

//==============================================================================
/** The message as the bridge would post it: its session, its version and, on the stateless
    wire, its method and name in the headers as in its body. */
HttpRequest StdioServer::Conversation::requestFor (const juce::var& message, const juce::String& method) const
{
    HttpRequest request;
    request.method = "POST";
    request.contentType = jsonOnly;
    request.accept = eitherAnswer;
    request.body = message.isVoid() ? juce::String() : toCompactJson (message);
    request.protocolVersion = announcedVersion (message, method);

    {
        const std::lock_guard<std::mutex> guard (lock);
        request.sessionId = sessionId;
    }

    if (request.protocolVersion == wire::statelessVersion)
    {
        request.sessionId = {};
        request.methodHeader = method;

        if (const auto* member = wire::namedBy (method))
            request.nameHeader = wire::encodeName (message[paramsMember][member].toString());
    }

    return request;
}

juce::String StdioServer::Conversation::announcedVersion (const juce::var& message, const juce::String& method) const
{
    static const juce::Identifier metaVersion (juce::String (mcpMetaPrefix) + "/protocolVersion");

    const auto params = message[paramsMember];
    const auto announced = params[metaMember][metaVersion].toString();

    if (announced.isNotEmpty())
        return announced;

    if (method == "initialize")
        return params["protocolVersion"].toString();

    const std::lock_guard<std::mutex> guard (lock);
    return protocolVersion;
}

//==============================================================================
std::vector<std::shared_ptr<const EventStream>> StdioServer::Conversation::openStreams() const
{
    const std::lock_guard<std::mutex> guard (lock);
    std::vector<std::shared_ptr<const EventStream>> streams;

    if (sessionStream != nullptr)
        streams.push_back (sessionStream);

    for (const auto& entry : listenStreams)
        streams.push_back (entry.second);

    return streams;
}

void StdioServer::Conversation::publish (const std::function<juce::Array<juce::var> (const EventStream&)>& messagesOf)
{
    for (const auto& stream : openStreams())
        for (const auto& message : messagesOf (*stream))
            write (message);
}

/** One message, one line, written whole before any other; nothing more once a write failed. */
void StdioServer::Conversation::write (const juce::var& message)
{
    if (message.isVoid())
        return;

    // Compact JSON text is pure ASCII.
    auto line = toCompactJson (message).toStdString();
    line += '\n';

    const std::lock_guard<std::mutex> guard (outputLock);

    if (! outputFailed)
        outputFailed = ! writeAll (output, line);
}

//==============================================================================
StdioServer::StdioServer (Registry& registry, StdioSettings settings, int inputDescriptor, int outputDescriptor)
    : conversation (std::make_unique<Conversation> (registry, std::move (settings), inputDescriptor, outputDescriptor))
{
}

StdioServer::~StdioServer() = default;

void StdioServer::run()
{
    conversation->run();
}

void StdioServer::resourceChanged (const juce::String& uri)
{
    conversation->resourceChanged (uri);
}

int serveStdio (Registry& registry, StdioSettings settings)
{
    std::signal (SIGPIPE, SIG_IGN);
    StdioServer (registry, std::move (settings)).run();
    return 0;
}

} // namespace varnock::mcp
