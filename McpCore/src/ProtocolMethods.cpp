// The JSON-RPC methods that both modes share, the shaping of their results and the response
// envelope. Receives requests that passed admission and the checks of their mode.

#include "JsonInternal.h"
#include "ProtocolInternal.h"
#include "RegistryInternal.h"

#include <stdexcept>

namespace varnock::mcp
{

namespace
{
    constexpr int toolTextDecimalPlaces = 15;
    constexpr int subscriptionLimit = 32;

    juce::var textContent (const juce::String& text)
    {
        return array ({ object ({ { "type"_member, "text" }, { "text"_member, text } }) });
    }

    /** A stateless client caches what it is told it may: every result says it is complete,
        and listings, discovery and reads say for how long and for whom. */
    void shapeForCaching (juce::var& result, const juce::String& methodName)
    {
        auto* members = result.getDynamicObject();

        if (! members->hasProperty ("resultType"_member))
            members->setProperty ("resultType"_member, "complete");

        if (methodName.endsWith ("/list") || methodName == "server/discover" || methodName == "resources/read")
        {
            members->setProperty ("ttlMs"_member, 0);
            members->setProperty ("cacheScope"_member, "private");
        }
    }

    /** {content, structuredContent, isError, _meta}: the blocks, or when there are none the
        structure as its JSON text ("null" for none), as a handler's result is sent. */
    juce::var sentToolResult (const ToolResult& result)
    {
        juce::Array<juce::var> blocks;

        for (const auto& block : result.content)
            blocks.add (detail::checkedBlock (block));

        detail::checkAnswerFits (blocks, "Tool result exceeds the 1 MiB answer limit");

        const auto asText = blocks.isEmpty();
        auto sent = object ({ { "content"_member, asText ? textContent (detail::writeJson (result.structured, false, toolTextDecimalPlaces))
                                                         : juce::var (std::move (blocks)) } });
        auto* members = sent.getDynamicObject();

        // structuredContent is an object or absent: a null one makes clients refuse the result.
        if (! result.structured.isVoid())
            members->setProperty ("structuredContent"_member, result.structured);

        members->setProperty ("isError"_member, result.isError);

        if (! result.meta.isVoid())
            members->setProperty ("_meta"_member, result.meta);

        return sent;
    }

    /** The methods whose host code may ask the client (Context::ask) while it runs. */
    bool mayAsk (const juce::String& method)
    {
        return method == "tools/call" || method == "prompts/get" || method == "resources/read";
    }

    /** The _meta member that names a stateless request's log level, made once: its name is
        no literal, so the recurring names cannot hold it. */
    const juce::Identifier& statelessLogLevel()
    {
        static const juce::Identifier member (juce::String (mcpMetaPrefix) + "/logLevel");
        return member;
    }

