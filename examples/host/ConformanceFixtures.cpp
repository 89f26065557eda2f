#include "ConformanceFixtures.h"

namespace varnock::host
{
using namespace varnock::mcp;

namespace
{
    /** Every fixture answers {"text": ...}. MCP clients accept only object output schemas, so
        the structure is declared rather than left open with anySchema(). */
    juce::var textResultSchema()
    {
        return schema (object ({ { "text", stringSchema() } }), array ({ "text" }));
    }

    Operation fixtureTool (const juce::String& name, const juce::String& description,
                           std::function<juce::var (const juce::var&, Context&)> handler)
    {
        Operation operation;
        operation.name = name;
        operation.description = description;
        operation.inputSchema = schema (object ({}), array ({}));
        operation.outputSchema = textResultSchema();
        operation.requiredCapabilities = Capability::read;
        operation.handler = std::move (handler);
        return operation;
    }

    std::function<juce::var (const juce::var&, Context&)> answering (const juce::String& text)
    {
        return [text] (const juce::var&, Context&) { return object ({ { "text", text } }); };
    }

    Resource textResource (const juce::String& uri, const juce::String& name, const juce::String& text)
    {
        Resource resource;
        resource.uri = uri;
        resource.name = name;
        resource.description = name;
        resource.reader = [text] (Context&) { return object ({ { "text", text } }); };
        return resource;
    }
}

void registerConformanceFixtures (Registry& registry)
{
    registry.add (fixtureTool ("test_simple_text", "Returns a simple text result",
                               answering ("This is a simple text response for testing.")));
    registry.add (fixtureTool ("test_error_handling", "Always fails with an error result",
                               [] (const juce::var&, Context&) -> juce::var
                               { throw Error (codes::transportFailure, "This tool intentionally returns an error for testing", {}); }));
    registry.add (fixtureTool ("test_tool_with_progress", "Completes at once; reports no progress",
                               answering ("Progress tool completed")));
    registry.add (fixtureTool ("test_streaming_elicitation", "Completes without asking the client anything",
                               answering ("Completed without elicitation")));
    registry.add (fixtureTool ("test_logging_tool", "Completes without log messages", answering ("Logging tool completed")));

    registry.add (textResource ("test://static-text", "Static text resource", "This is the content of the static text resource."));
    registry.add (textResource ("test://watched-resource", "Watched resource", "Watched resource content"));

    Prompt prompt;
    prompt.name = "test_simple_prompt";
    prompt.description = "A simple prompt without arguments";
    prompt.text = "This is a simple prompt for testing.";
    registry.add (prompt);
}
}
