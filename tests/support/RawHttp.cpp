/*
 * Composes HTTP/1.1 requests as plain text, exchanges them with a loopback port over blocking TCP
 * sockets and takes the answers apart. A connection gathers what it receives in one growing
 * buffer, and its flag for the end of output lets the waiting methods tell a closed connection
 * from a wait that ran out. The builders return text without touching a socket; roundTrip carries
 * such text over a connection of its own. openSession chains these parts: initialize first, then
 * the initialized notification carrying the session id taken from the first answer.
 */
#include "RawHttp.h"

#include <JsonText.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace varnock::test
{
//==============================================================================
RawConnection::RawConnection (int port) : descriptor (::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons ((uint16_t) port);
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);

    if (descriptor < 0 || ::connect (descriptor, (sockaddr*) &address, sizeof (address)) != 0)
        throw std::runtime_error ("cannot connect to the host");
}

RawConnection::~RawConnection()
{
    close();
}

void RawConnection::close()
{
    // This guard and the -1 below make a repeated close do nothing, as when the destructor follows
    // an explicit call. Otherwise a descriptor number reused in the meantime could be closed.
    if (descriptor >= 0)
        ::close (descriptor);

    descriptor = -1;
}

bool RawConnection::send (const std::string& bytes)
{
    for (size_t sent = 0; sent < bytes.size();)
    {
        // A send may take just part of the bytes, so the loop goes on from `sent`. MSG_NOSIGNAL
        // turns a write to a closed connection into an error instead of a SIGPIPE that would end
        // the test process.
        const auto count = ::send (descriptor, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);

        if (count <= 0)
            return false;

        sent += (size_t) count;
    }

    return true;
}

size_t RawConnection::sendUntilRefused (const std::string& bytes, int patienceMilliseconds)
{
    size_t sent = 0;

    while (sent < bytes.size())
    {
        // MSG_DONTWAIT applies to this call alone; the socket itself stays blocking for the other
        // methods.
        const auto count = ::send (descriptor, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);

        if (count > 0)
        {
            sent += (size_t) count;
            continue;
        }

        pollfd entry { descriptor, POLLOUT, 0 };

        // EAGAIN means the send buffer is full, and poll then waits for room. The patience starts
        // afresh after progress, so it bounds a stall and not the whole call.
        if ((count < 0 && errno != EAGAIN) || ::poll (&entry, 1, patienceMilliseconds) <= 0)
            break;
    }

    return sent;
}

bool RawConnection::awaitUnreadBytes (int timeoutMilliseconds)
{
    pollfd entry { descriptor, POLLIN, 0 };
    return ::poll (&entry, 1, timeoutMilliseconds) > 0;
}

bool RawConnection::receiveSome (int timeoutMilliseconds)
{
    pollfd entry { descriptor, POLLIN, 0 };

    // A time-out returns false and leaves `ended` unset, while a close or a receive error sets it;
    // waitFor and closedByHost rely on that difference.
    if (ended || ::poll (&entry, 1, timeoutMilliseconds) <= 0)
        return false;

    char chunk[16384];
    const auto count = ::recv (descriptor, chunk, sizeof (chunk), 0);

    if (count <= 0)
    {
        ended = true;
        return false;
    }

    text.append (chunk, (size_t) count);
    return true;
}

bool RawConnection::waitFor (const std::string& expected, int timeoutMilliseconds)
{
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMilliseconds;

    while (text.find (expected) == std::string::npos)
    {
        // The bound covers the whole wait: with 20000 ms allowed and 5000 spent, the next receive
        // gets about 15000.
        const auto left = (int) (deadline - juce::Time::getMillisecondCounterHiRes());

        // Checking `left` first keeps a negative time-out, which poll takes as no limit, out of
        // receiveSome.
        if (left <= 0 || (! receiveSome (left) && ended))
            return false;
    }

    return true;
}

std::string RawConnection::readToEnd (int timeoutMilliseconds)
{
    // The result is dropped, so after a time-out the caller gets the partial text with no sign
    // that more was due.
    closedByHost (timeoutMilliseconds);
    return text;
}

