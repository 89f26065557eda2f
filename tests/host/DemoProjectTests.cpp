// The demo project of the example host as clients meet it: read_file on files that are not
// plain text, the bounds that keep every listing of the objects within one bridge line, the
// picture (an image block and a binary resource), the property template, the prompt with
// arguments, their completions, macros added to the tool list while it is served, and the
// export that tells its progress and logs its steps.

#include "HostTesting.h"

#include <JsonText.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <zlib.h>

namespace varnock::test
{
namespace
{
    using mcp::object;

    std::string toolCall (int id, const juce::String& name, const juce::var& arguments)
    {
        return message (id, "tools/call", object ({ { "name", name }, { "arguments", arguments } }));
    }

    /** The result of a request over raw HTTP in a session, or its protocol error. A call that
        waits is answered as an event stream, whose one event is the answer. */
    juce::var outcomeOf (const HostProcess& host, const std::string& token, const std::string& session, const std::string& request)
    {
        const auto answered = split (roundTrip (host.port(), postRequest (host.port(), token, request, sessionHeaders (session))));
        const auto streamed = answered.head.find ("Content-Type: text/event-stream") != std::string::npos;
        const auto events = streamed ? eventData (answered.body) : std::vector<std::string> {};
        const auto answer = mcp::parseBounded (juce::String (streamed && events.size() == 1 ? events.front() : answered.body));
        return answer["error"].isVoid() ? answer["result"] : answer["error"];
    }

    /** A tool call over raw HTTP in a session, as compact JSON: its structured content when it
        succeeded, else its error result or its protocol error. */
    std::string callOutcome (const HostProcess& host, const std::string& token, const std::string& session, const juce::String& tool,
                             const juce::var& arguments)
    {
        const auto part = outcomeOf (host, token, session, toolCall (2, tool, arguments));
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

    /** A fresh host and a session with it, for the tests that need nothing else. */
    struct DemoSession
    {
        explicit DemoSession (const std::vector<std::string>& arguments = {})
            : host (arguments), token (host.token()), session (openSession (host.port(), token)) {}

        std::string outcome (const juce::String& method, const juce::var& params)
        {
            return jsonText (outcomeOf (host, token, session, message (2, method, params)));
        }

        std::string call (const juce::String& tool, const juce::var& arguments)
        {
            return callOutcome (host, token, session, tool, arguments);
        }

        HostProcess host;
        std::string token, session;
    };

    /** The events of one call's stream that are notifications of the method, in order. */
    std::vector<std::string> notices (const std::vector<std::string>& events, const std::string& method)
    {
        std::vector<std::string> found;
        std::copy_if (events.begin(), events.end(), std::back_inserter (found),
                      [&] (const std::string& event) { return event.find (R"("method": ")" + method + "\"") != std::string::npos; });
        return found;
    }

    std::string protocolError (int code, const juce::String& text)
    {
        return jsonText (object ({ { "code", code }, { "message", text } }));
    }

    /** The bridge started against the host, initialized for a client that declared the
        capabilities. */
    std::unique_ptr<BridgeProcess> bridgeSession (const HostProcess& host, const juce::var& capabilities)
    {
        auto bridge = std::make_unique<BridgeProcess> (VARNOCK_BRIDGE_EXECUTABLE, std::vector<std::string> { "--endpoint", host.endpoint(), "--credential-store",
                                                                                                             host.store().getFullPathName().toStdString() });
        bridge->sendLine (message (1, "initialize", object ({ { "protocolVersion", "2025-11-25" }, { "capabilities", capabilities },
                                                               { "clientInfo", object ({ { "name", "test" }, { "version", "1" } }) } })));
        bridge->readLine();
        bridge->sendLine (message ({}, "notifications/initialized"));
        return bridge;
    }

