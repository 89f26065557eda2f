/*
    The bridge's whole HTTP client: one HTTP/1.1 exchange with the loopback MCP endpoint over
    one TCP connection that is used once. It never resolves names, follows redirects, retries
    or reuses a connection.
*/

#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace varnock::bridge
{

/** One exchange with http://127.0.0.1:PORT/mcp.

    The constructor composes the complete request; connect() sends it and reads the response
    head; read() hands out the body. Call them in that order, from one thread only.

    Any other thread may abort the exchange at any time by setting `cancelled` (an atomic
    exchange); every wait inside the object is sliced into 20 ms polls, so the driving thread
    notices within about 20 ms - except during the TCP connection set-up itself.

    The object throws nothing and writes nothing: it reports through the result of connect(),
    the 0 result of read() and its flags.

    The connection is closed by disconnect(), or at the latest when the object is destroyed.
*/
class LoopbackHttpStream
{
public:
    /** Composes the request: "GET" or "POST" " /mcp HTTP/1.1", the Host line 127.0.0.1:port,
        `headers` unchanged (complete lines, each ended by CR LF), the Content-Length line and
        the blank line, then for POST the body. A GET always declares a length of 0 and sends
        no body. Only the port of `endpoint` is used; the endpoint must have been validated. */
    LoopbackHttpStream (const juce::String& endpoint, bool get, const juce::String& headers, const juce::String& body);

    LoopbackHttpStream (const LoopbackHttpStream&) = delete;
    LoopbackHttpStream& operator= (const LoopbackHttpStream&) = delete;

    /** Connects to 127.0.0.1, sends the request and receives the response head; call once.

        True: `status`, `responseHeaders` and `contentLength` are set and the body can be read.
        False: the exchange was cancelled, the connection could not be made within 5 s, sending
        and receiving the head took more than 5 s together, the socket failed, the server closed
        early, the head exceeded 64 KiB, was not well-formed UTF-8 or held a NUL, the status line
        was not HTTP/1.0 or HTTP/1.1 with a status of 200 to 599, a header line had no name, a
        transfer coding was announced, or Content-Length was not 1 to 18 digits.
    */
    bool connect();

    /** Copies up to `maximum` body bytes to `destination` and returns how many.

        0 means no more bytes will come: the body ended (`finished`), or the exchange broke off
        (`failed`: a socket error, cancellation, or - for anything but an event stream - a gap
        of more than 5 s between socket reads). Bytes beyond Content-Length are never handed out.
    */
    int read (void* destination, int maximum);

    /** Closes this connection and makes the GET of `headers` on a new one, connected as
        connect() does: how an event stream that the server ended is resumed. The cancellation
        flag stays the same, so cancelling the exchange cancels the resumed stream too. */
    bool reopenAsGet (const juce::String& headers);

    /** Closes the connection at once (a shutdown, then the close), so that the server sees the
        exchange end; nothing more is read or sent. Call it from the driving thread once the
        exchange is over, cancelled, failed or finished; calling it again does nothing. */
    void disconnect();

    juce::StreamingSocket socket;
    int port = 0;
    juce::String requestText;
    juce::StringPairArray responseHeaders { true };
    std::string buffer;
    size_t bufferOffset = 0;
    int64_t contentLength = -1;
    int64_t position = 0;
    int status = 0;
    bool failed = false;
    bool finished = false;

    /** Set by other threads to abort the exchange; polled before every wait slice. */
    std::atomic<bool> cancelled { false };

private:
    enum class Wait { ready, notYet, broken };

    void compose (bool get, const juce::String& headers, const juce::String& body);

    /** One wait slice of at most 20 ms, after checking cancellation and the deadline (0: none). */
    Wait waitFor (bool forReading, double deadline);
    bool hasExpired (double deadline) const;
    bool sendRequest (double deadline);
    bool receiveHead (double deadline);
    bool parseHead (size_t headLength);
    bool refill();
};

} // namespace varnock::bridge
