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

    const auto everyCapability = object ({ { "elicitation", object ({}) }, { "sampling", object ({}) }, { "roots", object ({}) } });

    /** The _meta of a stateless request of 2026-07-28 whose client declared the capabilities. */
    juce::var statelessMeta (const juce::var& capabilities)
    {
        const juce::String prefix = "io.modelcontextprotocol/";
        return object ({ { prefix + "protocolVersion", "2026-07-28" }, { prefix + "clientCapabilities", capabilities } });
    }

    /** A stateless request with the headers that must match its method and the name it calls. */
    std::string statelessRequest (int port, const std::string& token, const juce::String& method, const juce::var& params)
    {
        const auto headers = "MCP-Protocol-Version: 2026-07-28\r\nMcp-Method: " + method + "\r\nMcp-Name: " + params["name"].toString() + "\r\n";
        return postRequest (port, token, message (2, method, params), headers.toStdString());
    }

    /** A session of 2025-11-25 whose client declared elicitation, sampling and roots. */
    std::string openAskableSession (int port, const std::string& token)
    {
        const auto initialize = message (1, "initialize", object ({ { "protocolVersion", "2025-11-25" }, { "capabilities", everyCapability },
                                                                    { "clientInfo", object ({ { "name", "test" }, { "version", "1" } }) } }));
        const auto opened = split (roundTrip (port, postRequest (port, token, initialize)));
        const std::string field = "Mcp-Session-Id: ";
        const auto session = opened.head.substr (opened.head.find (field) + field.size(), 64);
        roundTrip (port, postRequest (port, token, message ({}, "notifications/initialized"), sessionHeaders (session)));
        return session;
    }

    juce::var accepted (const juce::var& content)
    {
        return object ({ { "action", "accept" }, { "content", content } });
    }

    juce::var sampled (const juce::String& text)
    {
        return object ({ { "role", "assistant" }, { "content", object ({ { "type", "text" }, { "text", text } }) }, { "model", "test-model" },
                         { "stopReason", "endTurn" } });
    }

    const auto testRoots = object ({ { "roots", array ({ object ({ { "uri", "file:///test/root" }, { "name", "Test Root" } }) }) } });

    /** A result of one text block. */
    juce::var textBlock (const juce::String& text)
    {
        return object ({ { "content", array ({ object ({ { "type", "text" }, { "text", text } }) }) }, { "isError", false } });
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

    const juce::StringArray fixtureTools { "json_schema_2020_12_tool", "test_audio_content", "test_elicitation", "test_elicitation_sep1034_defaults",
                                           "test_elicitation_sep1330_enums", "test_embedded_resource", "test_error_handling", "test_image_content",
                                           "test_input_required_result_capabilities", "test_input_required_result_elicitation",
                                           "test_input_required_result_list_roots", "test_input_required_result_multi_round",
                                           "test_input_required_result_multiple_inputs", "test_input_required_result_request_state",
                                           "test_input_required_result_sampling", "test_input_required_result_tampered_state",
                                           "test_logging_tool", "test_missing_capability", "test_multiple_content_types", "test_sampling",
                                           "test_simple_text", "test_streaming_elicitation", "test_tool_with_logging", "test_tool_with_progress",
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
        auto meta = statelessMeta (object ({}));

        if (! c.level.isVoid())
            meta.getDynamicObject()->setProperty ("io.modelcontextprotocol/logLevel", c.level);

        const auto call = object ({ { "name", "test_logging_tool" }, { "arguments", object ({}) }, { "_meta", meta } });
        EXPECT_EQ (eventsOf (roundTrip (host.port(), statelessRequest (host.port(), token, "tools/call", call))), c.events);
    }
}

