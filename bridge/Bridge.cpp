// Forwarding of accepted messages (the request table, header composition, shutdown) and the
// relay of answers (plain JSON bodies and event streams) to standard output.

#include "Bridge.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnock::bridge
{

using mcp::Error;
using mcp::Protocol;

namespace
{
    using mcp::wire::statelessVersion;
    constexpr const char* eventStreamKey = "legacy-events";
    constexpr size_t maximumExchanges = 8;
    constexpr int bodyPieceBytes = 4096;
    constexpr size_t payloadBytes = (size_t) mcp::limits::payloadBytes;
    constexpr std::string_view dataField = "data:", idField = "id:", retryField = "retry:";

    // A server that ends its stream again and again without a new event is given up on.
    constexpr int resumesWithoutProgress = 3;
    constexpr int longestResumePauseMs = 5000;

    bool isEventStream (LoopbackHttpStream& stream)
    {
        return stream.responseHeaders["Content-Type"].contains ("text/event-stream");
    }
    constexpr const char* lineBreakRefusal = "Request method or protocol version holds a line break";

    // Names looked up in every message, made once: an Identifier made from text is looked up
    // in JUCE's global string pool, under the pool's lock, each time.
    const juce::Identifier idMember ("id"), methodMember ("method"), paramsMember ("params"), metaMember ("_meta"),
                           resultMember ("result"), errorMember ("error");

    bool containsLineBreak (const juce::String& text)
    {
        return text.containsAnyOf ("\r\n");
    }

    juce::String requestKey (const juce::var& message, bool eventStream)
    {
        if (eventStream)
            return eventStreamKey;

        if (message.hasProperty (idMember))
            return mcp::toCompactJson (message[idMember]);

        return juce::Uuid().toString();
    }

    /** The plain body, at most 1 MiB; a body that breaks off ends where it is. */
    std::string readBody (LoopbackHttpStream& stream)
    {
        std::string body;
        body.reserve (256);
        char piece[bodyPieceBytes];

        for (;;)
        {
            const auto count = stream.read (piece, bodyPieceBytes);

            if (count == 0)
                return body;

            if (body.size() + (size_t) count > payloadBytes)
                throw Error (mcp::codes::transportFailure, "HTTP response exceeds the payload limit", {});

            body.append (piece, (size_t) count);
        }
    }

    juce::var parseBody (const std::string& body)
    {
        return mcp::parseBounded (mcp::jsonTextOf (body));
    }

    /** A JSON-RPC response: an object that carries a result or an error. */
    bool isResponse (const juce::var& value)
    {
        return value.getDynamicObject() != nullptr && (value.hasProperty (resultMember) || value.hasProperty (errorMember));
    }

    bool carriesId (const juce::var& response, const juce::var& id)
    {
        return mcp::toCompactJson (response[idMember]) == mcp::toCompactJson (id);
    }

    /** An error that names no request: what the endpoint answers when it refuses a request
        before it has read the body (401, 403, 429 ...), so before it knew the request's id. */
    bool isAnonymousError (const juce::var& response)
    {
        return response.hasProperty (errorMember) && response[idMember].isVoid();
    }

    /** The response with the request's id in place of none, all else as it came. */
    juce::var withId (const juce::var& response, const juce::var& id)
    {
        auto named = response.clone();
        named.getDynamicObject()->setProperty (idMember, id);
        return named;
    }

    /** Joins the workers of the records it holds, at the latest when it goes out of scope, then
        drops the records. (Each worker has closed its socket before it completed.) */
    struct WorkerJoiner
    {
        std::vector<std::shared_ptr<Request>> records;

        void joinAll()
        {
            for (const auto& request : records)
                if (request->worker.joinable())
                    request->worker.join();

            records.clear();
        }

        ~WorkerJoiner() { joinAll(); }
    };

    void trace (const LoopbackHttpStream& stream)
    {
        // Compared as bytes: the environment is outside input, and no text is needed of it.
        const auto* const enabled = std::getenv ("MCP_BRIDGE_TRACE");

        if (enabled == nullptr || std::strcmp (enabled, "1") != 0)
            return;

        const auto line = "HTTP " + juce::String (stream.status)
                        + "; length=" + juce::String (stream.contentLength)
                        + "; position=" + juce::String (stream.position) + "\n";

        std::fputs (line.toRawUTF8(), stderr);
        std::fflush (stderr);
    }
}

//==============================================================================
struct Bridge::Exchange
{
    std::shared_ptr<Request> request;
    juce::var message;
    juce::var id;
    juce::String method;
    juce::String requestVersion;
    bool eventStream;

    /** Only requests get answers or error lines; notifications and the event stream never do. */
    bool isRequest() const { return ! eventStream && message.hasProperty (idMember); }

    /** The value as this request's answer: itself when it names the request, with the request's
        id when it is an error that names none; nothing when it answers something else. */
    std::optional<juce::var> asAnswer (const juce::var& value) const
    {
        if (! isRequest() || ! isResponse (value))
            return std::nullopt;

        if (carriesId (value, id))
            return value;

        if (isAnonymousError (value))
            return withId (value, id);

        return std::nullopt;
    }
};

//==============================================================================
Bridge::Bridge (const juce::String& endpointIn, const juce::String& tokenIn)
    : endpoint (endpointIn),
      token (tokenIn),
      fixedHeaders ("Authorization: Bearer " + tokenIn
                    + "\r\nContent-Type: application/json"
                      "\r\nAccept: application/json, text/event-stream"
                      "\r\nConnection: close\r\n")
{
}

Bridge::~Bridge()
{
    closing.exchange (true);

    WorkerJoiner inFlight;

    {
        const std::lock_guard<std::mutex> startGuard (startLock);
        const std::lock_guard<std::mutex> tableGuard (requestsLock);

        for (const auto& entry : requests)
            inFlight.records.push_back (entry.second);
    }

    for (const auto& request : inFlight.records)
        request->stream->cancelled.exchange (true);
}

//==============================================================================
void Bridge::start (juce::var message, bool eventStream, bool waitForCompletion)
{
    const std::lock_guard<std::mutex> startGuard (startLock);

    if (closing.load())
        return;

    // Reaped workers are joined, and their sockets closed, when start returns: after the new
    // worker is on its way, so that this work is off the path of the new exchange.
    WorkerJoiner reaped;

    const auto id = message.getProperty (idMember, {});
    const auto method = message.getProperty (methodMember, {}).toString();
    const auto key = requestKey (message, eventStream);
    auto request = std::make_shared<Request>();
    juce::String requestVersion;

    {
        const std::lock_guard<std::mutex> tableGuard (requestsLock);
        reaped.records = takeCompleted();

        // A refusal goes out only once the reaped workers have ended and their sockets are closed.
        const auto refuse = [&] (int code, const juce::String& text)
        {
            reaped.joinAll();
            emit (Protocol::error (id, code, text, {}));
        };

        if (requests.count (key) != 0)
            return refuse (mcp::codes::invalidRequest, "Request ID is already active");

        if (requests.size() >= maximumExchanges)
            return refuse (mcp::codes::transportFailure, "Bridge concurrency limit reached");

        requestVersion = announcedVersion (message, method);

        // Both are copied into header lines as they are.
        if (containsLineBreak (method) || containsLineBreak (requestVersion))
            return refuse (mcp::codes::invalidRequest, lineBreakRefusal);

        request->stream = std::make_shared<LoopbackHttpStream> (endpoint, eventStream,
                                                                composeHeaders (message, method, requestVersion, sessionId),
                                                                mcp::toCompactJson (message));
        requests.emplace (key, request);
    }

    Exchange exchange { request, message, id, method, requestVersion, eventStream };

    try
    {
        request->worker = std::thread ([this, exchange] { forward (exchange); });
    }
    catch (const std::exception&)
    {
        // No thread (the process or user thread limit, or memory): nothing was sent, so the record
        // is taken back out - its key may be used again and it no longer counts towards the limit -
        // and a request gets its error line as a failed exchange would.
        {
            const std::lock_guard<std::mutex> tableGuard (requestsLock);
            const auto entry = requests.find (key);

            if (entry != requests.end() && entry->second == request)
                requests.erase (entry);
        }

        reaped.joinAll();

        if (exchange.isRequest())
            emit (Protocol::error (id, mcp::codes::transportFailure, "Bridge cannot start a thread for this request", {}));

        return;
    }

    if (waitForCompletion)
        request->worker.join();
}

std::vector<std::shared_ptr<Request>> Bridge::takeCompleted()
{
    std::vector<std::shared_ptr<Request>> completed;

    for (auto entry = requests.begin(); entry != requests.end();)
    {
        if (! entry->second->completed.load())
        {
            ++entry;
            continue;
        }

        completed.push_back (std::move (entry->second));
        entry = requests.erase (entry);
    }

    return completed;
}

juce::String Bridge::announcedVersion (const juce::var& message, const juce::String& method) const
{
    static const juce::Identifier metaVersion (juce::String (mcp::mcpMetaPrefix) + "/protocolVersion");

    const auto params = message[paramsMember];
    const auto announced = params[metaMember][metaVersion].toString();

    if (announced.isNotEmpty())
        return announced;

    return method == "initialize" ? params["protocolVersion"].toString() : protocolVersion;
}

juce::String Bridge::composeHeaders (const juce::var& message, const juce::String& method,
                                     const juce::String& requestVersion, const juce::String& session) const
{
    auto headers = fixedHeaders;

    const auto line = [&headers] (const char* name, const juce::String& value) { headers << name << ": " << value << "\r\n"; };

    if (requestVersion.isNotEmpty())
        line (mcp::wire::protocolVersionHeader, requestVersion);

    if (session.isNotEmpty())
        line (mcp::wire::sessionIdHeader, session);

    if (requestVersion == statelessVersion)
    {
        line (mcp::wire::methodHeader, method);

        if (const auto* member = mcp::wire::namedBy (method))
            line (mcp::wire::nameHeader, mcp::wire::encodeName (message[paramsMember][member].toString()));
    }

    return headers;
}

bool Bridge::respond (const juce::var& response)
{
    juce::String headers;

    {
        const std::lock_guard<std::mutex> tableGuard (requestsLock);

        if (protocolVersion == statelessVersion)
            return false;

        if (containsLineBreak (protocolVersion))
            throw Error (mcp::codes::invalidRequest, lineBreakRefusal, {});

        headers = composeHeaders (response, {}, protocolVersion, sessionId);
    }

    LoopbackHttpStream stream (endpoint, false, headers, mcp::toCompactJson (response));

    if (stream.connect())
        trace (stream);

    return true;
}

bool Bridge::cancel (const juce::String& requestKey)
{
    const std::lock_guard<std::mutex> tableGuard (requestsLock);
    const auto entry = requests.find (requestKey);

    if (entry != requests.end())
        entry->second->stream->cancelled.exchange (true);

    return protocolVersion != statelessVersion;
}

//==============================================================================
void Bridge::emit (const juce::var& value)
{
    if (closing.load())
        return;

    const auto line = mcp::toCompactJson (value);
    const std::lock_guard<std::mutex> outputGuard (outputLock);

    if (closing.load())
        return;

    const auto* text = line.toRawUTF8();
    std::fwrite (text, 1, std::strlen (text), stdout);
    std::fputc ('\n', stdout);
    std::fflush (stdout);
}

//==============================================================================
void Bridge::forward (const Exchange& exchange)
{
    std::optional<juce::var> lastLine;
    auto answered = false; // the request's answer has gone out: a later failure adds no line

    try
    {
        lastLine = relay (exchange, answered);
    }
    catch (const Error& error)
    {
        if (exchange.isRequest() && ! answered)
            lastLine = Protocol::error (exchange.id, error.code, error.what(), {});
    }
    catch (const std::exception&)
    {
        if (exchange.isRequest() && ! answered)
            lastLine = Protocol::error (exchange.id, mcp::codes::internalError, "Native bridge transport error", {});
    }

    // The connection closes as soon as the exchange is over - cancelled, failed or finished - and
    // not only when the record is reaped at the next start: under the stateless version, where no
    // cancellation notice is sent, the closing is how the server learns that the client gave up.
    // The stream is touched by this thread alone; cancel() only sets its atomic flag.
    exchange.request->stream->disconnect();

    // Completion is marked before the last line goes out, so that a client that has read its
    // answer may reuse the id at once; reaping joins this thread, which only waits for the write.
    exchange.request->completed.exchange (true);

    if (lastLine.has_value())
        emit (*lastLine);
}

std::optional<juce::var> Bridge::relay (const Exchange& exchange, bool& answered)
{
    auto& stream = *exchange.request->stream;

    if (! stream.connect())
        throw Error (mcp::codes::transportFailure, "Cannot connect to the selected Quillmore instance", {});

    trace (stream);

    if (isEventStream (stream))
    {
        relayResumably (exchange, answered);

        if (exchange.isRequest() && ! answered && ! stream.cancelled.load())
            throw Error (mcp::codes::transportFailure, "MCP endpoint event stream ended without a response", {});

        return std::nullopt;
    }

    const auto body = readBody (stream);
    std::optional<juce::var> answer;

    // Session state changes only with plain answers.
    if (stream.status == 200 && exchange.method == "initialize")
    {
        answer = parseBody (body);

        const std::lock_guard<std::mutex> tableGuard (requestsLock);
        sessionId = stream.responseHeaders[mcp::wire::sessionIdHeader];
        protocolVersion = (*answer)["result"]["protocolVersion"].toString();
    }

    if (exchange.requestVersion == statelessVersion)
    {
        const std::lock_guard<std::mutex> tableGuard (requestsLock);
        protocolVersion = statelessVersion;
    }

    // A notification's or the event stream's plain answer is read and discarded.
    if (! exchange.isRequest())
        return std::nullopt;

    const auto status = " (HTTP " + juce::String (stream.status) + ")";

    if (body.empty())
        throw Error (mcp::codes::transportFailure, "MCP endpoint returned an empty response" + status, {});

    answer = exchange.asAnswer (answer.has_value() ? *answer : parseBody (body));

    if (! answer.has_value())
        throw Error (mcp::codes::transportFailure, "MCP endpoint returned a body that is not a JSON-RPC response to this request" + status, {});

    return answer;
}

/** Relays a request's event stream and, when the server ends it before the answer, resumes it
    with a GET naming the last event it numbered (Last-Event-ID), after the pause the server
    asked for (`retry`, at most 5 s), as long as each resumed stream brings something new. */
void Bridge::relayResumably (const Exchange& exchange, bool& answered)
{
    auto& stream = *exchange.request->stream;
    StreamPosition position;
    relayEvents (exchange, answered, position);

    for (int fruitless = 0; exchange.isRequest() && ! answered && position.lastEventId.isNotEmpty() && fruitless < resumesWithoutProgress;)
    {
        const auto resumedFrom = position.lastEventId;

        if (! pauseBeforeResuming (stream, position.retryMs))
            return;

        const auto headers = resumeHeaders (position.lastEventId);

        if (headers.isEmpty() || ! stream.reopenAsGet (headers) || ! isEventStream (stream))
            return;

        trace (stream);
        relayEvents (exchange, answered, position);
        fruitless = position.lastEventId == resumedFrom ? fruitless + 1 : 0;
    }
}

/** Waits the pause a server asked for before its stream is resumed, looking at the exchange's
    cancellation and the bridge's closing every 20 ms; false when either came. */
bool Bridge::pauseBeforeResuming (const LoopbackHttpStream& stream, int retryMs) const
{
    const auto until = juce::Time::getMillisecondCounterHiRes() + juce::jlimit (0, longestResumePauseMs, retryMs);

    while (juce::Time::getMillisecondCounterHiRes() < until)
    {
        if (stream.cancelled.load() || closing.load())
            return false;

        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    }

    return ! stream.cancelled.load() && ! closing.load();
}

/** The GET that resumes a session's event stream after its event `lastEventId`; empty when
    there is no session to resume it in (the stateless version has none). */
juce::String Bridge::resumeHeaders (const juce::String& lastEventId)
{
    const std::lock_guard<std::mutex> tableGuard (requestsLock);

    if (sessionId.isEmpty() || protocolVersion == statelessVersion || containsLineBreak (protocolVersion))
        return {};

    return composeHeaders ({}, {}, protocolVersion, sessionId) + "Last-Event-ID: " + lastEventId + "\r\n";
}

void Bridge::relayEvent (const Exchange& exchange, const juce::var& event, bool& answered)
{
    const auto answer = exchange.asAnswer (event);

    if (! answer.has_value())
        emit (event);
    else if (! std::exchange (answered, true)) // a repeated answer would name the request twice
        emit (*answer);
}

void Bridge::relayEvents (const Exchange& exchange, bool& answered, StreamPosition& position)
{
    auto& stream = *exchange.request->stream;
    std::string line;
    juce::String data, eventId;
    size_t eventBytes = 0;

    const auto isOpen = [&] { return ! closing.load() && ! stream.finished && ! stream.failed && ! stream.cancelled.load(); };

    while (isOpen())
    {
        line.clear();
        auto ended = false;
        char byte = 0;

        while (stream.read (&byte, 1) == 1)
        {
            if (byte == '\n')
            {
                ended = true;
                break;
            }

            if (++eventBytes > payloadBytes)
                throw Error (mcp::codes::transportFailure, "SSE event exceeds the payload limit", {});

            if (byte != '\r')
                line += byte;
        }

        // The read that finds the stream over is no line: an event not ended by an empty line is dropped.
        if (! ended || stream.cancelled.load())
            return;

        // Only data is read as text, each line on its own; other lines are told apart by their bytes.
        if (line.compare (0, dataField.size(), dataField) == 0)
        {
            data += mcp::jsonTextOf (std::string_view (line).substr (dataField.size())).trimStart();
        }
        else if (line.compare (0, idField.size(), idField) == 0)
        {
            eventId = mcp::jsonTextOf (std::string_view (line).substr (idField.size())).trimStart();
        }
        else if (line.compare (0, retryField.size(), retryField) == 0)
        {
            position.retryMs = juce::String (line.substr (retryField.size())).trim().getIntValue();
        }
        else if (line.empty())
        {
            // An event's id counts once the event is complete, whether it carried data or not.
            if (eventId.isNotEmpty())
                position.lastEventId = std::exchange (eventId, {});

            if (data.isNotEmpty())
                relayEvent (exchange, mcp::parseBounded (data), answered);

            eventBytes = 0;
            data.clear();
        }
        else if (! line.empty() && line[0] == ':')
        {
            eventBytes = 0;
        }
    }
}

} // namespace varnock::bridge