    /** A stateless tools/call of 2026-07-28 from a client that declared elicitation, with the
        params given besides the tool's name and arguments: its result, or its protocol error. */
    juce::var statelessOutcome (const HostProcess& host, const std::string& token, const juce::String& tool, const juce::var& arguments,
                                const juce::var& extra = object ({}))
    {
        const juce::String prefix = "io.modelcontextprotocol/";
        auto params = extra.clone();
        params.getDynamicObject()->setProperty ("name", tool);
        params.getDynamicObject()->setProperty ("arguments", arguments);
        params.getDynamicObject()->setProperty ("_meta", object ({ { prefix + "protocolVersion", "2026-07-28" },
                                                                  { prefix + "clientCapabilities", object ({ { "elicitation", object ({}) } }) } }));
        const auto headers = "MCP-Protocol-Version: 2026-07-28\r\nMcp-Method: tools/call\r\nMcp-Name: " + tool.toStdString() + "\r\n";
        const auto answer = mcp::parseBounded (juce::String (split (roundTrip (host.port(), postRequest (host.port(), token, message (2, "tools/call", params), headers))).body));
        return answer["error"].isVoid() ? answer["result"] : answer["error"];
    }

    //==============================================================================
    juce::uint32 bigEndian (const std::string& bytes, size_t at)
    {
        const auto byte = [&] (size_t i) { return (juce::uint32) (uint8_t) bytes[at + i]; };
        return byte (0) << 24 | byte (1) << 16 | byte (2) << 8 | byte (3);
    }

    /** A PNG read as far as the host writes them (8-bit RGB, not interlaced), or what is wrong
        with it: the signature, each chunk's length and CRC, the chunks IHDR, IDAT, IEND in that
        order, the IDAT inflating to exactly one filter byte and row of pixels a scanline. */
    struct DecodedPng
    {
        std::string problem;
        int width = 0, height = 0;
        std::vector<uint8_t> scanlines;

        juce::uint32 pixel (int x, int y) const
        {
            const auto* rgb = &scanlines[(size_t) (y * (1 + width * 3) + 1 + x * 3)];
            return (juce::uint32) rgb[0] << 16 | (juce::uint32) rgb[1] << 8 | rgb[2];
        }
    };

    DecodedPng decodePng (const std::string& bytes)
    {
        DecodedPng png;
        const auto fail = [&png] (const std::string& problem) { png.problem = problem; return png; };

        if (bytes.compare (0, 8, std::string ("\x89PNG\r\n\x1a\n", 8)) != 0)
            return fail ("no PNG signature");

        std::string types, deflated;

        for (size_t at = 8; at < bytes.size();)    // every chunk takes at least 12 bytes
        {
            if (bytes.size() - at < 12 || bigEndian (bytes, at) > bytes.size() - at - 12)
                return fail ("a chunk runs past the end");

            const auto length = bigEndian (bytes, at);
            const auto typed = bytes.substr (at + 4, 4 + length);

            if (crc32 (0, reinterpret_cast<const Bytef*> (typed.data()), (uInt) typed.size()) != bigEndian (bytes, at + 8 + length))
                return fail ("a bad CRC in " + typed.substr (0, 4));

            if (typed.compare (0, 4, "IHDR") == 0)
            {
                png.width = (int) bigEndian (typed, 4);
                png.height = (int) bigEndian (typed, 8);

                if (length != 13 || typed.compare (12, 5, std::string ("\x08\x02\0\0\0", 5)) != 0)
                    return fail ("not 8-bit RGB without interlace");
            }

            if (typed.compare (0, 4, "IDAT") == 0)
                deflated += typed.substr (4);

            types += typed.substr (0, 4);
            at += 12 + length;
        }

        if (types != "IHDRIDATIEND")
            return fail ("chunks " + types);

        const auto expectedSize = (uLongf) (png.height * (1 + png.width * 3));
        auto size = expectedSize;
        png.scanlines.resize (expectedSize);

        if (uncompress (png.scanlines.data(), &size, reinterpret_cast<const Bytef*> (deflated.data()), (uLong) deflated.size()) != Z_OK
            || size != expectedSize)
            return fail ("IDAT does not inflate to the picture's scanlines");

        for (int row = 0; row < png.height; ++row)
            if (png.scanlines[(size_t) (row * (1 + png.width * 3))] != 0)
                return fail ("a filtered scanline");

        return png;
    }

