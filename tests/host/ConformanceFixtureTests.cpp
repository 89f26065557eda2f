// The conformance fixtures of the example host (--conformance-fixtures) as the public MCP
// conformance suite meets them: the shapes its scenarios check, over raw HTTP.

#include "HostTesting.h"

#include <JsonText.h>

#include <gtest/gtest.h>

namespace varnock::test
{
namespace
{
    using mcp::array;
    using mcp::object;

    /** The messages of one answer: the events of a stream, or the one plain JSON body. */
    std::vector<std::string> eventsOf (const std::string& response)
    {
        const auto answer = split (response);

        if (answer.head.find ("Content-Type: text/event-stream") == std::string::npos)
            return { answer.body };

        return eventData (answer.body);
    }

    /** A call's messages parted into its progress notifications and the rest, each in order. */
    std::pair<std::vector<std::string>, std::vector<std::string>> progressAndRest (const std::vector<std::string>& events)
    {
        std::pair<std::vector<std::string>, std::vector<std::string>> parted;

        for (const auto& event : events)
            (event.find (R"("method": "notifications/progress")") != std::string::npos ? parted.first : parted.second).push_back (event);

        return parted;
    }

    /** Whether `told` is some of `steps` in their order, ending with the last: progress that its
        client has not read yet is replaced by later progress, so a slow reader may miss steps
        but never the last one. */
    bool isProgressOf (const std::vector<std::string>& told, const std::vector<std::string>& steps)
    {
        auto next = steps.begin();

        for (const auto& event : told)
        {
            next = std::find (next, steps.end(), event);

            if (next == steps.end())
                return false;

            ++next;
        }

        return ! told.empty() && told.back() == steps.back();
    }

    std::string logMessage (const char* level, const char* text)
    {
        return R"({"jsonrpc": "2.0", "method": "notifications/message", "params": {"level": ")" + std::string (level)
             + R"(", "data": ")" + text + R"("}})";
    }

    class ConformanceFixtures : public ::testing::Test
    {
    protected:
        std::string post (const std::string& body)
        {
            return roundTrip (host.port(), postRequest (host.port(), token, body, sessionHeaders (session)));
        }

        /** The result of one request in the session, the last event of a call that tells its
            client something first; void when it was answered with an error. */
        juce::var resultOf (const juce::String& method, const juce::var& params)
        {
            return mcp::parseBounded (juce::String (eventsOf (post (message (2, method, params))).back()))["result"];
        }

        juce::var toolCall (const char* name)
        {
            return resultOf ("tools/call", object ({ { "name", name }, { "arguments", object ({}) } }));
        }

        /** The names in one listing, in its order. */
        juce::StringArray namesIn (const char* method, const char* list)
        {
            juce::StringArray names;
            const auto listing = resultOf (method, object ({}));
            for (const auto& entry : *listing[list].getArray())
                names.add (entry["name"].toString());
            return names;
        }

        HostProcess host { { "--conformance-fixtures", "--keepalive-ms", "200" } };
        const std::string token = host.token();
        const std::string session = openSession (host.port(), token);
    };

    /** A successful tool result: the structure as a text block and as structured content. */
    std::string textResult (const juce::String& text)
    {
        return normalisedJson (R"({"content": [{"type": "text", "text": "{\r\n  \"text\": \")" + text
                               + R"(\"\r\n}"}], "structuredContent": {"text": ")" + text + R"("}, "isError": false})");
    }

    /** A result of content blocks only, as the blocks' compact JSON text. */
    std::string blocksResult (const juce::String& blocks)
    {
        return normalisedJson (R"({"content": )" + blocks + R"(, "isError": false})");
    }

    // The 1x1 red PNG and the WAV of eight silent samples, base64-encoded as they are sent.
    const juce::String png = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR42mP4z8AAAAMBAQD3A0FDAAAAAElFTkSuQmCC";
    const juce::String wav = "UklGRiwAAABXQVZFZm10IBAAAAABAAEAQB8AAEAfAAABAAgAZGF0YQgAAACAgICAgICAgA==";

    const juce::StringArray fixtureTools { "json_schema_2020_12_tool", "test_audio_content", "test_embedded_resource", "test_error_handling",
                                           "test_image_content", "test_logging_tool", "test_multiple_content_types", "test_simple_text",
                                           "test_streaming_elicitation", "test_tool_with_logging", "test_tool_with_progress",
                                           "test_trigger_prompt_change", "test_trigger_tool_change" };

    /** The three messages the logging fixtures send, in their order. */
    const std::vector<std::string> threeLogLines { logMessage ("info", "Tool execution started"), logMessage ("info", "Tool processing data"),
                                                   logMessage ("info", "Tool execution completed") };
}

