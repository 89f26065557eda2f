#include "HttpConnection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace varnock::host
{
namespace
{
    constexpr int pollSliceMs = 100;
    constexpr double lingerMs = 1000.0;

    double now() { return juce::Time::getMillisecondCounterHiRes(); }

    /** The bytes as text, or nothing when they are not UTF-8 as JUCE reads it. JUCE lets
        overlong forms and encoded surrogates through; Protocol::dispatch refuses a field
        holding them with 400 itself. */
    std::optional<juce::String> utf8 (const std::string& bytes)
    {
        if (! juce::CharPointer_UTF8::isValidString (bytes.data(), (int) bytes.size()))
            return std::nullopt;

        return juce::String::fromUTF8 (bytes.data(), (int) bytes.size());
    }

    Reading refusal (int status)
    {
        Reading reading;
        reading.outcome = Reading::Outcome::refused;
        reading.status = status;
        return reading;
    }

    /** Where each header that the protocol reads goes; the framing headers are kept apart. */
    struct Head
    {
        juce::StringPairArray fields;   // names compared without regard to case, as HTTP defines
        bool malformed = false;
    };

    Head parseHeaderLines (const juce::StringArray& lines)
    {
        Head head;

        for (int i = 1; i < lines.size(); ++i)
        {
            const auto& line = lines[i];
            const auto colon = line.indexOfChar (':');
            const auto name = line.substring (0, colon);

            // Folded lines and names with white space are how requests get smuggled past proxies.
            if (colon <= 0 || name.containsAnyOf (" \t") || head.fields.containsKey (name))
                head.malformed = true;

            head.fields.set (name, line.substring (colon + 1).trim());
        }

        return head;
    }

    /** Content-Length as a count of bytes: digits only; -1 when malformed. */
    juce::int64 contentLength (const juce::String& text)
    {
        if (text.isEmpty() || text.length() > 18 || ! text.containsOnly ("0123456789"))
            return -1;

        return text.getLargeIntValue();
    }

    /** HTTP/1.1 keeps a connection open unless the request says "close"; HTTP/1.0 only when
        it asks for "keep-alive". */
    bool allowsAnother (const juce::String& version, const juce::String& connectionField)
    {
        auto options = juce::StringArray::fromTokens (connectionField.toLowerCase(), ",", {});
        options.trim();

        return ! options.contains ("close") && (version == "HTTP/1.1" || options.contains ("keep-alive"));
    }

    mcp::HttpRequest requestOf (const juce::String& method, const juce::StringPairArray& fields)
    {
        mcp::HttpRequest request;
        request.method = method;
        request.host = fields["Host"];
        request.origin = fields["Origin"];
        request.authorization = fields["Authorization"];
        request.protocolVersion = fields["MCP-Protocol-Version"];
        request.sessionId = fields["Mcp-Session-Id"];
        request.methodHeader = fields["Mcp-Method"];
        request.nameHeader = fields["Mcp-Name"];
        request.contentType = fields["Content-Type"];
        request.accept = fields["Accept"];
        return request;
    }

    const char* reasonPhrase (int status)
    {
        switch (status)
        {
            case 200: return "OK";
            case 202: return "Accepted";
            case 204: return "No Content";
            case 400: return "Bad Request";
            case 401: return "Unauthorized";
            case 403: return "Forbidden";
            case 404: return "Not Found";
            case 405: return "Method Not Allowed";
            case 406: return "Not Acceptable";
            case 408: return "Request Timeout";
            case 411: return "Length Required";
            case 413: return "Content Too Large";
            case 415: return "Unsupported Media Type";
            case 429: return "Too Many Requests";
            case 431: return "Request Header Fields Too Large";
            case 503: return "Service Unavailable";
            default:  return "Internal Server Error";
        }
    }

    /** Status line, Content-Type application/json when there is a body, Mcp-Session-Id when
        `sessionId` is not empty, Content-Length, the Connection field, the body's compact JSON. */
    std::string plainAnswer (int status, const juce::var& body, const juce::String& sessionId, bool keepOpen)
    {
        const auto text = body.isVoid() ? std::string() : mcp::toCompactJson (body).toStdString();
        std::string head = "HTTP/1.1 " + std::to_string (status) + " " + reasonPhrase (status) + "\r\n";

        if (! body.isVoid())
            head += "Content-Type: application/json\r\n";

        if (sessionId.isNotEmpty())
            head += "Mcp-Session-Id: " + sessionId.toStdString() + "\r\n";

        if (status == 405)
            head += "Allow: GET, POST, DELETE\r\n";

        // A 204 answer carries no body and, by HTTP's rules, no Content-Length either.
        if (status != 204)
            head += "Content-Length: " + std::to_string (text.size()) + "\r\n";

        // HTTP/1.1 peers would assume keep-alive without the field; HTTP/1.0 peers need it said.
        return head + (keepOpen ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n") + text;
    }
}

//==============================================================================
Connection::Connection (int descriptorIn) : descriptor (descriptorIn) {}

Connection::~Connection()
{
    if (descriptor >= 0)
        ::close (descriptor);
}

void Connection::finish()
{
    if (ending == Ending::refused || (ending == Ending::close && hasUnreadBytes()))
        linger();

    ::close (descriptor);
    descriptor = -1;
}

Connection::Received Connection::receive (std::string& buffer, double deadline, const std::atomic<bool>& stopping)
{
    for (;;)
    {
        if (stopping || waiting == Waiting::reclaimed)
            return Received::stopped;

        const auto left = deadline - now();

        if (left <= 0)
            return Received::timedOut;

        pollfd entry { descriptor, POLLIN, 0 };
        const auto ready = ::poll (&entry, 1, (int) std::min<double> (left, pollSliceMs) + 1);

        if (ready < 0 && errno != EINTR)
            return Received::closed;

        if (ready <= 0)
            continue;

        char chunk[8192];
        const auto count = ::recv (descriptor, chunk, sizeof (chunk), 0);

        if (count < 0 && errno == EINTR)
            continue;

        if (count <= 0)
            return Received::closed;

        buffer.append (chunk, (size_t) count);
        return Received::data;
    }
}

Reading Connection::read (int timeoutMs, const std::atomic<bool>& stopping)
{
    const auto followsKeptAliveAnswer = ending == Ending::keepOpen;
    ending = Ending::undecided;

    // An idle connection is not a request gone slow: it ends without an answer, for a 408
    // could cross a request that the client is sending at that moment.
    if (followsKeptAliveAnswer && ! awaitNextRequest (timeoutMs, stopping))
        return {};

    return readRequest (timeoutMs, stopping);
}

bool Connection::awaitNextRequest (int timeoutMs, const std::atomic<bool>& stopping)
{
    const auto deadline = now() + timeoutMs;

    // A pipelining client may have sent the next request already.
    while (unread.empty())
        if (receive (unread, deadline, stopping) != Received::data)
            return false;

    auto idle = Waiting::idle;
    return waiting.compare_exchange_strong (idle, Waiting::busy);
}

Reading Connection::readRequest (int timeoutMs, const std::atomic<bool>& stopping)
{
    const auto deadline = now() + timeoutMs;
    auto headEnd = std::string::npos;

    const auto waitFor = [&] (auto isComplete) -> std::optional<Reading>
    {
        while (! isComplete())
        {
            const auto received = receive (unread, deadline, stopping);

            if (received == Received::timedOut)
                return refusal (408);

            if (received != Received::data)
                return Reading {};
        }

        return std::nullopt;
    };

    if (auto early = waitFor ([&] { return (headEnd = unread.find ("\r\n\r\n")) != std::string::npos || unread.size() > limits::headBytes; }))
        return *early;

    if (headEnd == std::string::npos || headEnd > limits::headBytes)
        return refusal (431);

    const auto headText = utf8 (unread.substr (0, headEnd));

    if (! headText)
        return refusal (400);

    const auto lines = juce::StringArray::fromLines (*headText);
    const auto requestLine = juce::StringArray::fromTokens (lines[0], " ", {});
    const auto head = parseHeaderLines (lines);

    if (requestLine.size() != 3 || (requestLine[2] != "HTTP/1.1" && requestLine[2] != "HTTP/1.0") || head.malformed)
        return refusal (400);

    if (requestLine[1] != "/mcp")
        return refusal (404);

    if (head.fields.containsKey ("Transfer-Encoding"))
        return refusal (411);

    const auto length = head.fields.containsKey ("Content-Length") ? contentLength (head.fields["Content-Length"]) : 0;

    if (length < 0)
        return refusal (400);

    if (length > mcp::limits::payloadBytes)
        return refusal (413);

    const auto bodyStart = headEnd + 4;
    const auto requestEnd = bodyStart + (size_t) length;

    // curl and others hold back a larger body until the server says it wants it.
    if (head.fields["Expect"].equalsIgnoreCase ("100-continue") && unread.size() < requestEnd)
        send ("HTTP/1.1 100 Continue\r\n\r\n");

    if (auto early = waitFor ([&] { return unread.size() >= requestEnd; }))
        return *early;

    const auto body = utf8 (unread.substr (bodyStart, (size_t) length));

    if (! body)
        return refusal (400);

    // A copy, not an erase: the buffer must not keep a large body's capacity while idle.
    unread = unread.substr (requestEnd);
    requestAllowsAnother = allowsAnother (requestLine[2], head.fields["Connection"]);

    Reading reading;
    reading.outcome = Reading::Outcome::request;
    reading.request = requestOf (requestLine[0], head.fields);
    reading.request.body = *body;
    return reading;
}

bool Connection::answer (int status, const juce::var& body, const juce::String& sessionId)
{
    const auto keepOpen = requestAllowsAnother && ending == Ending::undecided;

    // Idle from here on, so that a client which reads this answer finds the connection
    // reclaimable; a reclaim waits for the answer to be written in full.
    if (keepOpen)
        waiting = Waiting::idle;

    const auto sent = send (plainAnswer (status, body, sessionId, keepOpen));
    ending = keepOpen && sent ? Ending::keepOpen : Ending::close;
    return sent;
}

bool Connection::refuse (int status)
{
    ending = Ending::refused;
    return send (plainAnswer (status, {}, {}, false));
}

bool Connection::write (const std::string& bytes, int stallMs)
{
    ending = Ending::close;
    return send (bytes, stallMs);
}

bool Connection::reclaimIfIdle()
{
    auto idle = Waiting::idle;
    return waiting.compare_exchange_strong (idle, Waiting::reclaimed);
}

bool Connection::send (const std::string& bytes, int stallMs)
{
    const auto deadline = now() + stallMs;

    // Waits only when the socket's buffer is full: an answer usually fits at once.
    for (size_t sent = 0; sent < bytes.size();)
    {
        const auto count = ::send (descriptor, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);

        if (count > 0)
        {
            sent += (size_t) count;
            continue;
        }

        if (count == 0 || (errno != EINTR && errno != EAGAIN))
            return false;

        pollfd entry { descriptor, POLLOUT, 0 };

        if (now() > deadline || (::poll (&entry, 1, pollSliceMs) < 0 && errno != EINTR))
            return false;

        if ((entry.revents & (POLLERR | POLLHUP)) != 0)
            return false;
    }

    return true;
}

bool Connection::hasUnreadBytes()
{
    // A peer that closed after its last request has left only the end of the stream, which
    // resets nothing.
    pollfd entry { descriptor, POLLIN, 0 };
    char next;
    return ! unread.empty() || (::poll (&entry, 1, 0) > 0 && ::recv (descriptor, &next, 1, MSG_PEEK | MSG_DONTWAIT) != 0);
}

void Connection::linger()
{
    ::shutdown (descriptor, SHUT_WR);
    const std::atomic<bool> notStopping { false };
    const auto deadline = now() + lingerMs;
    std::string discarded;

    while (receive (discarded, deadline, notStopping) == Received::data)
        discarded.clear();
}

bool Connection::peerClosed()
{
    // POLLRDHUP reports the peer's close even behind pipelined bytes, which stay unread.
    pollfd entry { descriptor, POLLRDHUP, 0 };
    return ::poll (&entry, 1, 0) > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

//==============================================================================
std::string streamHead()
{
    return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
}

std::string event (const juce::var& message)
{
    return "event: message\ndata: " + mcp::toCompactJson (message).toStdString() + "\n\n";
}

std::string keepAlive()
{
    return ": keep-alive\n\n";
}
}