// In a session the question goes out on the call's own stream, shaped as the suite's client
// checks it, and the answer the client posts lets the call go on to its text.
TEST_F (ConformanceFixtures, SessionToolsAskOnTheCallsStreamAndAnswerWithWhatTheClientSaid)
{
    const auto askable = openAskableSession (host.port(), token);
    const auto noArguments = object ({});

    struct Case { const char* tool; juce::var arguments; const char* method; std::string params; juce::var answer; juce::String text; };
    const Case cases[] = {
        { "test_sampling", object ({ { "prompt", "Test prompt" } }), "sampling/createMessage",
          normalisedJson (R"({"messages": [{"role": "user", "content": {"type": "text", "text": "Test prompt"}}], "maxTokens": 100})"),
          sampled ("Hi there"), "LLM response: Hi there" },
        { "test_elicitation", object ({ { "message", "Who are you?" } }), "elicitation/create",
          normalisedJson (R"({"message": "Who are you?", "requestedSchema": {"type": "object", "properties": {)"
                          R"("username": {"type": "string", "description": "User's response"}, "email": {"type": "string", "description": "User's email address"}},)"
                          R"( "required": ["username", "email"]}})"),
          accepted (object ({ { "username", "u" }, { "email", "u@example.com" } })),
          R"(User response: action=accept, content={"username": "u", "email": "u@example.com"})" },
        { "test_elicitation_sep1034_defaults", noArguments, "elicitation/create",
          normalisedJson (R"({"message": "Please review the form", "requestedSchema": {"type": "object", "properties": {)"
                          R"("name": {"type": "string", "default": "John Doe"}, "age": {"type": "integer", "default": 30},)"
                          R"( "score": {"type": "number", "default": 95.5},)"
                          R"( "status": {"type": "string", "default": "active", "enum": ["active", "inactive", "pending"]},)"
                          R"( "verified": {"type": "boolean", "default": true}}}})"),
          object ({ { "action", "decline" } }), "Elicitation completed: action=decline, content=null" },
        { "test_elicitation_sep1330_enums", noArguments, "elicitation/create",
          normalisedJson (R"({"message": "Please review the form", "requestedSchema": {"type": "object", "properties": {)"
                          R"("untitledSingle": {"type": "string", "enum": ["option1", "option2", "option3"]},)"
                          R"( "titledSingle": {"type": "string", "oneOf": [{"const": "value1", "title": "First Option"},)"
                          R"( {"const": "value2", "title": "Second Option"}, {"const": "value3", "title": "Third Option"}]},)"
                          R"( "legacyEnum": {"type": "string", "enum": ["opt1", "opt2", "opt3"], "enumNames": ["Option One", "Option Two", "Option Three"]},)"
                          R"( "untitledMulti": {"type": "array", "items": {"type": "string", "enum": ["option1", "option2", "option3"]}},)"
                          R"( "titledMulti": {"type": "array", "items": {"anyOf": [{"const": "value1", "title": "First Choice"},)"
                          R"( {"const": "value2", "title": "Second Choice"}, {"const": "value3", "title": "Third Choice"}]}}}}})"),
          accepted (object ({ { "untitledMulti", array ({ "option1" }) } })),
          R"(Elicitation completed: action=accept, content={"untitledMulti": ["option1"]})" },
        { "test_streaming_elicitation", noArguments, "elicitation/create",
          normalisedJson (R"({"message": "Are you there?", "requestedSchema": {"type": "object", "properties": {"here": {"type": "boolean"}}, "required": ["here"]}})"),
          object ({ { "action", "cancel" } }), "Elicitation completed: action=cancel, content=null" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.tool);
        RawConnection call (host.port());
        call.send (postRequest (host.port(), token, message (2, "tools/call", object ({ { "name", c.tool }, { "arguments", c.arguments } })),
                                sessionHeaders (askable)));
        ASSERT_TRUE (call.waitFor (c.method));
        ASSERT_TRUE (call.waitFor ("}\n\n"));

        const auto asked = mcp::parseBounded (juce::String (eventData (split (call.received()).body).at (0)));
        EXPECT_EQ (asked["method"], juce::var (c.method));
        EXPECT_EQ (jsonText (asked["params"]), c.params);

        const auto response = mcp::toCompactJson (object ({ { "jsonrpc", "2.0" }, { "id", asked["id"] }, { "result", c.answer } })).toStdString();
        EXPECT_EQ (split (roundTrip (host.port(), postRequest (host.port(), token, response, sessionHeaders (askable)))).statusLine, "HTTP/1.1 202 Accepted");
        EXPECT_EQ (normalisedJson (eventData (split (call.readToEnd()).body).back()),
                   jsonText (object ({ { "jsonrpc", "2.0" }, { "id", 2 }, { "result", textBlock (c.text) } })));
    }
}

