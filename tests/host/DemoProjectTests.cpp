// The demo project of the example host as clients meet it: read_file on files that are not
// plain text, and the bounds that keep every listing of the objects within one bridge line.

#include "HostTesting.h"

#include <JsonText.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace varnock::test
{
namespace
{
    using mcp::object;

    std::string toolCall (int id, const juce::String& name, const juce::var& arguments)
    {
        return message (id, "tools/call", object ({ { "name", name }, { "arguments", arguments } }));
    }

    /** A tool call over raw HTTP in a session, as compact JSON: its structured content when it
        succeeded, else its error result or its protocol error. A call that waits is answered as
        an event stream, whose one event is the answer. */
    std::string callOutcome (const HostProcess& host, const std::string& token, const std::string& session, const juce::String& tool,
                             const juce::var& arguments)
    {
        const auto answered = split (roundTrip (host.port(), postRequest (host.port(), token, toolCall (2, tool, arguments),
                                                                         sessionHeaders (session))));
        const auto streamed = answered.head.find ("Content-Type: text/event-stream") != std::string::npos;
        const auto events = streamed ? eventData (answered.body) : std::vector<std::string> {};
        const auto answer = mcp::parseBounded (juce::String (streamed && events.size() == 1 ? events.front() : answered.body));
        const auto& part = answer["error"].isVoid() ? answer["result"] : answer["error"];
        return jsonText (part.hasProperty ("structuredContent") ? part["structuredContent"] : part);
    }

    std::string toolError (const juce::String& text)
    {
        return jsonText (object ({ { "content", mcp::array ({ object ({ { "type", "text" }, { "text", text } }) }) }, { "isError", true } }));
    }

    std::string textObject (const juce::String& name, const juce::String& value)
    {
        return jsonText (object ({ { "type", "text" }, { "name", name }, { "value", value } }));
    }
}

//==============================================================================
TEST (DemoReadFile, RefusesWhatIsNotATextFileAndKeepsServing)
{
    TempDirectory approved;
    const auto path = [&approved] (const char* name) { return approved.child (name).getFullPathName(); };
    ASSERT_TRUE (approved.child ("notes.txt").replaceWithData ("first line\nsecond line\n", 23));
    ASSERT_TRUE (approved.child ("nul.txt").replaceWithData ("a\0b", 3));
    ASSERT_TRUE (approved.child ("latin1.txt").replaceWithData ("caf\xe9", 4));
    ASSERT_TRUE (approved.child ("big.txt").replaceWithText (juce::String::repeatedString ("x", 64 * 1024 + 1)));
    ASSERT_TRUE (approved.child ("folder").createDirectory());
    ASSERT_EQ (::mkfifo (path ("pipe").toRawUTF8(), 0600), 0);

    HostProcess host ({ "--folder", approved.path().getFullPathName().toStdString() });
    const auto token = host.token();
    const auto session = openSession (host.port(), token);

    struct Case { const char* name; juce::String path; std::string outcome; };
    const Case cases[] = {
        { "a FIFO no writer ever opens", path ("pipe"), toolError ("Not a readable text file of at most 64 KiB: " + path ("pipe")) },
        { "a text file, after the FIFO", path ("notes.txt"), jsonText (object ({ { "path", path ("notes.txt") }, { "text", "first line\nsecond line\n" } })) },
        { "a NUL byte", path ("nul.txt"), toolError ("Not a UTF-8 text file: " + path ("nul.txt")) },
        { "bytes that are not UTF-8", path ("latin1.txt"), toolError ("Not a UTF-8 text file: " + path ("latin1.txt")) },
        { "over 64 KiB", path ("big.txt"), toolError ("Not a readable text file of at most 64 KiB: " + path ("big.txt")) },
        { "a folder", path ("folder"), toolError ("Not a readable text file of at most 64 KiB: " + path ("folder")) },
        { "a missing file", path ("missing.txt"), toolError ("Not a readable text file of at most 64 KiB: " + path ("missing.txt")) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (callOutcome (host, token, session, "read_file", object ({ { "path", c.path } })), c.outcome);
    }
}

//==============================================================================
TEST (DemoObjects, BoundedSoThatEveryListingFitsOneBridgeLine)
{
    HostProcess host;
    const auto token = host.token();
    const auto session = openSession (host.port(), token);
    const auto create = [&] (const juce::String& name, const juce::String& value)
    { return callOutcome (host, token, session, "create_object", object ({ { "type", "text" }, { "name", name }, { "value", value } })); };
    const auto setValue = [&] (const juce::String& name, const juce::String& value)
    { return callOutcome (host, token, session, "set_value", object ({ { "name", name }, { "value", value } })); };

    // Quotes double once in the values' JSON text, by which they are bounded, and twice more in
    // the tool result's text: the listing that grows most for its measured size. The two
    // objects the project starts with ("greeting" and "answer") take 29 + 4 bytes of it.
    const auto quotes = [] (int count) { return juce::String::repeatedString ("\"", count); };

    for (int i = 0; i < 62; ++i)
        ASSERT_EQ (create ("quotes" + juce::String (i), quotes (2000)), textObject ("quotes" + juce::String (i), quotes (2000)));

    const int fillingQuotes = (256 * 1024 - 62 * 4002 - 4 - 2) / 2;
    ASSERT_EQ (setValue ("greeting", quotes (fillingQuotes)), textObject ("greeting", quotes (fillingQuotes)));

    struct Case { const char* name; std::string outcome, expected; };
    const Case refusals[] = {
        { "a 65th object", create ("one-more", "x"), toolError ("The project is full: it holds at most 64 objects") },
        { "a value one byte over", setValue ("greeting", quotes (fillingQuotes) + "x"),
          toolError ("The project is full: its values take at most 256 KiB as JSON text") },
    };

    for (const auto& c : refusals)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (c.outcome, c.expected);
    }

    BridgeProcess bridge (VARNOCK_BRIDGE_EXECUTABLE, { "--endpoint", host.endpoint(), "--credential-store", host.store().getFullPathName().toStdString() });
    bridge.sendLine (message (1, "initialize", object ({ { "protocolVersion", "2025-11-25" }, { "capabilities", object ({}) },
                                                          { "clientInfo", object ({ { "name", "test" }, { "version", "1" } }) } })));
    ASSERT_TRUE (bridge.readLine().has_value());
    bridge.sendLine (message ({}, "notifications/initialized"));

    bridge.sendLine (toolCall (2, "list_objects", object ({})));
    const auto listed = mcp::parseBounded (juce::String (bridge.readLine().value_or ("")));
    EXPECT_EQ (listed["result"]["structuredContent"]["objects"].size(), 64) << jsonText (listed["error"]);

    bridge.sendLine (message (3, "resources/read", object ({ { "uri", "project://objects" } })));
    const auto read = mcp::parseBounded (juce::String (bridge.readLine().value_or ("")));
    EXPECT_EQ (mcp::parseBounded (read["result"]["contents"][0]["text"])["objects"].size(), 64) << jsonText (read["error"]);
}

//==============================================================================
TEST (DemoMessageThread, ObjectToolsWaitForABusyMessageThreadAndGiveUpWhenCancelled)
{
    HostProcess host;
    const auto token = host.token();
    const auto session = openSession (host.port(), token);
    const auto post = [&] (const std::string& body) { return postRequest (host.port(), token, body, sessionHeaders (session)); };
    const auto greeting = [] (const char* value) { return textObject ("greeting", value); };

    // Waiting: the change is made once the message thread is free again.
    ASSERT_EQ (callOutcome (host, token, session, "busy_interface", object ({ { "ms", 1500 } })), R"({"busyMs": 1500})");
    EXPECT_EQ (callOutcome (host, token, session, "set_value", object ({ { "name", "greeting" }, { "value", "waited" } })),
               greeting ("waited"));

    // Cancelled while queued behind the busy message thread: the change is never made.
    RawConnection busy (host.port());
    busy.send (post (toolCall (6, "busy_interface", object ({ { "ms", 5000 } }))));
    ASSERT_TRUE (busy.waitFor ("Content-Type: text/event-stream"));
    RawConnection queued (host.port());
    queued.send (post (toolCall (7, "set_value", object ({ { "name", "greeting" }, { "value", "dropped" } }))));
    ASSERT_TRUE (queued.waitFor ("Content-Type: text/event-stream"));

    const auto cancel = message ({}, "notifications/cancelled", object ({ { "requestId", 7 } }));
    EXPECT_EQ (split (roundTrip (host.port(), post (cancel))).statusLine, "HTTP/1.1 202 Accepted");
    EXPECT_EQ (eventData (split (queued.readToEnd()).body),
               std::vector<std::string> { R"({"jsonrpc": "2.0", "id": 7, "result": {"content": [{"type": "text", "text": "Request cancelled"}], "isError": true}})" });
    EXPECT_NE (split (busy.readToEnd()).body.find (R"("structuredContent": {"busyMs": 5000})"), std::string::npos);

    const auto answer = object ({ { "type", "number" }, { "name", "answer" }, { "value", "42" } });
    const auto stillWaited = object ({ { "type", "text" }, { "name", "greeting" }, { "value", "waited" } });
    EXPECT_EQ (callOutcome (host, token, session, "list_objects", object ({})),
               jsonText (object ({ { "objects", mcp::array ({ answer, stillWaited }) } })));
}
}
