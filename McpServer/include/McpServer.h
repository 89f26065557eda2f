/*
    McpServer: serves a Registry and a Permissions store as an MCP endpoint on
    http://127.0.0.1:PORT/mcp, so that a host application needs no HTTP code of its own.

    All of it lives in namespace varnock::mcp, beside McpCore. Unlike McpCore, this library
    starts threads: one that accepts, event loops that own the connections, and threads that run calls.

    @code
    #include <McpServer.h>
    #include <iostream>

    using namespace varnock::mcp;

    int main()
    {
        Registry registry;
        Operation greet;
        greet.name = "greet";
        greet.description = "Says hello to someone";
        greet.inputSchema = schema (object ({ { "name", stringSchema() } }), array ({ "name" }));
        greet.outputSchema = openObjectSchema();
        greet.requiredCapabilities = Capability::read;
        greet.handler = [] (const juce::var& arguments, Context&)
                        { return object ({ { "greeting", "Hello, " + arguments["name"].toString() } }); };
        registry.add (greet);

        Permissions permissions (juce::File ("~/.greeter/credentials.json"));
        if (permissions.list().isEmpty())
            std::cout << "Token for the bridge: " << permissions.create ("Bridge", Access::edit, false, {}).token << std::endl;

        Server server (registry, permissions, ServerSettings {});   // serving from here on
        std::cout << "http://127.0.0.1:" << server.port() << "/mcp; Enter stops" << std::endl;
        std::cin.get();
    }                                                               // ~Server stops it cleanly
    @endcode
*/

#pragma once

