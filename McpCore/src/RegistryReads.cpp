// What the registry reads for clients: resources by URI (fixed ones, then templates),
// prompts made of their arguments, and completions of a prompt's arguments or a template's
// variables.

#include "JsonInternal.h"
#include "RegistryInternal.h"

namespace varnock::mcp
{

namespace
{
    constexpr int resourceDecimalPlaces = 15;
    constexpr int completionValueLimit = 100;
    constexpr int completionArgumentLimit = 64;
    constexpr int completionTextLimit = 4096;

    const char* const oversizedContents = "Resource contents exceed the 1 MiB answer limit";

    /** The part of the URI that a one-value template's variable stands for, or an empty
        string when the template does not match: the rest after the prefix, non-empty and one
        path segment.

        An escaped NUL ("%00") does not match either: decoding would end the text there, so
        the reader would be handed a shorter value than the client asked for («a%00.b» as «a»). */
    juce::String variableValue (const juce::String& uriTemplate, const juce::String& uri)
    {
        const auto prefix = uriTemplate.upToFirstOccurrenceOf ("{", false, false);

        if (! uri.startsWith (prefix))
            return {};

        const auto value = uri.substring (prefix.length());
        return value.containsAnyOf ("/?#") || value.contains ("%00") ? juce::String() : value;
    }

    /** A JSON reader's content as the one item it is sent as. */
    juce::var jsonContents (const juce::var& content, const juce::String& uri, const juce::String& mimeType)
    {
        return array ({ object ({ { "uri"_member, uri },
                                  { "mimeType"_member, mimeType.isNotEmpty() ? mimeType : juce::String (detail::jsonMimeType) },
                                  { "text"_member, detail::writeJson (content, false, resourceDecimalPlaces) } }) });
    }

    juce::var sentContents (const std::vector<ResourceContents>& contents, const juce::String& uri, const juce::String& mimeType)
    {
        if (contents.empty())
            throw Error (codes::internalError, "Invalid resource contents: none", {});

        juce::Array<juce::var> items;

        for (const auto& each : contents)
            items.add (detail::contentsItem (each, uri, mimeType));

        detail::checkAnswerFits (items, oversizedContents);
        return items;
    }

    juce::var readResource (const Resource& resource, const juce::String& uri, Context& context)
    {
        if (resource.reader)
            return jsonContents (resource.reader (context), uri, resource.mimeType);

        return sentContents (resource.contentsReader (context), uri, resource.mimeType);
    }

    /** The contents when the template matches the URI, else nothing. */
    std::optional<juce::var> readThroughTemplate (const detail::RegisteredTemplate& registered, const juce::String& uri, Context& context)
    {
        const auto& resourceTemplate = registered.resourceTemplate;

        if (registered.pattern.has_value())
        {
            const auto values = registered.pattern->match (uri);

            if (! values.has_value())
                return std::nullopt;

            return sentContents (resourceTemplate.contentsReader (*values, context), uri, resourceTemplate.mimeType);
        }

        const auto value = variableValue (resourceTemplate.uriTemplate, uri);

        if (value.isEmpty())
            return std::nullopt;

        return jsonContents (resourceTemplate.reader (juce::URL::removeEscapeChars (value), context), uri, resourceTemplate.mimeType);
    }

    //==============================================================================
    [[noreturn]] void refuseArgument (const char* problem, const juce::String& name)
    {
        throw Error (codes::invalidParams, problem + name, {});
    }

    /** The declared arguments that the client gave, each checked to be a string, and every
        required one there; others are left out. */
    std::map<juce::String, juce::String> promptArguments (const Prompt& prompt, const juce::var& given)
    {
        std::map<juce::String, juce::String> values;

        for (const auto& argument : prompt.arguments)
        {
            const juce::Identifier member (argument.name);
            const auto& value = given.getDynamicObject() != nullptr ? given[member] : juce::var();

            if (! value.isVoid() && ! value.isString())
                refuseArgument ("Prompt argument must be a string: ", argument.name);

            if (value.isString())
                values.emplace (argument.name, value.toString());
            else if (argument.required)
                refuseArgument ("Missing required argument: ", argument.name);
        }

        return values;
    }

    juce::var sentMessage (const PromptMessage& message)
    {
        if (message.role != "user" && message.role != "assistant")
            throw Error (codes::internalError, "Invalid prompt message: role must be user or assistant, not \"" + message.role + "\"", {});

        return object ({ { "role"_member, message.role }, { "content"_member, detail::checkedBlock (message.content) } });
    }

    juce::var storedTextMessages (const Prompt& prompt)
    {
        return array ({ object ({ { "role"_member, "user" },
                                  { "content"_member, object ({ { "type"_member, "text" }, { "text"_member, prompt.text } }) } }) });
    }

    //==============================================================================
    [[noreturn]] void refuseCompletion()
    {
        throw Error (codes::invalidParams, "Invalid completion request", {});
    }

