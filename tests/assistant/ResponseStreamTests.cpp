// The streamed response reader: framing over chunks split anywhere, text delivered once either
// from deltas or from the completed response, completed items merged into the output, the
// service's failures as user-facing errors, and the stream and event limits.

#include <AssistantCore.h>
#include <JsonText.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using namespace varnock;
using assistant::ResponseStream;
using varnock::test::jsonText;
using varnock::test::normalisedJson;

namespace
{
    // 4,194,304 bytes, a multiple of 1,024, so the stream limit test can land on it exactly with
    // 1,024-byte pushes.
    constexpr size_t streamLimit = 4 * 1024 * 1024;
    constexpr size_t eventLimit = 1024 * 1024;

    // Frames one event: a single data line, then the blank line that dispatches it. The JSON must
    // hold no raw line feed, since that would end the data line early; the two characters \n
    // inside a raw string literal are a JSON escape and pass unharmed.
    std::string dataEvent (const std::string& json)
    {
        return "data: " + json + "\n\n";
    }

    /** The error an action threw as "code message" and, when it has data, its compact JSON. */
    std::string errorOf (const std::function<void()>& action)
    {
        try
        {
            action();
            // Reached only when nothing was thrown. Exceptions other than mcp::Error are not
            // caught here and go on to the caller, so a test sees them as themselves and not as an
            // outcome text.
            return "ok";
        }
        catch (const mcp::Error& e)
        {
            // Void data adds nothing, not even a space: a parse error reads "-32700 Parse error",
            // while a retryable failure goes on with a space and {"retryable": true}.
            return std::to_string (e.code) + " " + e.what() + (e.data.isVoid() ? "" : " " + jsonText (e.data));
        }
    }

    /** One stream read through: the text calls, the observed event types, how it ended and the
        output. */
    struct Reading
    {
        std::string texts, events, outcome, output;

        // Compares all four parts, so one EXPECT_EQ on a Reading also catches a wrong observer
        // call or a partial output beside the expected error.
        bool operator== (const Reading& other) const
        {
            return texts == other.texts && events == other.events && outcome == other.outcome && output == other.output;
        }
    };

    // Found by googletest through the argument's namespace, so a failed comparison prints the four
    // parts on separate lines instead of raw bytes.
    std::ostream& operator<< (std::ostream& out, const Reading& r)
    {
        return out << "\n texts: " << r.texts << "\n events: " << r.events << "\n outcome: " << r.outcome << "\n output: " << r.output;
    }

    /** Pushes the bytes cut at the given ascending positions, then finishes the stream. */
    Reading readInChunks (const std::string& bytes, const std::vector<size_t>& cuts)
    {
        Reading reading;
        ResponseStream stream;
        // The type is noted even when the event then ends the stream with an error, as
        // "response.failed;" in the failed case shows. The lambda refers to the local reading,
        // which is declared before the stream and so outlives it.
        stream.observer = [&] (const juce::var& event) { reading.events += event["type"].toString().toStdString() + ";"; };
        // The marks show where each call begins and ends: "«Hi »«there»" is two calls, "«Hi
        // there»" would be one, and "«»" is a call with empty text rather than no call.
        const auto onText = [&] (const juce::String& text) { reading.texts += "«" + text.toStdString() + "»"; };

        // Pushing and finishing share one errorOf, so the first error wins: when a push throws,
        // the remaining chunks and finish() are skipped and the outcome is that push's error, not
        // the interruption finish() would report.
        reading.outcome = errorOf ([&] {
            size_t from = 0;

            for (auto cut : cuts)
            {
                // The length is unsigned, so a cut smaller than the one before would wrap round to
                // a huge count. Equal cuts are allowed and push an empty chunk.
                stream.push (bytes.data() + from, cut - from, onText);
                from = cut;
            }

            // Pushes what follows the last cut: all the bytes when there are no cuts, none when
            // the last cut is at the end. A cut beyond the end would make this length wrap round.
            stream.push (bytes.data() + from, bytes.size() - from, onText);
            stream.finish();
        });

        // Read after an error too, so the tests can tell a stream that failed before its completed
        // response, "null", from one that failed after it, such as "[]".
        reading.output = jsonText (stream.output);
        return reading;
    }

    Reading readWhole (const std::string& bytes)
    {
        return readInChunks (bytes, {});
    }

