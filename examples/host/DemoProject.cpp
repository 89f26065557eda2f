#include "DemoProject.h"

#include <McpServer.h>

#include <thread>

namespace varnock::host
{
using namespace varnock::mcp;

namespace
{
    constexpr size_t maxFileBytes = 64 * 1024;

    /** list_objects and the project://objects resource send every object in one answer, and
        the bridge takes at most 1 MiB a line. A tool result carries the listing twice, as
        structured content and as JSON text inside a string (where every quote and backslash
        of it doubles), so the listing must stay well below a third of that. Values are
        measured as JSON text, in which a character outside ASCII takes 6 or 12 bytes. */
    constexpr size_t maxObjects = 64, maxValuesBytes = 256 * 1024;

    size_t jsonSize (const juce::String& value)
    {
        return toCompactJson (value).getNumBytesAsUTF8();
    }

    juce::var typeSchema()
    {
        return object ({ { "type", "string" }, { "enum", array ({ "text", "number", "colour" }) } });
    }

    juce::var objectSchema()
    {
        return schema (object ({ { "type", typeSchema() }, { "name", stringSchema() }, { "value", stringSchema() } }),
                       array ({ "type", "name", "value" }));
    }

    /** Names become the last segment of a resource URI, so they must not hold "/", "?" or "#". */
    bool isValidName (const juce::String& name)
    {
        return name.isNotEmpty() && name.length() <= 64
            && name.containsOnly ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.");
    }

    void requireValidName (const juce::String& name)
    {
        if (! isValidName (name))
            throw Error (codes::invalidParams, "Invalid object name: " + name, {});
    }

    /** A file the tool cannot take (missing, special, too large) is the tool's failure, which
        the model reads as its result; a refused path keeps its access error. */
    juce::MemoryBlock readProjectFile (const juce::String& path, const Context& context)
    {
        try
        {
            return readApprovedFile (juce::File (path), maxFileBytes, context);
        }
        catch (const Error& e)
        {
            if (e.code == codes::invalidParams)
                throw Error (codes::transportFailure, "Not a readable text file of at most 64 KiB: " + path, {});

            throw;
        }
    }

    /** The text goes to the client as a JSON string, which cannot carry bytes that are not
        UTF-8, and NUL would cut JUCE's String short: such a file is refused, not mangled. */
    juce::String textOf (const juce::MemoryBlock& bytes, const juce::String& path)
    {
        const auto text = strictUtf8Text ({ static_cast<const char*> (bytes.getData()), bytes.getSize() });

        if (! text.has_value())
            throw Error (codes::transportFailure, "Not a UTF-8 text file: " + path, {});

        // As File::loadFileAsString reads it: a leading byte order mark is dropped.
        return text->startsWithChar (0xfeff) ? text->substring (1) : *text;
    }

    /** The project's objects belong to the message thread, as a JUCE application's document
        does: every handler reads or changes them there, one at a time. */
    template <typename Work>
    juce::var onMessageThread (Context& context, Work&& work)
    {
        juce::var result;
        runOnMessageThread (context, [&] { result = work(); });
        return result;
    }

