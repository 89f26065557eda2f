// The HTTP/1.1 of the loopback endpoint: reading a request head from received bytes within
// fixed bounds, and the bytes of every answer the server writes. Plain answers are framed by
// Content-Length; event streams end with the close. Chunked transfer is never used: the
// bridge refuses any Transfer-Encoding.

#pragma once

#include <McpCore.h>

#include <string>

namespace varnock::mcp::http
{
    /** A request head (request line and fields, before its empty line) longer than this is
        answered 431. */
    inline constexpr size_t headBytes = 64 * 1024;

    /** The empty line that ends a head. */
    inline constexpr size_t headEndBytes = 4;

    /** The most bytes one request may take: a maximal head, its empty line and a maximal body. */
    inline constexpr size_t requestBytes = headBytes + headEndBytes + limits::payloadBytes;

    /** A head with more fields than this is answered 431. As cpp-httplib's limit: real clients
        send a dozen or two, and each field costs the loop a lookup. */
    inline constexpr size_t headFields = 100;

    /** What the bytes received so far make of the next request's head. */
    struct HeadReading
    {
        enum class Outcome { incomplete, head, refused };

        Outcome outcome = Outcome::incomplete;
        int status = 0;                 /**< for refused: 400, 404, 411, 413 or 431 */
        size_t searched = 0;            /**< for incomplete: how far the empty line was looked for */
        HttpRequest request;            /**< for head: every field but the body */
        size_t length = 0;              /**< for head: bytes of the head, its empty line included */
        size_t bodyBytes = 0;           /**< for head: the Content-Length, at most 1 MiB */
        bool allowsAnother = false;     /**< for head: the connection may serve a further request */
        bool expectsContinue = false;   /**< for head: the client waits for 100 Continue before its body */
    };

    /** Reads the head at the start of `received`: a request line "METHOD /mcp HTTP/1.x", at
        most headFields fields whose names are tokens (RFC 9110 section 5.1) unique without
        regard to case, no folded lines, no NUL and no CR that does not end a line (RFC 9112
        section 2.2), a body framed by Content-Length alone. The empty line that ends the
        head is looked for from `searched`, an earlier incomplete reading's, so that a head
        that arrives in many pieces is scanned once. */
    HeadReading readHead (const std::string& received, size_t searched = 0);

    /** The bytes as text, or nothing when they are not well-formed UTF-8. */
    std::optional<juce::String> utf8Text (const char* bytes, size_t size);

    /** The message's compact JSON, or nothing for a void message: what an answer or an event
        carries. Writing it is most of the cost of an answer, so a call's thread writes it
        rather than the loop. */
    std::string jsonText (const juce::var& message);

    /** Status line, Content-Type application/json when there is a body, Mcp-Session-Id when
        `sessionId` is not empty, Content-Length, the Connection field and the body, jsonText of
        the answer's message (empty: no body). */
    std::string plainAnswer (int status, const std::string& body, const juce::String& sessionId, bool keepOpen);

    /** A bodiless answer that ends the connection. */
    std::string refusal (int status);

    /** What a client that sent "Expect: 100-continue" waits for before sending its body. */
    std::string continueAnswer();

    /** The head of an event-stream answer; the stream ends when the server closes the connection. */
    std::string streamHead();

    /** One server-sent event carrying one JSON-RPC message, given as its jsonText. */
    std::string event (const std::string& messageText);

    /** The event, with the id that a client resuming the stream names as the last it has. */
    std::string numberedEvent (const std::string& id, const std::string& messageText);

    /** The first event of a resumable stream: its id, how long a client waits before it
        resumes, and no data. */
    std::string primingEvent (const std::string& id, int retryMs);

    /** A comment line that keeps an idle stream alive; clients ignore it. */
    std::string keepAlive();
}
