// The feature tour as an MCP client meets it, launched on standard input and output: each of its
// blocks answers what it offers, the questions it puts to the client included, so that the
// README's line counts stand for code that works.

#include <BridgeProcess.h>

#include <gtest/gtest.h>

#include <McpCore.h>

using namespace varnock;

namespace
{
    class FeatureTour : public ::testing::Test
    {
    protected:
        FeatureTour() : tour (VARNOCK_FEATURE_TOUR_EXECUTABLE, { "--stdio" })
        {
            send (1, "initialize", mcp::object ({ { "protocolVersion", "2025-11-25" },
                                                  { "capabilities", mcp::object ({ { "elicitation", mcp::object ({}) },
                                                                                   { "sampling", mcp::object ({}) },
                                                                                   { "roots", mcp::object ({}) } }) },
                                                  { "clientInfo", mcp::object ({ { "name", "tour-test" }, { "version", "1" } }) } }));
            tour.sendLine (R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
            send (2, "logging/setLevel", mcp::object ({ { "level", "info" } }));
        }

        ~FeatureTour() override
        {
            tour.closeInput();
            EXPECT_EQ (tour.waitForExit(), 0);
        }

        /** Sends the request and answers the questions the tour asks meanwhile; returns its
            answer, with every notification that came first in `noticed`. */
        juce::var send (int id, const juce::String& method, const juce::var& params)
        {
            tour.sendLine (mcp::toCompactJson (mcp::object ({ { "jsonrpc", "2.0" }, { "id", id }, { "method", method }, { "params", params } })).toStdString());

            for (int lines = 0; lines < 64; ++lines)
            {
                const auto line = tour.readLine();

                if (! line.has_value())
                    break;

                const auto message = juce::JSON::parse (juce::String (*line));

                if (message.hasProperty ("method") && message.hasProperty ("id"))
                    answerQuestion (message);
                else if (message.hasProperty ("method"))
                    noticed.add (message["method"].toString());
                else if (message["id"] == juce::var (id))
                    return message;
            }

            ADD_FAILURE() << "no answer to " << method;
            return {};
        }

        juce::var call (int id, const juce::String& tool, const juce::var& arguments = mcp::object ({}))
        {
            return send (id, "tools/call", mcp::object ({ { "name", tool }, { "arguments", arguments } }))["result"];
        }

        void answerQuestion (const juce::var& request)
        {
            const auto method = request["method"].toString();
            asked.add (method);
            const auto result = method == "elicitation/create"
                                  ? mcp::object ({ { "action", "accept" }, { "content", mcp::object ({ { "confirm", true } }) } })
                              : method == "sampling/createMessage"
                                  ? mcp::object ({ { "role", "assistant" }, { "model", "m" },
                                                   { "content", mcp::object ({ { "type", "text" }, { "text", "Pencil" } }) } })
                                  : mcp::object ({ { "roots", mcp::array ({ mcp::object ({ { "uri", "file:///work" }, { "name", "work" } }) }) } });
            tour.sendLine (mcp::toCompactJson (mcp::object ({ { "jsonrpc", "2.0" }, { "id", request["id"] }, { "result", result } })).toStdString());
        }

        test::BridgeProcess tour;
        juce::StringArray noticed, asked;
    };

    juce::String layersOf (const juce::var& result)
    {
        return mcp::toCompactJson (result["structuredContent"]["names"]);
    }
}

TEST_F (FeatureTour, EveryToolDoesWhatItsBlockSays)
{
    EXPECT_EQ (call (10, "snapshot")["content"][0]["type"].toString(), "image");
    EXPECT_EQ (call (10, "snapshot")["content"][1]["text"].toString(), "The canvas at 100 %");

    EXPECT_EQ (mcp::toCompactJson (send (11, "tools/call", mcp::object ({ { "name", "export" }, { "arguments", mcp::object ({}) },
                                                                        { "_meta", mcp::object ({ { "progressToken", "p" } }) } }))["result"]["structuredContent"]),
               R"({"layers": 3})");
    EXPECT_EQ (noticed.joinIntoString (" "), "notifications/progress notifications/progress notifications/progress");

    noticed.clear();
    call (12, "audit");
    EXPECT_EQ (noticed.joinIntoString (" "), "notifications/message notifications/message notifications/message");

    EXPECT_FALSE ((bool) call (13, "remove_layer", mcp::object ({ { "name", "Ink" } }))["isError"]);
    EXPECT_FALSE ((bool) call (14, "suggest_name", mcp::object ({ { "name", "Sketch" } }))["isError"]);
    EXPECT_EQ (layersOf (call (15, "list_layers")), R"(["Background", "Pencil"])");
    EXPECT_EQ (call (16, "open_folders")["content"][0]["text"].toString(), R"([{"uri": "file:///work", "name": "work"}])");
    EXPECT_EQ (asked.joinIntoString (" "), "elicitation/create sampling/createMessage roots/list");

    EXPECT_EQ (call (17, "find_thumbnail")["content"][0]["uri"].toString(), "canvas://thumbnail");

    const auto tools = send (18, "tools/list", mcp::object ({}))["result"]["tools"];
    juce::StringArray names;
    for (const auto& tool : *tools.getArray())
        names.add (tool["name"].toString());
    EXPECT_EQ (names.joinIntoString (" "), "audit blur export find_thumbnail list_layers open_folders remove_layer snapshot suggest_name tidy");
    // tidy changes the document, so its hints stay derived (not read-only, not reversible) beside
    // the one the block sets, and its title and icon are listed.
    EXPECT_EQ (mcp::toCompactJson (tools[9]["annotations"]),
               R"({"readOnlyHint": false, "destructiveHint": true, "idempotentHint": true, "openWorldHint": false})");
    EXPECT_EQ (tools[9]["title"].toString(), "Tidy the canvas");
    EXPECT_EQ (tools[9]["icons"][0]["src"].toString(), "https://example.com/tidy.png");
}

TEST_F (FeatureTour, ResourcesAndThePromptAnswerAsTheirBlocksSay)
{
    EXPECT_EQ (send (20, "resources/read", mcp::object ({ { "uri", "canvas://thumbnail" } }))["result"]["contents"][0]["mimeType"].toString(), "image/png");
    EXPECT_EQ (send (21, "resources/read", mcp::object ({ { "uri", "project://layers/Ink/thumbnail" } }))["result"]["contents"][0]["uri"].toString(),
               "project://layers/Ink/thumbnail");
    EXPECT_EQ (mcp::toCompactJson (send (22, "resources/read", mcp::object ({ { "uri", "project://layers/Nope/thumbnail" } }))["error"]),
               R"({"code": -32004, "message": "Unknown resource"})");

    EXPECT_EQ (send (23, "prompts/get", mcp::object ({ { "name", "critique" }, { "arguments", mcp::object ({ { "layer", "Ink" } }) } }))
                   ["result"]["messages"][0]["content"]["text"].toString(),
               "Critique the layer Ink");
    EXPECT_EQ (mcp::toCompactJson (send (24, "completion/complete", mcp::object ({ { "ref", mcp::object ({ { "type", "ref/prompt" }, { "name", "critique" } }) },
                                                                                  { "argument", mcp::object ({ { "name", "layer" }, { "value", "" } }) } }))
                                       ["result"]["completion"]["values"]),
               R"(["Background", "Sketch", "Ink"])");
}
