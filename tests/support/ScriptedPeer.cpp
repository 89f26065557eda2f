#include "ScriptedPeer.h"

#include <McpCore.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>

namespace varnock::test
{
namespace
{
    constexpr int pollMilliseconds = 20;
    constexpr int requestTimeoutMilliseconds = 20000;
    constexpr size_t requestLimitBytes = 4 << 20;

    std::string lowerCase (std::string text)
    {
        std::transform (text.begin(), text.end(), text.begin(), [] (unsigned char c) { return (char) std::tolower (c); });
        return text;
    }

    std::string trimmed (const std::string& text)
    {
        const auto first = text.find_first_not_of (" \t");
        const auto last = text.find_last_not_of (" \t");
        return first == std::string::npos ? std::string() : text.substr (first, last - first + 1);
    }

    bool sendAll (int socket, const std::string& bytes)
    {
        for (size_t sent = 0; sent < bytes.size();)
        {
            const auto count = ::send (socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);

            if (count <= 0)
                return false;

            sent += (size_t) count;
        }

        return true;
    }

    /** Reads until `complete` says the bytes hold a whole request; false when the client
        closes first, the request grows beyond its bound, or the time is up. */
    bool receiveUntil (int socket, std::string& bytes, const std::function<bool()>& complete, const std::atomic<bool>& stopping)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (requestTimeoutMilliseconds);
        char chunk[16384];

        while (! complete())
        {
            if (stopping || bytes.size() > requestLimitBytes || std::chrono::steady_clock::now() > deadline)
                return false;

            pollfd descriptor { socket, POLLIN, 0 };

            if (::poll (&descriptor, 1, pollMilliseconds) <= 0)
                continue;

            const auto count = ::recv (socket, chunk, sizeof (chunk), 0);

            if (count <= 0)
                return false;

            bytes.append (chunk, (size_t) count);
        }

        return true;
    }

    bool readRequest (int socket, ReceivedRequest& request, const std::atomic<bool>& stopping)
    {
        std::string bytes;

        if (! receiveUntil (socket, bytes, [&] { return bytes.find ("\r\n\r\n") != std::string::npos; }, stopping))
            return false;

        const auto headEnd = bytes.find ("\r\n\r\n");
        size_t lineStart = 0;

        for (auto lineEnd = bytes.find ("\r\n"); lineStart < headEnd; lineEnd = bytes.find ("\r\n", lineStart))
        {
            const auto line = bytes.substr (lineStart, lineEnd - lineStart);
            lineStart = lineEnd + 2;

            if (request.requestLine.empty())
            {
                request.requestLine = line;
                continue;
            }

            const auto colon = line.find (':');
            request.headers.emplace_back (line.substr (0, colon), colon == std::string::npos ? std::string() : trimmed (line.substr (colon + 1)));
        }

        const auto bodyStart = headEnd + 4;
        const auto length = (size_t) std::stoull ("0" + request.header ("Content-Length"));

        if (! receiveUntil (socket, bytes, [&] { return bytes.size() >= bodyStart + length; }, stopping))
            return false;

        request.body = bytes.substr (bodyStart, length);
        request.message = juce::JSON::parse (juce::String::fromUTF8 (request.body.data(), (int) request.body.size()));
        return true;
    }

    std::string idText (const ReceivedRequest& request)
    {
        return mcp::toCompactJson (request.message["id"]).toStdString();
    }

    std::string answerText (const Reply::Step& step, const ReceivedRequest& request)
    {
        const auto body = "{\"jsonrpc\": \"2.0\", \"id\": " + idText (request) + ", \"result\": " + step.bytes + "}";

        return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string (body.size())
             + "\r\n" + step.headers + "\r\n" + body;
    }
}

//==============================================================================
std::string ReceivedRequest::header (const std::string& name) const
{
    for (const auto& [fieldName, value] : headers)
        if (lowerCase (fieldName) == lowerCase (name))
            return value;

    return {};
}

bool ReceivedRequest::hasHeader (const std::string& name) const
{
    return std::any_of (headers.begin(), headers.end(), [&] (const auto& field) { return lowerCase (field.first) == lowerCase (name); });
}

