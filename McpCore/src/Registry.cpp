// The registry of tools, resources, resource templates and prompts: registration checks,
// paged listings, tool calls around the host's handlers, resource reads and prompts.

#include "AccessInternal.h"
#include "JsonInternal.h"
#include "SchemaInternal.h"

#include <iterator>
#include <memory>

namespace varnock::mcp
{

/** A tool as the registry keeps it: the operation, with its tools/list entry and its schemas
    as validation walks them, all made once when the tool is added. */
struct detail::RegisteredTool
{
    explicit RegisteredTool (Operation operationIn)
        : operation (std::move (operationIn)),
          descriptor (operation.descriptor()),
          input (operation.inputSchema, 0),
          output (operation.outputSchema, 0)
    {
    }

    const Operation operation;
    const juce::var descriptor;
    const PreparedSchema input, output;
};

namespace
{
    constexpr int pageSize = 100;
    constexpr int resourceDecimalPlaces = 15;

    const char* const jsonMimeType = "application/json";
    const char* const templateVariableCharacters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";

    /** The path of the arguments and of the result in validation messages, made once rather
        than on every call. */
    const juce::String& rootPath()
    {
        static const juce::String root ("$");
        return root;
    }

    juce::String templatePrefix (const juce::String& uriTemplate)
    {
        return uriTemplate.upToFirstOccurrenceOf ("{", false, false);
    }

    /** A prefix ending in "/", then exactly one {variable} of letters, digits and underscores
        that closes the text. */
    bool isWellFormedTemplate (const juce::String& uriTemplate)
    {
        const auto open = uriTemplate.indexOfChar ('{');

        if (open <= 0 || ! uriTemplate.endsWithChar ('}') || uriTemplate.lastIndexOfChar ('{') != open)
            return false;

        const auto variable = uriTemplate.substring (open + 1, uriTemplate.length() - 1);

        return variable.isNotEmpty()
            && variable.containsOnly (templateVariableCharacters)
            && templatePrefix (uriTemplate).endsWithChar ('/');
    }

    /** The part of the URI that a template's variable stands for, or an empty string when the
        template does not match: the rest after the prefix, non-empty and one path segment.

        An escaped NUL ("%00") does not match either: decoding would end the text there, so
        the reader would be handed a shorter value than the client asked for («a%00.b» as «a»). */
    juce::String variableValue (const juce::String& uriTemplate, const juce::String& uri)
    {
        const auto prefix = templatePrefix (uriTemplate);

        if (! uri.startsWith (prefix))
            return {};

        const auto value = uri.substring (prefix.length());
        return value.containsAnyOf ("/?#") || value.contains ("%00") ? juce::String() : value;
    }

    /** Moves a record into its map under its key field, or throws Error -32603 with the
        refusal when the record is not acceptable or its key is taken. */
    template <typename Record>
    void insertNew (std::map<juce::String, Record>& entries, juce::String Record::* keyField,
                    Record record, bool acceptable, const char* refusal)
    {
        const auto key = record.*keyField;

        if (! acceptable || entries.count (key) > 0)
            throw Error (codes::internalError, refusal, {});

        entries.emplace (key, std::move (record));
    }

    /** One page of a listing: the entries after the cursor, at most a page of them, and the
        key to continue from when more follow. */
    template <typename Record, typename Describe>
    juce::var page (const std::map<juce::String, Record>& entries, const juce::String& cursor,
                    const char* listName, Describe describe)
    {
        auto position = cursor.isEmpty() ? entries.begin() : entries.upper_bound (cursor);
        juce::Array<juce::var> items;

        for (; position != entries.end() && items.size() < pageSize; ++position)
            items.add (describe (position->second));

        auto result = object ({ { listName, std::move (items) } });

        if (position != entries.end())
            result.getDynamicObject()->setProperty ("nextCursor", std::prev (position)->first);

        return result;
    }

    const detail::RegisteredTool& toolNamed (const std::map<juce::String, std::shared_ptr<const detail::RegisteredTool>>& tools,
                                             const juce::String& name)
    {
        const auto found = tools.find (name);

        if (found == tools.end())
            throw Error (codes::invalidParams, "Unknown tool: " + name, {});

        return *found->second;
    }