    Reading readByteByByte (const std::string& bytes)
    {
        std::vector<size_t> cuts;

        // Starts at 1 because the first chunk begins at 0, and stops before the size because
        // readInChunks pushes the last byte itself. Three bytes give cuts 1 and 2, hence three
        // chunks of one byte.
        for (size_t i = 1; i < bytes.size(); ++i)
            cuts.push_back (i);

        return readInChunks (bytes, cuts);
    }

    // Carries both an id and a call_id, while the item streamed earlier for the same call has only
    // the call_id "c1". The two must be matched by call_id, and this fuller version is the one
    // kept in the output.
    const std::string functionCall = R"({"type":"function_call","id":"fc1","call_id":"c1","name":"varnock_browse","arguments":"{}"})";

    // Deltas across CR LF lines, a comment, event fields and two data lines, items completed on
    // the way, the completed response and the end marker; "é" and "€" are split by most cuts.
    const std::string streamWithDeltas =
        dataEvent (R"({"type":"response.created","response":{"id":"r1"}})")
        + "data: {\"type\":\"response.output_text.delta\",\"delta\":\"H\xc3\xa9\"}\r\n\r\n"
        + ": keep-alive\n"
        + "event: response.output_text.delta\nid: 3\ndata: {\"type\":\"response.output_text.delta\",\ndata:\"delta\":\"llo \xe2\x82\xac\"}\n\n"
        + dataEvent (R"({"type":"response.output_item.done","output_index":1,"item":{"type":"function_call","call_id":"c1","name":"varnock_browse","arguments":"{}"}})")
        + dataEvent (R"({"type":"response.output_item.done","output_index":2,"item":{"type":"reasoning","id":"rs2","summary":[]}})")
        + dataEvent (R"({"type":"response.completed","response":{"output":[{"type":"message","id":"m0","content":[{"type":"output_text","text":"ignored"}]},)" + functionCall + "]}}")
        + dataEvent ("[DONE]");

    // The refusal between the two text parts stays in the output but gives no text call.
    const std::string streamWithoutDeltas =
        dataEvent (R"({"type":"response.completed","response":{"output":[{"type":"message","content":[{"type":"output_text","text":"Hi "},{"type":"refusal","refusal":"no"},{"type":"output_text","text":"there"}]}]}})");

    // The \n in the message is a JSON escape, so the decoded message has a line feed; the expected
    // error shows a space in its place.
    const std::string failedStream =
        dataEvent (R"({"type":"response.output_text.delta","delta":"Part"})")
        + dataEvent (R"({"type":"response.failed","response":{"error":{"code":"rate_limit_exceeded","message":"Too many\nrequests"}}})");

    const std::string incompleteStream =
        dataEvent (R"({"type":"response.output_text.delta","delta":"Half"})")
        + dataEvent (R"({"type":"response.incomplete","response":{"incomplete_details":{"reason":"max_output_tokens"}}})");

    // The last event ends with one line feed only. Its data line is complete but no blank line
    // dispatches it, so the observer never sees response.completed and finish() reports an
    // interruption.
    const std::string interruptedStream =
        dataEvent (R"({"type":"response.output_text.delta","delta":"Cut"})")
        + "data: {\"type\":\"response.completed\",\"response\":{\"output\":[]}}\n";

    // The end marker after completion is passed over; the delta behind it is what raises the
    // error. Its type is still observed, but its text is not delivered.
    const std::string eventAfterCompletion =
        dataEvent (R"({"type":"response.completed","response":{"output":[]}})")
        + dataEvent ("[DONE]")
        + dataEvent (R"({"type":"response.output_text.delta","delta":"late"})");

    struct StreamCase
    {
        const char* name;
        // A reference, so it must be bound to a string that outlives the table, like the constants
        // above. A temporary would be gone by the time a test reads it.
        const std::string& bytes;
        Reading expected;
    };

    // Spelled as jsonText writes it, with a space after the colon, because it is compared as text.
    // It must stay above streamCases: constants in one source file are initialised in order, and
    // the table copies its value.
    const std::string retryable = R"({"retryable": true})";

