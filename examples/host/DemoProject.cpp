#include "DemoProject.h"

#include <McpServer.h>

#include <zlib.h>

#include <algorithm>
#include <thread>
#include <vector>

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

    /** Macros are tools every client sees, kept until the host stops. */
    constexpr int maxMacros = 16;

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

    void requireValidName (const juce::String& name, const char* what = "object")
    {
        if (! isValidName (name))
            throw Error (codes::invalidParams, "Invalid " + juce::String (what) + " name: " + name, {});
    }

    const juce::StringArray propertyNames { "name", "type", "value" };
    const juce::StringArray styles { "brief", "detailed" };

    /** The candidates that begin with what the user has typed so far, whatever its case. */
    Completion completing (const juce::StringArray& candidates, const juce::String& typed)
    {
        Completion completion;

        for (const auto& candidate : candidates)
            if (candidate.startsWithIgnoreCase (typed))
                completion.values.add (candidate);

        return completion;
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
    auto onMessageThread (Context& context, Work&& work)
    {
        decltype (work()) result {};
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

    //==============================================================================
    /** An 8-bit RGB picture drawn with filled rectangles. */
    struct Picture
    {
        Picture (int widthIn, int heightIn, juce::uint32 background)
            : width (widthIn), height (heightIn), pixels ((size_t) (widthIn * heightIn * 3))
        {
            fill (0, 0, width, height, background);
        }

        void fill (int x, int y, int w, int h, juce::uint32 rgb)
        {
            for (int row = y; row < std::min (y + h, height); ++row)
            {
                for (int column = x; column < std::min (x + w, width); ++column)
                {
                    auto* pixel = &pixels[(size_t) ((row * width + column) * 3)];
                    pixel[0] = (uint8_t) (rgb >> 16);
                    pixel[1] = (uint8_t) (rgb >> 8);
                    pixel[2] = (uint8_t) rgb;
                }
            }
        }

        int width, height;
        std::vector<uint8_t> pixels;
    };

    void appendBigEndian (juce::MemoryBlock& bytes, juce::uint32 value)
    {
        const uint8_t big[] = { (uint8_t) (value >> 24), (uint8_t) (value >> 16), (uint8_t) (value >> 8), (uint8_t) value };
        bytes.append (big, sizeof (big));
    }

    /** A chunk: its data's length, its type and data, and the CRC-32 of type and data. */
    void appendChunk (juce::MemoryBlock& png, const char* type, const juce::MemoryBlock& data)
    {
        juce::MemoryBlock typed (type, 4);
        typed.append (data.getData(), data.getSize());
        appendBigEndian (png, (juce::uint32) data.getSize());
        png.append (typed.getData(), typed.getSize());
        appendBigEndian (png, (juce::uint32) crc32 (0, static_cast<const Bytef*> (typed.getData()), (uInt) typed.getSize()));
    }

    /** The host builds JUCE without juce_graphics, so it writes its PNG itself: 8-bit RGB, no
        interlace, each scanline unfiltered (filter type 0), all of them deflated into one IDAT. */
    juce::MemoryBlock pngOf (const Picture& picture)
    {
        const auto rowBytes = (size_t) picture.width * 3;
        std::vector<uint8_t> scanlines;
        scanlines.reserve ((rowBytes + 1) * (size_t) picture.height);

        for (int row = 0; row < picture.height; ++row)
        {
            const auto* first = picture.pixels.data() + (size_t) row * rowBytes;
            scanlines.push_back (0);
            scanlines.insert (scanlines.end(), first, first + rowBytes);
        }

        auto deflatedSize = compressBound ((uLong) scanlines.size());
        juce::MemoryBlock deflated (deflatedSize);

        if (compress2 (static_cast<Bytef*> (deflated.getData()), &deflatedSize, scanlines.data(), (uLong) scanlines.size(),
                       Z_BEST_COMPRESSION) != Z_OK)
            throw Error (codes::internalError, "Cannot compress the picture", {});

        deflated.setSize (deflatedSize);

        juce::MemoryBlock header;
        appendBigEndian (header, (juce::uint32) picture.width);
        appendBigEndian (header, (juce::uint32) picture.height);
        const uint8_t format[] = { 8, 2, 0, 0, 0 };   // bit depth, RGB, deflate, adaptive filters, no interlace
        header.append (format, sizeof (format));

        const uint8_t signature[] = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n' };
        juce::MemoryBlock png (signature, sizeof (signature));
        appendChunk (png, "IHDR", header);
        appendChunk (png, "IDAT", deflated);
        appendChunk (png, "IEND", {});
        return png;
    }

    /** The picture of the project: one bar an object, in the order of their names, each as
        long as its value (4 pixels a character, up to the width) in the colour of its type,
        or in its own for a colour object whose value is #rrggbb. */
    constexpr int pictureWidth = 128, pictureMargin = 4, rowHeight = 10, barHeight = 6;
    constexpr juce::uint32 pictureBackground = 0xf0f0f0;

    juce::uint32 barColour (const juce::String& type, const juce::String& value)
    {
        if (type == "colour" && value.length() == 7 && value.startsWithChar ('#')
            && value.substring (1).containsOnly ("0123456789abcdefABCDEF"))
            return (juce::uint32) value.substring (1).getHexValue32();

        return type == "number" ? 0xfb8c00 : type == "colour" ? 0x808080 : 0x4285f4;
    }

    int barLength (const juce::String& value)
    {
        return std::clamp (value.length() * 4, 4, pictureWidth - 2 * pictureMargin);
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
    addExportTool (registry);
    addResources (registry);
    addPictureAndProperties (registry);
    addPrompts (registry);
    addMacroTool (registry);
    registry.setChangeable (registry.changeable() | Registry::toolList);
    registry.setLogging (true);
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

juce::var DemoProject::assignValue (const juce::String& name, const juce::String& value)
{
    auto& found = existing (name);
    requireRoom (value, &found);
    found.value = value;
    changed ({ name });
    return describe (name);
}

juce::MemoryBlock DemoProject::picture() const
{
    Picture drawn (pictureWidth, pictureMargin + rowHeight * (int) objects.size(), pictureBackground);
    int top = pictureMargin;

    for (const auto& [name, drawnObject] : objects)
    {
        drawn.fill (pictureMargin, top, barLength (drawnObject.value), barHeight, barColour (drawnObject.type, drawnObject.value));
        top += rowHeight;
    }

    return pngOf (drawn);
}

juce::String DemoProject::property (const juce::String& name, const juce::String& propertyName) const
{
    const auto found = objects.find (name);

    if (found != objects.end())
    {
        if (propertyName == "name")  return name;
        if (propertyName == "type")  return found->second.type;
        if (propertyName == "value") return found->second.value;
    }

    throw Error (codes::unknownResource, "Unknown resource", {});
}

juce::StringArray DemoProject::objectNames() const
{
    juce::StringArray names;

    for (const auto& entry : objects)
        names.add (entry.first);

    return names;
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

    onChange (pictureUri);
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
    { return onMessageThread (context, [&] { return assignValue (arguments["name"], arguments["value"]); }); };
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
        const auto name = arguments["name"].toString();

        if (context.clientSupports ("elicitation"))
            confirmRemoval (name, context);

        return onMessageThread (context, [&]
        {
            const auto removed = describe (name);
            objects.erase (name);
            changed ({ name });
            return removed;
        });
    };
    registry.add (remove);
}

/** Asks the user to confirm the removal of an object that exists, off the message thread, and
    throws the tool's failure unless they accept with confirm ticked. A stateless client's
    round runs the handler again from its start, so the removal comes only after this. */
void DemoProject::confirmRemoval (const juce::String& name, Context& context)
{
    onMessageThread (context, [&] { return describe (name); });

    const auto confirm = object ({ { "type", "boolean" }, { "title", "Remove " + name }, { "description", "The removal cannot be undone" } });
    const auto form = object ({ { "type", "object" }, { "properties", object ({ { "confirm", confirm } }) }, { "required", array ({ "confirm" }) } });
    const auto answer = context.ask (ClientRequest::elicitation ("confirm", "Remove the object " + name + " for good?", form));
    const auto& confirmed = answer["content"]["confirm"];

    if (answer["action"] != juce::var ("accept") || ! confirmed.isBool() || ! (bool) confirmed)
        throw Error (codes::transportFailure, "Nothing was removed: the removal of " + name + " was not confirmed", {});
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

void DemoProject::addExportTool (Registry& registry)
{
    Operation exporter;
    exporter.name = "export_project";
    exporter.title = "Export the project";
    exporter.description = "Exports a copy of every object, taking stepMs for each, and tells its progress and logs a line "
                           "an object meanwhile; stops when cancelled or out of time";
    exporter.inputSchema = schema (object ({ { "stepMs", integerSchema (1, 1000) } }), array ({ "stepMs" }));
    exporter.outputSchema = schema (object ({ { "objects", object ({ { "type", "array" }, { "items", objectSchema() } }) } }),
                                    array ({ "objects" }));
    exporter.requiredCapabilities = Capability::read;
    exporter.reversible = true;   // it changes nothing
    // The copy is taken at once on the message thread, as an application exports a document
    // that its user goes on editing; the steps then run on the caller's thread, with the
    // message thread free for other work.
    exporter.handler = [this] (const juce::var& arguments, Context& context)
    {
        const auto copy = onMessageThread (context, [this] { return listing(); });
        const auto& items = *copy["objects"].getArray();
        const int stepMs = arguments["stepMs"];

        for (int step = 0; step < items.size(); ++step)
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (stepMs));
            context.check();

            const auto name = items[step]["name"].toString();
            context.progress (step + 1, items.size(), "Exported " + name);
            context.log (LogLevel::info, "Exported " + name + " (" + items[step]["type"].toString() + ")", "export_project");
        }

        return copy;
    };
    registry.add (exporter);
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

void DemoProject::addPictureAndProperties (Registry& registry)
{
    Operation draw;
    draw.name = "draw_project";
    draw.title = "Picture of the project";
    draw.description = "Draws the project as a small PNG picture, one bar an object in the colour of its type, "
                       "and links the resource that lists the objects";
    draw.inputSchema = schema (object ({}), array ({}));
    draw.requiredCapabilities = Capability::read;
    draw.reversible = true;   // it changes nothing
    draw.contentHandler = [this] (const juce::var&, Context& context)
    {
        ToolResult result;
        result.content.push_back (Content::image (onMessageThread (context, [this] { return picture(); }), "image/png"));
        result.content.push_back (Content::resourceLink (objectsUri, "Project objects", "application/json"));
        return result;
    };
    registry.add (draw);

    Resource drawn;
    drawn.uri = pictureUri;
    drawn.name = "Project picture";
    drawn.description = "The project drawn as draw_project draws it";
    drawn.mimeType = "image/png";
    drawn.contentsReader = [this] (Context& context)
    {
        return std::vector<ResourceContents> { ResourceContents::blob (onMessageThread (context, [this] { return picture(); }), "image/png") };
    };
    registry.add (drawn);

    ResourceTemplate properties;
    properties.uriTemplate = propertyTemplate;
    properties.name = "Object property";
    properties.description = "One property of one object of the project (its name, type or value), as text";
    properties.mimeType = "text/plain";
    properties.contentsReader = [this] (const std::map<juce::String, juce::String>& values, Context& context)
    {
        const auto text = onMessageThread (context, [&] { return property (values.at ("object"), values.at ("property")); });
        return std::vector<ResourceContents> { ResourceContents::text (text) };
    };
    properties.completer = objectNamesOr ("property", propertyNames);
    registry.add (properties);
}

Completer DemoProject::objectNamesOr (const juce::String& argument, const juce::StringArray& candidates)
{
    return [this, argument, candidates] (const CompletionRequest& request, Context& context)
    {
        if (request.argument == argument)
            return completing (candidates, request.value);

        return completing (onMessageThread (context, [this] { return objectNames(); }), request.value);
    };
}

void DemoProject::addPrompts (Registry& registry)
{
    Prompt review;
    review.name = "review_project";
    review.description = "Asks for a review of the project's object names";
    review.text = "Read the resource project://objects, then suggest clearer names for the objects whose "
                  "names do not say what they hold, and rename them with rename_object if I agree.";
    registry.add (review);

    Prompt describeObject;
    describeObject.name = "describe_object";
    describeObject.title = "Describe an object";
    describeObject.description = "Asks for a description of one object, which the conversation already holds";
    describeObject.arguments = { { "object", "Object", "The name of the object to describe", true },
                                 { "style", "Style", "brief (the default) or detailed", false } };
    describeObject.getter = [this] (const std::map<juce::String, juce::String>& arguments, Context& context)
    {
        const auto name = arguments.at ("object");
        const auto style = arguments.count ("style") != 0 ? arguments.at ("style") : styles[0];

        if (! styles.contains (style))
            throw Error (codes::invalidParams, "Unknown style: " + style, {});

        // The assistant's turn holds the object as project://objects/<name> reads it, so that
        // the model need not read it first.
        auto read = ResourceContents::text (toCompactJson (onMessageThread (context, [&] { return describe (name); })), "application/json");
        read.uri = objectUri (name);

        const auto ask = style == "brief" ? "in one sentence: what it holds and what it may be for."
                                          : "in a short paragraph: what it holds, what it may be for, and a clearer name "
                                            "if its name does not say what it holds.";
        PromptResult result;
        result.messages.push_back ({ "user", Content::text ("Describe the object " + name + " of the project " + ask) });
        result.messages.push_back ({ "assistant", Content::embedded (read) });
        return result;
    };
    describeObject.completer = objectNamesOr ("style", styles);
    registry.add (describeObject);
}

void DemoProject::addMacroTool (Registry& registry)
{
    Operation add;
    add.name = "add_macro";
    add.title = "Add a macro";
    add.description = "Adds a tool of the given name that sets an object to the given value in one call; "
                      "the project holds at most 16 macros, kept until the host stops";
    add.inputSchema = schema (object ({ { "name", stringSchema() }, { "object", stringSchema() }, { "value", stringSchema() } }),
                              array ({ "name", "object", "value" }));
    add.outputSchema = schema (object ({ { "tool", stringSchema() } }), array ({ "tool" }));
    add.requiredCapabilities = Capability::read | Capability::edit;
    add.annotations.destructive = false;   // nothing removes a macro, but adding one takes nothing away
    add.validator = [] (const juce::var& arguments, const Context&) { requireValidName (arguments["name"], "tool"); };
    add.handler = [this, &registry] (const juce::var& arguments, Context& context)
    { return onMessageThread (context, [&] { return addMacro (registry, arguments); }); };
    registry.add (add);
}

juce::var DemoProject::addMacro (Registry& registry, const juce::var& arguments)
{
    const auto name = arguments["name"].toString(), objectName = arguments["object"].toString(), value = arguments["value"].toString();
    existing (objectName);

    if (macros.size() >= maxMacros)
        throw Error (codes::transportFailure, "The project holds at most 16 macros", {});

    auto macro = objectTool (name, "Sets the object " + objectName + " to the value add_macro was given; setting the old value undoes it",
                             object ({}), array ({}));
    macro.handler = [this, objectName, value] (const juce::var&, Context& context)
    { return onMessageThread (context, [&] { return assignValue (objectName, value); }); };

    // The schemas are fixed, so a refusal can only be a name that is taken.
    try
    {
        registry.add (std::move (macro));
    }
    catch (const Error&)
    {
        throw Error (codes::invalidParams, "Tool already exists: " + name, {});
    }

    macros.add (name);
    return object ({ { "tool", name } });
}
}
