// The registry of tools, resources, resource templates and prompts: registration checks,
// changes while it is served, paged listings and tool calls around the host's handlers.
// Reads, prompts and completions are in RegistryReads.cpp.

#include "AccessInternal.h"
#include "JsonInternal.h"
#include "RegistryInternal.h"

#include <iterator>

namespace varnock::mcp
{

using detail::setWhenGiven;

namespace
{
    // A tools list of 250 entries goes out as pages of 100, 100 and 50. The cursor is a key and
    // not an offset, so changing this number leaves cursors already handed out usable.
    constexpr int pageSize = 100;

    /** The path of the arguments and of the result in validation messages, made once rather
        than on every call. */
    const juce::String& rootPath()
    {
        static const juce::String root ("$");
        return root;
    }

    //==============================================================================
    /** What a refusal of a registration names: the kind of entry, and what it says when the
        key is taken. */
    struct EntryKind
    {
        // Stands in front of the quoted key in the refusal's message.
        const char* name;
        // The rule that putEntry gives when the key is held and may not be replaced.
        const char* taken;
    };

    constexpr EntryKind toolKind { "Tool", "a tool of this name is already registered" };
    constexpr EntryKind resourceKind { "Resource", "a resource of this URI is already registered" };
    constexpr EntryKind templateKind { "Resource template", "a template of this text is already registered" };
    constexpr EntryKind promptKind { "Prompt", "a prompt of this name is already registered" };

    /** Error -32603 "<Kind> \"<key>\": <rule>", so that a host with many entries sees which
        one it built wrongly and how. */
    Error refusal (const EntryKind& kind, const juce::String& key, const juce::String& rule)
    {
        // For a tool "mix" registered twice this reads: Tool "mix": a tool of this name is already
        // registered.
        return Error (codes::internalError, juce::String (kind.name) + " \"" + key + "\": " + rule, {});
    }

    /** Refuses a record that has neither or both of its two readers or handlers. */
    void checkExactlyOne (const EntryKind& kind, const juce::String& key, bool hasFirst, bool hasSecond,
                          const char* first, const char* second)
    {
        // Ends both messages below, as in: has both handler and contentHandler; set exactly one.
        const auto choice = juce::String ("; set exactly one");

        if (hasFirst && hasSecond)
            throw refusal (kind, key, juce::String ("has both ") + first + " and " + second + choice);

        if (! hasFirst && ! hasSecond)
            throw refusal (kind, key, juce::String ("has neither ") + first + " nor " + second + choice);
    }

    /** One of a tool's schemas, checked as checkSchema checks it, with the tool and the field
        named in front of checkSchema's own message. */
    void checkToolSchema (const Operation& operation, const char* field, const juce::var& toolSchema)
    {
        // Void is told apart from a value of the wrong type, so that the host reads "is missing"
        // rather than "must be a schema object".
        if (toolSchema.isVoid())
            throw refusal (toolKind, operation.name, juce::String (field) + " is missing");

        if (toolSchema.getDynamicObject() == nullptr)
            throw refusal (toolKind, operation.name, juce::String (field) + " must be a schema object");

        try
        {
            // Reports a bad schema by throwing, which is why the call sits in a try block.
            checkSchema (toolSchema, 0);
        }
        catch (const Error& e)
        {
            // The code of the caught error is dropped: refusal gives it -32603 like the other
            // refusals of a registration, and only its text is kept.
            throw refusal (toolKind, operation.name, juce::String (field) + ": " + e.what());
        }
    }

    /** A tool's result schema: a handler's result is always checked, a contentHandler's only
        against a schema it declares. */
    void checkOutputSchema (const Operation& operation)
    {
        // Looks at handler alone, since put has already made sure that exactly one of the two
        // handlers is set.
        if (operation.handler && operation.outputSchema.isVoid())
            throw refusal (toolKind, operation.name, "outputSchema is missing (only a tool with a contentHandler may leave it void)");

        // Reached by both kinds of tool: a contentHandler's schema may be left out, but one that
        // is given must be as sound as a handler's.
        if (! operation.outputSchema.isVoid())
            checkToolSchema (operation, "outputSchema", operation.outputSchema);
    }

