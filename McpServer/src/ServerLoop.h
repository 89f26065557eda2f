// The server's event loop: one thread that owns every connection and every byte read or
// written, so that an idle, slow or unread connection costs a descriptor and a buffer, never
// a thread. Calls run on CallThreads and come back through the inbox.

#pragma once

#include <McpServer.h>

#include "CallThreads.h"
#include "HttpWire.h"

#include <map>
#include <mutex>
#include <thread>

namespace varnock::mcp
{
/** One request handed to Protocol::dispatch on a call thread; shared by the loop and that
    thread until the loop has taken its answer. */
struct Call
{
    Call (HttpRequest requestIn, double arrivedIn, double deadline)
        : request (std::move (requestIn)), arrived (arrivedIn), context (cancelled, deadline)
    {
    }

    const HttpRequest request;
    const double arrived;
    std::atomic<bool> cancelled { false };   // set by the loop when the client goes or the server stops
    Context context;
    HttpResponse response;                   // written by the call thread, read by the loop after it
    std::string responseText;                // jsonText of the response's body, likewise (not for a stream)
    uint64_t connection = 0;                 // the serial of the connection that waits for the answer
};

/** An accepted connection and where its exchange stands. Touched by the loop thread only. */
struct Connection
{
    enum class Phase
    {
        awaiting,       // kept alive after an answer, no byte of the next request yet
        readingHead,
        readingBody,
        running,        // a call runs; `switched` once its answer became an event stream
        streaming,      // a session's GET stream or a listen stream
        closing         // the last bytes go out, then the close
    };

    Connection (int descriptorIn, uint64_t serialIn) : descriptor (descriptorIn), serial (serialIn) {}

    const int descriptor;
    const uint64_t serial;   // accept order: a smaller serial waited longer

    Phase phase = Phase::readingHead;
    double deadline = 0.0;           // awaiting: idle end; reading: 408; closing: end of the linger
    std::string received;            // bytes not yet taken by a request
    bool readingPaused = false;      // `received` is full until the running call ends
    bool peerClosed = false;
    std::string unsent;
    double lastProgress = 0.0;       // the last time the peer took bytes, or the first unsent byte
    bool lingering = false;          // closing: the sending side is shut, what comes is discarded
    bool lingerAfterWrite = false;   // closing: a refusal may leave the client's bytes unread

    http::HeadReading head;          // readingBody, running: the request's head
    bool continueSent = false;
    std::shared_ptr<Call> call;      // running
    bool switched = false;           // running: the stream head is on the wire
    double nextKeepAlive = 0.0;      // switched or streaming

    HttpRequest streamRequest;       // streaming: what opened the stream
    HttpResponse streamResponse;
    juce::String credential;         // streaming: the digest its streams are counted under
};

struct Server::Loop
{
    Loop (Registry& registry, Permissions& permissions, ServerSettings settingsIn);
    ~Loop();

    void resourceChanged (const juce::String& uri);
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
    bool makeRoom();
    void onEvent (Connection& connection, uint32_t events, double now);
    void receive (Connection& connection);
    void advance (Connection& connection, double now);
    void readRequest (Connection& connection, double now);
    void startCall (Connection& connection, HttpRequest request, double now);
    void execute (const std::shared_ptr<Call>& call);
    void takeInbox (double now);
    void finishCall (Connection& connection, Call& call, double now);
    void openStream (Connection& connection, const Call& call, double now);
    void publish (const juce::StringArray& changed, double now);
    bool streamStands (Connection& connection);
    void tick (double now);
    void tick (Connection& connection, double now);
    void answer (Connection& connection, int status, const std::string& body, const juce::String& sessionId, double now);
    void refuse (Connection& connection, int status, double now);
    void send (Connection& connection, const std::string& bytes, double now);
    void flush (Connection& connection, double now);
    void close (Connection& connection);
    void closeMarked();
    void beginStop (double now);
    bool stopped() const;

    int listening = -1;
    int poller = -1;
    int waker = -1;

    ConnectionMap connections;               // loop thread only
    uint64_t nextSerial = 1;                 // loop thread only
    std::map<juce::String, int> openStreams; // per credential digest; loop thread only
    std::vector<uint64_t> toClose;           // marked during a pass, closed after it; loop thread only
    double nextTick = 0.0;                   // loop thread only
    double stopDeadline = 0.0;               // loop thread only
    size_t running = 0;                      // calls given to `calls` and not yet taken back; loop thread only
    size_t bodyBytesSinceTrim = 0;           // loop thread only

    std::atomic<bool> stopping { false };
    std::mutex stopLock;                           // serialises stop()
    std::mutex inboxLock;                          // also keeps `waker` open while it is written
    std::vector<std::shared_ptr<Call>> finished;   // guarded by inboxLock
    juce::StringArray changed;                     // guarded by inboxLock

    std::unique_ptr<CallThreads> calls;   // ended by stop(), after the loop took back every call
    std::thread thread;                   // declared last: started once the rest exists
};
}