    // Shared by the whole-stream and chunked tests, so each case is checked under both. In the
    // first case the function call streamed at index 1 matches "c1" in the completed response and
    // is not added again, while the reasoning item at index 2 is missing there and is appended.
    // The message text "ignored" is not delivered, since deltas already came.
    const std::vector<StreamCase> streamCases = {
        { "deltas and completed items", streamWithDeltas,
          { "«H\xc3\xa9»«llo \xe2\x82\xac»",
            "response.created;response.output_text.delta;response.output_text.delta;response.output_item.done;response.output_item.done;response.completed;",
            "ok",
            normalisedJson (R"([{"type":"message","id":"m0","content":[{"type":"output_text","text":"ignored"}]},)" + functionCall
                            + R"(,{"type":"reasoning","id":"rs2","summary":[]}])") } },
        { "completed without deltas", streamWithoutDeltas,
          { "«Hi »«there»", "response.completed;", "ok",
            normalisedJson (R"([{"type":"message","content":[{"type":"output_text","text":"Hi "},{"type":"refusal","refusal":"no"},{"type":"output_text","text":"there"}]}])") } },
        { "failed", failedStream,
          { "«Part»", "response.output_text.delta;response.failed;",
            R"(-32030 ChatGPT couldn't complete the request (rate_limit_exceeded). Too many requests {"errorCode": "rate_limit_exceeded", "retryable": true})",
            "null" } },
        { "incomplete", incompleteStream,
          { "«Half»", "response.output_text.delta;response.incomplete;",
            "-32030 ChatGPT response is incomplete. Review activity before retrying. " + retryable, "null" } },
        { "interrupted before the completing blank line", interruptedStream,
          { "«Cut»", "response.output_text.delta;",
            "-32030 ChatGPT stream interrupted before completion. Review activity before retrying. " + retryable, "null" } },
        { "event after completion", eventAfterCompletion,
          { "", "response.completed;response.output_text.delta;", "-32030 Unexpected event after response completion", "[]" } },
    };
}

//==============================================================================
TEST (ResponseStream, RealisticStreamsGiveTheirTextEventsOutcomeAndOutput)
{
    for (const auto& c : streamCases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (readWhole (c.bytes), c.expected);
    }
}

// Tries one-byte chunks and then each single cut. This is where a line ending, a field name or a
// multi-byte character divided between two pushes would show.
TEST (ResponseStream, ChunkBoundariesNeverChangeTheResult)
{
    for (const auto& c : streamCases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (readByteByByte (c.bytes), c.expected);

        // Both ends are included: cut 0 gives an empty first chunk and a cut at the size an empty
        // last one, and neither may change the result.
        for (size_t cut = 0; cut <= c.bytes.size(); ++cut)
        {
            SCOPED_TRACE (cut);
            // ASSERT leaves the test at the first bad cut; a general framing fault would otherwise
            // print a failure for nearly each position.
            ASSERT_EQ (readInChunks (c.bytes, { cut }), c.expected);
        }
    }
}

// Two cuts, equal ones included, also cover an empty middle chunk. These streams never complete,
// so finish() throws; only the texts are compared.
TEST (ResponseStream, ThreeChunksSplitAnywhereDeliverTheDeltaOnce)
{
    const std::string bytes = dataEvent (R"({"type":"response.output_text.delta","delta":"Hi"})");
    const std::string twoByteDelta = dataEvent ("{\"type\":\"response.output_text.delta\",\"delta\":\"\xc3\xa9\"}");

    for (size_t first = 0; first <= bytes.size(); ++first)
    {
        for (size_t second = first; second <= bytes.size(); ++second)
        {
            SCOPED_TRACE (std::to_string (first) + "," + std::to_string (second));
            ASSERT_EQ (readInChunks (bytes, { first, second }).texts, "«Hi»");

            // Keeps the second cut inside this shorter-or-equal stream, as readInChunks needs.
            // "Hi" and "é" both take two bytes, so at present the two streams have the same
            // length.
            if (second <= twoByteDelta.size())
            {
                ASSERT_EQ (readInChunks (twoByteDelta, { first, second }).texts, "«\xc3\xa9»");
            }
        }
    }
}

//==============================================================================
TEST (ResponseStream, DataLinesLoseOneSpaceAndJoinWithLineFeeds)
{
    ResponseStream stream;
    // Without a blank line the event stays pending and its data can be inspected. The four data
    // values are "x", "x", " x" and "", so the final line feed in the expected text is the join
    // before the empty value, not a terminator. The event, comment and retry lines add nothing.
    const std::string lines = "data:x\ndata: x\ndata:  x\nevent: e\ndata:\n: note\nretry: 5\n";
    stream.push (lines.data(), lines.size(), {});

    EXPECT_EQ (stream.eventData, "x\nx\n x\n");
    EXPECT_EQ (stream.lineBuffer, "");
}

