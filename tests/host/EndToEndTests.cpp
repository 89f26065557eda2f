// The whole chain as an MCP client meets it: the real bridge on standard input and output, in
// front of the real example host.

#include "HostTesting.h"

#include <JsonText.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace varnock::test
{
namespace
{
    using mcp::object;

    size_t occurrences (const std::string& text, const std::string& part)
    {
        size_t count = 0;

        for (auto at = text.find (part); at != std::string::npos; at = text.find (part, at + 1))
            ++count;

        return count;
    }

    /** Polls the bridge's trace until `count` answers have arrived as event streams. */
    bool waitForStreams (BridgeProcess& bridge, size_t count)
    {
        for (int attempt = 0; attempt < 2000; ++attempt)
        {
            if (occurrences (bridge.errorText(), "; length=-1;") >= count)
                return true;

            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }

        return false;
    }

    juce::var field (const std::string& line, const char* member)
    {
        return mcp::parseBounded (juce::String (line))[member];
    }

    std::string call (int id, const juce::String& tool, const juce::var& arguments)
    {
        return message (id, "tools/call", object ({ { "name", tool }, { "arguments", arguments } }));
    }
}

TEST (EndToEnd, ClientReachesTheHostThroughTheBridge)
{
    HostProcess host ({ "--keepalive-ms", "200" });
    BridgeProcess bridge (VARNOCK_BRIDGE_EXECUTABLE, { "--endpoint", host.endpoint(), "--credential-store", host.store().getFullPathName().toStdString() },
                          { { "MCP_BRIDGE_TRACE", "1" } });
    std::vector<std::string> lines;
    const auto answer = [&] (const std::string& request)
    {
        bridge.sendLine (request);
        lines.push_back (bridge.readLine().value_or (""));
        return lines.back();
    };

    const auto initialized = answer (message (1, "initialize", object ({ { "protocolVersion", "2025-11-25" },
                                                                         { "capabilities", object ({}) },
                                                                         { "clientInfo", object ({ { "name", "test" }, { "version", "1" } }) } })));
    EXPECT_EQ (jsonText (field (initialized, "result")["serverInfo"]), R"({"name": "Quillmore Example Host", "version": "0.1.0"})");
    bridge.sendLine (message ({}, "notifications/initialized"));

    EXPECT_EQ (field (answer (message (2, "tools/list")), "result")["tools"].size(), 11);
    EXPECT_EQ (jsonText (field (answer (call (3, "create_object", object ({ { "type", "colour" }, { "name", "sky" }, { "value", "blue" } }))),
                                "result")["structuredContent"]),
               R"({"type": "colour", "name": "sky", "value": "blue"})");

    const auto read = field (answer (message (4, "resources/read", object ({ { "uri", "project://objects/sky" } }))), "result");
    EXPECT_EQ (normalisedJson (read["contents"][0]["text"]), R"({"type": "colour", "name": "sky", "value": "blue"})");

    EXPECT_EQ (answer (message (5, "resources/subscribe", object ({ { "uri", "project://objects/sky" } }))),
               R"({"jsonrpc": "2.0", "id": 5, "result": {}})");

    // The answer and the notification from the session's stream may come in either order.
    bridge.sendLine (call (6, "set_value", object ({ { "name", "sky" }, { "value", "grey" } })));
    auto changed = bridge.readLines (2);
    std::sort (changed.begin(), changed.end());
    ASSERT_EQ (changed.size(), 2u);
    EXPECT_EQ (changed[1], R"({"jsonrpc": "2.0", "method": "notifications/resources/updated", "params": {"uri": "project://objects/sky"}})");
    EXPECT_EQ (jsonText (field (changed[0], "result")["structuredContent"]), R"({"type": "colour", "name": "sky", "value": "grey"})");

    // Uncancelled, the slow call would hold the host for a minute, beyond the bound of readLine.
    bridge.sendLine (call (7, "count_slowly", object ({ { "steps", 600 }, { "stepMs", 100 } })));
    ASSERT_TRUE (waitForStreams (bridge, 2));
    bridge.sendLine (message ({}, "notifications/cancelled", object ({ { "requestId", 7 } })));
    EXPECT_EQ (field (answer (call (8, "list_objects", object ({}))), "id"), juce::var (8));

    bridge.closeInput();
    EXPECT_EQ (bridge.waitForExit(), 0);
    EXPECT_EQ (host.stop(), 0);

    const auto token = host.token();
    for (const auto& output : { bridge.errorText(), bridge.unreadOutput(), host.output() })
        EXPECT_EQ (output.find (token), std::string::npos);
    for (const auto& line : lines)
        EXPECT_EQ (line.find (token), std::string::npos);
}
}
