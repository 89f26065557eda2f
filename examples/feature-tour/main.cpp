// varnock-feature-tour: the features a creative application's MCP host offers, one block each,
// on a toy canvas of named layers. Between the "feature" and "end" lines of each block is all the
// code the feature takes; the README counts those lines beside what the TypeScript SDK's McpServer
// takes for the same. Serves on http://127.0.0.1:PORT/mcp (the bridge's token in
// --store DIRECTORY's record), or with --stdio on standard input and output.

#include <AssistantCore.h>
#include <McpServer.h>

#include <iostream>

using namespace varnock::mcp;

namespace
{
    /** The toy document: layers by name, each with a PNG. */
    class Canvas
    {
    public:
        juce::StringArray layers() const
        {
            const std::lock_guard<std::mutex> guard (lock);
            return names;
        }

        void remove (const juce::String& name)
        {
            const std::lock_guard<std::mutex> guard (lock);
            names.removeString (name);
        }

        void rename (const juce::String& from, const juce::String& to)
        {
            const std::lock_guard<std::mutex> guard (lock);
            names.set (names.indexOf (from), to);
        }

        juce::MemoryBlock png() const
        {
            juce::MemoryOutputStream bytes;
            juce::Base64::convertFromBase64 (bytes, "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR42mP4z8AAAAMBAQD3A0FDAAAAAElFTkSuQmCC");
            return bytes.getMemoryBlock();
        }

    private:
        mutable std::mutex lock;
        juce::StringArray names { "Background", "Sketch", "Ink" };
    };

    struct NoArguments { static void fields (Fields<NoArguments>&) {} };
    struct LayerName { juce::String name;
        static void fields (Fields<LayerName>& f) { f ("name", &LayerName::name, "The layer's name"); } };

