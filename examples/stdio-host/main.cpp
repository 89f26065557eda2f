// varnock-stdio-host: a few tools served to the MCP client that launched the process, on its
// standard input and output: a greeting, a slow count that reports its progress and can be
// cancelled, a question put to the user, and a tool that adds a tool (a list change).

#include <McpServer.h>

#include <thread>

using namespace varnock::mcp;

namespace
{
    Operation tool (const juce::String& name, const juce::String& description, juce::var inputSchema,
                    std::function<juce::var (const juce::var&, Context&)> handler)
    {
        Operation operation;
        operation.name = name;
        operation.description = description;
        operation.inputSchema = std::move (inputSchema);
        operation.outputSchema = openObjectSchema();
        operation.handler = std::move (handler);
        return operation;
    }

    Operation greet()
    {
        return tool ("greet", "Says hello to someone", schema (object ({ { "name", stringSchema() } }), array ({ "name" })),
                     [] (const juce::var& arguments, Context&)
                     { return object ({ { "greeting", "Hello, " + arguments["name"].toString() } }); });
    }

    /** Counts to `to`, a step every 50 ms, telling the client each step; a cancellation ends it. */
    Operation countSlowly()
    {
        return tool ("count_slowly", "Counts slowly, reporting progress", schema (object ({ { "to", integerSchema (1, 1000) } }), array ({ "to" })),
                     [] (const juce::var& arguments, Context& context)
                     {
                         const auto to = (int) arguments["to"];

                         for (int step = 1; step <= to; ++step)
                         {
                             std::this_thread::sleep_for (std::chrono::milliseconds (50));
                             context.check();
                             context.progress (step, to, "step " + juce::String (step));
                         }

                         return object ({ { "counted", to } });
                     });
    }

    Operation askName()
    {
        return tool ("ask_name", "Asks the user for a name", schema (object ({}), array ({})),
                     [] (const juce::var&, Context& context)
                     {
                         const auto requested = schema (object ({ { "name", stringSchema() } }), array ({ "name" }));
                         const auto answer = context.ask (ClientRequest::elicitation ("name", "Who are you?", requested));
                         return object ({ { "action", answer["action"] }, { "name", answer["content"]["name"] } });
                     });
    }

    Operation addTool (Registry& registry)
    {
        return tool ("add_tool", "Adds a greeting tool of the given name",
                     schema (object ({ { "name", stringSchema() } }), array ({ "name" })),
                     [&registry] (const juce::var& arguments, Context&)
                     {
                         auto added = greet();
                         added.name = arguments["name"].toString();
                         registry.replace (added);
                         return object ({ { "added", added.name } });
                     });
    }
}

int main()
{
    Registry registry;
    registry.setChangeable (Registry::toolList);

    for (auto operation : { greet(), countSlowly(), askName(), addTool (registry) })
        registry.add (operation);

    auto settings = StdioSettings().withAccess (Access::edit);
    settings.name = "Stdio Example Host";
    settings.version = "0.1.0";
    return serveStdio (registry, settings);
}