// MCP clients validate tools/list against the protocol's schema, which allows only object
// output schemas; one open schema makes the whole listing unreadable to them. A tool of content
// blocks declares none.
TEST_F (ConformanceFixtures, EveryListedToolDeclaresAnObjectOutputSchemaOrNone)
{
    const auto tools = resultOf ("tools/list", object ({}))["tools"];
    ASSERT_TRUE (tools.isArray());
    juce::StringArray withoutObjectSchema, fixtures;

    for (const auto& tool : *tools.getArray())
    {
        if (tool.hasProperty ("outputSchema") && tool["outputSchema"]["type"] != juce::var ("object"))
            withoutObjectSchema.add (tool["name"].toString());
        if (fixtureTools.contains (tool["name"].toString()))
            fixtures.add (tool["name"].toString());
    }

    EXPECT_EQ (withoutObjectSchema.joinIntoString (" ").toStdString(), "");
    EXPECT_EQ (fixtures, fixtureTools);
}

// The json-schema-2020-12 scenario looks for these keywords member for member in tools/list.
TEST_F (ConformanceFixtures, SchemaOfJsonSchema2020IsListedAsGiven)
{
    juce::var listed;
    const auto listing = resultOf ("tools/list", object ({}));
    for (const auto& tool : *listing["tools"].getArray())
        if (tool["name"] == juce::var ("json_schema_2020_12_tool"))
            listed = tool["inputSchema"];

    EXPECT_EQ (jsonText (listed), normalisedJson (R"({"$schema": "https://json-schema.org/draft/2020-12/schema", "type": "object",)"
        R"( "$defs": {"address": {"$anchor": "addressDef", "type": "object", "properties": {"street": {"type": "string"}, "city": {"type": "string"}}}},)"
        R"( "properties": {"name": {"type": "string"}, "address": {"$ref": "#/$defs/address"},)"
        R"( "contactMethod": {"type": "string", "enum": ["phone", "email"]}, "phone": {"type": "string"}, "email": {"type": "string"}},)"
        R"( "allOf": [{"anyOf": [{"required": ["phone"]}, {"required": ["email"]}]}],)"
        R"( "if": {"properties": {"contactMethod": {"const": "phone"}}, "required": ["contactMethod"]},)"
        R"( "then": {"required": ["phone"]}, "else": {"required": ["email"]}, "additionalProperties": false})"));
}

