// Library-private parts of the protocol layer: the request on its way through the layers, and
// the wire versions by the names the layers use. Included only by McpCore's own sources.

#pragma once

#include "JsonInternal.h"

namespace varnock::mcp::detail
{

/** "2026-07-28", "2025-11-25" and "2025-06-18" (McpCore.h, wire). */
using wire::statelessVersion;
using wire::sessionVersion;
using wire::previousSessionVersion;

/** ["2026-07-28", "2025-11-25", "2025-06-18"]: what a client may ask for, newest first. */
juce::var supportedVersions();

/** The bearer token of an Authorization value, which dispatch has found to start "Bearer ". */
juce::String bearerToken (const juce::String& authorization);

/** True when the value is an object (not an array) that has the member, whatever its value. */
bool hasMember (const juce::var& value, const juce::Identifier& member);

/** A JSON-RPC notification: {"jsonrpc": "2.0", "method", "params"}. */
juce::var notification (const juce::String& method, juce::var params);

/** The level a client names ("debug" ... "emergency"), or nothing for any other value. */
std::optional<LogLevel> logLevelNamed (const juce::var& name);

/** The HMAC-SHA-256 of the text's UTF-8 under the key, as 64 lowercase hex characters. */
juce::String keyedDigest (const juce::String& key, const juce::String& text);

/** Thrown through a handler by a stateless call's ask() when the client has not answered every
    question yet: the questions it has not, and the answers it has given, by key. Not an
    std::exception, so that a handler's own catch of those lets it pass. */
struct InputRequired
{
    std::vector<ClientRequest> unanswered;
    juce::var answered;
};

/** The capabilities a stateless request's _meta declares for its client (void when none). */
const juce::var& declaredCapabilities (const juce::var& params);

/** The answers a client gives in the params' inputResponses: an object of result objects, or
    an empty object when there is none. Throws Error -32602 "Invalid input responses" for any
    other value. */
juce::var inputResponsesOf (const juce::var& params);

/** {"extensions": {"io.modelcontextprotocol/tasks": {}}}: what a server offers, and a client
    must declare, for tasks. */
juce::var tasksCapability();

/** Error -32021 "Missing required client capability" naming the tasks extension. */
Error missingTasksExtension();

/** The filter of a session's stream, its subscriptions in the order first subscribed. */
juce::var sessionFilter (const juce::StringArray& subscriptions);

/** One request on its way through admission, the version and mode checks and the methods. */
struct Exchange
{
    Exchange (const HttpRequest& requestIn, Context& contextIn, HttpResponse& responseIn)
        : request (requestIn), context (contextIn), response (responseIn)
    {
    }

    const HttpRequest& request;
    Context& context;
    HttpResponse& response;

    juce::var message;          /**< the parsed JSON-RPC message; void for GET and DELETE */
    juce::String methodName;    /**< the message's method; empty for GET and DELETE */
    juce::var params { new juce::DynamicObject() };  /**< the message's params, or a new empty object */
    juce::var responseId;       /**< the message's id, echoed by answers and errors */
    bool stateless = false;     /**< the request runs in the stateless mode */
    bool isResponse = false;    /**< the message is the client's answer to a request of the server's */

    /** What the session mode's admission read of the request's session in its one look at
        the table, for the method's setup to use without another: the least severe level of
        log messages it is sent, and what its client declared in its initialize. */
    LogLevel sessionLogLevel = LogLevel::debug;
    juce::var sessionCapabilities;

    /** True when the message has no id: nothing is answered but the status. */
    bool isNotification() const { return ! hasMember (message, "id"_member); }

    /** Ends the request with a plain HTTP answer that has no body. */
    void answerWithoutBody (int status) { response.status = status; }
};

} // namespace varnock::mcp::detail

namespace varnock::mcp
{

/** Lists a request under its CallKey in the Protocol's running table for as long as it lives,
    so that the client's cancellation can reach its context. */
class Protocol::RunningCall
{
public:
    RunningCall (Protocol& protocol, const detail::Exchange& exchange);
    ~RunningCall();

private:
    RunningCall (Protocol& protocol, CallKey key, Context& context);

    RunningCalls& part;
    std::multimap<CallKey, Context*>::iterator entry;

    JUCE_DECLARE_NON_COPYABLE (RunningCall)
};

} // namespace varnock::mcp