    // A tool without a deadline passes, and so does infinity, which is above 0. Zero and negative
    // values are refused, as they would put the deadline at or before the start of the call.
    void checkDeadline (const Operation& operation)
    {
        // Written so that NaN fails it too.
        if (operation.deadlineMs.has_value() && ! (*operation.deadlineMs > 0.0))
            throw refusal (toolKind, operation.name, "deadlineMs must be above 0 (infinity for no limit)");
    }

    /** Gives the context the tool's own deadline, when it has one, from now until the call
        returns, and the deadline it replaced after that on every way out. */
    class ToolDeadline
    {
    public:
        // Notes the old deadline before the body below can overwrite it. The context is held by
        // reference, so it must outlive this object.
        ToolDeadline (Context& contextIn, const std::optional<double>& deadlineMs)
            : context (contextIn), replaced (contextIn.deadline), isSet (deadlineMs.has_value())
        {
            // The context's deadline is a point on the millisecond counter, not a length: with the
            // counter at 5000 and deadlineMs 250 it becomes 5250. It replaces the old value even
            // when that one was earlier.
            if (isSet)
                context.deadline = juce::Time::getMillisecondCounterHiRes() + *deadlineMs;
        }

        ~ToolDeadline()
        {
            // Without a deadline of the tool's own nothing is written back, so a change the
            // handler made to the context's deadline stays in place.
            if (isSet)
                context.deadline = replaced;
        }

    private:
        Context& context;
        const double replaced;
        const bool isSet;

        JUCE_DECLARE_NON_COPYABLE (ToolDeadline)
    };

    /** The result's structure checked against the tool's output schema, or Error -32603
        "Provider returned an invalid result": the handler has run, and may have done its work. */
    void checkResult (const detail::RegisteredTool& tool, const ToolResult& result)
    {
        // The check's own message is dropped, and the caller gets the tool's name instead.
        // mayHaveExecuted warns it that calling again may do the work a second time.
        try
        {
            tool.output.check (result.structured, rootPath());
        }
        catch (const Error&)
        {
            throw Error (codes::internalError, "Provider returned an invalid result",
                         object ({ { "operation", tool.operation.name }, { "mayHaveExecuted", true } }));
        }
    }

    /** For a tool that sends no text copy of its structure: the one block sent in place of
        the copy, for a result that has a structure and no blocks of its own. */
    void pointAtStructure (ToolResult& result)
    {
        // A result with neither blocks nor structure stays empty, since the sentence would point
        // at nothing.
        if (result.content.empty() && ! result.structured.isVoid())
            result.content.push_back (Content::text ("The result is in structuredContent."));
    }

    /** Puts the record in the map under its key, or throws the kind's refusal when its key is
        taken and it may not replace what is there. Returns what it replaced. */
    template <typename Stored>
    std::shared_ptr<Stored> putEntry (std::map<juce::String, std::shared_ptr<Stored>>& entries, const juce::String& key,
                                      std::shared_ptr<Stored> record, bool mayReplace, const EntryKind& kind)
    {
        // For a new key this creates an empty slot, which the next check lets through. A refusal
        // happens only when the slot was already filled, so it never leaves an empty entry behind.
        auto& slot = entries[key];

        if (slot != nullptr && ! mayReplace)
            throw refusal (kind, key, kind.taken);

        // After the swap the map holds the new record, and the parameter holds the old one, or
        // null when the key was new. put for tools relies on that to know which record to retire.
        std::swap (slot, record);
        return record;
    }

    template <typename Stored>
    bool erase (std::map<juce::String, std::shared_ptr<Stored>>& entries, const juce::String& key)
    {
        // The count is 0 or 1, so this is false for a key that is not there. change then publishes
        // nothing and tells no listener.
        return entries.erase (key) > 0;
    }