    std::string base64Decoded (const juce::var& text)
    {
        juce::MemoryOutputStream bytes;
        EXPECT_TRUE (juce::Base64::convertFromBase64 (bytes, text.toString()));
        return { static_cast<const char*> (bytes.getData()), bytes.getDataSize() };
    }

    std::string suggestions (const juce::StringArray& values)
    {
        juce::Array<juce::var> listed;

        for (const auto& value : values)
            listed.add (value);

        return jsonText (object ({ { "completion", object ({ { "values", listed }, { "total", values.size() }, { "hasMore", false } }) } }));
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

    const auto started = bridgeSession (host, object ({}));
    auto& bridge = *started;

    bridge.sendLine (toolCall (2, "list_objects", object ({})));
    const auto listed = mcp::parseBounded (juce::String (bridge.readLine().value_or ("")));
    EXPECT_EQ (listed["result"]["structuredContent"]["objects"].size(), 64) << jsonText (listed["error"]);

    bridge.sendLine (message (3, "resources/read", object ({ { "uri", "project://objects" } })));
    const auto read = mcp::parseBounded (juce::String (bridge.readLine().value_or ("")));
    EXPECT_EQ (mcp::parseBounded (read["result"]["contents"][0]["text"])["objects"].size(), 64) << jsonText (read["error"]);
}

//==============================================================================
// A client that cannot ask its user gets the removal at once, as it always has.
TEST (DemoRemoval, RemovesAtOnceForAClientThatCannotAskItsUser)
{
    DemoSession demo ({ "--access", "extended" });

    EXPECT_EQ (split (roundTrip (demo.host.port(), postRequest (demo.host.port(), demo.token, toolCall (2, "remove_object", object ({ { "name", "answer" } })),
                                                                 sessionHeaders (demo.session)))).body,
               R"({"jsonrpc": "2.0", "id": 2, "result": {"content": [{"type": "text", "text": "{\r\n  \"type\": \"number\",\r\n  \"name\": \"answer\",\r\n)"
               R"(  \"value\": \"42\"\r\n}"}], "structuredContent": {"type": "number", "name": "answer", "value": "42"}, "isError": false}})");
    EXPECT_EQ (demo.call ("list_objects", object ({})), jsonText (object ({ { "objects", mcp::array ({ mcp::parseBounded (textObject ("greeting", "Hello from the example host")) }) } })));
}

// A client that can ask its user is asked first, and the object goes only when the user accepts
// with confirm ticked; anything else leaves it, and says so as the tool's failure, since the
// call did not do what it was asked to.
TEST (DemoRemoval, AsksAClientThatCanAskItsUserAndRemovesOnlyWhatIsConfirmed)
{
    HostProcess host ({ "--access", "extended" });
    const auto token = host.token();
    const auto name = object ({ { "name", "answer" } });
    const auto removedAnswer = jsonText (object ({ { "type", "number" }, { "name", "answer" }, { "value", "42" } }));
    const auto notConfirmed = normalisedJson (R"({"content": [{"type": "text", "text": "Nothing was removed: the removal of answer was not confirmed"}],)"
                                              R"( "isError": true, "resultType": "complete"})");

    const auto asked = statelessOutcome (host, token, "remove_object", name);
    EXPECT_EQ (jsonText (asked["inputRequests"]),
               normalisedJson (R"({"confirm": {"method": "elicitation/create", "params": {"message": "Remove the object answer for good?", "requestedSchema": )"
                               R"({"type": "object", "properties": {"confirm": {"type": "boolean", "title": "Remove answer", "description": "The removal cannot be undone"}},)"
                               R"( "required": ["confirm"]}}}})"));

    const auto confirming = [] (const juce::var& confirm) { return object ({ { "action", "accept" }, { "content", object ({ { "confirm", confirm } }) } }); };
    struct Case { const char* name; juce::var answer; std::string outcome; };
    const Case cases[] = {
        { "declined", object ({ { "action", "decline" } }), notConfirmed },
        { "cancelled", object ({ { "action", "cancel" } }), notConfirmed },
        { "accepted unticked", confirming (false), notConfirmed },
        { "accepted with a text for the tick", confirming ("true"), notConfirmed },
        { "confirmed", confirming (true), removedAnswer },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto answered = statelessOutcome (host, token, "remove_object", name, object ({ { "inputResponses", object ({ { "confirm", c.answer } }) },
                                                                                             { "requestState", asked["requestState"] } }));
        EXPECT_EQ (jsonText (answered.hasProperty ("structuredContent") ? answered["structuredContent"] : answered), c.outcome);
    }

    // Asked of an object that is not there, nobody is asked anything.
    EXPECT_EQ (jsonText (statelessOutcome (host, token, "remove_object", object ({ { "name", "nothing" } }))),
               protocolError (-32602, "Unknown object: nothing"));
}

