// One HTTP/1.1 connection of the example host: reading requests to /mcp within fixed bounds,
// and writing plain answers and event streams. A plain answer is framed by Content-Length and
// the connection may then serve further requests (keep-alive); an event stream and every
// refusal end with the close. Chunked transfer is never used: the bridge refuses any
// Transfer-Encoding.

#pragma once

#include <McpCore.h>

#include <atomic>
#include <string>

namespace varnock::host
{
    namespace limits
    {
        /** A request head (request line and headers) longer than this is answered 431. */
        inline constexpr size_t headBytes = 64 * 1024;
    }

    /** What reading a request gave: the request, or the status to answer it with, or nothing
        to answer (the client closed early or the host is stopping). */
    struct Reading
    {
        enum class Outcome { request, refused, abandoned };

        Outcome outcome = Outcome::abandoned;
        int status = 0;             /**< for refused: 400, 404, 408, 411, 413, 431 */
        mcp::HttpRequest request;   /**< for request */
    };

    /** An accepted TCP connection; owns and closes its descriptor. Used by one thread at a
        time (a call's watcher writes while the connection's thread waits), except for
        reclaimIfIdle(). */
    class Connection
    {
    public:
        explicit Connection (int descriptorIn);
        ~Connection();

        Connection (const Connection&) = delete;
        Connection& operator= (const Connection&) = delete;

        /** Reads the next request: a head of at most 64 KiB ending in CR LF CR LF, the target
            /mcp, and a body framed by Content-Length alone. A body over 1 MiB is refused with 413
            as soon as its length is known, before any of it is read. The first request must be
            complete within `timeoutMs`; after a kept-alive answer, the connection waits up to
            `timeoutMs` for the next one to begin (then ends without an answer) and gives it
            `timeoutMs` from its first byte. Bytes after a request are kept for the next one. */
        Reading read (int timeoutMs, const std::atomic<bool>& stopping);

        /** Writes a complete plain answer framed by Content-Length. It keeps the connection open
            for another request when the request allowed that (HTTP/1.1 without "Connection:
            close", HTTP/1.0 with "Connection: keep-alive") and nothing else was written for it.
            False when the peer has gone or stops taking bytes for 10 s. */
        bool answer (int status, const juce::var& body, const juce::String& sessionId);

        /** Writes a bodiless answer of the status that ends the connection. */
        bool refuse (int status);

        /** How long a write waits for a peer that takes no bytes before it gives up. */
        static constexpr int writeStallMs = 10000;

        /** Writes bytes of an answer that only the close ends (an event stream); the connection
            serves no further request. False when the peer has gone or takes no bytes for
            `stallMs`. */
        bool write (const std::string& bytes, int stallMs = writeStallMs);

        /** True after answer() kept the connection open for another request. */
        bool mayServeAnother() const { return ending == Ending::keepOpen; }

        /** Any thread: when the connection is waiting for a next request after a kept-alive
            answer, makes it give up within a poll slice (0.1 s), read() then giving nothing to
            answer, and returns true. A connection with a request under way is left alone. */
        bool reclaimIfIdle();

        /** Closes the connection after its last answer. After a refusal, or when the peer sent
            bytes that no answer took (requests pipelined behind an answer that ends the
            connection), it first closes the sending side and discards what the peer still sends
            for up to a second: closing with unread bytes would reset the connection, and the
            peer could lose the answer before reading it. */
        void finish();

        /** True once the peer has closed its sending side or the connection broke; bytes the
            peer sent after its request stay unread for the next one. Never waits. */
        bool peerClosed();

    private:
        enum class Received { data, closed, timedOut, stopped };
        enum class Ending { undecided, keepOpen, close, refused };
        enum class Waiting { busy, idle, reclaimed };

        Received receive (std::string& buffer, double deadline, const std::atomic<bool>& stopping);
        bool awaitNextRequest (int timeoutMs, const std::atomic<bool>& stopping);
        Reading readRequest (int timeoutMs, const std::atomic<bool>& stopping);
        bool send (const std::string& bytes, int stallMs = writeStallMs);
        bool hasUnreadBytes();
        void linger();

        int descriptor;
        std::string unread;                 // received bytes not yet taken by a request
        bool requestAllowsAnother = false;  // by its HTTP version and Connection field
        Ending ending = Ending::undecided;   // of the exchange of the last request read
        std::atomic<Waiting> waiting { Waiting::busy };   // idle from a kept-alive answer to the next request
    };

    /** The head of an event-stream answer; the stream ends when the host closes the connection. */
    std::string streamHead();

    /** One server-sent event carrying one JSON-RPC message. */
    std::string event (const juce::var& message);

    /** A comment line that keeps an idle stream alive; clients ignore it. */
    std::string keepAlive();
}