bool RawConnection::closedByHost (int timeoutMilliseconds)
{
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMilliseconds;

    while (! ended)
    {
        const auto left = (int) (deadline - juce::Time::getMillisecondCounterHiRes());

        if (left <= 0)
            return false;

        receiveSome (left);
    }

    return true;
}

//==============================================================================
Answer split (const std::string& response)
{
    const auto lineEnd = response.find ("\r\n");
    const auto headEnd = response.find ("\r\n\r\n");

    // Without a complete head the whole text goes into the status line, where a failed comparison
    // shows it.
    if (lineEnd == std::string::npos || headEnd == std::string::npos)
        return { response, {}, {} };

    // The head keeps its last CR LF. For "HTTP/1.1 200 OK\r\nA: b\r\n\r\nhi", lineEnd is 15 and
    // headEnd 21, so the head is the 6 characters from 17, "A: b\r\n", and the body starts at 25.
    return { response.substr (0, lineEnd), response.substr (lineEnd + 2, headEnd - lineEnd), response.substr (headEnd + 4) };
}

std::string postRequest (int port, const std::string& token, const std::string& body, const std::string& extraHeaders)
{
    // Connection: close asks the host to end the connection after its answer, which is what
    // readToEnd waits for.
    return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string (port) + "\r\nAuthorization: Bearer " + token
         + "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\nConnection: close\r\n" + extraHeaders
         + "Content-Length: " + std::to_string (body.size()) + "\r\n\r\n" + body;
}

std::string sessionRequest (const std::string& method, int port, const std::string& token, const std::string& sessionId)
{
    return method + " /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string (port) + "\r\nAuthorization: Bearer " + token
         + "\r\nAccept: text/event-stream\r\nConnection: close\r\n" + sessionHeaders (sessionId) + "\r\n";
}

std::string roundTrip (int port, const std::string& request)
{
    RawConnection connection (port);
    connection.send (request);
    return connection.readToEnd();
}

std::string message (const juce::var& id, const juce::String& method, const juce::var& params)
{
    auto value = mcp::object ({ { "jsonrpc", "2.0" } });

    // Properties keep the order in which they are set, so the id goes between jsonrpc and method.
    if (! id.isVoid())
        value.getDynamicObject()->setProperty ("id", id);

    value.getDynamicObject()->setProperty ("method", method);

    if (! params.isVoid())
        value.getDynamicObject()->setProperty ("params", params);

    return mcp::toCompactJson (value).toStdString();
}

std::string sessionHeaders (const std::string& sessionId)
{
    return "Mcp-Session-Id: " + sessionId + "\r\nMCP-Protocol-Version: 2025-11-25\r\n";
}

std::string openSession (int port, const std::string& token)
{
    const auto initialize = message (1, "initialize", mcp::object ({ { "protocolVersion", "2025-11-25" } }));
    const auto answer = split (roundTrip (port, postRequest (port, token, initialize)));
    const std::string field = "Mcp-Session-Id: ";
    const auto start = answer.head.find (field);

    if (start == std::string::npos)
        throw std::runtime_error ("initialize gave no session: " + answer.statusLine);

    // The id is taken as exactly 64 characters; a shorter one would bring the line end and what
    // follows it along.
    const auto sessionId = answer.head.substr (start + field.size(), 64);
    const auto initialized = split (roundTrip (port, postRequest (port, token, message ({}, "notifications/initialized"),
                                                                 sessionHeaders (sessionId))));

    if (initialized.statusLine != "HTTP/1.1 202 Accepted")
        throw std::runtime_error ("notifications/initialized gave " + initialized.statusLine);

    return sessionId;
}

std::vector<std::string> eventData (const std::string& body)
{
    std::vector<std::string> data;
    const auto lines = juce::StringArray::fromLines (juce::String (body));

    // Each data line is parsed by itself, so an event has to carry its JSON on a single line.
    for (const auto& line : lines)
        if (line.startsWith ("data: "))
            data.push_back (normalisedJson (line.substring (6)));

    return data;
}
}