std::vector<std::string> ReceivedRequest::headerLines() const
{
    std::vector<std::string> lines;

    for (const auto& [name, value] : headers)
        if (name != "Host" && name != "Content-Length")
            lines.push_back (name + ": " + value);

    return lines;
}

std::string ReceivedRequest::httpMethod() const
{
    return requestLine.substr (0, requestLine.find (' '));
}

std::string ReceivedRequest::rpcMethod() const
{
    return message["method"].toString().toStdString();
}

//==============================================================================
Reply Reply::json (const std::string& body, int status, const std::string& extraHeaders)
{
    return raw ("HTTP/1.1 " + std::to_string (status) + " Scripted\r\nContent-Type: application/json\r\nContent-Length: "
                + std::to_string (body.size()) + "\r\n" + extraHeaders + "\r\n" + body);
}

Reply Reply::result (const std::string& resultJson, const std::string& extraHeaders)
{
    Reply reply;
    reply.steps.push_back ({ Step::Kind::answer, resultJson, extraHeaders });
    return reply;
}

Reply Reply::empty (int status)
{
    return raw ("HTTP/1.1 " + std::to_string (status) + " Scripted\r\nContent-Length: 0\r\n\r\n");
}

Reply Reply::eventStream (const std::string& extraHeaders)
{
    return raw ("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n" + extraHeaders + "\r\n");
}

Reply Reply::raw (const std::string& bytes)
{
    return Reply().send (bytes);
}

Reply& Reply::send (const std::string& bytes)
{
    steps.push_back ({ Step::Kind::send, bytes });
    return *this;
}

Reply& Reply::pause (int milliseconds)
{
    steps.push_back ({ Step::Kind::pause, {}, {}, milliseconds });
    return *this;
}

Reply& Reply::then (const Reply& next)
{
    steps.insert (steps.end(), next.steps.begin(), next.steps.end());
    return *this;
}

Reply& Reply::hold()
{
    steps.push_back ({ Step::Kind::hold, {} });
    return *this;
}

Reply& Reply::reset()
{
    steps.push_back ({ Step::Kind::reset, {} });
    return *this;
}

//==============================================================================
ScriptedPeer::ScriptedPeer()
{
    listener = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);

    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    socklen_t length = sizeof (address);

    if (listener < 0 || ::bind (listener, (sockaddr*) &address, sizeof (address)) != 0 || ::listen (listener, 64) != 0
        || ::getsockname (listener, (sockaddr*) &address, &length) != 0)
        throw std::runtime_error ("ScriptedPeer cannot listen on 127.0.0.1");

    boundPort = ntohs (address.sin_port);
    acceptor = std::thread ([this] { acceptLoop(); });
}

ScriptedPeer::~ScriptedPeer()
{
    {
        const std::lock_guard<std::mutex> guard (lock);
        stopping = true;
    }

    changed.notify_all();
    acceptor.join();

    for (auto& connection : connections)
        connection->thread.join();

    ::close (listener);

    for (const auto& request : unscripted)
        ADD_FAILURE() << "unscripted request: " << request;

    for (const auto& entry : entries)
        if (entry.required && entry.usesLeft > 0)
            ADD_FAILURE() << "script entry never used: " << entry.key;
}

std::string ScriptedPeer::endpoint() const
{
    return "http://127.0.0.1:" + std::to_string (boundPort) + "/mcp";
}

void ScriptedPeer::on (const std::string& key, Reply reply, int times)
{
    const std::lock_guard<std::mutex> guard (lock);
    entries.push_back ({ key, std::move (reply), times > 0 ? times : -1, times > 0 });
}

void ScriptedPeer::release()
{
    {
        const std::lock_guard<std::mutex> guard (lock);
        released = true;
    }

    changed.notify_all();
}

bool ScriptedPeer::waitUntil (const std::function<bool()>& condition, int timeoutMilliseconds) const
{
    std::unique_lock<std::mutex> guard (lock);
    return changed.wait_for (guard, std::chrono::milliseconds (timeoutMilliseconds), condition);
}

bool ScriptedPeer::waitForRequests (size_t count, int timeoutMilliseconds) const
{
    return waitUntil ([&] { return received.size() >= count; }, timeoutMilliseconds);
}

bool ScriptedPeer::waitForClientCloses (int count, int timeoutMilliseconds) const
{
    return waitUntil ([&] { return clientCloses >= count; }, timeoutMilliseconds);
}

