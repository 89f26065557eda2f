// The conformance fixtures of the example host (--conformance-fixtures) as the public MCP
// conformance suite meets them: the shapes its scenarios check, over raw HTTP.

#include "HostTesting.h"

#include <JsonText.h>

#include <gtest/gtest.h>

namespace varnock::test
{
namespace
{
    using mcp::object;

    class ConformanceFixtures : public ::testing::Test
    {
    protected:
        /** The result of one request in the session; void when it was answered with an error. */
        juce::var resultOf (const juce::String& method, const juce::var& params)
        {
            const auto request = postRequest (host.port(), token, message (2, method, params), sessionHeaders (session));
            return mcp::parseBounded (juce::String (split (roundTrip (host.port(), request)).body))["result"];
        }

        HostProcess host { { "--conformance-fixtures" } };
        const std::string token = host.token();
        const std::string session = openSession (host.port(), token);
    };

    /** A successful tool result: the structure as a text block and as structured content. */
    std::string textResult (const juce::String& text)
    {
        return normalisedJson (R"({"content": [{"type": "text", "text": "{\r\n  \"text\": \")" + text
                               + R"(\"\r\n}"}], "structuredContent": {"text": ")" + text + R"("}, "isError": false})");
    }
}

// MCP clients validate tools/list against the protocol's schema, which allows only object
// output schemas; one open schema makes the whole listing unreadable to them.
TEST_F (ConformanceFixtures, EveryListedToolDeclaresAnObjectOutputSchema)
{
    const auto tools = resultOf ("tools/list", object ({}))["tools"];
    ASSERT_TRUE (tools.isArray());
    juce::StringArray withoutObjectSchema;

    for (const auto& tool : *tools.getArray())
        if (tool["outputSchema"]["type"] != juce::var ("object"))
            withoutObjectSchema.add (tool["name"].toString());

    EXPECT_EQ (tools.size(), 13);
    EXPECT_EQ (withoutObjectSchema.joinIntoString (" ").toStdString(), "");
}

TEST_F (ConformanceFixtures, AnswerWithTheShapesTheSuiteChecks)
{
    struct Case { const char* method; juce::var params; std::string result; };
    const Case cases[] = {
        { "tools/call", object ({ { "name", "test_simple_text" }, { "arguments", object ({}) } }),
          textResult ("This is a simple text response for testing.") },
        { "tools/call", object ({ { "name", "test_tool_with_progress" }, { "arguments", object ({}) } }),
          textResult ("Progress tool completed") },
        { "tools/call", object ({ { "name", "test_streaming_elicitation" }, { "arguments", object ({}) } }),
          textResult ("Completed without elicitation") },
        { "tools/call", object ({ { "name", "test_logging_tool" }, { "arguments", object ({}) } }),
          textResult ("Logging tool completed") },
        { "tools/call", object ({ { "name", "test_error_handling" }, { "arguments", object ({}) } }),
          normalisedJson (R"({"content": [{"type": "text", "text": "This tool intentionally returns an error for testing"}], "isError": true})") },
        { "resources/read", object ({ { "uri", "test://static-text" } }),
          normalisedJson (R"({"contents": [{"uri": "test://static-text", "mimeType": "application/json",)"
                          R"( "text": "{\r\n  \"text\": \"This is the content of the static text resource.\"\r\n}"}]})") },
        { "resources/read", object ({ { "uri", "test://watched-resource" } }),
          normalisedJson (R"({"contents": [{"uri": "test://watched-resource", "mimeType": "application/json",)"
                          R"( "text": "{\r\n  \"text\": \"Watched resource content\"\r\n}"}]})") },
        { "prompts/get", object ({ { "name", "test_simple_prompt" } }),
          normalisedJson (R"({"description": "A simple prompt without arguments", "messages": [{"role": "user",)"
                          R"( "content": {"type": "text", "text": "This is a simple prompt for testing."}}]})") },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.method + (" " + mcp::toCompactJson (c.params).toStdString()));
        EXPECT_EQ (jsonText (resultOf (c.method, c.params)), c.result);
    }
}
}
