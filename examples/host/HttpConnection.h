// One HTTP/1.1 connection of the example host: reading a request to /mcp within fixed bounds,
// and writing plain answers and event streams. One request per connection; every answer says
// "Connection: close" and is framed by Content-Length, or by the close for an event stream.
// Chunked transfer is never used: the bridge refuses any Transfer-Encoding.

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

    /** An accepted TCP connection; owns and closes its descriptor. Used by one thread. */
    class Connection
    {
    public:
        explicit Connection (int descriptorIn);
        ~Connection();

        Connection (const Connection&) = delete;
        Connection& operator= (const Connection&) = delete;

        /** Reads one request within `timeoutMs`: a head of at most 64 KiB ending in CR LF CR LF,
            the target /mcp, and a body framed by Content-Length alone. A body over 1 MiB is
            refused with 413 as soon as its length is known, before any of it is read. */
        Reading read (int timeoutMs, const std::atomic<bool>& stopping);

        /** Writes all the bytes; false when the peer has gone or stops taking bytes for 10 s. */
        bool write (const std::string& bytes);

        /** Ends a refusal: closes the sending side, then discards what the peer still sends
            for up to a second. Closing with unread bytes would reset the connection, and the
            peer could lose the answer before reading it. */
        void lingerAfterRefusal();

        /** True once the peer has closed its side or the connection broke; bytes the peer
            sends after its request are discarded. Never waits. */
        bool peerClosed();

    private:
        enum class Received { data, closed, timedOut, stopped };

        Received receive (std::string& buffer, double deadline, const std::atomic<bool>& stopping);

        int descriptor;
    };

    /** A complete plain answer: status line, Content-Type application/json when there is a
        body, Mcp-Session-Id when `sessionId` is not empty, Content-Length, the body's compact
        JSON text. */
    std::string plainAnswer (int status, const juce::var& body, const juce::String& sessionId);

    /** The head of an event-stream answer; the stream ends when the host closes the connection. */
    std::string streamHead();

    /** One server-sent event carrying one JSON-RPC message. */
    std::string event (const juce::var& message);

    /** A comment line that keeps an idle stream alive; clients ignore it. */
    std::string keepAlive();
}
