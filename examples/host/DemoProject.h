// The demo content of the example host: a small in-memory project of named objects, and the
// tools, resources, template and prompt through which MCP clients work with it.

#pragma once

#include <McpCore.h>

#include <functional>
#include <map>

namespace varnock::host
{
    /** The URI of the resource that lists every object of the project. */
    inline constexpr const char* objectsUri = "project://objects";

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

        /** Adds the project's tools, the resource listing the objects, the template reading
            one object, and the prompt. */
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
        void addResources (mcp::Registry& registry);

        juce::var describe (const juce::String& name);
        juce::var listing();
        Object& existing (const juce::String& name);

        /** Throws a tool error unless the project has room for the value, in a new object or
            in place of the replaced one's value, so that every listing fits in one answer. */
        void requireRoom (const juce::String& value, const Object* replaced) const;
        void changed (const juce::StringArray& names);

        std::map<juce::String, Object> objects;
        ChangeListener onChange;
    };
}
