// One connection's HTTP exchange as a state machine that knows nothing of sockets: it takes
// the bytes received and the time, and gives the requests to run, the bytes to send and
// whether the connection should end. The event loop moves the bytes; tests drive it alone.

#pragma once

#include <McpServer.h>

#include "BodyBudget.h"
#include "HttpWire.h"

#include <memory>
#include <optional>
#include <string>

namespace varnock::mcp
{
/** A request that has arrived in full and whose head was admitted: ready to run. */
struct ArrivedRequest
{
    HttpRequest request;
    AdmittedHead admission;
    size_t countedBodyBytes = 0;   /**< what it holds of its credential's BodyBudget until its call ends */
};

class HttpExchange
{
public:
    enum class Phase
    {
        awaiting,       // kept alive after an answer, no byte of the next request yet
        readingHead,
        readingBody,
        running,        // a call runs; switched() once its answer became an event stream
        streaming,      // a session's GET stream or a listen stream
        closing         // the last bytes go out, then the close
    };

    /** What the connection has to do once the bytes it sends have gone. */
    enum class Ending
    {
        none,
        shutdownAndLinger,   // shut the sending side, then lingering(); what comes is dropped
        close
    };

    /** The most bytes a connection buffers of a request whose head it has not read yet, and of
        the requests that follow the one it serves: a head's worth, to keep a pipelining
        client's requests flowing. A client that goes away meanwhile is noticed by its hang-up,
        not by reading. Once a head has been read, the connection takes exactly its body. */
    static constexpr size_t lookAheadBytes = http::headBytes + http::headEndBytes;

    /** How long a write waits for a peer that takes no bytes before the connection is dropped. */
    static constexpr double writeStallMs = 10000.0;

    /** How long a refused connection drops what its peer still sends before the close:
        closing with unread bytes would reset the connection, and the peer could lose the
        answer before reading it. */
    static constexpr double lingerMs = 1000.0;

    /** The settings, the protocol and the budget must outlive the exchange. */
    HttpExchange (const ServerSettings& settings, const Protocol& protocol, BodyBudget& budget, double now);

    /** Gives back what a body it was reading held of the budget. */
    ~HttpExchange();

    HttpExchange (const HttpExchange&) = delete;
    HttpExchange& operator= (const HttpExchange&) = delete;

    //==============================================================================
    /** How many more bytes the exchange takes now; 0 while it holds as many as it may. */
    size_t room() const;

    void receive (const char* bytes, size_t count);

    /** The peer has closed or reset its side. */
    void peerClosed();

    /** Reads the requests received so far: answers a refused one (the answer is in outgoing())
        and returns the next request to run once one has arrived in full, the exchange then
        running. Starts no request while the answers before it are unsent beyond the settings'
        maxUnsentAnswerBytes. */
    std::optional<ArrivedRequest> next (double now);

    //==============================================================================
    /** Answers with a bodiless status and ends the connection, as for a request that could
        not be started. */
    void refuse (int status, double now);

    /** Running, not switched yet, and arrived at least switchToStreamMs ago. */
    bool switchIsDue (double arrived, double now) const;

    /** Sends the head of an event stream: the running call's answer comes as its event. */
    void switchToStream (double now);

    /** The running call's answer, its body as jsonText (not for a stream). */
    void answer (const HttpResponse& response, const std::string& bodyText, double now);

    /** The last events of a switched call's stream (its answer, or nothing when the stream
        ends for now), after which the connection ends. */
    void finishStream (const std::string& events, double now);

    /** A resumed stream: its head, the events the client missed, and from then on the events
        sent to it, until finishStream. */
    void resumeStream (const std::string& missed, double now);

    /** The running call's answer opened an event stream; a switched call's head is out already. */
    void openStream (std::shared_ptr<const EventStream> opened, double now);

    /** Events for the open stream; a stream whose client leaves more than
        maxUnsentStreamBytes unread is closed. */
    void sendEvents (const std::string& events, double now);

    /** Notifications of the switched call for its stream; dropped while its client leaves
        more than maxUnsentStreamBytes unread, for the call's answer must still come, unless
        they hold a request that the call waits to have answered. */
    void sendNotices (const std::string& events, bool holdRequest, double now);

    /** The server stops: the answer of the running call ends the connection. */
    void stop();

    /** The deadlines: 408 for a slow request, the idle and linger ends, stalled writes, and
        the keep-alives of streams (a stream that no longer stands is closed). */
    void tick (double now);

    //==============================================================================
    const std::string& outgoing() const { return unsent; }

    /** The bytes its buffer of received bytes takes in memory, whatever it holds now. */
    size_t receiveBufferBytes() const { return received.capacity(); }

    /** The first `count` bytes of outgoing() are on their way. */
    void sent (size_t count, double now);

    Ending ending() const;

    /** The sending side is shut: from now on what comes is dropped until the linger ends. */
    void lingering (double now);

    Phase phase() const { return current; }
    bool switched() const { return streamHeadSent && current == Phase::running; }

    /** An admitted head waits for its credential's budget to take its large body: next()
        tries again once some has been given back. */
    bool waitsForBudget() const { return current == Phase::readingBody && ! bodyCounted; }
    const EventStream* stream() const { return openedStream.get(); }

    /** A connection that may be closed to make room, from the first to give way: a refused
        one that lingers or still sends its refusal (1), then one that waits for a request (2);
        0 for one that serves a request or a stream. */
    int roomRank() const;

private:
    void readHead (double now);
    std::optional<ArrivedRequest> readBody (double now);
    void refuseWith (int status, const std::string& body, double now);
    void finishPlain (int status, const std::string& body, const juce::String& sessionId, double now);
    void send (const std::string& bytes, double now);
    void keepAlive (double now);
    bool countBody();
    void releaseBody();

    const ServerSettings& settings;
    const Protocol& protocol;
    BodyBudget& budget;

    Phase current = Phase::readingHead;
    double deadline = 0.0;             // awaiting: idle end; reading: 408; lingering: its end
    std::string received;              // bytes not yet taken by a request
    size_t headSearched = 0;           // readingHead: how far the empty line was looked for
    bool hungUp = false;
    bool mustClose = false;            // end now, whatever is unsent
    std::string unsent;
    double lastProgress = 0.0;         // the last time the peer took bytes, or the first unsent byte
    bool isLingering = false;
    size_t dropped = 0;                // lingering: the bytes received and dropped
    bool serverStopping = false;
    bool lingerAfterWrite = false;     // a refusal may leave the client's bytes unread

    http::HeadReading head;            // readingBody, running: the request's head
    std::optional<AdmittedHead> admission;   // readingBody: the head's
    bool bodyCounted = false;          // readingBody: the budget holds the body's bytes, or need not
    size_t countedBytes = 0;           // readingBody: what the budget holds for the body
    bool continueSent = false;
    bool streamHeadSent = false;       // running or streaming: the stream head is on the wire
    double nextKeepAlive = 0.0;        // switched or streaming
    std::shared_ptr<const EventStream> openedStream;   // streaming
};
}
