/*
    The bridge between the stdio transport and the loopback endpoint: the table of exchanges
    in flight, their forwarding workers, and the one writer of standard output.
*/

#pragma once

#include "LoopbackHttpStream.h"

#include <McpCore.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace varnock::bridge
{

/** One exchange in flight, shared by the request table and its forwarding worker. */
struct Request
{
    /** Set before the record is filed; destroyed with the record. Its connection is closed by
        the worker as soon as the exchange ends, before `completed` is set. */
    std::shared_ptr<LoopbackHttpStream> stream;

    /** Written only by the worker, after it has closed the connection and just before its last
        line (answer or error) is written. */
    std::atomic<bool> completed { false };

    /** Stored before startLock is released; joined before the record is dropped. */
    std::thread worker;
};

/** Forwards JSON-RPC messages to the loopback endpoint, one HTTP exchange and one worker thread
    per request or notification, at most 8 at once, and relays every answer as one line on
    standard output. The client's responses to the server's requests go out on the main thread.

    Only the main thread calls start(), respond(), cancel() and the destructor; emit() may be
    called from any thread. Locks are always taken in the order startLock, requestsLock,
    outputLock, and a worker never holds two of them at once.
*/
class Bridge
{
public:
    /** Keeps the validated endpoint and the 64-character token; does no input or output. */
    Bridge (const juce::String& endpointIn, const juce::String& tokenIn);

    /** Stops all output, cancels every exchange in flight and joins every worker. Workers waiting
        on the server notice within about 20 ms; one still setting up its TCP connection may take
        up to 5 s. */
    ~Bridge();

    Bridge (const Bridge&) = delete;
    Bridge& operator= (const Bridge&) = delete;

    /** Files `message` under its request key and starts its exchange on a new worker.

        The key is "legacy-events" for the server-event GET (`eventStream`), the id as compact
        JSON for a message with an id (null included), and a fresh UUID for a notification.
        Refused with an error line on standard output, and not sent: a key already in flight
        (-32600 "Request ID is already active"), 8 exchanges in flight (-32000 "Bridge
        concurrency limit reached"), or a method or announced version holding a line break
        (-32600). When its worker thread cannot be started (thread limit, memory), the record
        is taken back out of the table, nothing is sent, and a request - not a notification
        or the event stream - gets -32000 "Bridge cannot start a thread for this request"
        with its id, as for a failed exchange. With `waitForCompletion` it returns only after
        the exchange has ended. Does nothing once the bridge is closing. Throws nothing of its
        own.
    */
    void start (juce::var message, bool eventStream, bool waitForCompletion);

    /** Posts the client's response to a server-to-client request with the session's headers
        (version and session id as a request of the session gets them), on the calling thread,
        and returns once the server has answered or the exchange has failed. Nothing is written
        to standard output for it, whatever the server answers; with MCP_BRIDGE_TRACE=1 the
        status shows in the exchange's trace line.

        It is not filed in the request table: it never meets the 8-exchange limit, which calls
        waiting for this very answer may fill, and never occupies or disturbs a request with
        the same id. Sent before the next input line is read, it reaches the server before any
        later message of the client; the server answers it at once (202, no body), and a server
        that does not holds the input loop for at most the stream's 5 s connection and 5 s head
        limits. The body is never read.

        False, and nothing sent, under the stateless version, which has no server-to-client
        requests. Throws Error -32600 when the negotiated version holds a line break.
    */
    bool respond (const juce::var& response);

    /** Aborts the exchange filed under `requestKey`, if any, and tells whether the cancellation
        notice must still go to the server: not under the stateless protocol version. */
    bool cancel (const juce::String& requestKey);

    /** Writes the value as one line of compact JSON to standard output and flushes it, whole,
        under outputLock; writes nothing once the bridge is closing. */
    void emit (const juce::var& value);

private:
    struct Exchange;

    juce::String announcedVersion (const juce::var& message, const juce::String& method) const;
    juce::String composeHeaders (const juce::var& message, const juce::String& method,
                                 const juce::String& requestVersion, const juce::String& session) const;
    /** Takes the records whose workers have completed out of the table; the caller joins them. */
    std::vector<std::shared_ptr<Request>> takeCompleted();
    void forward (const Exchange& exchange);
    /** Runs the exchange; returns the request's answer when it came as a plain body, and
        sets `answered` once an event of the stream has carried it. Throws Error for every
        way the exchange can end without a request's answer. */
    std::optional<juce::var> relay (const Exchange& exchange, bool& answered);
    /** Where a relayed event stream stands: the id of its last numbered event and the pause
        the server asked for before it is resumed. */
    struct StreamPosition
    {
        juce::String lastEventId;
        int retryMs = 0;
    };

    void relayResumably (const Exchange& exchange, bool& answered);
    bool pauseBeforeResuming (const LoopbackHttpStream& stream, int retryMs) const;
    juce::String resumeHeaders (const juce::String& lastEventId);
    void relayEvents (const Exchange& exchange, bool& answered, StreamPosition& position);
    void relayEvent (const Exchange& exchange, const juce::var& event, bool& answered);

    const juce::String endpoint;
    const juce::String token;
    juce::String sessionId;       // guarded by requestsLock
    juce::String protocolVersion; // guarded by requestsLock

    std::mutex requestsLock; // guards requests, sessionId and protocolVersion
    std::mutex outputLock;   // held while one line is written to standard output
    std::mutex startLock;    // serialises start() and the destructor's snapshot of the table

    std::map<juce::String, std::shared_ptr<Request>> requests;

    /** Set once, by the destructor; read without a lock everywhere. */
    std::atomic<bool> closing { false };

    /** The first four header lines, the same for every exchange. */
    const juce::String fixedHeaders;
};

} // namespace varnock::bridge
