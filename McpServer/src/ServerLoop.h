// The server's machinery. An acceptor thread takes every connection and hands it to one of
// several event loops, each a thread that owns its connections and every byte read or written
// on them, so that an idle, slow or unread connection costs a descriptor and a buffer, never
// a thread. Calls run on CallThreads and come back through their loop's inbox, or, for tools
// the host says never block, run on the loop that read them. The limits that guard the server
// from its neighbours (connections, streams, bodies, calls) are counted for the whole server.

#pragma once

#include <McpServer.h>

#include "CallNotices.h"
#include "CallThreads.h"
#include "HttpExchange.h"
#include "StreamReplay.h"
#include "StreamTable.h"

#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace varnock::mcp
{
class EventLoop;

/** One request handed to Protocol::dispatch on a call thread; shared by the loop and that
    thread until the loop has taken its answer. */
struct Call
{
    Call (ArrivedRequest arrivedRequest, double arrivedIn, double deadline)
        : request (std::move (arrivedRequest.request)), admission (std::move (arrivedRequest.admission)),
          countedBodyBytes (arrivedRequest.countedBodyBytes), arrived (arrivedIn), context (cancelled, deadline)
    {
    }

    const HttpRequest request;
    const AdmittedHead admission;
    const size_t countedBodyBytes;           // held of the server's BodyBudget until the loop takes the call back
    const double arrived;
    std::atomic<bool> cancelled { false };   // set by the loop when the client goes or the server stops
    Context context;
    HttpResponse response;                   // written by the call thread, read by the loop after it
    std::string responseText;                // jsonText of the response's body, likewise (not for a stream)
    CallNotices notices;                     // what the handler tells its client meanwhile, for the loop to send
    juce::String replayId;                   // the resumable stream it answers on, if any; loop thread only
    uint64_t connection = 0;                 // the serial of the connection that waits for the answer
};

/** An accepted connection: its descriptor, its exchange and the call it waits for. Touched by
    the thread of the loop that owns it, but for `rank`. */
struct Connection
{
    Connection (int descriptorIn, uint64_t serialIn, const ServerSettings& settings, const Protocol& protocol,
                BodyBudget& budget, double now)
        : descriptor (descriptorIn), serial (serialIn), exchange (settings, protocol, budget, now)
    {
    }

    const int descriptor;
    const uint64_t serial;   // accept order over the whole server: a smaller serial waited longer
    HttpExchange exchange;
    std::shared_ptr<Call> call;
    bool mayHaveBytes = true;    // no read has found the socket empty since its last event
    bool peerMayHaveGone = false;   // an event said the peer hung up or failed: read to the end
    std::atomic<int> rank { 2 }; // exchange.roomRank() as of the loop's last pass over it, for the acceptor
};

class Acceptor;

/** Everything of a Server; its name is the one its public header gives it. */
struct Server::Loop
{
    Loop (Registry& registry, Permissions& permissions, ServerSettings settingsIn);
    ~Loop();

    void resourceChanged (const juce::String& uri);
    void stop();

    /** The loop that owns the resumable stream, if any. */
    EventLoop* replayOwner (const juce::String& replayId);
    void ownReplay (const juce::String& replayId, EventLoop* owner);

    /** Stop, begun by a handler on a thread of the server, ends once the handlers have returned. */
    bool stopIsCalledFromTheServer() const;

    const ServerSettings settings;
    Protocol protocol;
    Registry& registry;
    int boundPort = 0;

    // Shared by the loops: each guards itself.
    BodyBudget bodies;
    StreamCounts streamCounts;
    std::atomic<int> openConnections { 0 };   // accepted and not yet closed, over every loop
    std::unique_ptr<CallThreads> calls;      // ended by stop(), after the loops took back every call
    std::vector<std::unique_ptr<EventLoop>> loops;
    std::unique_ptr<Acceptor> acceptor;

private:
    std::mutex stopLock;                       // serialises stop()
    bool running = false;                      // guarded by stopLock
    std::mutex replayLock;
    std::map<juce::String, EventLoop*> replayOwners;   // guarded by replayLock
    int listChangedListener = 0;               // the registry's number for the server's listener of its changes
    int resourceChangedListener = 0;           // and for its listener of resources changed
};

/** The server whose call runs on this thread now, if any: a call thread's or a loop's. */
inline thread_local const Server::Loop* loopOfThisCall = nullptr;

/** One event loop: a thread, its epoll set, its connections. */
class EventLoop
{
public:
    /** Opens its descriptors; the thread starts with start(). `index` is below 32. */
    EventLoop (Server::Loop& server, int index);
    ~EventLoop();

    void start();

    /** Takes over an accepted connection; any thread. */
    void adopt (int descriptor, uint64_t serial);

    /** Closes the connection if it still gives way for a newcomer (see HttpExchange::roomRank)
        and says whether it did; waits for the loop's next pass. Any thread but the loop's. */
    bool evict (uint64_t serial);

    /** Takes over a connection whose GET resumes a stream of this loop; any thread. */
    void resume (std::unique_ptr<Connection> connection, std::shared_ptr<Call> call);

    /** What the acceptor looks at to choose a connection to evict: the connections' serials
        and ranks, those handed over and not yet adopted among them (waiting for a request, as
        far as the loop knows), under the locks that keep both as they are meanwhile. */
    template <typename Visitor>
    void visitRanks (Visitor visit)
    {
        const std::lock_guard<std::mutex> table (tableLock);
        const std::lock_guard<std::mutex> inbox (inboxLock);

        for (const auto& entry : connections)
            visit (entry.first, entry.second->rank.load (std::memory_order_relaxed));

        for (const auto& entry : adopted)
            visit (entry.second, 2);
    }

    /** Connections handed to the loop and not yet closed. */
    int load() const { return handed.load (std::memory_order_relaxed); }
    void countHanded() { ++handed; }

    void resourceChanged (const juce::String& uri);
    void listChanged (Registry::List list);
    void taskChanged (const juce::String& taskId);
    void sessionsMayHaveEnded();
    void bodiesMayFit();
    void beginStop();
    void join();
    bool runsOnThisThread() const { return thread.get_id() == std::this_thread::get_id(); }

private:
    using ConnectionMap = std::map<uint64_t, std::unique_ptr<Connection>>;
    struct Eviction
    {
        uint64_t serial;
        std::promise<bool> done;
    };
    struct Resumption
    {
        std::unique_ptr<Connection> connection;
        std::shared_ptr<Call> call;
    };

    void run();
    void closeWhatCameLast();
    void wake();
    void wakeLocked();
    void insert (std::unique_ptr<Connection> connection);
    void onEvent (Connection& connection, uint32_t events, double now);
    void serve (Connection& connection, double now);
    bool receive (Connection& connection);
    bool settle (Connection& connection, double now);
    bool flush (Connection& connection, double now);
    void startCall (Connection& connection, ArrivedRequest arrived, double now);
    bool runsOnLoop (const HttpRequest& request) const;
    void dispatch (Call& call);
    void execute (const std::shared_ptr<Call>& call);
    void takeInbox (double now);
    void adoptAll (double now);
    void resumeAll (std::vector<Resumption>& resumptions, double now);
    void evictAll (std::vector<Eviction>& evictions);
    void readBodiesThatWaited (double now);
    void serveAgain (const std::vector<uint64_t>& ready, double now);
    void finishCall (Connection& connection, Call& call, double now);
    bool answerCall (Connection& connection, Call& call, double now);
    void tell (const std::weak_ptr<Call>& call, const juce::var& message, Outgoing kind);
    void relayNotices (Call& call, double now);
    bool sendNotices (Connection& connection, Call& call, double now);
    bool resumable (const Call& call) const;
    void switchCall (Connection& connection, Call& call, double now);
    std::string framed (const Call& call, const std::vector<std::string>& messages);
    void detach (Connection& connection, Call& call, double now);
    void relayToReplay (Call& call, double now);
    void answerReplay (Call& call, double now);
    bool resumeReplay (Connection& connection, const Call& call, double now);
    bool handOverToReplayOwner (Connection& connection, const std::shared_ptr<Call>& call);
    void openStream (Connection& connection, const Call& call, double now);
    Connection* replayConnection (const StreamReplay& replay);
    void forgetOldReplays (double now);
    void closeStreamsThatFell();
    void publish (const juce::StringArray& changedUris, unsigned lists, const juce::StringArray& changedTaskIds, double now);
    void tick (double now);
    void tick (Connection& connection, double now);
    void closeMarked();
    void closeNow (ConnectionMap::iterator entry);
    std::unique_ptr<Connection> release (ConnectionMap::iterator entry);
    void beginStop (double now);
    bool stopped() const;

    Server::Loop& server;
    const ServerSettings& settings;
    const uint32_t waiterBit;
    int poller = -1;
    int waker = -1;

    ConnectionMap connections;               // changed by the loop thread under tableLock, read by it without
    std::mutex tableLock;                    // taken before inboxLock where both are
    StreamTable streams;                     // loop thread only
    std::map<juce::String, StreamReplay> replays;   // resumable call streams by id; loop thread only
    std::vector<uint64_t> toClose;           // marked during a pass, closed after it; loop thread only
    std::vector<uint64_t> readyAgain;        // connections with requests left when their turn ended; loop thread only
    double nextTick = 0.0;                   // loop thread only
    double stopDeadline = 0.0;               // loop thread only
    size_t running = 0;                      // calls given to the pool and not yet taken back; loop thread only
    size_t bodyBytesSinceTrim = 0;           // loop thread only
    bool bodiesGivenBack = false;            // a body waiting for the budget may fit now; loop thread only
    std::atomic<int> handed { 0 };

    std::atomic<bool> stopping { false };
    std::mutex inboxLock;                          // also keeps `waker` open while it is written
    bool exited = false;                           // the loop takes nothing more; guarded by inboxLock
    bool wakePending = false;                      // the waker was written since the inbox was taken; guarded by inboxLock
    std::vector<std::shared_ptr<Call>> finished;   // guarded by inboxLock
    std::vector<std::weak_ptr<Call>> talking;      // calls with notices waiting; guarded by inboxLock
    juce::StringArray changed;                     // guarded by inboxLock
    juce::StringArray changedTasks;                // tasks whose status changed; guarded by inboxLock
    unsigned changedLists = 0;                     // Registry::List bits; guarded by inboxLock
    bool sessionsEnded = false;                    // guarded by inboxLock
    bool budgetGivenBack = false;                  // guarded by inboxLock
    std::vector<std::pair<int, uint64_t>> adopted; // descriptors and serials; guarded by inboxLock
    std::vector<Eviction> evictions;               // guarded by inboxLock
    std::vector<Resumption> resumptions;           // guarded by inboxLock

    std::thread thread;
};
}