    Operation objectTool (const juce::String& name, const juce::String& description, const juce::var& properties,
                          const juce::var& required)
    {
        Operation operation;
        operation.name = name;
        operation.description = description;
        operation.inputSchema = schema (properties, required);
        operation.outputSchema = objectSchema();
        operation.requiredCapabilities = Capability::read | Capability::edit;
        operation.reversible = true;
        return operation;
    }
}

//==============================================================================
DemoProject::DemoProject (ChangeListener onChangeIn)
    : objects ({ { "greeting", { "text", "Hello from the example host" } }, { "answer", { "number", "42" } } }),
      onChange (std::move (onChangeIn))
{
}

juce::String DemoProject::objectUri (const juce::String& name)
{
    return juce::String (objectsUri) + "/" + name;
}

void DemoProject::registerWith (Registry& registry)
{
    addObjectTools (registry);
    addFileAndSlowTools (registry);
    addResources (registry);

    Prompt prompt;
    prompt.name = "review_project";
    prompt.description = "Asks for a review of the project's object names";
    prompt.text = "Read the resource project://objects, then suggest clearer names for the objects whose "
                  "names do not say what they hold, and rename them with rename_object if I agree.";
    registry.add (prompt);
}

//==============================================================================
juce::var DemoProject::describe (const juce::String& name)
{
    const auto& found = existing (name);
    return object ({ { "type", found.type }, { "name", name }, { "value", found.value } });
}

juce::var DemoProject::listing()
{
    juce::Array<juce::var> items;

    for (const auto& entry : objects)
        items.add (describe (entry.first));

    return object ({ { "objects", items } });
}

DemoProject::Object& DemoProject::existing (const juce::String& name)
{
    const auto found = objects.find (name);

    if (found == objects.end())
        throw Error (codes::invalidParams, "Unknown object: " + name, {});

    return found->second;
}

void DemoProject::requireRoom (const juce::String& value, const Object* replaced) const
{
    if (replaced == nullptr && objects.size() >= maxObjects)
        throw Error (codes::transportFailure, "The project is full: it holds at most 64 objects", {});

    size_t total = jsonSize (value);

    for (const auto& entry : objects)
        if (&entry.second != replaced)
            total += jsonSize (entry.second.value);

    if (total > maxValuesBytes)
        throw Error (codes::transportFailure, "The project is full: its values take at most 256 KiB as JSON text", {});
}

void DemoProject::changed (const juce::StringArray& names)
{
    onChange (objectsUri);

    for (const auto& name : names)
        onChange (objectUri (name));
}

//==============================================================================
void DemoProject::addObjectTools (Registry& registry)
{
    Operation list;
    list.name = "list_objects";
    list.description = "Lists every object of the project with its type and value";
    list.inputSchema = schema (object ({}), array ({}));
    list.outputSchema = schema (object ({ { "objects", object ({ { "type", "array" }, { "items", objectSchema() } }) } }),
                                array ({ "objects" }));
    list.requiredCapabilities = Capability::read;
    list.handler = [this] (const juce::var&, Context& context) { return onMessageThread (context, [this] { return listing(); }); };
    registry.add (list);

    auto create = objectTool ("create_object", "Creates an object (the project holds at most 64, with values of 256 KiB in all); remove_object undoes it",
                              object ({ { "type", typeSchema() }, { "name", stringSchema() }, { "value", stringSchema() } }),
                              array ({ "type", "name", "value" }));
    create.validator = [] (const juce::var& arguments, const Context&) { requireValidName (arguments["name"]); };
    create.handler = [this] (const juce::var& arguments, Context& context)
    {
        return onMessageThread (context, [&]
        {
            const auto name = arguments["name"].toString();

            if (objects.count (name) != 0)
                throw Error (codes::invalidParams, "Object already exists: " + name, {});

            requireRoom (arguments["value"], nullptr);

            objects.emplace (name, Object { arguments["type"], arguments["value"] });
            changed ({ name });
            return describe (name);
        });
    };
    registry.add (create);

    auto setValue = objectTool ("set_value", "Sets the value of an object; setting the old value undoes it",
                                object ({ { "name", stringSchema() }, { "value", stringSchema() } }), array ({ "name", "value" }));
    setValue.handler = [this] (const juce::var& arguments, Context& context)
    {
        return onMessageThread (context, [&]
        {
            const auto name = arguments["name"].toString();
            auto& found = existing (name);
            requireRoom (arguments["value"], &found);
            found.value = arguments["value"];
            changed ({ name });
            return describe (name);
        });
    };
    registry.add (setValue);

    auto rename = objectTool ("rename_object", "Gives an object a new name; renaming it back undoes it",
                              object ({ { "name", stringSchema() }, { "newName", stringSchema() } }), array ({ "name", "newName" }));
    rename.validator = [] (const juce::var& arguments, const Context&) { requireValidName (arguments["newName"]); };
    rename.handler = [this] (const juce::var& arguments, Context& context)
    {
        return onMessageThread (context, [&]
        {
            const auto name = arguments["name"].toString(), newName = arguments["newName"].toString();
            const auto moved = existing (name);

            if (! objects.emplace (newName, moved).second)
                throw Error (codes::invalidParams, "Object already exists: " + newName, {});

            objects.erase (name);
            changed ({ name, newName });
            return describe (newName);
        });
    };
    registry.add (rename);

    auto remove = objectTool ("remove_object", "Removes an object for good", object ({ { "name", stringSchema() } }),
                              array ({ "name" }));
    remove.requiredCapabilities |= Capability::extended;
    remove.reversible = false;
    remove.handler = [this] (const juce::var& arguments, Context& context)
    {
        return onMessageThread (context, [&]
        {
            const auto name = arguments["name"].toString();
            const auto removed = describe (name);
            objects.erase (name);
            changed ({ name });
            return removed;
        });
    };
    registry.add (remove);
}

void DemoProject::addFileAndSlowTools (Registry& registry)
{
    Operation readFile;
    readFile.name = "read_file";
    readFile.description = "Reads a text file of at most 64 KiB from an approved folder";
    readFile.inputSchema = schema (object ({ { "path", stringSchema() } }), array ({ "path" }));
    readFile.outputSchema = schema (object ({ { "path", stringSchema() }, { "text", anySchema() } }), array ({ "path", "text" }));
    readFile.requiredCapabilities = Capability::read | Capability::files;
    readFile.reversible = true;   // reading changes nothing, so nothing is left to undo
    readFile.openWorld = true;
    readFile.handler = [] (const juce::var& arguments, Context& context)
    {
        // Relative paths would resolve against the host's working directory, which no client knows.
        const auto path = arguments["path"].toString();

        if (! juce::File::isAbsolutePath (path))
            throw Error (codes::invalidParams, "The path must be absolute", {});

        return object ({ { "path", path }, { "text", textOf (readProjectFile (path, context), path) } });
    };
    registry.add (readFile);

    Operation count;
    count.name = "count_slowly";
    count.description = "Counts up to a number, one step at a time; stops when cancelled or out of time";
    count.inputSchema = schema (object ({ { "steps", integerSchema (1, 600) }, { "stepMs", integerSchema (1, 1000) } }),
                                array ({ "steps", "stepMs" }));
    count.outputSchema = schema (object ({ { "counted", integerSchema (1, 600) } }), array ({ "counted" }));
    count.requiredCapabilities = Capability::read;
    count.handler = [] (const juce::var& arguments, Context& context)
    {
        const int steps = arguments["steps"];

        for (int step = 0; step < steps; ++step)
        {
            context.check();
            std::this_thread::sleep_for (std::chrono::milliseconds ((int) arguments["stepMs"]));
        }

        return object ({ { "counted", steps } });
    };
    registry.add (count);

    Operation busy;
    busy.name = "busy_interface";
    busy.description = "Keeps the host's message thread busy for a while, as a slow redraw or a modal dialog would, "
                       "and answers when it is done; calls that need the thread wait meanwhile, or give up when "
                       "cancelled or out of time";
    busy.inputSchema = schema (object ({ { "ms", integerSchema (1, 10000) } }), array ({ "ms" }));
    busy.outputSchema = schema (object ({ { "busyMs", integerSchema (1, 10000) } }), array ({ "busyMs" }));
    busy.requiredCapabilities = Capability::read;
    busy.reversible = true;   // it changes nothing
    // The busy time is the caller's work on the message thread, so it takes its turn with the
    // work of other clients: one client asking for minutes of it cannot keep others waiting.
    busy.handler = [] (const juce::var& arguments, Context& context)
    {
        const int ms = arguments["ms"];
        runOnMessageThread (context, [ms] { std::this_thread::sleep_for (std::chrono::milliseconds (ms)); });
        return object ({ { "busyMs", ms } });
    };
    registry.add (busy);
}

void DemoProject::addResources (Registry& registry)
{
    Resource all;
    all.uri = objectsUri;
    all.name = "Project objects";
    all.description = "Every object of the project with its type and value";
    all.reader = [this] (Context& context) { return onMessageThread (context, [this] { return listing(); }); };
    registry.add (all);

    ResourceTemplate one;
    one.uriTemplate = objectUri ("{name}");
    one.name = "Project object";
    one.description = "One object of the project, by name";
    one.reader = [this] (const juce::String& name, Context& context)
    {
        return onMessageThread (context, [&]
        {
            if (objects.count (name) == 0)
                throw Error (codes::unknownResource, "Unknown resource", {});

            return describe (name);
        });
    };
    registry.add (one);
}
}