TEST_F (ConformanceFixtures, AnswerWithTheShapesTheSuiteChecks)
{
    struct Case { const char* method; juce::var params; std::string result; };
    const auto call = [] (const char* name) { return object ({ { "name", name }, { "arguments", object ({}) } }); };
    const Case cases[] = {
        { "tools/call", call ("test_simple_text"), textResult ("This is a simple text response for testing.") },
        { "tools/call", call ("test_tool_with_progress"), textResult ("Progress tool completed") },
        { "tools/call", call ("test_streaming_elicitation"), textResult ("Completed without elicitation") },
        { "tools/call", call ("test_logging_tool"), textResult ("Logging tool completed") },
        { "tools/call", call ("test_tool_with_logging"), textResult ("Logging tool completed") },
        { "tools/call", call ("test_error_handling"),
          normalisedJson (R"({"content": [{"type": "text", "text": "This tool intentionally returns an error for testing"}], "isError": true})") },
        { "tools/call", call ("test_image_content"), blocksResult (R"([{"type": "image", "data": ")" + png + R"(", "mimeType": "image/png"}])") },
        { "tools/call", call ("test_audio_content"), blocksResult (R"([{"type": "audio", "data": ")" + wav + R"(", "mimeType": "audio/wav"}])") },
        { "tools/call", call ("test_embedded_resource"),
          blocksResult (R"([{"type": "resource", "resource": {"uri": "test://embedded-resource", "mimeType": "text/plain",)"
                        R"( "text": "This is an embedded resource content."}}])") },
        { "tools/call", call ("test_multiple_content_types"),
          blocksResult (R"([{"type": "text", "text": "Multiple content types test:"}, {"type": "image", "data": ")" + png
                        + R"(", "mimeType": "image/png"}, {"type": "resource", "resource": {"uri": "test://mixed-content-resource",)"
                        R"( "mimeType": "application/json", "text": "{\"test\":\"data\",\"value\":123}"}}])") },
        { "resources/read", object ({ { "uri", "test://static-text" } }),
          normalisedJson (R"({"contents": [{"uri": "test://static-text", "mimeType": "text/plain",)"
                          R"( "text": "This is the content of the static text resource."}]})") },
        { "resources/read", object ({ { "uri", "test://static-binary" } }),
          normalisedJson (R"({"contents": [{"uri": "test://static-binary", "mimeType": "image/png", "blob": ")" + png + R"("}]})") },
        { "resources/read", object ({ { "uri", "test://watched-resource" } }),
          normalisedJson (R"({"contents": [{"uri": "test://watched-resource", "mimeType": "application/json",)"
                          R"( "text": "{\r\n  \"text\": \"Watched resource content\"\r\n}"}]})") },
        { "resources/read", object ({ { "uri", "test://template/123/data" } }),
          normalisedJson (R"({"contents": [{"uri": "test://template/123/data", "mimeType": "application/json",)"
                          R"( "text": "{\"id\": \"123\", \"templateTest\": true, \"data\": \"Data for ID: 123\"}"}]})") },
        { "prompts/get", object ({ { "name", "test_simple_prompt" } }),
          normalisedJson (R"({"description": "A simple prompt without arguments", "messages": [{"role": "user",)"
                          R"( "content": {"type": "text", "text": "This is a simple prompt for testing."}}]})") },
        { "prompts/get", object ({ { "name", "test_prompt_with_arguments" }, { "arguments", object ({ { "arg1", "testValue1" }, { "arg2", "testValue2" } }) } }),
          normalisedJson (R"({"description": "A prompt with two required arguments", "messages": [{"role": "user",)"
                          R"( "content": {"type": "text", "text": "Prompt with arguments: arg1='testValue1', arg2='testValue2'"}}]})") },
        { "prompts/get", object ({ { "name", "test_prompt_with_embedded_resource" }, { "arguments", object ({ { "resourceUri", "test://example-resource" } }) } }),
          normalisedJson (R"({"description": "A prompt that embeds the resource it is given", "messages": [)"
                          R"({"role": "user", "content": {"type": "resource", "resource": {"uri": "test://example-resource", "mimeType": "text/plain",)"
                          R"( "text": "Embedded resource content for testing."}}},)"
                          R"( {"role": "user", "content": {"type": "text", "text": "Please process the embedded resource above."}}]})") },
        { "prompts/get", object ({ { "name", "test_prompt_with_image" } }),
          normalisedJson (R"({"description": "A prompt with an image", "messages": [)"
                          R"({"role": "user", "content": {"type": "image", "data": ")" + png + R"(", "mimeType": "image/png"}},)"
                          R"( {"role": "user", "content": {"type": "text", "text": "Please analyze the image above."}}]})") },
        { "completion/complete", object ({ { "ref", object ({ { "type", "ref/prompt" }, { "name", "test_prompt_with_arguments" } }) },
                                           { "argument", object ({ { "name", "arg1" }, { "value", "par" } }) } }),
          normalisedJson (R"({"completion": {"values": ["paris", "park", "party"], "total": 3, "hasMore": false}})") },
        { "completion/complete", object ({ { "ref", object ({ { "type", "ref/prompt" }, { "name", "test_prompt_with_arguments" } }) },
                                           { "argument", object ({ { "name", "arg2" }, { "value", "par" } }) } }),
          normalisedJson (R"({"completion": {"values": [], "total": 0, "hasMore": false}})") },
        { "completion/complete", object ({ { "ref", object ({ { "type", "ref/resource" }, { "uri", "test://template/{id}/data" } }) },
                                           { "argument", object ({ { "name", "id" }, { "value", "4" } }) } }),
          normalisedJson (R"({"completion": {"values": ["456"], "total": 1, "hasMore": false}})") },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.method + (" " + mcp::toCompactJson (c.params).toStdString()));
        EXPECT_EQ (jsonText (resultOf (c.method, c.params)), c.result);
    }
}

// The suite counts three progress notifications, increasing, on the call's own stream, and the
// three log messages of a call after logging/setLevel.
TEST_F (ConformanceFixtures, ProgressAndLogMessagesComeWhileTheCallRuns)
{
    const auto initialize = message (1, "initialize", object ({ { "protocolVersion", "2025-11-25" } }));
    const auto capabilities = mcp::parseBounded (juce::String (split (roundTrip (host.port(), postRequest (host.port(), token, initialize))).body))
                                  ["result"]["capabilities"];
    EXPECT_EQ (jsonText (capabilities["logging"]), "{}");

    const auto progress = [] (int done)
    {
        return R"({"jsonrpc": "2.0", "method": "notifications/progress", "params": {"progressToken": "progress-test-1", "progress": )"
             + std::to_string (done) + R"(, "total": 100}})";
    };
    const auto answer = [] (const char* text) { return R"({"jsonrpc": "2.0", "id": 2, "result": )" + textResult (text) + "}"; };
    const auto withProgress = object ({ { "name", "test_tool_with_progress" }, { "arguments", object ({}) },
                                        { "_meta", object ({ { "progressToken", "progress-test-1" } }) } });

    const auto [told, rest] = progressAndRest (eventsOf (post (message (2, "tools/call", withProgress))));
    EXPECT_TRUE (isProgressOf (told, { progress (0), progress (50), progress (100) })) << ::testing::PrintToString (told);
    EXPECT_EQ (rest, std::vector<std::string> { answer ("Progress tool completed") });

    EXPECT_EQ (jsonText (resultOf ("logging/setLevel", object ({ { "level", "info" } }))), "{}");
    auto logged = threeLogLines;
    logged.push_back (answer ("Logging tool completed"));
    EXPECT_EQ (eventsOf (post (message (2, "tools/call", object ({ { "name", "test_tool_with_logging" }, { "arguments", object ({}) } })))),
               logged);
}