    template <typename Record>
    juce::var describeReadable (const juce::Identifier& keyName, const juce::String& key, const Record& record)
    {
        return object ({ { keyName, key },
                         { "name", record.name },
                         { "description", record.description },
                         { "mimeType", jsonMimeType } });
    }
}

//==============================================================================
juce::var Operation::descriptor() const
{
    const auto readOnly = requiredCapabilities == Capability::read;
    const auto vendor = juce::String (vendorPrefix);

    return object ({ { "name", name },
                     { "description", description },
                     { "inputSchema", inputSchema },
                     { "outputSchema", outputSchema },
                     { "annotations", object ({ { "readOnlyHint", readOnly },
                                                { "destructiveHint", ! reversible && ! readOnly },
                                                { "openWorldHint", openWorld } }) },
                     { "_meta", object ({ { vendor + "/requiredCapabilities", (juce::int64) requiredCapabilities },
                                          { vendor + "/reversible", reversible } }) } });
}

//==============================================================================
void Registry::add (Operation operation)
{
    if (! operation.handler || toolsByName.count (operation.name) > 0)
        throw Error (codes::internalError, "Invalid or duplicate operation: " + operation.name, {});

    checkSchema (operation.inputSchema, 0);
    checkSchema (operation.outputSchema, 0);

    const auto name = operation.name;
    toolsByName.emplace (name, std::make_shared<const detail::RegisteredTool> (std::move (operation)));
}

void Registry::add (Resource resource)
{
    const auto acceptable = static_cast<bool> (resource.reader);
    insertNew (resourcesByUri, &Resource::uri, std::move (resource), acceptable, "Invalid or duplicate resource");
}

void Registry::add (ResourceTemplate resourceTemplate)
{
    const auto acceptable = resourceTemplate.reader && isWellFormedTemplate (resourceTemplate.uriTemplate);
    insertNew (templatesByText, &ResourceTemplate::uriTemplate, std::move (resourceTemplate), acceptable,
               "Invalid or duplicate resource template");
}

void Registry::add (Prompt prompt)
{
    insertNew (promptsByName, &Prompt::name, std::move (prompt), true, "Duplicate prompt");
}

//==============================================================================
const Operation& Registry::find (const juce::String& name) const
{
    return toolNamed (toolsByName, name).operation;
}

const detail::RegisteredTool& Registry::admitted (const juce::String& name, const juce::var& arguments,
                                                  const Context& context) const
{
    const auto& tool = toolNamed (toolsByName, name);
    const auto& operation = tool.operation;

    context.require (operation.requiredCapabilities);
    tool.input.check (arguments, rootPath());

    if (operation.validator)
        operation.validator (arguments, context);

    return tool;
}

void Registry::prevalidate (const juce::String& name, const juce::var& arguments, const Context& context) const
{
    admitted (name, arguments, context);
}

juce::var Registry::call (const juce::String& name, const juce::var& arguments, Context& context) const
{
    const detail::ActiveContextScope executing (context);
    const auto& tool = admitted (name, arguments, context);
    auto result = tool.operation.handler (arguments, context);

    try
    {
        tool.output.check (result, rootPath());
    }
    catch (const Error&)
    {
        throw Error (codes::internalError, "Provider returned an invalid result",
                     object ({ { "operation", name }, { "mayHaveExecuted", true } }));
    }

    return result;
}

Context* Registry::executingContext()
{
    return detail::activeContext();
}

//==============================================================================
juce::var Registry::read (const juce::String& uri, Context& context) const
{
    context.require (Capability::read);

    const auto content = [&]
    {
        const auto resource = resourcesByUri.find (uri);

        if (resource != resourcesByUri.end())
            return resource->second.reader (context);

        for (const auto& [text, resourceTemplate] : templatesByText)
        {
            const auto value = variableValue (text, uri);

            if (value.isNotEmpty())
                return resourceTemplate.reader (juce::URL::removeEscapeChars (value), context);
        }

        throw Error (codes::unknownResource, "Unknown resource", {});
    }();

    return object ({ { "contents", array ({ object ({
               { "uri", uri },
               { "mimeType", jsonMimeType },
               { "text", detail::writeJson (content, false, resourceDecimalPlaces) } }) }) } });
}

juce::var Registry::prompt (const juce::String& name) const
{
    const auto found = promptsByName.find (name);

    if (found == promptsByName.end())
        throw Error (codes::invalidParams, "Unknown prompt", {});

    const auto& stored = found->second;
    const auto message = object ({ { "role", "user" },
                                    { "content", object ({ { "type", "text" }, { "text", stored.text } }) } });

    return object ({ { "description", stored.description }, { "messages", array ({ message }) } });
}

//==============================================================================
juce::var Registry::tools (const juce::String& cursor) const
{
    return page (toolsByName, cursor, "tools", [] (const auto& tool) { return tool->descriptor; });
}

juce::var Registry::resources (const juce::String& cursor) const
{
    return page (resourcesByUri, cursor, "resources",
                 [] (const Resource& resource) { return describeReadable ("uri", resource.uri, resource); });
}

juce::var Registry::resourceTemplates (const juce::String& cursor) const
{
    return page (templatesByText, cursor, "resourceTemplates", [] (const ResourceTemplate& resourceTemplate)
                 { return describeReadable ("uriTemplate", resourceTemplate.uriTemplate, resourceTemplate); });
}

juce::var Registry::prompts (const juce::String& cursor) const
{
    return page (promptsByName, cursor, "prompts", [] (const Prompt& prompt)
                 { return object ({ { "name", prompt.name }, { "description", prompt.description } }); });
}

} // namespace varnock::mcp