// If a lone carriage return ended a line, the two in a row would dispatch "{}" and leave only
// "data: x" waiting. Instead all 17 bytes stay in lineBuffer, and received counts them although no
// line has ended.
TEST (ResponseStream, UnfinishedLineWaitsAndCarriageReturnAloneEndsNoLine)
{
    ResponseStream stream;
    const std::string bytes = "data: {}\r\rdata: x";
    stream.push (bytes.data(), bytes.size(), {});

    EXPECT_EQ (stream.eventData, "");
    EXPECT_EQ (stream.lineBuffer, bytes);
    EXPECT_EQ (stream.received, bytes.size());
}

// The carriage return before a line feed is dropped, which leaves the second line empty and so
// ends the event. Dispatching clears eventData, ready for the next event, and the delta sets
// streamedText.
TEST (ResponseStream, LineOfOnlyACarriageReturnDispatchesTheEvent)
{
    std::string texts;
    ResponseStream stream;
    const std::string bytes = "data: {\"type\":\"response.output_text.delta\",\"delta\":\"a\"}\r\n\r\n";
    stream.push (bytes.data(), bytes.size(), [&] (const juce::String& t) { texts += t.toStdString(); });

    EXPECT_EQ (texts, "a");
    EXPECT_EQ (stream.eventData, "");
    EXPECT_TRUE (stream.streamedText);
}

// The event type is taken from the JSON, not from the event field, so "event: response.completed"
// without data completes nothing.
TEST (ResponseStream, BlankLinesWithoutDataReachNoObserver)
{
    int observed = 0;
    ResponseStream stream;
    stream.observer = [&] (const juce::var&) { ++observed; };
    const std::string bytes = "event: response.completed\n\n\n: comment\n\nid: 1\n\n";
    stream.push (bytes.data(), bytes.size(), {});
    // Calls the dispatcher directly with empty data, which must return before the observer and
    // before parsing.
    stream.event ({});

    EXPECT_EQ (observed, 0);
    EXPECT_FALSE (stream.completed);
}

// An array has no type and is still passed to the observer. The two-space event is written with
// three spaces after the colon; one is dropped, and the remaining blank data is not empty, so it
// is parsed and observed as null. None of the three completes the stream, hence the error from
// finish().
TEST (ResponseStream, UnknownEventsReachOnlyTheObserver)
{
    std::string observed;
    ResponseStream stream;
    stream.observer = [&] (const juce::var& e) { observed += jsonText (e); };
    const auto bytes = dataEvent (R"({"type":"response.in_progress","n":1})") + dataEvent ("[]") + dataEvent ("  ");
    stream.push (bytes.data(), bytes.size(), {});

    EXPECT_EQ (observed, R"({"type": "response.in_progress", "n": 1}[]null)");
    EXPECT_EQ (errorOf ([&] { stream.finish(); }),
               "-32030 ChatGPT stream interrupted before completion. Review activity before retrying. " + retryable);
}

TEST (ResponseStream, DoneMarkerIsIgnoredAlsoAfterCompletion)
{
    const auto bytes = dataEvent (R"({"type":"response.completed","response":{"output":[]}})") + dataEvent ("[DONE]") + dataEvent ("[DONE]");
    EXPECT_EQ (readWhole (bytes), (Reading { "", "response.completed;", "ok", "[]" }));
}