// Stateless, a question ends the round input_required with a signed state, and the retry that
// carries the answers and the state runs the handler again, to its next question or its answer;
// a client that declared only sampling is asked only that, and one that declared nothing nothing.
TEST_F (ConformanceFixtures, StatelessFixturesAskInRoundsAndAnswerOnceAnswered)
{
    const auto asking = [] (const juce::String& requests) { return normalisedJson (R"({"resultType": "input_required", "inputRequests": )" + requests + "}"); };
    const auto answering = [] (const juce::var& result)
    {
        auto complete = result.clone();
        complete.getDynamicObject()->setProperty ("resultType", "complete");
        return jsonText (complete);
    };
    const auto form = [] (const juce::String& member, const juce::String& type)
    { return R"({"type": "object", "properties": {")" + member + R"(": {"type": ")" + type + R"("}}, "required": [")" + member + R"("]})"; };
    const auto elicitation = [&] (const juce::String& key, const juce::String& text, const juce::String& member, const juce::String& type)
    { return "\"" + key + R"(": {"method": "elicitation/create", "params": {"message": ")" + text + R"(", "requestedSchema": )" + form (member, type) + "}}"; };
    const auto sampling = [] (const juce::String& key, const juce::String& text, int maxTokens)
    {
        return "\"" + key + R"(": {"method": "sampling/createMessage", "params": {"messages": [{"role": "user", "content": {"type": "text", "text": ")"
             + text + R"("}}], "maxTokens": )" + juce::String (maxTokens) + "}}";
    };
    const juce::String roots = R"("client_roots": {"method": "roots/list", "params": {}})";
    const auto alice = accepted (object ({ { "name", "Alice" } }));
    const auto answersText = [] (const juce::var& answers) { return textBlock ("Answers: " + mcp::toCompactJson (answers)); };

    struct Round { juce::var answers; std::string outcome; };   // the outcome without its requestState
    struct Case { const char* method; const char* name; juce::var capabilities; std::vector<Round> rounds; };
    const Case cases[] = {
        { "tools/call", "test_input_required_result_elicitation", everyCapability,
          { { {}, asking ("{" + elicitation ("user_name", "What is your name?", "name", "string") + "}") },
            { object ({ { "user_name", alice } }), answering (textBlock ("Hello, Alice!")) } } },
        { "tools/call", "test_input_required_result_sampling", everyCapability,
          { { {}, asking ("{" + sampling ("capital_question", "What is the capital of France?", 100) + "}") },
            { object ({ { "capital_question", sampled ("Paris.") } }), answering (textBlock ("Paris.")) } } },
        { "tools/call", "test_input_required_result_list_roots", everyCapability,
          { { {}, asking ("{" + roots + "}") },
            { object ({ { "client_roots", testRoots } }), answering (textBlock ("Client roots: file:///test/root")) } } },
        { "tools/call", "test_input_required_result_request_state", everyCapability,
          { { {}, asking ("{" + elicitation ("confirm", "Please confirm", "ok", "boolean") + "}") },
            { object ({ { "confirm", accepted (object ({ { "ok", true } })) } }), answering (textBlock (R"(state-ok: action=accept, content={"ok": true})")) } } },
        { "tools/call", "test_input_required_result_multiple_inputs", everyCapability,
          { { {}, asking ("{" + elicitation ("user_name", "What is your name?", "name", "string") + ", " + sampling ("greeting", "Generate a greeting", 50)
                          + ", " + roots + "}") },
            { object ({ { "user_name", alice }, { "greeting", sampled ("Hello!") }, { "client_roots", testRoots } }),
              answering (answersText (object ({ { "client_roots", testRoots }, { "greeting", sampled ("Hello!") }, { "user_name", alice } }))) } } },
        { "tools/call", "test_input_required_result_multi_round", everyCapability,
          { { {}, asking ("{" + elicitation ("step1", "Step 1: What is your name?", "name", "string") + "}") },
            { object ({ { "step1", alice } }), asking ("{" + elicitation ("step2", "Step 2: What is your favorite color?", "color", "string") + "}") },
            { object ({ { "step2", accepted (object ({ { "color", "blue" } })) } }), answering (textBlock ("Alice likes blue")) } } },
        { "tools/call", "test_input_required_result_capabilities", object ({ { "sampling", object ({}) } }),
          { { {}, asking ("{" + sampling ("greeting", "Generate a greeting", 50) + "}") },
            { object ({ { "greeting", sampled ("Hello!") } }), answering (answersText (object ({ { "greeting", sampled ("Hello!") } }))) } } },
        { "tools/call", "test_input_required_result_capabilities", object ({}),
          { { {}, answering (textBlock ("Asked nothing: the client declared none of elicitation, sampling and roots")) } } },
        { "tools/call", "test_streaming_elicitation", everyCapability,
          { { {}, asking ("{" + elicitation ("answer", "Are you there?", "here", "boolean") + "}") },
            { object ({ { "answer", accepted (object ({ { "here", true } })) } }),
              answering (textBlock (R"(Elicitation completed: action=accept, content={"here": true})")) } } },
        { "prompts/get", "test_input_required_result_prompt", everyCapability,
          { { {}, asking ("{" + elicitation ("user_context", "What context should the prompt use?", "context", "string") + "}") },
            { object ({ { "user_context", accepted (object ({ { "context", "test context" } })) } }),
              answering (mcp::parseBounded (R"({"description": "A prompt that asks the user for its context", "messages": [{"role": "user",)"
                                            R"( "content": {"type": "text", "text": "Use this context: test context"}}]})")) } } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name + (" declaring " + mcp::toCompactJson (c.capabilities).toStdString()));
        juce::var state;

        for (const auto& round : c.rounds)
        {
            auto params = object ({ { "name", c.name }, { "_meta", statelessMeta (c.capabilities) } });
            auto* members = params.getDynamicObject();

            if (juce::String (c.method) == "tools/call")
                members->setProperty ("arguments", object ({}));
            if (! round.answers.isVoid())
                members->setProperty ("inputResponses", round.answers);
            if (! state.isVoid())
                members->setProperty ("requestState", state);

            const auto answer = eventsOf (roundTrip (host.port(), statelessRequest (host.port(), token, c.method, params))).back();
            const auto result = mcp::parseBounded (juce::String (answer))["result"];
            ASSERT_NE (result.getDynamicObject(), nullptr) << answer;

            state = result["requestState"];
            EXPECT_EQ (state.isString(), result["resultType"] == juce::var ("input_required"));
            result.getDynamicObject()->removeProperty ("requestState");
            EXPECT_EQ (jsonText (result), round.outcome);
        }
    }
}