// In a session the question goes out on the call's stream and through the bridge to its client,
// whose answer comes back the same way.
TEST (DemoRemoval, AsksThroughTheBridgeInASession)
{
    HostProcess host ({ "--access", "extended" });
    const auto started = bridgeSession (host, object ({ { "elicitation", object ({}) } }));
    auto& bridge = *started;

    bridge.sendLine (toolCall (2, "remove_object", object ({ { "name", "greeting" } })));
    const auto asked = mcp::parseBounded (juce::String (bridge.readLine().value_or ("")));
    EXPECT_EQ (asked["method"], juce::var ("elicitation/create"));
    EXPECT_EQ (asked["params"]["message"], juce::var ("Remove the object greeting for good?"));

    bridge.sendLine (mcp::toCompactJson (object ({ { "jsonrpc", "2.0" }, { "id", asked["id"] },
                                                   { "result", object ({ { "action", "accept" }, { "content", object ({ { "confirm", true } }) } }) } })).toStdString());
    const auto answered = mcp::parseBounded (juce::String (bridge.readLine().value_or ("")));
    EXPECT_EQ (jsonText (answered["result"]["structuredContent"]), textObject ("greeting", "Hello from the example host"));

    bridge.sendLine (toolCall (3, "list_objects", object ({})));
    const auto listed = mcp::parseBounded (juce::String (bridge.readLine().value_or ("")));
    EXPECT_EQ (jsonText (listed["result"]["structuredContent"]), normalisedJson (R"({"objects": [{"type": "number", "name": "answer", "value": "42"}]})"));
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

//==============================================================================
// Progress the client has not read yet is replaced by later progress, so a slow reader may miss
// a step's progress but never the last; log messages all come, each from the level asked for.
TEST (DemoExport, TellsItsProgressAndLogsEachObjectBeforeItsAnswer)
{
    DemoSession demo;
    const auto exportCall = message (2, "tools/call", object ({ { "name", "export_project" }, { "arguments", object ({ { "stepMs", 1 } }) },
                                                              { "_meta", object ({ { "progressToken", "export-1" } }) } }));
    const auto exported = [&demo, &exportCall]
    { return eventData (split (roundTrip (demo.host.port(), postRequest (demo.host.port(), demo.token, exportCall, sessionHeaders (demo.session)))).body); };
    const auto logLine = [] (const char* text)
    { return R"({"jsonrpc": "2.0", "method": "notifications/message", "params": {"level": "info", "logger": "export_project", "data": ")" + std::string (text) + "\"}}"; };
    const auto objects = object ({ { "objects", mcp::array ({ object ({ { "type", "number" }, { "name", "answer" }, { "value", "42" } }),
                                                             object ({ { "type", "text" }, { "name", "greeting" }, { "value", "Hello from the example host" } }) }) } });

    struct Case { const char* level; std::vector<std::string> logs; };
    const Case cases[] = {
        { "debug", { logLine ("Exported answer (number)"), logLine ("Exported greeting (text)") } },
        { "warning", {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.level);
        EXPECT_EQ (demo.outcome ("logging/setLevel", object ({ { "level", c.level } })), "{}");
        const auto events = exported();
        ASSERT_FALSE (events.empty());

        const auto progress = notices (events, "notifications/progress");
        ASSERT_TRUE (progress.size() == 1 || progress.size() == 2) << ::testing::PrintToString (progress);
        EXPECT_EQ (progress.back(), R"({"jsonrpc": "2.0", "method": "notifications/progress", "params": {"progressToken": "export-1", )"
                                    R"("progress": 2, "total": 2, "message": "Exported greeting"}})");
        EXPECT_EQ (notices (events, "notifications/message"), c.logs);
        EXPECT_EQ (progress.size() + c.logs.size() + 1, events.size());

        const auto answer = mcp::parseBounded (juce::String (events.back()));
        EXPECT_EQ (jsonText (answer["result"]["structuredContent"]), jsonText (objects));
    }
}

TEST (DemoExport, StopsBetweenStepsWhenCancelled)
{
    DemoSession demo;

    for (int i = 0; i < 8; ++i)
        ASSERT_EQ (demo.call ("create_object", object ({ { "type", "text" }, { "name", "more" + juce::String (i) }, { "value", "v" } })),
                   textObject ("more" + juce::String (i), "v"));

    // Ten steps of a second: the export would run on for nine seconds after its first step.
    RawConnection exporting (demo.host.port());
    exporting.send (postRequest (demo.host.port(), demo.token,
                                 message (7, "tools/call", object ({ { "name", "export_project" }, { "arguments", object ({ { "stepMs", 1000 } }) },
                                                                     { "_meta", object ({ { "progressToken", 7 } }) } })),
                                 sessionHeaders (demo.session)));
    ASSERT_TRUE (exporting.waitFor ("notifications/progress"));

    const auto cancel = message ({}, "notifications/cancelled", object ({ { "requestId", 7 } }));
    EXPECT_EQ (split (roundTrip (demo.host.port(), postRequest (demo.host.port(), demo.token, cancel, sessionHeaders (demo.session)))).statusLine,
               "HTTP/1.1 202 Accepted");

    const auto events = eventData (split (exporting.readToEnd()).body);
    ASSERT_FALSE (events.empty());
    EXPECT_EQ (events.back(), R"({"jsonrpc": "2.0", "id": 7, "result": {"content": [{"type": "text", "text": "Request cancelled"}], "isError": true}})");
    EXPECT_LT (notices (events, "notifications/message").size(), 10u);
}

//==============================================================================
TEST (DemoPicture, DrawsEveryObjectIntoAPngThatTheToolAndTheResourceBothGive)
{
    DemoSession demo ({ "--keepalive-ms", "200" });
    const auto draw = [&demo] { return outcomeOf (demo.host, demo.token, demo.session, toolCall (2, "draw_project", object ({}))); };

    // A row of 10 pixels an object after a margin of 4: "answer" and "greeting" to begin with.
    EXPECT_EQ (decodePng (base64Decoded (draw()["content"][0]["data"])).height, 4 + 2 * 10);

    EXPECT_EQ (demo.outcome ("resources/subscribe", object ({ { "uri", "project://picture" } })), "{}");
    RawConnection stream (demo.host.port());
    stream.send (sessionRequest ("GET", demo.host.port(), demo.token, demo.session));
    ASSERT_TRUE (stream.waitFor (": keep-alive\n\n"));
    ASSERT_EQ (demo.call ("create_object", object ({ { "type", "colour" }, { "name", "sky" }, { "value", "#3366cc" } })),
               jsonText (object ({ { "type", "colour" }, { "name", "sky" }, { "value", "#3366cc" } })));

    const auto drawn = draw();
    const auto data = drawn["content"][0]["data"];
    const auto link = object ({ { "type", "resource_link" }, { "uri", "project://objects" }, { "name", "Project objects" },
                                { "mimeType", "application/json" } });
    EXPECT_EQ (jsonText (drawn), jsonText (object ({ { "content", mcp::array ({ object ({ { "type", "image" }, { "data", data }, { "mimeType", "image/png" } }),
                                                                                link }) },
                                                      { "isError", false } })));

    const auto png = decodePng (base64Decoded (data));
    ASSERT_EQ (png.problem, "");
    EXPECT_EQ (png.width, 128);
    ASSERT_EQ (png.height, 4 + 3 * 10);

    // Bars in the order of the names, 6 pixels high, 4 pixels long a character of the value.
    struct Pixel { const char* name; int x, y; juce::uint32 rgb; };
    const Pixel pixels[] = {
        { "the margin", 3, 4, 0xf0f0f0 },
        { "answer, a number of 2 characters: its first pixel", 4, 4, 0xfb8c00 },
        { "its last pixel", 11, 9, 0xfb8c00 },
        { "after its end", 12, 4, 0xf0f0f0 },
        { "below it", 4, 10, 0xf0f0f0 },
        { "greeting, a text of 27 characters: its last pixel", 111, 19, 0x4285f4 },
        { "after its end", 112, 14, 0xf0f0f0 },
        { "sky, a colour, in the colour it names", 4, 24, 0x3366cc },
    };

    for (const auto& p : pixels)
    {
        SCOPED_TRACE (p.name);
        EXPECT_EQ (png.pixel (p.x, p.y), p.rgb);
    }

    const auto read = demo.outcome ("resources/read", object ({ { "uri", "project://picture" } }));
    EXPECT_EQ (read, jsonText (object ({ { "contents", mcp::array ({ object ({ { "uri", "project://picture" }, { "mimeType", "image/png" },
                                                                               { "blob", data } }) }) } })));

    const auto listed = mcp::parseBounded (juce::String (demo.outcome ("resources/list", object ({}))));
    EXPECT_EQ (jsonText (listed["resources"][1]), jsonText (object ({ { "uri", "project://picture" }, { "name", "Project picture" },
                                                                      { "description", "The project drawn as draw_project draws it" },
                                                                      { "mimeType", "image/png" } })));

    // A change to the objects changes the picture, which its subscribers are told.
    EXPECT_TRUE (stream.waitFor ("project://picture"));
    EXPECT_EQ (split (roundTrip (demo.host.port(), sessionRequest ("DELETE", demo.host.port(), demo.token, demo.session))).statusLine,
               "HTTP/1.1 204 No Content");
    ASSERT_TRUE (stream.closedByHost());
    EXPECT_EQ (eventData (split (stream.received()).body),
               std::vector<std::string> { R"({"jsonrpc": "2.0", "method": "notifications/resources/updated", "params": {"uri": "project://picture"}})" });
}

//==============================================================================
TEST (DemoProperties, TemplateReadsOnePropertyOfOneObjectAsText)
{
    DemoSession demo;
    const auto text = [] (const juce::String& uri, const juce::String& value)
    {
        return jsonText (object ({ { "contents", mcp::array ({ object ({ { "uri", uri }, { "mimeType", "text/plain" }, { "text", value } }) }) } }));
    };
    const auto unknown = protocolError (-32004, "Unknown resource");
    const juce::String answer = "project://objects/answer/properties/";

    struct Case { const char* name; juce::String uri; std::string outcome; };
    const Case cases[] = {
        { "a value", answer + "value", text (answer + "value", "42") },
        { "a type", "project://objects/greeting/properties/type", text ("project://objects/greeting/properties/type", "text") },
        { "a name", answer + "name", text (answer + "name", "answer") },
        { "a variable percent-encoded, decoded", answer + "%76alue", text (answer + "%76alue", "42") },
        { "a property no object has", answer + "colour", unknown },
        { "an empty property", answer, unknown },
        { "an object there is not", "project://objects/nothing/properties/value", unknown },
        { "an object of two segments", "project://objects/answer/x/properties/value", unknown },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (demo.outcome ("resources/read", object ({ { "uri", c.uri } })), c.outcome);
    }
}

//==============================================================================
TEST (DemoPrompts, DescribeObjectAsksInTheStyleGivenAndEmbedsTheObject)
{
    DemoSession demo;
    const auto messages = [] (const juce::String& ask)
    {
        const auto read = object ({ { "uri", "project://objects/answer" }, { "mimeType", "application/json" },
                                    { "text", R"({"type": "number", "name": "answer", "value": "42"})" } });
        return jsonText (object ({ { "description", "Asks for a description of one object, which the conversation already holds" },
                                   { "messages", mcp::array ({ object ({ { "role", "user" }, { "content", object ({ { "type", "text" }, { "text", "Describe the object answer of the project " + ask } }) } }),
                                                               object ({ { "role", "assistant" }, { "content", object ({ { "type", "resource" }, { "resource", read } }) } }) }) } }));
    };
    const auto brief = messages ("in one sentence: what it holds and what it may be for.");

    struct Case { const char* name; juce::var arguments; std::string outcome; };
    const Case cases[] = {
        { "the object alone", object ({ { "object", "answer" } }), brief },
        { "brief", object ({ { "object", "answer" }, { "style", "brief" } }), brief },
        { "detailed", object ({ { "object", "answer" }, { "style", "detailed" } }),
          messages ("in a short paragraph: what it holds, what it may be for, and a clearer name if its name does not say what it holds.") },
        { "no arguments", object ({}), protocolError (-32602, "Missing required argument: object") },
        { "only the style", object ({ { "style", "brief" } }), protocolError (-32602, "Missing required argument: object") },
        { "a number for the object", object ({ { "object", 42 } }), protocolError (-32602, "Prompt argument must be a string: object") },
        { "a style there is not", object ({ { "object", "answer" }, { "style", "long" } }), protocolError (-32602, "Unknown style: long") },
        { "an object there is not", object ({ { "object", "nothing" } }), protocolError (-32602, "Unknown object: nothing") },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (demo.outcome ("prompts/get", object ({ { "name", "describe_object" }, { "arguments", c.arguments } })), c.outcome);
    }
}

//==============================================================================
TEST (DemoCompletions, SuggestObjectNamesPropertiesAndStyles)
{
    DemoSession demo;
    ASSERT_EQ (demo.call ("create_object", object ({ { "type", "text" }, { "name", "gamma" }, { "value", "g" } })), textObject ("gamma", "g"));

    const auto properties = object ({ { "type", "ref/resource" }, { "uri", "project://objects/{object}/properties/{property}" } });
    const auto describeObject = object ({ { "type", "ref/prompt" }, { "name", "describe_object" } });

    struct Case { const char* name; juce::var ref; const char* argument; const char* value; std::string outcome; };
    const Case cases[] = {
        { "objects by prefix", properties, "object", "g", suggestions ({ "gamma", "greeting" }) },
        { "whatever its case", properties, "object", "G", suggestions ({ "gamma", "greeting" }) },
        { "every object", properties, "object", "", suggestions ({ "answer", "gamma", "greeting" }) },
        { "no object", properties, "object", "x", suggestions ({}) },
        { "a property", properties, "property", "v", suggestions ({ "value" }) },
        { "every property", properties, "property", "", suggestions ({ "name", "type", "value" }) },
        { "a variable the template has not", properties, "colour", "", protocolError (-32602, "Unknown argument: colour") },
        { "the prompt's object", describeObject, "object", "an", suggestions ({ "answer" }) },
        { "every style", describeObject, "style", "", suggestions ({ "brief", "detailed" }) },
        { "a style", describeObject, "style", "d", suggestions ({ "detailed" }) },
        { "an argument the prompt has not", describeObject, "tone", "", protocolError (-32602, "Unknown argument: tone") },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto params = object ({ { "ref", c.ref }, { "argument", object ({ { "name", c.argument }, { "value", c.value } }) } });
        EXPECT_EQ (demo.outcome ("completion/complete", params), c.outcome);
    }
}

TEST (DemoCompletions, AreOfferedBesideAToolListThatChanges)
{
    HostProcess host;
    const auto initialize = message (1, "initialize", object ({ { "protocolVersion", "2025-11-25" } }));
    const auto answer = mcp::parseBounded (juce::String (split (roundTrip (host.port(), postRequest (host.port(), host.token(), initialize))).body));
    EXPECT_EQ (jsonText (answer["result"]["capabilities"]),
               R"({"tools": {"listChanged": true}, "resources": {"subscribe": true}, "prompts": {}, "completions": {}, "logging": {}})");
}

//==============================================================================
TEST (DemoMacros, AddMacroAddsAToolThatIsAnnouncedListedAndCalled)
{
    DemoSession demo ({ "--keepalive-ms", "200" });
    RawConnection stream (demo.host.port());
    stream.send (sessionRequest ("GET", demo.host.port(), demo.token, demo.session));
    ASSERT_TRUE (stream.waitFor (": keep-alive\n\n"));

    const auto macro = [] (const juce::String& name, const juce::String& objectName)
    { return object ({ { "name", name }, { "object", objectName }, { "value", "Hello again" } }); };
    EXPECT_EQ (demo.call ("add_macro", macro ("reset_greeting", "greeting")), R"({"tool": "reset_greeting"})");
    EXPECT_TRUE (stream.waitFor ("notifications/tools/list_changed"));

    const auto tools = mcp::parseBounded (juce::String (demo.outcome ("tools/list", object ({}))))["tools"];
    juce::StringArray names;

    for (const auto& tool : *tools.getArray())
        names.add (tool["name"]);

    EXPECT_EQ (names.joinIntoString (" "), "add_macro busy_interface count_slowly create_object draw_project export_project list_objects "
                                           "read_file remove_object rename_object reset_greeting set_value");
    EXPECT_EQ (demo.call ("reset_greeting", object ({})), textObject ("greeting", "Hello again"));

    struct Case { const char* name; juce::var arguments; std::string outcome; };
    const Case refusals[] = {
        { "a macro's name again", macro ("reset_greeting", "answer"), protocolError (-32602, "Tool already exists: reset_greeting") },
        { "a demo tool's name", macro ("list_objects", "answer"), protocolError (-32602, "Tool already exists: list_objects") },
        { "a name with a space", macro ("say hello", "answer"), protocolError (-32602, "Invalid tool name: say hello") },
        { "an object there is not", macro ("reset_nothing", "nothing"), protocolError (-32602, "Unknown object: nothing") },
    };

    for (const auto& c : refusals)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (demo.call ("add_macro", c.arguments), c.outcome);
    }

    // Only the one change was announced: refusals change nothing, and calls change no list.
    EXPECT_EQ (split (roundTrip (demo.host.port(), sessionRequest ("DELETE", demo.host.port(), demo.token, demo.session))).statusLine,
               "HTTP/1.1 204 No Content");
    ASSERT_TRUE (stream.closedByHost());
    EXPECT_EQ (eventData (split (stream.received()).body),
               std::vector<std::string> { R"({"jsonrpc": "2.0", "method": "notifications/tools/list_changed", "params": {}})" });

    const auto session = openSession (demo.host.port(), demo.token);

    for (int i = 1; i < 16; ++i)
        ASSERT_EQ (callOutcome (demo.host, demo.token, session, "add_macro", macro ("macro" + juce::String (i), "answer")),
                   jsonText (object ({ { "tool", "macro" + juce::String (i) } })));

    EXPECT_EQ (callOutcome (demo.host, demo.token, session, "add_macro", macro ("one_more", "answer")),
               toolError ("The project holds at most 16 macros"));
}

TEST (DemoMacros, NeedAnEditingCredentialWhileThePictureNeedsOnlyReading)
{
    DemoSession demo ({ "--access", "read-only" });
    const auto notPermitted = toolError ("Access profile does not permit this operation");

    EXPECT_EQ (demo.call ("add_macro", object ({ { "name", "reset" }, { "object", "answer" }, { "value", "0" } })), notPermitted);
    EXPECT_EQ (jsonText (outcomeOf (demo.host, demo.token, demo.session, toolCall (2, "draw_project", object ({})))["isError"]), "false");
}
}