    juce::String boundedText (const juce::var& value)
    {
        if (! value.isString() || value.toString().length() > completionTextLimit)
            refuseCompletion();

        return value.toString();
    }

    /** The values already chosen: a JSON object of at most 64 strings, or nothing. */
    std::map<juce::String, juce::String> chosenArguments (const juce::var& given)
    {
        std::map<juce::String, juce::String> chosen;

        if (given.isVoid())
            return chosen;

        auto* members = given.getDynamicObject();

        if (members == nullptr || members->getProperties().size() > completionArgumentLimit)
            refuseCompletion();

        for (const auto& member : members->getProperties())
            chosen.emplace (member.name.toString(), boundedText (member.value));

        return chosen;
    }

    /** The variable names of a template: its pattern's, or the one of a one-value template. */
    juce::StringArray variablesOf (const detail::RegisteredTemplate& registered)
    {
        if (registered.pattern.has_value())
            return registered.pattern->variables();

        const auto& text = registered.resourceTemplate.uriTemplate;
        return { text.fromFirstOccurrenceOf ("{", false, false).upToLastOccurrenceOf ("}", false, false) };
    }

    /** The completer that the reference names for this argument, possibly none. */
    Completer completerFor (const detail::RegistryEntries& entries, const juce::var& reference, const juce::String& argument)
    {
        const auto type = reference["type"_member];

        if (type == "ref/prompt")
        {
            const auto found = entries.prompts.find (boundedText (reference["name"_member]));

            if (found == entries.prompts.end())
                throw Error (codes::invalidParams, "Unknown prompt", {});

            const auto& declared = found->second->arguments;

            if (std::none_of (declared.begin(), declared.end(), [&] (const PromptArgument& each) { return each.name == argument; }))
                refuseArgument ("Unknown argument: ", argument);

            return found->second->completer;
        }

        if (type == "ref/resource")
        {
            const auto found = entries.templates.find (boundedText (reference["uri"_member]));

            if (found == entries.templates.end())
                throw Error (codes::invalidParams, "Unknown resource template", {});

            if (! variablesOf (*found->second).contains (argument))
                refuseArgument ("Unknown argument: ", argument);

            return found->second->resourceTemplate.completer;
        }

        refuseCompletion();
    }

    juce::var sentCompletion (const Completion& completion)
    {
        juce::Array<juce::var> values;

        for (const auto& value : completion.values)
            if (values.size() < completionValueLimit)
                values.add (value);

        const auto leftOut = completion.values.size() > completionValueLimit;

        return object ({ { "completion"_member, object ({ { "values"_member, std::move (values) },
                                                          { "total"_member, completion.total.value_or (completion.values.size()) },
                                                          { "hasMore"_member, completion.hasMore || leftOut } }) } });
    }
}

//==============================================================================
juce::var Registry::read (const juce::String& uri, Context& context) const
{
    context.require (Capability::read);

    const auto contents = [&]
    {
        const auto snapshot = entries();
        const auto resource = snapshot->resources.find (uri);

        if (resource != snapshot->resources.end())
            return readResource (*resource->second, uri, context);

        for (const auto& [text, registered] : snapshot->templates)
            if (auto read = readThroughTemplate (*registered, uri, context))
                return *read;

        throw Error (codes::unknownResource, "Unknown resource", {});
    }();

    return object ({ { "contents"_member, contents } });
}

juce::var Registry::prompt (const juce::String& name, const juce::var& arguments, Context& context) const
{
    const auto snapshot = entries();
    const auto found = snapshot->prompts.find (name);

    if (found == snapshot->prompts.end())
        throw Error (codes::invalidParams, "Unknown prompt", {});

    const auto& stored = *found->second;

    if (! stored.getter)
        return object ({ { "description"_member, stored.description }, { "messages"_member, storedTextMessages (stored) } });

    const auto made = stored.getter (promptArguments (stored, arguments), context);
    juce::Array<juce::var> messages;

    for (const auto& message : made.messages)
        messages.add (sentMessage (message));

    juce::Array<juce::var> contents;

    for (const auto& message : messages)
        contents.add (message["content"_member]);

    detail::checkAnswerFits (contents, "Prompt messages exceed the 1 MiB answer limit");

    return object ({ { "description"_member, made.description.isNotEmpty() ? made.description : stored.description },
                     { "messages"_member, std::move (messages) } });
}

juce::var Registry::complete (const juce::var& params, Context& context) const
{
    context.require (Capability::read);

    const auto& reference = params["ref"_member];
    const auto& argument = params["argument"_member];

    if (reference.getDynamicObject() == nullptr || argument.getDynamicObject() == nullptr)
        refuseCompletion();

    CompletionRequest request { boundedText (argument["name"_member]), boundedText (argument["value"_member]),
                                chosenArguments (params["context"_member]["arguments"_member]) };

    const auto completer = completerFor (*entries(), reference, request.argument);
    return sentCompletion (completer ? completer (request, context) : Completion {});
}

} // namespace varnock::mcp