    /** One page of a listing: the entries after the cursor, at most a page of them, and the
        key to continue from when more follow. */
    template <typename Stored, typename Describe>
    juce::var page (const std::map<juce::String, std::shared_ptr<Stored>>& entries, const juce::String& cursor,
                    const char* listName, Describe describe)
    {
        // Starts at the first key greater than the cursor, so the cursor's own entry need not
        // exist any more: with a, b and c listed up to b, the next page starts at c even if b was
        // removed meanwhile.
        auto position = cursor.isEmpty() ? entries.begin() : entries.upper_bound (cursor);
        juce::Array<juce::var> items;

        // Stops at the end or at a full page, whichever comes first. A cursor at or past the last
        // key gives an empty list rather than an error.
        for (; position != entries.end() && items.size() < pageSize; ++position)
            items.add (describe (*position->second));

        auto result = object ({ { listName, std::move (items) } });

        // Entries are left only when the loop stopped on a full page, so there is an entry before
        // position, and it is the last one listed. With 101 entries the first page names the 100th
        // key here; with exactly 100 there is no nextCursor.
        if (position != entries.end())
            result.getDynamicObject()->setProperty ("nextCursor", std::prev (position)->first);

        return result;
    }

    // Returns a share of the record and not a reference into the table, because callers pass a
    // snapshot that may be gone once their statement ends. The tool then lives as long as its
    // call, even if it is removed meanwhile.
    std::shared_ptr<const detail::RegisteredTool> toolNamed (const detail::RegistryEntries& entries, const juce::String& name)
    {
        const auto found = entries.tools.find (name);

        if (found == entries.tools.end())
            throw Error (codes::invalidParams, "Unknown tool: " + name, {});

        return found->second;
    }

    /** The members that resources and templates list beyond today's four, each only when set. */
    template <typename Record>
    void describeExtras (juce::var& entry, const Record& record)
    {
        if (! record.annotations.isVoid())
            entry.getDynamicObject()->setProperty ("annotations"_member, record.annotations);

        if (! record.icons.isEmpty())
            entry.getDynamicObject()->setProperty ("icons"_member, detail::iconsOf (record.icons));
    }

    /** {key, name, title, description, mimeType, ...}: a JSON reader's MIME type is
        application/json unless the host says otherwise. */
    template <typename Record>
    juce::var describeReadable (const juce::Identifier& keyName, const juce::String& key, const Record& record)
    {
        // The key's member name is what sets the two uses apart: uri for a resource, uriTemplate
        // for a template.
        auto entry = object ({ { keyName, key }, { "name"_member, record.name } });
        setWhenGiven (entry, "title"_member, record.title);
        entry.getDynamicObject()->setProperty ("description"_member, record.description);
        // The default depends on reader being set. An entry with a contentsReader hands on its own
        // MIME type, even an empty one.
        setWhenGiven (entry, "mimeType"_member, record.mimeType.isEmpty() && record.reader ? juce::String (detail::jsonMimeType) : record.mimeType);
        return entry;
    }

    juce::var describeResource (const Resource& resource)
    {
        auto entry = describeReadable ("uri"_member, resource.uri, resource);

        // Tests for a value and not for zero, so a resource of size 0 still lists its size.
        if (resource.size.has_value())
            entry.getDynamicObject()->setProperty ("size"_member, *resource.size);

        describeExtras (entry, resource);
        return entry;
    }

    juce::var describeTemplate (const detail::RegisteredTemplate& registered)
    {
        // The record also holds the parsed pattern, which is not listed.
        const auto& resourceTemplate = registered.resourceTemplate;
        auto entry = describeReadable ("uriTemplate"_member, resourceTemplate.uriTemplate, resourceTemplate);
        describeExtras (entry, resourceTemplate);
        return entry;
    }

    juce::var describeArgument (const PromptArgument& argument)
    {
        auto entry = object ({ { "name"_member, argument.name } });
        setWhenGiven (entry, "title"_member, argument.title);
        setWhenGiven (entry, "description"_member, argument.description);
        // Written even when false, unlike the title and description above.
        entry.getDynamicObject()->setProperty ("required"_member, argument.required);
        return entry;
    }

    juce::var describePrompt (const Prompt& prompt)
    {
        auto entry = object ({ { "name"_member, prompt.name } });
        setWhenGiven (entry, "title"_member, prompt.title);
        entry.getDynamicObject()->setProperty ("description"_member, prompt.description);

        // A prompt without arguments has no arguments member at all, rather than an empty array.
        if (! prompt.arguments.empty())
        {
            juce::Array<juce::var> arguments;

            for (const auto& argument : prompt.arguments)
                arguments.add (describeArgument (argument));

            entry.getDynamicObject()->setProperty ("arguments"_member, std::move (arguments));
        }

        if (! prompt.icons.isEmpty())
            entry.getDynamicObject()->setProperty ("icons"_member, detail::iconsOf (prompt.icons));

        return entry;
    }