    void offerTheTour (Registry& registry, Canvas& canvas)
    {
        // feature: an image result with a caption
        registry.add (typedTool ("snapshot", "The canvas as a PNG, with a caption", [&] (const NoArguments&)
        { return ToolResult { { Content::image (canvas.png(), "image/png"), Content::text ("The canvas at 100 %") }, {}, false, {} }; }));
        // end

        // feature: a long export that reports progress and can be cancelled
        struct Exported { int layers = 0; static void fields (Fields<Exported>& f) { f ("layers", &Exported::layers); } };
        registry.add (typedTool ("export", "Exports every layer", [&] (const NoArguments&, Context& context)
        {
            const auto layers = canvas.layers();
            for (int i = 0; i < layers.size(); ++i)
            {
                context.check();                // the client's cancellation and the deadline
                context.progress (i + 1, layers.size(), "Exported " + layers[i]);
            }
            return Exported { layers.size() };
        }));
        // end

        // feature: log messages to the client
        registry.setLogging (true);
        registry.add (typedTool ("audit", "Logs every layer", [&] (const NoArguments&, Context& context)
        {
            for (const auto& layer : canvas.layers())
                context.log (LogLevel::info, "Layer " + layer, "audit");
        }));
        // end

        // feature: a removal that asks the user to confirm it
        registry.add (typedTool ("remove_layer", "Removes a layer once the user confirms", [&] (const LayerName& layer, Context& context)
        {
            const auto form = schemas::object().required ("confirm", schemas::boolean());
            const auto answer = context.ask (ClientRequest::elicitation ("confirm", "Remove " + layer.name + "?", form));
            if (answer["action"] != juce::var ("accept") || answer["content"]["confirm"] != juce::var (true))
                throw ToolError (layer.name + " was kept: the user did not confirm");
            canvas.remove (layer.name);
        }));
        // end

        // feature: asking the client's model (sampling)
        registry.add (typedTool ("suggest_name", "Asks the client's model for a better layer name", [&] (const LayerName& layer, Context& context)
        {
            const auto question = object ({ { "type", "text" }, { "text", "A better name for the layer " + layer.name } });
            const auto reply = context.ask (ClientRequest::sampling ("name", object ({ { "maxTokens", 20 },
                { "messages", array ({ object ({ { "role", "user" }, { "content", question } }) }) } })));
            canvas.rename (layer.name, reply["content"]["text"].toString());
        }));
        // end

        // feature: a binary resource
        Resource thumbnail { "canvas://thumbnail", "Thumbnail", "The canvas as a PNG", {} };
        thumbnail.contentsReader = [&] (Context&) { return std::vector<ResourceContents> { ResourceContents::blob (canvas.png(), "image/png") }; };
        registry.add (thumbnail);
        // end

        // feature: a template resource, project://layers/{id}/thumbnail
        ResourceTemplate layerThumbnail { "project://layers/{id}/thumbnail", "Layer thumbnail", "One layer as a PNG", {} };
        layerThumbnail.contentsReader = [&] (const std::map<juce::String, juce::String>& values, Context&)
        {
            if (! canvas.layers().contains (values.at ("id")))
                throw Error (codes::unknownResource, "Unknown resource", {});
            return std::vector<ResourceContents> { ResourceContents::blob (canvas.png(), "image/png") };
        };
        registry.add (layerThumbnail);
        // end

        // feature: a prompt with arguments and completion
        Prompt critique { "critique", "Asks for a critique of a layer", {} };
        critique.arguments = { { "layer", "Layer", "The layer to critique", true } };
        critique.getter = [] (const std::map<juce::String, juce::String>& arguments, Context&)
        { return PromptResult { {}, { { "user", Content::text ("Critique the layer " + arguments.at ("layer")) } } }; };
        critique.completer = [&] (const CompletionRequest&, Context&)
        { return Completion { canvas.layers(), {}, false }; };
        registry.add (critique);
        // end

        // feature: the client's roots
        registry.add (typedTool ("open_folders", "Lists the folders the client works in", [] (const NoArguments&, Context& context)
        { return ToolResult { { Content::text (toCompactJson (context.ask (ClientRequest::roots ("roots"))["roots"])) }, {}, false, {} }; }));
        // end

        // feature: a result that links to a resource
        registry.add (typedTool ("find_thumbnail", "Links to the canvas thumbnail", [] (const NoArguments&)
        { return ToolResult { { Content::resourceLink ("canvas://thumbnail", "Thumbnail", "image/png") }, {}, false, {} }; }));
        // end

        // feature: titles, annotations and icons
        auto tidy = typedTool ("tidy", "Removes empty layers", [] (const NoArguments&) {});
        tidy.title = "Tidy the canvas";
        tidy.annotations.idempotent = true;
        tidy.icons.add ({ "https://example.com/tidy.png", "image/png", { "48x48" }, {} });
        registry.add (tidy);
        // end

        // feature: structured output with a schema
        struct Layers { std::vector<juce::String> names; static void fields (Fields<Layers>& f) { f ("names", &Layers::names, "Bottom first"); } };
        registry.add (typedTool ("list_layers", "The layers, bottom first", [&] (const NoArguments&)
        { const auto names = canvas.layers(); return Layers { { names.begin(), names.end() } }; }));
        // end
    }

    /** Tools that come and go with a plug-in: clients are told the tool list changed. */
    void loadPlugIn (Registry& registry, bool loaded)
    {
        // feature: tools that appear with a plug-in
        if (loaded)
            registry.replace (typedTool ("blur", "Blurs a layer (the blur plug-in)", [] (const LayerName&) {}));
        else
            registry.removeTool ("blur");
        // end
    }
}

int main (int argc, char* argv[])
{
    const juce::ScopedJuceInitialiser_GUI messageLoop;
    const juce::StringArray arguments (argv + 1, argc - 1);
    Registry registry;
    Canvas canvas;
    registry.setChangeable (Registry::toolList);
    offerTheTour (registry, canvas);
    loadPlugIn (registry, true);

    if (arguments.contains ("--stdio"))
    {
        // feature: serving on standard input and output
        return serveStdio (registry, StdioSettings().withAccess (Access::edit));
        // end
    }

    const auto store = arguments.indexOf ("--store");

    if (store < 0 || store + 1 >= arguments.size())
    {
        std::cerr << "Usage: varnock-feature-tour --store DIRECTORY | --stdio" << std::endl;
        return 2;
    }

    varnock::assistant::HostCredentials credentials (juce::File { arguments[store + 1] }, Access::edit);
    Server server (registry, credentials.permissions(), ServerSettings {});
    std::cout << "Listening on http://127.0.0.1:" << server.port() << "/mcp; Enter stops" << std::endl;
    std::cin.get();
    return 0;
}