// A fixture that needs sampling is refused before it asks a client that declared none, and a
// state that is not the one the server signed for the call is refused: protocol errors both.
TEST_F (ConformanceFixtures, StatelessRefusalsOfQuestionsAndStatesAreProtocolErrors)
{
    const auto call = [this] (const char* name, const juce::var& capabilities, const juce::var& state = {})
    {
        auto params = object ({ { "name", name }, { "arguments", object ({}) }, { "_meta", statelessMeta (capabilities) } });

        if (! state.isVoid())
        {
            params.getDynamicObject()->setProperty ("inputResponses", object ({ { "confirm", accepted (object ({ { "ok", true } })) } }));
            params.getDynamicObject()->setProperty ("requestState", state);
        }

        return roundTrip (host.port(), statelessRequest (host.port(), token, "tools/call", params));
    };
    const auto stateOf = [] (const std::string& response) { return mcp::parseBounded (juce::String (eventsOf (response).back()))["result"]["requestState"]; };
    const auto tamperedState = stateOf (call ("test_input_required_result_tampered_state", everyCapability));
    const auto otherToolsState = stateOf (call ("test_input_required_result_request_state", everyCapability));
    ASSERT_TRUE (tamperedState.isString());

    struct Case { const char* name; std::string response, error; };
    const auto invalidState = normalisedJson (R"({"code": -32602, "message": "Invalid request state"})");
    const Case cases[] = {
        { "a question the client cannot take", call ("test_missing_capability", object ({ { "elicitation", object ({}) } })),
          normalisedJson (R"({"code": -32021, "message": "Missing required client capability", "data": {"requiredCapabilities": {"sampling": {}}}})") },
        { "a state changed by the client", call ("test_input_required_result_tampered_state", everyCapability, tamperedState.toString() + "-TAMPERED"),
          invalidState },
        { "a state given for another tool", call ("test_input_required_result_tampered_state", everyCapability, otherToolsState), invalidState },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto answer = split (c.response);
        EXPECT_EQ (answer.statusLine, "HTTP/1.1 400 Bad Request");
        EXPECT_EQ (jsonText (mcp::parseBounded (juce::String (answer.body))["error"]), c.error);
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
