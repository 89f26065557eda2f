// The server's event loop: one thread that owns every connection and every byte read or
// written, so that an idle, slow or unread connection costs a descriptor and a buffer, never
// a thread. Calls run on CallThreads and come back through the inbox.

#pragma once

#include <McpServer.h>

#include "CallNotices.h"
#include "CallThreads.h"
#include "HttpExchange.h"
#include "StreamReplay.h"
#include "StreamTable.h"

#include <map>
#include <mutex>
#include <thread>

namespace varnock::mcp
{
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
    const size_t countedBodyBytes;           // held of the loop's BodyBudget until the loop takes the call back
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
    the loop thread only. */
struct Connection
{
    Connection (int descriptorIn, uint64_t serialIn, const ServerSettings& settings, const Protocol& protocol,
                BodyBudget& budget, double now)
        : descriptor (descriptorIn), serial (serialIn), exchange (settings, protocol, budget, now)
    {
    }

    const int descriptor;
    const uint64_t serial;   // accept order: a smaller serial waited longer
    HttpExchange exchange;
    std::shared_ptr<Call> call;
    bool mayHaveBytes = true;   // no read has found the socket empty since its last event
};

struct Server::Loop
{
    Loop (Registry& registry, Permissions& permissions, ServerSettings settingsIn);
    ~Loop();

    void resourceChanged (const juce::String& uri);
    void listChanged (Registry::List list);
    void stop();

    const ServerSettings settings;
    Protocol protocol;
    int boundPort = 0;

private:
    using ConnectionMap = std::map<uint64_t, std::unique_ptr<Connection>>;

    void run();
    void wake();
    void wakeLocked();
    void acceptAll (double now);
    void accept (int descriptor, double now);
    bool makeRoom();
    void pauseAccepting();
    void resumeAccepting();
    void onEvent (Connection& connection, uint32_t events, double now);
    void serve (Connection& connection, double now);
    bool receive (Connection& connection);
    bool settle (Connection& connection, double now);
    bool flush (Connection& connection, double now);
    void startCall (Connection& connection, ArrivedRequest arrived, double now);
    void execute (const std::shared_ptr<Call>& call);
    void takeInbox (double now);
    void readBodiesThatWaited (double now);
    void finishCall (Connection& connection, Call& call, double now);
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
    void openStream (Connection& connection, const Call& call, double now);
    Connection* replayConnection (const StreamReplay& replay);
    void forgetOldReplays (double now);
    void closeStreamsThatFell();
    void publish (const juce::StringArray& changedUris, unsigned lists, double now);
    void tick (double now);
    void tick (Connection& connection, double now);
    void closeMarked();
    void closeNow (ConnectionMap::iterator entry);
    void beginStop (double now);
    bool stopped() const;

    int listening = -1;
    int poller = -1;
    int waker = -1;

    Registry& registry;
    BodyBudget bodies;                       // loop thread only; outlives the connections
    ConnectionMap connections;               // loop thread only
    StreamTable streams;                     // loop thread only
    std::map<juce::String, StreamReplay> replays;   // resumable call streams by id; loop thread only
    uint64_t nextSerial = 1;                 // loop thread only
    std::vector<uint64_t> toClose;           // marked during a pass, closed after it; loop thread only
    bool acceptPaused = false;               // no descriptor was free for a newcomer; loop thread only
    double nextTick = 0.0;                   // loop thread only
    double stopDeadline = 0.0;               // loop thread only
    size_t running = 0;                      // calls given to `calls` and not yet taken back; loop thread only
    size_t bodyBytesSinceTrim = 0;           // loop thread only

    std::atomic<bool> stopping { false };
    std::mutex stopLock;                           // serialises stop()
    std::mutex inboxLock;                          // also keeps `waker` open while it is written
    std::vector<std::shared_ptr<Call>> finished;   // guarded by inboxLock
    std::vector<std::weak_ptr<Call>> talking;      // calls with notices waiting; guarded by inboxLock
    juce::StringArray changed;                     // guarded by inboxLock
    unsigned changedLists = 0;                     // Registry::List bits; guarded by inboxLock
    int listChangedListener = 0;                   // the registry's number for the loop's listener of its changes

    std::unique_ptr<CallThreads> calls;   // ended by stop(), after the loop took back every call
    std::thread thread;                   // declared last: started once the rest exists
};
}