#include <McpCore.h>
#include <juce_events/juce_events.h>

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace varnock::mcp
{

//==============================================================================
// The loopback HTTP server

/** Everything a Server can be told; the defaults suit a desktop host. */
struct ServerSettings
{
    int port = 0;                           /**< the TCP port on 127.0.0.1; 0 takes a free one */
    juce::String name = "MCP Server";       /**< reported to clients in serverInfo */
    juce::String version = "1.0.0";         /**< reported to clients in serverInfo */

    double deadlineMs = 30000.0;            /**< each request's time limit, from the moment it has arrived */
    int switchToStreamMs = 1000;            /**< a call still running after this long is answered as an event stream */
    int keepAliveMs = 10000;                /**< an event stream idle this long gets a comment line */
    int readTimeoutMs = 10000;              /**< a request must arrive in full this long after its first byte */
    int idleTimeoutMs = 60000;              /**< a kept-alive connection without a new request is closed after this */

    /** Open connections. Beyond it a refused or lingering connection makes room, else the
        one that has waited longest for a request, else the newcomer is answered 503. The
        process's descriptor limit must allow it and descriptorReserve more; the server raises
        its soft limit to the hard one to make it so. */
    int maxConnections = 512;
    int maxRunningCalls = 64;               /**< calls running at once, each on its own thread; more wait their turn */

    /** Calls of one credential running at once: a client whose calls block takes half the
        threads at most, and another's ping or quick call finds one free. The credentials with
        calls waiting take turns, one call each, as threads come free. */
    int maxRunningCallsPerCredential = 32;

    /** Calls of one credential waiting for a thread; beyond it 503. */
    int maxQueuedCallsPerCredential = 64;

    int maxStreamsPerCredential = 8;        /**< event streams of one credential, switched calls included; beyond it 429 */
    int maxUnsentStreamBytes = 1 << 20;     /**< an event stream whose client leaves this much unread is closed */

    /** 0: event streams are not resumable, as before. Above 0, the stream of a call in a
        "2025-11-25" session opens with a priming event (an id, empty data and a retry of a
        second), numbers its events, and outlives its connection: a client that lost it (or
        whose handler ended it, Context::endStreamForNow) resumes it with a GET naming the
        last event it has in Last-Event-ID, and gets the events after it, then the rest as it
        comes. A call whose client went is not cancelled then; its stream is kept for this
        long after the call has ended, at most 1 MiB of its last events. */
    int resumeWindowMs = 0;

    /** Bytes of large request bodies (over 64 KiB) that one credential has in the server at
        once, being read or waiting for their calls to end: beyond it, its next large body is
        read only once an earlier one's call has ended (or its read times out). One body is
        always let in, whatever its size. */
    int maxBodyBytesPerCredential = 64 << 20;

    /** A connection whose client leaves this much of its answers unread is served no further
        request until it reads them: a pipelining client that never reads costs this, not
        every answer it asked for. */
    int maxUnsentAnswerBytes = 1 << 20;

    /** Event loops, each a thread with its share of the connections, at most 16; 0: one per
        core, at most 4 (more wait for each other's locks more than they gain). The limits
        above hold for the whole server, however many there are. */
    int eventLoops = 0;

    /** Tools whose handlers return at once and never wait (for a lock held long, the message
        thread, the client or a file): their calls run on the event loop that read them, which
        saves handing each one to a thread and back, and take no thread of maxRunningCalls.
        Such a handler must not use runOnMessageThread or ask its client anything; its loop's
        other connections wait while it runs. */
    juce::StringArray toolsThatNeverBlock;

    /** Descriptors the server leaves to the host beyond maxConnections (its listener, its
        event loops and the host's own files). */
    static constexpr int descriptorReserve = 64;
};

/** Serves MCP on 127.0.0.1 from the moment it is constructed until it is stopped.

    One thread accepts the connections and hands each to one of the event loops (see
    eventLoops), the one with the fewest; a loop reads and writes its connections, so idle,
    slow or unread connections cost a descriptor and a buffer, never a thread. Each request
    that has arrived in full runs Protocol::dispatch on its loop when it calls a tool of
    toolsThatNeverBlock, else on a thread of a pool (at most
    maxRunningCalls at once, at most maxRunningCallsPerCredential of one credential, the
    credentials taking turns, so that one client's load never keeps another's calls waiting;
    a credential with maxQueuedCallsPerCredential calls waiting beyond its share is answered
    503). A request whose answer takes longer than switchToStreamMs, or whose handler tells its
    client something first (progress, a log message, a question: see Context), is answered as
    an event stream that carries those and then the answer; a session's GET stream and a
    stateless subscriptions/listen stream carry notifications/resources/updated for the
    resources they watch (see resourceChanged) and notifications/<list>/list_changed for every
    change of the Registry (a listen stream for the lists it asked for). A session's streams
    end with the session. A client that hangs up cancels its call.

    Members may be called from any thread.
*/
class Server
{
public:
    /** Binds 127.0.0.1 on the settings' port and starts serving. The registry and the
        credential store must outlive the server. Throws std::runtime_error when the port
        cannot be bound, the threads cannot be started, or the descriptor limit cannot hold
        maxConnections (the message says how many it needs). */
    Server (Registry& registry, Permissions& permissions, ServerSettings settings);

    /** Stops, as stop() does. */
    ~Server();

    /** The bound port. */
    int port() const;

    /** Tells the open event streams that the resource changed; each one that watches it
        sends notifications/resources/updated. Never waits for a client. Tool handlers call it. */
    void resourceChanged (const juce::String& uri);

    /** Stops serving: no new connection is taken, running calls are cancelled and their
        answers written, every connection is closed and every thread joined. The server
        then holds no thread and no descriptor. Idempotent.

        Called from a tool handler, whose thread cannot wait for its own call to end, it only
        begins the stop and returns at once; the server stops as above once the handlers
        have returned, and ~Server (or stop() on another thread) waits for that. The Server
        must not be destroyed from a handler. */
    void stop();

    struct Loop;

private:
    std::unique_ptr<Loop> loop;

    JUCE_DECLARE_NON_COPYABLE (Server)
};

//==============================================================================
// Tool handlers in JUCE applications

/** Runs `work` on the JUCE message thread and waits for it, for a tool handler that must
    touch state the message thread owns.

    It throws what Context::check throws when the context has given up before the call or
    while the work still waits its turn in the message queue (it looks at the context every
    10 ms); such work is dropped and never runs. Once the message thread has begun the work,
    the call waits for it to end whatever the context says, so `work` never outlives the
    call and may refer to the caller's locals; the call then returns, or rethrows what `work`
    threw with its own type, and the handler's next check sees any cancellation. Called on
    the message thread itself, it runs `work` at once.

    The works of different credentials (Context::grant.digest) take turns: one work of a
    credential runs at a time, and a credential's work waits behind the work that runs and at
    most one work of each other credential, never behind another credential's whole queue;
    one credential's works run in the order given. Messages the host posts itself (callAsync)
    take no part in the turns.

    Needs a JUCE message loop (MessageManager) that is running. When there is no message
    manager, or its loop has been told to stop, or it is deleted while the work is still
    queued, the work does not run and the call throws Error -32603 "Message thread
    unavailable". A message manager whose loop nobody runs is not noticed: the call waits
    until the context gives up.
*/
void runOnMessageThread (Context& context, std::function<void()> work);

/** runOnMessageThread for work that returns a value: the call returns what `work` returned on
    the message thread, so that a handler reads the message thread's state in one line.

    @code
    const auto names = runOnMessageThread (context, [&] { return document.layerNames(); });
    @endcode
*/
template <typename Work, typename Result = std::invoke_result_t<Work&>, std::enable_if_t<! std::is_void_v<Result>, int> = 0>
Result runOnMessageThread (Context& context, Work&& work)
{
    std::optional<Result> result;
    runOnMessageThread (context, std::function<void()> ([&result, &work] { result.emplace (work()); }));
    return std::move (*result);
}

//==============================================================================
// MCP on standard input and output

/** What a StdioServer is told. Its client launched the process and is trusted as it stands:
    no token is asked for, and every request runs with the grant made of these. */
struct StdioSettings
{
    Access access = Access::readOnly;       /**< the client's access profile */
    bool advanced = false;                  /**< adds Capability::advanced to the profile */
    juce::StringArray folders;              /**< the folders the client's files may lie in */
    juce::String name = "MCP Server";       /**< reported to the client in serverInfo */
    juce::String version = "1.0.0";         /**< reported to the client in serverInfo */
    double deadlineMs = 30000.0;            /**< each request's time limit, from the moment its line was read */
    int maxRunningCalls = 8;                /**< requests running at once, each on a thread of a pool */
    int maxWaitingCalls = 64;               /**< requests waiting for a thread; beyond it -32000 */

    /** These settings with the client's profile and folders in place of theirs. */
    [[nodiscard]] StdioSettings withAccess (Access accessIn, juce::StringArray foldersIn = {}) const
    {
        auto changed = *this;
        changed.access = accessIn;
        changed.folders = std::move (foldersIn);
        return changed;
    }
};

/** Serves MCP to the client that launched the process, over newline-delimited JSON-RPC on
    two descriptors (standard input and output by default), from the same Registry and with
    the same Protocol as the HTTP Server.

    Each line read is one message, at most 1 MiB (a longer line is refused with -32600
    "Stdio message exceeds the payload limit" and costs no memory beyond the limit), strict
    JSON in well-formed UTF-8 (else -32700 "Parse error"), one object (a batch is refused with
    -32600 "Expected a JSON-RPC request or notification"). The conversation is the HTTP one
    without HTTP: initialize opens a session whose id the server keeps and names in every later
    request, or each request states its stateless version in its _meta. Requests run on a pool
    of at most maxRunningCalls threads, so their answers may come in any order; an id that is
    still running or waiting is refused with -32600 "Request ID is already active", a request
    beyond maxWaitingCalls waiting with -32000 "Stdio concurrency limit reached".
    notifications/cancelled reaches the running call, and the cancelled request is answered
    no more. Progress, log messages and the questions of Context::ask are written as the
    handler makes them, the client's answers read like any line; once the session is
    initialized (or on a subscriptions/listen request's stream, until it is cancelled) the
    client is told of every change of the Registry's lists and of the resources it watches
    (Registry::resourceChanged, or resourceChanged here). Each message goes out as one line,
    whole. End of input cancels every call, and run returns once they have been answered.

    A client that stops reading holds up whatever writes to it next (a handler's progress,
    a list change made on the host's thread): a pipe's room is all there is.

    @code
    StdioServer (registry, StdioSettings().withAccess (Access::edit)).run();   // until the client closes its end
    @endcode
*/
class StdioServer
{
public:
    /** Reads messages from `inputDescriptor` and writes them to `outputDescriptor`, which the
        caller keeps open until run has returned and closes itself. The registry must outlive
        the server. Starts no thread: run does. */
    StdioServer (Registry& registry, StdioSettings settings, int inputDescriptor = 0, int outputDescriptor = 1);

    /** Stops listening to the registry; run must not be running. */
    ~StdioServer();

    /** Serves until end of input (or a read error), then cancels the calls, waits for their
        answers and joins every thread. Call it once, on a thread that may block. */
    void run();

    /** Tells the client that the resource changed (notifications/resources/updated) when it
        watches it, as Registry::resourceChanged does. Any thread may call it, a tool handler's too. */
    void resourceChanged (const juce::String& uri);

    struct Conversation;

private:
    std::unique_ptr<Conversation> conversation;

    JUCE_DECLARE_NON_COPYABLE (StdioServer)
};

/** Serves the registry on standard input and output until the client closes its end, as
    StdioServer does, and returns 0 then, for a host's main to return. Standard output is the
    server's alone: the host writes its own messages to standard error. A write to a client
    that has gone fails instead of ending the process: SIGPIPE is ignored from here on.

    @code
    int main() { Registry registry; registry.add (greet); return serveStdio (registry, StdioSettings().withAccess (Access::edit)); }
    @endcode
*/
int serveStdio (Registry& registry, StdioSettings settings);

} // namespace varnock::mcp
