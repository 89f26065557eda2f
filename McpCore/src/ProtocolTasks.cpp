// The tasks extension of the stateless wire (io.modelcontextprotocol/tasks): which calls become
// tasks, and tasks/get, tasks/update and tasks/cancel. A client takes tasks only where it
// declares the extension in the request's own _meta; a task is its credential's alone.

#include "ProtocolInternal.h"
#include "Tasks.h"

namespace varnock::mcp
{

namespace
{
    const char* const tasksExtension = "io.modelcontextprotocol/tasks";
}

juce::var detail::tasksCapability()
{
    return object ({ { "extensions"_member, object ({ { tasksExtension, object ({}) } }) } });
}

Error detail::missingTasksExtension()
{
    return Error (codes::missingClientCapability, "Missing required client capability",
                  object ({ { "requiredCapabilities", tasksCapability() } }));
}

//==============================================================================
Protocol::~Protocol()
{
    endTasks();
}

void Protocol::endTasks()
{
    tasks->end();
}

/** True when the request may be answered with a task: a stateless one whose client declares
    the extension. */
bool Protocol::takesTasks (const detail::Exchange& exchange) const
{
    const auto& extensions = detail::declaredCapabilities (exchange.params)["extensions"_member];
    return exchange.stateless && detail::hasMember (extensions, tasksExtension);
}

juce::var Protocol::toolCallAsTask (detail::Exchange& exchange, const juce::String& toolName, const juce::var& arguments)
{
    return tasks->run ([this, toolName, arguments] (Context& context) { return toolCallResult (toolName, arguments, context); },
                       exchange.context);
}

/** tasks/get, tasks/update and tasks/cancel where the server offers tasks; nothing otherwise,
    so that any other tasks/ method is unknown, as they all are to a server without tasks. */
std::optional<juce::var> Protocol::taskMethod (detail::Exchange& exchange)
{
    const auto& method = exchange.methodName;

    if (! exchange.stateless || ! registry.offersTasks() || (method != "tasks/get" && method != "tasks/update" && method != "tasks/cancel"))
        return std::nullopt;

    if (! takesTasks (exchange))
        throw detail::missingTasksExtension();

    const auto& params = exchange.params;
    const auto taskId = params["taskId"_member].isString() ? params["taskId"_member].toString() : juce::String();
    const auto& digest = exchange.context.grant.digest;

    if (method == "tasks/get")
        return tasks->get (taskId, digest);

    if (method == "tasks/update")
    {
        if (! detail::hasMember (params, "inputResponses"_member))
            throw Error (codes::invalidParams, "Invalid input responses", {});

        tasks->update (taskId, digest, detail::inputResponsesOf (params));
    }
    else
        tasks->cancel (taskId, digest);

    return object ({});
}

} // namespace varnock::mcp