    /** The hints of a tool: those the host set, else those its fields imply. */
    juce::var annotationsOf (const Operation& operation)
    {
        const auto& explicitly = operation.annotations;
        // Without a hint from the host, a tool is read-only when read is exactly what it requires;
        // read together with another capability does not count.
        const auto readOnly = explicitly.readOnly.value_or (operation.requiredCapabilities == Capability::read);
        auto annotations = object ({});
        setWhenGiven (annotations, "title"_member, explicitly.title);

        auto* hints = annotations.getDynamicObject();
        hints->setProperty ("readOnlyHint"_member, readOnly);
        // Uses the readOnly worked out above, so a host that sets only that hint to true also gets
        // destructive false. With no hints, a tool that requires more than read is destructive
        // unless it is marked reversible.
        hints->setProperty ("destructiveHint"_member, explicitly.destructive.value_or (! operation.reversible && ! readOnly));

        // No field of the tool implies this hint, so it is left out unless the host set it.
        if (explicitly.idempotent.has_value())
            hints->setProperty ("idempotentHint"_member, *explicitly.idempotent);

        hints->setProperty ("openWorldHint"_member, explicitly.openWorld.value_or (operation.openWorld));
        return annotations;
    }

    /** What is wrong with a reader's template, or nothing when it is a prefix ending in "/"
        and exactly one {variable} of letters, digits and underscores that closes the text:
        the form a reader of one value takes. */
    std::optional<juce::String> oneValueTemplateProblem (const juce::String& uriTemplate)
    {
        const auto open = uriTemplate.indexOfChar ('{');

        if (open < 0)
            return juce::String ("a reader's template needs one {variable}");

        // The last brace differs from the first only when there is more than one. This comes
        // before the checks on closing, so a template of two variables is told about
        // contentsReader and not about its ending.
        if (uriTemplate.lastIndexOfChar ('{') != open)
            return juce::String ("a reader's template takes one {variable}; a contentsReader takes several");

        const auto close = uriTemplate.indexOfChar (open, '}');

        if (close < 0)
            return juce::String ("the {variable} is not closed");

        // close is the first closing brace after the opening one, so text after the variable is
        // refused here, and so is a second closing brace as in "{id}}".
        if (close != uriTemplate.length() - 1)
            return juce::String ("a reader's template must end with its {variable}; a contentsReader takes variables anywhere");

        const auto variable = uriTemplate.substring (open + 1, close);

        // Must come before the check of the letters, since containsOnly is true of an empty text
        // and "{}" would pass it.
        if (variable.isEmpty())
            return juce::String ("the {variable} has no name");

        if (! variable.containsOnly ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_"))
            return "the variable name \"" + variable + "\" may hold only letters, digits and underscores";

        // A bare "{id}" is refused here too, because its prefix is empty and so does not end in
        // "/".
        if (! uriTemplate.substring (0, open).endsWithChar ('/'))
            return juce::String ("the {variable} must follow a prefix ending in \"/\"");

        return std::nullopt;
    }

    /** A template's RFC 6570 form for a contentsReader, nothing for a reader of one value, or
        Error -32603 naming the template and why its text does not suit its reader. */
    std::optional<detail::UriTemplate> patternOf (const ResourceTemplate& resourceTemplate)
    {
        const auto& text = resourceTemplate.uriTemplate;

        // put has already refused a template with neither or both of its readers, so one without a
        // contentsReader has a reader.
        if (! resourceTemplate.contentsReader)
        {
            if (const auto problem = oneValueTemplateProblem (text))
                throw refusal (templateKind, text, *problem);

            return std::nullopt;
        }

        // Parsed once at registration and stored beside the template, so that a bad text fails
        // when the host adds it and not at a later read.
        auto pattern = detail::UriTemplate::parse (text);

        if (! pattern.has_value())
            throw refusal (templateKind, text, "not a URI template of RFC 6570 levels 1 to 3 that a contentsReader can match");

        return pattern;
    }
}

//==============================================================================
detail::RegisteredTool::RegisteredTool (Operation operationIn)
    : operation (std::move (operationIn)),
      descriptor (operation.descriptor()),
      input (operation.inputSchema, 0),
      output (operation.outputSchema, 0)
{
}

// For a call that took the tool from a snapshot before it was removed or replaced. The message is
// the one toolNamed gives, so the client sees the same answer as for a tool that was never there.
void detail::RegisteredTool::checkStillOffered() const
{
    if (retired)
        throw Error (codes::invalidParams, "Unknown tool: " + operation.name, {});
}

// Const because tools are shared as const records. Called only after the table without this record
// has been published, so a new lookup can no longer find it.
void detail::RegisteredTool::retire() const
{
    retired = true;
}

//==============================================================================
ToolError::ToolError (const juce::String& message)
    : Error (codes::internalError, message, {})
{
}

//==============================================================================
juce::var Operation::descriptor() const
{
    const auto vendor = juce::String (vendorPrefix);
    auto entry = object ({ { "name"_member, name } });
    // Points into the object that entry holds, so writes through either one land in the same
    // object. Valid only while entry keeps it alive.
    auto* members = entry.getDynamicObject();

    setWhenGiven (entry, "title"_member, title);
    members->setProperty ("description"_member, description);
    members->setProperty ("inputSchema"_member, inputSchema);

    // Void only for a tool with a contentHandler, as registration makes sure.
    if (! outputSchema.isVoid())
        members->setProperty ("outputSchema"_member, outputSchema);

    members->setProperty ("annotations"_member, annotationsOf (*this));

    if (! icons.isEmpty())
        members->setProperty ("icons"_member, detail::iconsOf (icons));

    members->setProperty ("_meta"_member, object ({ { vendor + "/requiredCapabilities", (juce::int64) requiredCapabilities },
                                                     { vendor + "/reversible", reversible } }));
    return entry;
}

//==============================================================================
/** The listeners of changes, and the lock that a call to them and removeListener share. */
struct Registry::Listeners
{
    std::mutex lock;    /**< guards the maps and next, held over each call to a listener */
    // Told by change, with the list that changed.
    std::map<int, std::function<void (List)>> byNumber;
    // Told by resourceChanged, with the URI. Both maps draw their numbers from next, so a number
    // stands for one listener across the two.
    std::map<int, std::function<void (const juce::String&)>> ofResources;
    int next = 1;
};

// Starts with an empty table and not a null pointer, so that entries() can be dereferenced from
// the start.
Registry::Registry()
    : current (std::make_shared<const detail::RegistryEntries>()),
      listeners (std::make_unique<Listeners>())
{
}

// Defined here because the header only declares Listeners, and the unique_ptr needs the complete
// type to delete it.
Registry::~Registry() = default;

std::shared_ptr<const detail::RegistryEntries> Registry::entries() const
{
    // Held only while the pointer is copied. The caller then reads a table that is not changed
    // after it is published, however long it takes, while changes go into new copies.
    const std::lock_guard<std::mutex> guard (entriesLock);
    return current;
}

// Applies a change to a copy of the table and then swaps the copy in, so readers see the old table
// or the new one, never a half-made one. When apply returns false or throws, as putEntry does for
// a taken key, the copy is dropped, current stays as it was and no listener is told.
bool Registry::change (List list, const std::function<bool (detail::RegistryEntries&)>& apply)
{
    {
        // Held from the copy to the swap. Without it two changes could copy the same table, and
        // the one published last would lose the other's entry.
        const std::lock_guard<std::mutex> serialised (changeLock);
        // Copies the maps but not the records, which the old and new tables share. The call to
        // entries() takes and frees entriesLock, so taking it again below does not block.
        auto changed = std::make_shared<detail::RegistryEntries> (*entries());

        if (! apply (*changed))
            return false;

        const std::lock_guard<std::mutex> guard (entriesLock);
        current = std::move (changed);
    }

    // Taken once the two locks above are free, so a listener may read the registry. It must not
    // change the registry or add or remove a listener, since this mutex is not recursive and the
    // call would wait on itself.
    const std::lock_guard<std::mutex> guard (listeners->lock);

    for (const auto& [number, listener] : listeners->byNumber)
        listener (list);

    return true;
}

int Registry::onListChanged (std::function<void (List)> listener)
{
    const std::lock_guard<std::mutex> guard (listeners->lock);
    const auto number = listeners->next++;
    listeners->byNumber.emplace (number, std::move (listener));
    return number;
}

// Waits for a call in progress, so once this returns the listener is not running and is not called
// again, and what it refers to may be destroyed. An unknown number does nothing.
void Registry::removeListener (int listener)
{
    const std::lock_guard<std::mutex> guard (listeners->lock);
    listeners->byNumber.erase (listener);
    listeners->ofResources.erase (listener);
}

int Registry::onResourceChanged (std::function<void (const juce::String& uri)> listener)
{
    const std::lock_guard<std::mutex> guard (listeners->lock);
    const auto number = listeners->next++;
    listeners->ofResources.emplace (number, std::move (listener));
    return number;
}

// Passes the URI on without looking it up, on the caller's thread and under the listeners' lock.
// The listener is bound by the same limits as one called from change.
void Registry::resourceChanged (const juce::String& uri) const
{
    const std::lock_guard<std::mutex> guard (listeners->lock);

    for (const auto& [number, listener] : listeners->ofResources)
        listener (uri);
}

// A set of List bits that Protocol::capabilities reads to announce listChanged: toolList |
// promptList announces it for tools and prompts but not for resources. change does not consult it,
// so it blocks no change.
void Registry::setChangeable (unsigned lists)
{
    changeableLists = lists;
}

unsigned Registry::changeable() const noexcept
{
    return changeableLists;
}

// Decides whether Protocol::capabilities announces logging.
void Registry::setLogging (bool offered)
{
    logging = offered;
}

bool Registry::offersLogging() const noexcept
{
    return logging;
}

//==============================================================================
void Registry::put (Operation operation, bool mayReplace)
{
    // Copied because operation is moved into the record below, while the name is still needed as
    // the key.
    const auto name = operation.name;
    checkExactlyOne (toolKind, name, operation.handler != nullptr, operation.contentHandler != nullptr, "handler", "contentHandler");

    // A taken name is refused before the schemas are checked; the change looks again.
    if (! mayReplace && entries()->tools.count (name) > 0)
        throw refusal (toolKind, name, toolKind.taken);

    checkToolSchema (operation, "inputSchema", operation.inputSchema);
    checkOutputSchema (operation);
    checkDeadline (operation);

    // Built before change is entered, so that preparing the descriptor and both schemas does not
    // hold up other changes.
    auto tool = std::make_shared<const detail::RegisteredTool> (std::move (operation));
    std::shared_ptr<const detail::RegisteredTool> replaced;

    change (toolList, [&] (detail::RegistryEntries& changed)
            {
                // The check that counts for a taken name, made under changeLock: two threads
                // adding the same name can both pass the early one. Moving the tool is fine, as
                // change runs this at most once.
                replaced = putEntry (changed.tools, name, std::move (tool), mayReplace, toolKind);
                return true;
            });

    // Null when the name was new. A call that holds the old record but has not yet passed
    // checkStillOffered is refused; one already past it finishes with the old handler.
    if (replaced != nullptr)
        replaced->retire();
}

void Registry::put (Resource resource, bool mayReplace)
{
    const auto uri = resource.uri;
    checkExactlyOne (resourceKind, uri, resource.reader != nullptr, resource.contentsReader != nullptr, "reader", "contentsReader");

    // Resources have no retired mark as tools do: the old record simply goes when its last holder
    // lets go.
    auto stored = std::make_shared<const Resource> (std::move (resource));
    change (resourceList, [&] (detail::RegistryEntries& changed)
    {
        putEntry (changed.resources, uri, std::move (stored), mayReplace, resourceKind);
        return true;
    });
}

void Registry::put (ResourceTemplate resourceTemplate, bool mayReplace)
{
    const auto text = resourceTemplate.uriTemplate;
    checkExactlyOne (templateKind, text, resourceTemplate.reader != nullptr, resourceTemplate.contentsReader != nullptr,
                     "reader", "contentsReader");

    // Must come before the next statement, which moves the template away. A text that does not
    // suit its reader throws here, before the table is touched.
    auto pattern = patternOf (resourceTemplate);
    auto stored = std::make_shared<const detail::RegisteredTemplate> (
        detail::RegisteredTemplate { std::move (resourceTemplate), std::move (pattern) });

    // Templates have no list of their own to announce, so their changes count as changes of the
    // resource list.
    change (resourceList, [&] (detail::RegistryEntries& changed)
    {
        putEntry (changed.templates, text, std::move (stored), mayReplace, templateKind);
        return true;
    });
}

void Registry::put (Prompt prompt, bool mayReplace)
{
    const auto name = prompt.name;
    juce::StringArray argumentNames;

    for (const auto& argument : prompt.arguments)
    {
        if (argument.name.isEmpty())
            throw refusal (promptKind, name, "an argument has no name");

        // The comparison minds case, so "Text" and "text" are two arguments.
        if (! argumentNames.addIfNotAlreadyThere (argument.name))
            throw refusal (promptKind, name, "argument \"" + argument.name + "\" is declared twice");
    }

    auto stored = std::make_shared<const Prompt> (std::move (prompt));
    change (promptList, [&] (detail::RegistryEntries& changed)
    {
        putEntry (changed.prompts, name, std::move (stored), mayReplace, promptKind);
        return true;
    });
}

void Registry::add (Operation operation)                        { put (std::move (operation), false); }
void Registry::add (Resource resource)                          { put (std::move (resource), false); }
void Registry::add (ResourceTemplate resourceTemplate)          { put (std::move (resourceTemplate), false); }
void Registry::add (Prompt prompt)                              { put (std::move (prompt), false); }
// Needs no earlier entry: replacing a key that is not registered adds it.
void Registry::replace (Operation operation)                    { put (std::move (operation), true); }
void Registry::replace (Resource resource)                      { put (std::move (resource), true); }
void Registry::replace (ResourceTemplate resourceTemplate)      { put (std::move (resourceTemplate), true); }
void Registry::replace (Prompt prompt)                          { put (std::move (prompt), true); }

bool Registry::removeTool (const juce::String& name)
{
    std::shared_ptr<const detail::RegisteredTool> removed;

    const auto changed = change (toolList, [&] (detail::RegistryEntries& entries)
    {
        // Looked up inside the change, so that the record retired below is the very one taken out,
        // even with other changes going on.
        const auto found = entries.tools.find (name);

        if (found == entries.tools.end())
            return false;

        // Kept before the erase, which drops this table's share of the record.
        removed = found->second;
        entries.tools.erase (found);
        return true;
    });

    // The record is set exactly when the change was made. It is retired after the new table is
    // published, to stop calls that had already looked it up.
    if (changed)
        removed->retire();

    return changed;
}

bool Registry::removeResource (const juce::String& uri)
{
    return change (resourceList, [&] (detail::RegistryEntries& changed) { return erase (changed.resources, uri); });
}

bool Registry::removeResourceTemplate (const juce::String& uriTemplate)
{
    return change (resourceList, [&] (detail::RegistryEntries& changed) { return erase (changed.templates, uriTemplate); });
}

bool Registry::removePrompt (const juce::String& name)
{
    return change (promptList, [&] (detail::RegistryEntries& changed) { return erase (changed.prompts, name); });
}

bool Registry::offersCompletions() const
{
    // Kept in a local so that the table outlives both loops, even if another thread publishes a
    // new one meanwhile.
    const auto snapshot = entries();

    for (const auto& [name, prompt] : snapshot->prompts)
        if (prompt->completer != nullptr)
            return true;

    for (const auto& [text, registered] : snapshot->templates)
        if (registered->resourceTemplate.completer != nullptr)
            return true;

    return false;
}

bool Registry::offersTasks() const
{
    const auto snapshot = entries();
    // Worked out on each call, so the answer turns false when the last tool that supports tasks is
    // removed, and Protocol::taskMethod then treats the tasks/ methods as unknown.
    return std::any_of (snapshot->tools.begin(), snapshot->tools.end(),
                        [] (const auto& entry) { return entry.second->operation.taskSupport != TaskSupport::none; });
}

TaskSupport Registry::taskSupport (const juce::String& toolName) const
{
    const auto snapshot = entries();
    const auto found = snapshot->tools.find (toolName);
    // An unknown name gives none rather than an error; the call itself refuses it through
    // toolNamed.
    return found != snapshot->tools.end() ? found->second->operation.taskSupport : TaskSupport::none;
}

//==============================================================================
Operation Registry::find (const juce::String& name) const
{
    // Returns a copy, so the host may keep or alter it without touching the registered tool.
    // Throws for an unknown name.
    return toolNamed (*entries(), name)->operation;
}

std::shared_ptr<const detail::RegisteredTool> Registry::admitted (const juce::String& name, const juce::var& arguments,
                                                                  const Context& context) const
{
    // The order matters: the tool must exist, then the context must have its capabilities, then
    // the arguments must fit the schema, and only then does the host's validator run. A validator
    // can therefore count on arguments of the declared form.
    auto tool = toolNamed (*entries(), name);
    const auto& operation = tool->operation;

    context.require (operation.requiredCapabilities);
    tool->input.check (arguments, rootPath());

    // Nothing it returns is read, so a validator refuses by throwing.
    if (operation.validator)
        operation.validator (arguments, context);

    return tool;
}

void Registry::prevalidate (const juce::String& name, const juce::var& arguments, const Context& context) const
{
    // Runs the checks of a real call and drops the tool: it returns quietly or throws, and no
    // handler runs.
    admitted (name, arguments, context);
}

ToolResult Registry::callTool (const juce::String& name, const juce::var& arguments, Context& context) const
{
    // Opened before the checks so that it covers the validator as well as the handler.
    const detail::ActiveContextScope executing (context);
    const auto tool = admitted (name, arguments, context);
    const auto& operation = tool->operation;
    // Asked again after the validator, which is host code and may take a while: a tool removed or
    // replaced in that time does not start.
    tool->checkStillOffered();
    // Starts here so that the time spent on the checks does not count against the tool's own
    // limit.
    const ToolDeadline deadline (context, operation.deadlineMs);

    // Comes before the handler. A tool with asksBeforeTask set is not begun as a task at this
    // point.
    if (operation.taskSupport != TaskSupport::none && ! operation.asksBeforeTask)
        context.beginTask();

    // A handler gives only the structure, which is wrapped here in a result that is not an error.
    // A contentHandler builds the whole result itself and may mark it as one.
    auto result = operation.handler ? ToolResult { {}, operation.handler (arguments, context), false, {} }
                                    : operation.contentHandler (arguments, context);

    // Two results go unchecked: one marked as an error, and one from a contentHandler that
    // declared no schema to check against.
    if (! (result.isError || (operation.contentHandler && operation.outputSchema.isVoid())))
        checkResult (*tool, result);

    if (! operation.structuredAsText)
        pointAtStructure (result);

    return result;
}

juce::var Registry::call (const juce::String& name, const juce::var& arguments, Context& context) const
{
    // Keeps only the structure. Content blocks and the isError mark are lost, so a caller that
    // needs them must use callTool.
    return callTool (name, arguments, context).structured;
}

Context* Registry::executingContext()
{
    return detail::activeContext();
}

//==============================================================================
juce::var Registry::tools (const juce::String& cursor) const
{
    // The descriptor was made at registration and is shared by reference between pages, so what
    // this returns must not be modified. The snapshot lives until the statement ends, which covers
    // the whole of page.
    return page (entries()->tools, cursor, "tools", [] (const detail::RegisteredTool& tool) { return tool.descriptor; });
}

juce::var Registry::resources (const juce::String& cursor) const
{
    // Unlike a tool's, these descriptions are built afresh for each page.
    return page (entries()->resources, cursor, "resources", describeResource);
}

juce::var Registry::resourceTemplates (const juce::String& cursor) const
{
    // Paged apart from resources: the cursor here is a template's text, not a URI.
    return page (entries()->templates, cursor, "resourceTemplates", describeTemplate);
}

juce::var Registry::prompts (const juce::String& cursor) const
{
    return page (entries()->prompts, cursor, "prompts", describePrompt);
}

} // namespace varnock::mcp