//==============================================================================
TEST (ResponseStream, EventErrorsAreExact)
{
    struct Case { const char* name; std::string data; std::string outcome; };
    // Index 128 is one above the highest accepted index. 4294967296 is 2 to the power 32 and would
    // become 0 if cut to 32 bits, so it must be refused before any narrowing. 1.0 is refused too:
    // the index has to be an integer in the JSON, not merely a whole number.
    const Case cases[] = {
        { "not JSON", "{nope", "-32700 Parse error" },
        { "a bare string", "\"response.completed\"", "-32700 Parse error" },
        { "malformed UTF-8", "{\"type\":\"x\",\"a\":\"\xc3\"}", "-32700 Parse error" },
        { "ends in a lead byte", "{\"type\":\"x\"}\xe2", "-32700 Parse error" },
        { "33 levels", std::string (33, '[') + std::string (33, ']'), "-32600 JSON nesting limit exceeded" },
        { "output_index 128", R"({"type":"response.output_item.done","output_index":128,"item":{}})", "-32030 Invalid completed response item" },
        { "output_index -1", R"({"type":"response.output_item.done","output_index":-1,"item":{}})", "-32030 Invalid completed response item" },
        { "output_index 1.0", R"({"type":"response.output_item.done","output_index":1.0,"item":{}})", "-32030 Invalid completed response item" },
        { "output_index 64-bit", R"({"type":"response.output_item.done","output_index":4294967296,"item":{}})", "-32030 Invalid completed response item" },
        { "output_index text", R"({"type":"response.output_item.done","output_index":"1","item":{}})", "-32030 Invalid completed response item" },
        { "no output_index", R"({"type":"response.output_item.done","item":{}})", "-32030 Invalid completed response item" },
        { "item an array", R"({"type":"response.output_item.done","output_index":0,"item":[]})", "-32030 Invalid completed response item" },
        { "no item", R"({"type":"response.output_item.done","output_index":0})", "-32030 Invalid completed response item" },
        { "no response", R"({"type":"response.completed"})", "-32030 Invalid completed response" },
        { "output an object", R"({"type":"response.completed","response":{"output":{}}})", "-32030 Invalid completed response" },
        { "output missing", R"({"type":"response.completed","response":{}})", "-32030 Invalid completed response" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // None of these streams completes, so an event wrongly accepted would show up as the
        // interruption error from finish(), or as "ok" if it counted as a completion.
        EXPECT_EQ (readWhole (dataEvent (c.data)).outcome, c.outcome);
    }
}

TEST (ResponseStream, EventDataIsCheckedAsUtf8WhereverTheBadByteFalls)
{
    // Offsets 0 to 17 put the byte at every place in and across eight-byte words.
    const auto completed = dataEvent (R"({"type":"response.completed","response":{"output":[]}})");

    for (size_t offset = 0; offset < 18; ++offset)
    {
        SCOPED_TRACE (offset);
        // The 20 trailing letters leave at least one full eight-byte word of plain ASCII after the
        // tested bytes at each offset, so a bad byte is also tried with good words behind it. The
        // completed event lets a well-formed case end in "ok".
        const auto padded = [&] (const std::string& character) {
            return dataEvent ("{\"type\":\"x\",\"pad\":\"" + std::string (offset, 'a') + character + std::string (20, 'b') + "\"}") + completed;
        };

        EXPECT_EQ (readWhole (padded ("\xc3\xa9")).outcome, "ok");
        // A lead byte followed by a letter; the next line is a continuation byte with no lead
        // byte. The last sequence would encode U+110000, one past the highest Unicode code point.
        EXPECT_EQ (readWhole (padded ("\xc3")).outcome, "-32700 Parse error");
        EXPECT_EQ (readWhole (padded ("\xa9")).outcome, "-32700 Parse error");
        EXPECT_EQ (readWhole (padded ("\xf4\x90\x80\x80")).outcome, "-32700 Parse error");
    }
}

// Fixes the order of the checks: UTF-8 over all the bytes, then the cut at the NUL, then the
// nesting limit on what is left. So 33 brackets behind a NUL do no harm, one bad byte behind it
// fails the event, and malformed UTF-8 is reported ahead of deep nesting.
TEST (ResponseStream, EventTextEndsAtANulByteButAllOfItIsCheckedAsUtf8)
{
    // Built from a count and a character, because a std::string made from the literal "\0" would
    // be empty.
    const std::string nul (1, '\0');
    const auto completed = dataEvent (R"({"type":"response.completed","response":{"output":[]}})");

    struct Case { const char* name; std::string data; Reading expected; };
    const Case cases[] = {
        { "the end marker, a NUL and more", "[DONE]" + nul + "{", { "", "response.completed;", "ok", "[]" } },
        { "a delta, a NUL and deep nesting", R"({"type":"response.output_text.delta","delta":"Hi"})" + nul + std::string (33, '['),
          { "«Hi»", "response.output_text.delta;response.completed;", "ok", "[]" } },
        { "a delta, a NUL and malformed UTF-8", R"({"type":"response.output_text.delta","delta":"Hi"})" + nul + "\xe2",
          { "", "", "-32700 Parse error", "null" } },
        { "malformed UTF-8 before deep nesting", std::string (33, '[') + "\xff", { "", "", "-32700 Parse error", "null" } },
        { "well-formed UTF-8 before deep nesting", std::string (33, '[') + "\xc3\xa9", { "", "", "-32600 JSON nesting limit exceeded", "null" } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (readWhole (dataEvent (c.data) + completed), c.expected);
    }
}

// Items come out in index order, not in order of arrival: 127 arrives first but stands last. A
// second item with the same index replaces the first, so "a" is gone and "a2" remains.
TEST (ResponseStream, OutputIndexBoundsAreInclusive)
{
    const auto bytes = dataEvent (R"({"type":"response.output_item.done","output_index":127,"item":{"id":"b"}})")
                     + dataEvent (R"({"type":"response.output_item.done","output_index":0,"item":{"id":"a"}})")
                     + dataEvent (R"({"type":"response.output_item.done","output_index":0,"item":{"id":"a2"}})")
                     + dataEvent (R"({"type":"response.completed","response":{"output":[]}})");

    EXPECT_EQ (readWhole (bytes).output, normalisedJson (R"([{"id":"a2"},{"id":"b"}])"));
}

// An item counts as present when a non-empty id or call_id is equal, or when its whole JSON text
// is. On a match the completed response's version stays, as v 2 shows; otherwise the item is
// appended at the end. The text comparison depends on member order, so {"a":1,"b":2} and
// {"b":2,"a":1} are both kept.
TEST (ResponseStream, CompletedItemsMergeIntoTheOutputOnce)
{
    struct Case { const char* name; const char* item; const char* output; const char* merged; };
    const Case cases[] = {
        { "same id", R"({"id":"x","v":1})", R"([{"id":"x","v":2}])", R"([{"id":"x","v":2}])" },
        { "same call_id", R"({"call_id":"c","v":1})", R"([{"call_id":"c","v":2}])", R"([{"call_id":"c","v":2}])" },
        { "same text", R"({"type":"t","v":1.5})", R"([{"type":"t","v":1.5}])", R"([{"type":"t","v":1.5}])" },
        { "empty ids do not match", R"({"id":"","v":1})", R"([{"id":"","v":2}])", R"([{"id":"","v":2},{"id":"","v":1}])" },
        { "other id appended", R"({"id":"y"})", R"([{"id":"x"}])", R"([{"id":"x"},{"id":"y"}])" },
        { "member order matters", R"({"a":1,"b":2})", R"([{"b":2,"a":1}])", R"([{"b":2,"a":1},{"a":1,"b":2}])" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto bytes = dataEvent (std::string (R"({"type":"response.output_item.done","output_index":5,"item":)") + c.item + "}")
                         + dataEvent (std::string (R"({"type":"response.completed","response":{"output":)") + c.output + "}}");
        EXPECT_EQ (readWhole (bytes).output, normalisedJson (c.merged));
    }
}

// Index 1 is merged before index 3 although it arrived later, so n 2 is appended and n 1 then
// matches it by call_id and is left out.
TEST (ResponseStream, ItemsAreDeepCopiesAndAppendedItemsMatchLaterOnes)
{
    // Two items with the same call_id: the second is found among what the first appended.
    const auto bytes = dataEvent (R"({"type":"response.output_item.done","output_index":3,"item":{"call_id":"c","n":1}})")
                     + dataEvent (R"({"type":"response.output_item.done","output_index":1,"item":{"call_id":"c","n":2}})")
                     + dataEvent (R"({"type":"response.completed","response":{"output":[{"id":"m"}]}})");

    juce::var seen;
    ResponseStream stream;
    // Keeps only the first event, the item with index 3; later events find seen already filled.
    stream.observer = [&] (const juce::var& e) { if (seen.isVoid()) seen = e; };
    stream.push (bytes.data(), bytes.size(), {});
    // Changes the object the observer was given. The stream's own item must still say n 1, which
    // holds only if it was stored as a deep copy, because copies of a juce::var share the same
    // object.
    seen["item"].getDynamicObject()->setProperty ("n", 99);

    EXPECT_EQ (jsonText (stream.output), normalisedJson (R"([{"id":"m"},{"call_id":"c","n":2}])"));
    EXPECT_EQ (jsonText (stream.items[3]), normalisedJson (R"({"call_id":"c","n":1})"));
}

// In a completed response only output_text parts in a message's content array give text: the plain
// string "C" and the function call's "D" are passed over.
TEST (ResponseStream, TextComesFromDeltasOrTheCompletedResponseNeverBoth)
{
    const auto completed = dataEvent (R"({"type":"response.completed","response":{"output":[{"type":"message","content":[{"type":"output_text","text":"A"},{"type":"output_text","text":"B"}]},{"type":"message","content":"C"},{"type":"function_call","content":[{"type":"output_text","text":"D"}]}]}})");

    EXPECT_EQ (readWhole (completed).texts, "«A»«B»");
    // An empty delta is still a delta: it makes one call with empty text and turns off the text of
    // the completed response.
    EXPECT_EQ (readWhole (dataEvent (R"({"type":"response.output_text.delta","delta":""})") + completed).texts, "«»");
}

// JUCE writes an object as "Object 0x" and its memory address: text the user must never see,
// and which differs from run to run.
TEST (ResponseStream, TextsThatAreObjectsOrArraysGiveEmptyText)
{
    const auto delta = [] (const char* value) { return dataEvent (std::string (R"({"type":"response.output_text.delta","delta":)") + value + "}"); };

    // A number is given as its digits, null as empty text. The object and the array still cause a
    // call each, so the number of calls follows the number of deltas.
    EXPECT_EQ (readWhole (delta (R"({"text":"Hi"})") + delta ("[1]") + delta ("7") + delta ("null")).texts, "«»«»«7»«»");
    EXPECT_EQ (readWhole (dataEvent (R"({"type":"response.completed","response":{"output":[{"type":"message","content":[{"type":"output_text","text":{"a":1}},{"type":"output_text","text":["b"]}]}]}})")).texts,
               "«»«»");
}

//==============================================================================
TEST (ResponseStream, ServiceFailuresBecomeUserFacingErrors)
{
    const std::string couldNot = "-32030 ChatGPT couldn't complete the request";
    const std::string longMessage (1500, 'm');

    struct Case { const char* name; std::string event; std::string outcome; };
    // The error is looked for in the response first, then in the event's error member, then in the
    // event's own code and message; a member that is not an object is skipped. Carriage return and
    // line feed each become a space, so " Down\r\nhard " gives "Down  hard" once trimmed. A
    // missing code counts as retryable, whereas the unlisted code "x" does not, and a message of
    // 1,500 letters is cut to 1,000.
    const Case cases[] = {
        { "response error", R"({"type":"response.failed","response":{"error":{"code":"server_error","message":" Down\r\nhard "}}})",
          couldNot + R"( (server_error). Down  hard {"errorCode": "server_error", "retryable": true})" },
        { "event error", R"({"type":"error","error":{"code":"invalid_prompt","message":"Bad"}})",
          couldNot + R"( (invalid_prompt). Bad {"errorCode": "invalid_prompt", "retryable": false})" },
        { "error member not an object", R"({"type":"error","error":"x","code":"overloaded","message":"Busy"})",
          couldNot + R"( (overloaded). Busy {"errorCode": "overloaded", "retryable": true})" },
        { "response error not an object", R"({"type":"response.failed","response":{"error":null},"error":{"code":"internal_error"}})",
          couldNot + R"( (internal_error). {"errorCode": "internal_error", "retryable": true})" },
        { "no code", R"({"type":"response.failed","response":{"error":{"message":"Oops"}}})",
          couldNot + R"(. Oops {"errorCode": "", "retryable": true})" },
        { "blank message", R"({"type":"error","code":"service_unavailable","message":" \n "})",
          couldNot + R"( (service_unavailable). {"errorCode": "service_unavailable", "retryable": true})" },
        { "plan limit without detail", R"({"type":"error","code":"subscription_sharing_usage_limit_exceeded","message":"quota"})",
          R"(-32030 ChatGPT app usage limit reached. Review ChatGPT Settings > Usage or wait for your limit to reset. {"errorCode": "subscription_sharing_usage_limit_exceeded", "retryable": false})" },
        { "other plan code without detail", R"({"type":"error","code":"subscription_sharing_other","message":"quota"})",
          couldNot + R"( (subscription_sharing_other). {"errorCode": "subscription_sharing_other", "retryable": false})" },
        { "context full", R"({"type":"error","code":"context_length_exceeded","message":"Too long"})",
          R"(-32030 This conversation is full for the selected model. Start a new conversation with the saved progress summary. Too long {"errorCode": "context_length_exceeded", "retryable": false})" },
        { "code and message objects", R"({"type":"error","code":{"c":1},"message":{"m":2}})",
          couldNot + R"(. {"errorCode": "", "retryable": true})" },
        { "code and message arrays", R"({"type":"error","code":["c"],"message":["m"]})",
          couldNot + R"(. {"errorCode": "", "retryable": true})" },
        { "long message cut", R"({"type":"error","code":"x","message":")" + longMessage + "\"}",
          couldNot + " (x). " + std::string (1000, 'm') + R"( {"errorCode": "x", "retryable": false})" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (readWhole (dataEvent (c.event)).outcome, c.outcome);
    }
}

// The counterpart of the interruption cases: once response.completed was read, finish() has
// nothing to report, even without an end marker.
TEST (ResponseStream, FinishAfterCompletionReturns)
{
    ResponseStream stream;
    const auto bytes = dataEvent (R"({"type":"response.completed","response":{"output":[]}})");
    stream.push (bytes.data(), bytes.size(), {});

    EXPECT_EQ (errorOf ([&] { stream.finish(); }), "ok");
    EXPECT_TRUE (stream.completed);
}

// An exception from the text callback must leave push() with its own type, not turned into an
// mcp::Error that would look like a failure of the service.
TEST (ResponseStream, CallbackExceptionsPassThrough)
{
    ResponseStream stream;
    const auto bytes = dataEvent (R"({"type":"response.output_text.delta","delta":"x"})");
    const auto throwing = [] (const juce::String&) { throw std::logic_error ("panel closed"); };

    EXPECT_THROW (stream.push (bytes.data(), bytes.size(), throwing), std::logic_error);
}

//==============================================================================
TEST (ResponseStream, StreamLimitIsExactlyFourMebibytes)
{
    // 1,024 bytes that form one comment line. Comments add no event data, so the smaller event
    // limit cannot trigger first; 4,096 pushes reach the stream limit exactly.
    const std::string comments = std::string (1023, ':') + "\n";
    ResponseStream stream;

    for (size_t total = 0; total < streamLimit; total += comments.size())
        stream.push (comments.data(), comments.size(), {});

    EXPECT_EQ (stream.received, streamLimit);
    EXPECT_EQ (errorOf ([&] { stream.push ("\n", 1, {}); }), "-32030 Response exceeds the assistant stream limit");
    // The count is raised before it is checked, so it includes the byte that was refused.
    EXPECT_EQ (stream.received, streamLimit + 1);
}

TEST (ResponseStream, EventLimitCountsPendingDataAndUnfinishedBytes)
{
    // The limit applies to the data, not to the line: with "data:" and the line feed this is six
    // bytes longer than the limit and still accepted.
    const std::string fullEvent = "data:" + std::string (eventLimit, 'x') + "\n";

    ResponseStream atLimit;
    atLimit.push (fullEvent.data(), fullEvent.size(), {});
    EXPECT_EQ (atLimit.eventData.size(), eventLimit);
    EXPECT_EQ (errorOf ([&] { atLimit.push ("data:y", 6, {}); }), "ok");     // no line ended: not checked
    // The line feed completes the waiting "data:y", and the event would then hold the full limit
    // plus a joining line feed and the "y".
    EXPECT_EQ (errorOf ([&] { atLimit.push ("\n", 1, {}); }), "-32030 Response event exceeds payload limit");

    ResponseStream oneMore;
    // The limit less 10 bytes of data plus 11 bytes of an unfinished line makes one byte too many.
    // The line that ends within this same push is what causes the check.
    const auto dataAndUnfinished = "data:" + std::string (eventLimit - 10, 'x') + "\n" + std::string (11, 'y');
    EXPECT_EQ (errorOf ([&] { oneMore.push (dataAndUnfinished.data(), dataAndUnfinished.size(), {}); }),
               "-32030 Response event exceeds payload limit");

    // The line feed that joins two data lines counts too.
    ResponseStream joined;
    // Two bytes short of the limit: the joining line feed and "y" then fill it exactly, and the
    // empty data line after that fails through its joining line feed alone.
    const auto firstLine = "data:" + std::string (eventLimit - 2, 'x') + "\n";
    joined.push (firstLine.data(), firstLine.size(), {});
    EXPECT_EQ (errorOf ([&] { joined.push ("data:y\n", 7, {}); }), "ok");
    EXPECT_EQ (joined.eventData.size(), eventLimit);
    EXPECT_EQ (errorOf ([&] { joined.push ("data:\n", 6, {}); }), "-32030 Response event exceeds payload limit");
}