bool ScriptedPeer::waitForHolds (int count, int timeoutMilliseconds) const
{
    return waitUntil ([&] { return holding >= count; }, timeoutMilliseconds);
}

std::vector<ReceivedRequest> ScriptedPeer::requests() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return received;
}

ReceivedRequest ScriptedPeer::request (size_t index) const
{
    const std::lock_guard<std::mutex> guard (lock);
    return index < received.size() ? received[index] : ReceivedRequest {};
}

//==============================================================================
void ScriptedPeer::acceptLoop()
{
    while (! stopping)
    {
        connections.remove_if ([] (const auto& connection)
        {
            if (! connection->done)
                return false;

            connection->thread.join();
            return true;
        });

        pollfd descriptor { listener, POLLIN, 0 };

        if (::poll (&descriptor, 1, pollMilliseconds) <= 0)
            continue;

        const auto socket = ::accept4 (listener, nullptr, nullptr, SOCK_CLOEXEC);

        if (socket < 0)
            continue;

        auto connection = std::make_unique<Connection>();
        auto* done = &connection->done;
        connection->thread = std::thread ([this, socket, done]
        {
            serve (socket);
            ::close (socket);
            *done = true;
        });
        connections.push_back (std::move (connection));
    }
}

void ScriptedPeer::serve (int socket)
{
    ReceivedRequest request;

    if (! readRequest (socket, request, stopping))
        return;

    Reply reply;
    const auto scripted = findReply (request, reply);

    {
        const std::lock_guard<std::mutex> guard (lock);
        received.push_back (request);

        if (! scripted)
            unscripted.push_back (request.requestLine + " " + request.body);
    }

    changed.notify_all();
    play (socket, scripted ? reply : Reply::empty (500), request);
}

bool ScriptedPeer::findReply (const ReceivedRequest& request, Reply& reply)
{
    auto key = request.httpMethod();

    if (! request.rpcMethod().empty())
        key += " " + request.rpcMethod();

    const auto keyWithId = key + " " + idText (request);
    const std::lock_guard<std::mutex> guard (lock);

    for (auto& entry : entries)
    {
        if (entry.usesLeft == 0 || (entry.key != key && (entry.key != keyWithId || ! request.message.hasProperty ("id"))))
            continue;

        if (entry.usesLeft > 0)
            --entry.usesLeft;

        reply = entry.reply;
        return true;
    }

    return false;
}

void ScriptedPeer::play (int socket, const Reply& reply, const ReceivedRequest& request)
{
    for (const auto& step : reply.steps)
    {
        if (stopping)
            return;

        switch (step.kind)
        {
            case Reply::Step::Kind::send:
                if (! sendAll (socket, step.bytes))
                    return;
                break;

            case Reply::Step::Kind::answer:
                if (! sendAll (socket, answerText (step, request)))
                    return;
                break;

            case Reply::Step::Kind::pause:
                waitUntil ([this] { return stopping.load(); }, step.milliseconds);
                break;

            case Reply::Step::Kind::hold:
                holdOpen (socket);
                break;

            case Reply::Step::Kind::reset:
                resetOnClose (socket);
                return;
        }
    }
}

void ScriptedPeer::resetOnClose (int socket)
{
    // A zero linger time makes the close that ends serve() send RST instead of FIN.
    const linger abortive { 1, 0 };
    ::setsockopt (socket, SOL_SOCKET, SO_LINGER, &abortive, sizeof (abortive));
}

void ScriptedPeer::holdOpen (int socket)
{
    {
        const std::lock_guard<std::mutex> guard (lock);
        ++holding;
    }

    changed.notify_all();
    auto clientClosed = false;

    while (! clientClosed && ! waitUntil ([this] { return released || stopping; }, 0))
    {
        pollfd descriptor { socket, POLLIN, 0 };
        char byte = 0;

        if (::poll (&descriptor, 1, pollMilliseconds) > 0)
            clientClosed = ::recv (socket, &byte, 1, 0) <= 0;
    }

    {
        const std::lock_guard<std::mutex> guard (lock);
        --holding;
        clientCloses += clientClosed ? 1 : 0;
    }

    changed.notify_all();
}
}