// Stateless, a request takes log messages only of the level its _meta names, and none without
// one: the suite calls test_logging_tool without a level and fails on any message.
TEST_F (ConformanceFixtures, StatelessCallsLogOnlyFromTheLevelTheyName)
{
    const juce::String prefix = "io.modelcontextprotocol/";
    const auto answer = normalisedJson (R"({"jsonrpc": "2.0", "id": 2, "result": {"content": [{"type": "text", "text": )"
                                        R"("{\r\n  \"text\": \"Logging tool completed\"\r\n}"}], "structuredContent": {"text": )"
                                        R"("Logging tool completed"}, "isError": false, "resultType": "complete"}})");
    auto logged = threeLogLines;
    logged.push_back (answer);

    struct Case { const char* name; juce::var level; std::vector<std::string> events; };
    const Case cases[] = {
        { "no level", {}, { answer } },
        { "a level above the messages'", "warning", { answer } },
        { "the messages' level", "info", logged },
        { "a level below it", "debug", logged },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto meta = object ({ { prefix + "protocolVersion", "2026-07-28" }, { prefix + "clientCapabilities", object ({}) } });

        if (! c.level.isVoid())
            meta.getDynamicObject()->setProperty (prefix + "logLevel", c.level);

        const auto call = message (2, "tools/call", object ({ { "name", "test_logging_tool" }, { "arguments", object ({}) }, { "_meta", meta } }));
        const auto headers = "MCP-Protocol-Version: 2026-07-28\r\nMcp-Method: tools/call\r\nMcp-Name: test_logging_tool\r\n";
        EXPECT_EQ (eventsOf (roundTrip (host.port(), postRequest (host.port(), token, call, headers))), c.events);
    }
}

// The suite's listen checks call the two trigger tools and wait for the change on the stream;
// clients are told in advance which lists may change.
TEST_F (ConformanceFixtures, TriggerToolsChangeTheirListsAndClientsAreTold)
{
    const auto initialize = message (1, "initialize", object ({ { "protocolVersion", "2025-11-25" } }));
    const auto capabilities = mcp::parseBounded (juce::String (split (roundTrip (host.port(), postRequest (host.port(), token, initialize))).body))
                                  ["result"]["capabilities"];
    EXPECT_EQ (capabilities["tools"]["listChanged"], juce::var (true));
    EXPECT_EQ (capabilities["prompts"]["listChanged"], juce::var (true));

    RawConnection stream (host.port());
    stream.send (sessionRequest ("GET", host.port(), token, session));
    ASSERT_TRUE (stream.waitFor (": keep-alive\n\n"));

    for (const auto* trigger : { "test_trigger_tool_change", "test_trigger_prompt_change" })
        EXPECT_EQ (toolCall (trigger)["isError"], juce::var (false)) << trigger;

    ASSERT_TRUE (stream.waitFor ("prompts/list_changed"));
    EXPECT_EQ (split (roundTrip (host.port(), sessionRequest ("DELETE", host.port(), token, session))).statusLine, "HTTP/1.1 204 No Content");
    ASSERT_TRUE (stream.closedByHost());
    EXPECT_EQ (eventData (split (stream.received()).body),
               (std::vector<std::string> { R"({"jsonrpc": "2.0", "method": "notifications/tools/list_changed", "params": {}})",
                                           R"({"jsonrpc": "2.0", "method": "notifications/prompts/list_changed", "params": {}})" }));
}

// The suite calls each trigger several times in one run.
TEST_F (ConformanceFixtures, TriggerToolsAddAnEntryOnceAndReplaceItAfterwards)
{
    for (auto round = 0; round < 2; ++round)
    {
        SCOPED_TRACE (round);
        EXPECT_EQ (jsonText (toolCall ("test_trigger_tool_change")), blocksResult (R"([{"type": "text", "text": "Tool list changed"}])"));
        EXPECT_EQ (jsonText (toolCall ("test_trigger_prompt_change")), blocksResult (R"([{"type": "text", "text": "Prompt list changed"}])"));
        const auto tools = namesIn ("tools/list", "tools");
        const auto prompts = namesIn ("prompts/list", "prompts");
        EXPECT_EQ (std::count (tools.begin(), tools.end(), juce::String ("test_added_tool")), 1);
        EXPECT_EQ (std::count (prompts.begin(), prompts.end(), juce::String ("test_added_prompt")), 1);
    }
}
}
