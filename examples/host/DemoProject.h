// The demo content of the example host: a small in-memory project of named objects, and the
// tools, resources, templates, prompts and completions through which MCP clients work with it.

#pragma once

#include <McpCore.h>

#include <functional>
#include <map>

namespace varnock::host
{
    /** The URI of the resource that lists every object of the project. */
    inline constexpr const char* objectsUri = "project://objects";

    /** The URI of the resource that is a PNG picture of the project. */
    inline constexpr const char* pictureUri = "project://picture";

    /** The template of the resources that read one property of one object, as text. */
    inline constexpr const char* propertyTemplate = "project://objects/{object}/properties/{property}";

    /** An in-memory project: objects with a type, a name (the key) and a value.

        It has no lock of its own: the objects belong to the JUCE message thread, as a JUCE
        application's document does, and the handlers that run on the server's threads reach
        them there with runOnMessageThread, one at a time.
    */
    class DemoProject
    {
    public:
        /** Called with the URI of every resource a tool call has just changed. */
        using ChangeListener = std::function<void (const juce::String& uri)>;

        explicit DemoProject (ChangeListener onChangeIn);

        /** Adds the project's tools, its resources (the listing of the objects and the
            picture), the templates reading one object and one property of it, and the
            prompts, and declares the tool list changeable: add_macro adds tools while the
            registry is served. Turns logging on: export_project logs each of its steps. */
        void registerWith (mcp::Registry& registry);

        /** The URI of the resource that reads one object. */
        static juce::String objectUri (const juce::String& name);

    private:
        struct Object
        {
            juce::String type;
            juce::String value;
        };

        void addObjectTools (mcp::Registry& registry);
        void addFileAndSlowTools (mcp::Registry& registry);
        void addExportTool (mcp::Registry& registry);
        void addResources (mcp::Registry& registry);
        void addPictureAndProperties (mcp::Registry& registry);
        void addPrompts (mcp::Registry& registry);
        void addMacroTool (mcp::Registry& registry);

        /** Completes `argument` from the candidates, and the other argument, which names an
            object, from the project's object names. */
        mcp::Completer objectNamesOr (const juce::String& argument, const juce::StringArray& candidates);
        void confirmRemoval (const juce::String& name, mcp::Context& context);

        juce::var describe (const juce::String& name);
        juce::var listing();
        Object& existing (const juce::String& name);
        juce::var assignValue (const juce::String& name, const juce::String& value);
        juce::MemoryBlock picture() const;
        juce::String property (const juce::String& name, const juce::String& property) const;
        juce::StringArray objectNames() const;
        juce::var addMacro (mcp::Registry& registry, const juce::var& arguments);

        /** Throws a tool error unless the project has room for the value, in a new object or
            in place of the replaced one's value, so that every listing fits in one answer. */
        void requireRoom (const juce::String& value, const Object* replaced) const;
        void changed (const juce::StringArray& names);

        std::map<juce::String, Object> objects;
        juce::StringArray macros;   /**< the tools add_macro has added */
        ChangeListener onChange;
    };
}