    void answerMethodNotFound (detail::Exchange& exchange)
    {
        exchange.response.status = exchange.stateless ? 404 : 200;
        exchange.response.body = Protocol::error (exchange.responseId, codes::methodNotFound, "Method not found", {});
    }
}

//==============================================================================
void Protocol::serveMethod (detail::Exchange& exchange)
{
    if (exchange.isNotification())
    {
        exchange.context.check();

        if (exchange.methodName == "notifications/cancelled")
            cancelRunning (exchange);

        return exchange.answerWithoutBody (202);
    }

    // Listed before the check, so that no cancellation falls between the two.
    const RunningCall listed (*this, exchange);
    exchange.context.check();
    prepareNotifications (exchange);

    // Only these run host code that may ask; the others need not pay for the way to the client.
    if (mayAsk (exchange.methodName))
        prepareAsking (exchange);

    exchange.context.streamable = true;

    if (exchange.stateless && exchange.methodName == "subscriptions/listen")
        return openListenStream (exchange);

    auto result = resultOrQuestions (exchange);

    if (! result.has_value())
        return answerMethodNotFound (exchange);

    if (exchange.stateless)
        shapeForCaching (*result, exchange.methodName);

    exchange.response.body = object ({ { "jsonrpc"_member, "2.0" }, { "id"_member, exchange.responseId }, { "result"_member, *result } });
}

/** The method's result, or in the stateless mode the questions its handler still has for the
    client; only a tool call, a prompt or a read may put questions. */
std::optional<juce::var> Protocol::resultOrQuestions (detail::Exchange& exchange)
{
    try
    {
        return methodResult (exchange);
    }
    catch (const detail::InputRequired& asked)
    {
        return inputRequired (exchange, asked);
    }
}

/** The result of the method, or nothing when the method is unknown in this mode. */
std::optional<juce::var> Protocol::methodResult (detail::Exchange& exchange)
{
    const auto& method = exchange.methodName;
    const auto text = [&exchange] (const juce::Identifier& member) { return exchange.params[member].toString(); };

    if (method == "server/discover" && exchange.stateless)  return discovery();
    if (method == "ping")                                   return object ({});
    if (method == "tools/list")                             return registry.tools (text ("cursor"_member));
    if (method == "resources/list")                         return registry.resources (text ("cursor"_member));
    if (method == "resources/templates/list")               return registry.resourceTemplates (text ("cursor"_member));
    if (method == "prompts/list")                           return registry.prompts (text ("cursor"_member));
    if (method == "resources/read")                         return registry.read (text ("uri"_member), exchange.context);
    if (method == "prompts/get")                            return registry.prompt (text ("name"_member), exchange.params["arguments"_member], exchange.context);
    if (method == "tools/call")                             return toolResult (exchange);
    if (method.startsWith ("tasks/"))                       return taskMethod (exchange);

    if (method == "completion/complete" && registry.offersCompletions())
        return registry.complete (exchange.params, exchange.context);

    if ((method == "resources/subscribe" || method == "resources/unsubscribe") && ! exchange.stateless)
        return changeSubscription (exchange);

    if (method == "logging/setLevel" && registry.offersLogging() && ! exchange.stateless)
        return changeLogLevel (exchange);

    return std::nullopt;
}

juce::var Protocol::discovery() const
{
    const auto serverInfo = object ({ { "name"_member, name }, { "version"_member, version } });

    auto offered = capabilities();

    if (registry.offersTasks())
        offered.getDynamicObject()->setProperty ("extensions"_member, detail::tasksCapability()["extensions"_member]);

    return object ({ { "_meta"_member, object ({ { juce::String (mcpMetaPrefix) + "/serverInfo", serverInfo } }) },
                     { "capabilities"_member, offered },
                     { "supportedVersions"_member, detail::supportedVersions() } });
}

/** Sets the least severe level of the log messages that the request's session is sent. */
juce::var Protocol::changeLogLevel (detail::Exchange& exchange)
{
    const auto level = detail::logLevelNamed (exchange.params["level"_member]);

    if (! level.has_value())
        throw Error (codes::invalidParams, "Invalid log level", {});

    const std::lock_guard<std::mutex> guard (lock);
    const auto found = sessions.find (exchange.request.sessionId);

    if (found == sessions.end())
        throw std::logic_error ("The session ended while its request ran");

    found->second.leastLogLevel = *level;
    return object ({});
}

/** Subscribes the request's session to a resource, or ends that subscription. Only a resource
    that exists and that this grant may read can be named. */
juce::var Protocol::changeSubscription (detail::Exchange& exchange)
{
    const auto uri = exchange.params["uri"_member].toString();
    registry.read (uri, exchange.context);

    // The read ran host code, and other requests ran meanwhile: the session may have ended.
    const std::lock_guard<std::mutex> guard (lock);
    const auto found = sessions.find (exchange.request.sessionId);

    if (found == sessions.end())
        throw std::logic_error ("The session ended while its request ran");

    auto& subscriptions = found->second.subscriptions;

    if (exchange.methodName == "resources/unsubscribe")
        subscriptions.removeString (uri);
    else if (subscriptions.size() >= subscriptionLimit)
        throw Error (codes::invalidParams, "Subscription limit exceeded", {});
    else
        subscriptions.addIfNotAlreadyThere (uri);

    return object ({});
}

/** What the call may tell its client while it runs: progress for the request's token, and
    log messages from the level the session chose, or in the stateless mode the one the
    request names (none without it). */
void Protocol::prepareNotifications (detail::Exchange& exchange) const
{
    auto& context = exchange.context;
    const auto& meta = exchange.params["_meta"_member];
    const auto& token = meta["progressToken"_member];

    if (token.isString() || token.isInt() || token.isInt64())
        context.progressToken = token;

    if (! registry.offersLogging())
        return;

    if (exchange.stateless)
        context.leastLogLevel = detail::logLevelNamed (meta[statelessLogLevel()]);
    else
        context.leastLogLevel = exchange.sessionLogLevel;
}

/** Runs a tool in its request, or as a task for a client that takes one. */
juce::var Protocol::toolResult (detail::Exchange& exchange)
{
    const auto& params = exchange.params;
    const auto toolName = detail::textOf (params["name"_member]);
    const auto arguments = detail::hasMember (params, "arguments"_member) ? params["arguments"_member] : object ({});
    const auto support = registry.taskSupport (toolName);

    if (support != TaskSupport::none && takesTasks (exchange))
        return toolCallAsTask (exchange, toolName, arguments);

    if (support == TaskSupport::required)
        throw detail::missingTasksExtension();

    return toolCallResult (toolName, arguments, exchange.context);
}

/** Runs a tool. Bad arguments stay a protocol error; every other Error of the tool (a
    ToolError among them) is its result, which the model reads as text. Content that the tool
    built wrongly is a fault of the host's, answered as a protocol error, and so is any other
    exception, which passes on to be answered -32603 "Internal error" without its text. */
juce::var Protocol::toolCallResult (const juce::String& toolName, const juce::var& arguments, Context& context) const
{
    ToolResult result;

    try
    {
        result = registry.callTool (toolName, arguments, context);
    }
    catch (const Error& e)
    {
        // Bad arguments, and a question the client cannot take, are the request's fault.
        if (e.code == codes::invalidParams || e.code == codes::missingClientCapability)
            throw;

        return object ({ { "content"_member, textContent (juce::String::fromUTF8 (e.what())) }, { "isError"_member, true } });
    }

    return sentToolResult (result);
}

} // namespace varnock::mcp
