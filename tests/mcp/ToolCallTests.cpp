// A tool call as a host shapes it: a tool's own deadline in place of the request's while its
// handler runs, a structured result sent without its JSON text copy, and a tool's failure
// told to the model while the host's own faults stay its own.

#include "ProtocolTesting.h"

#include <ErrorOutcome.h>
#include <JsonText.h>

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <string>

using namespace varnock::mcp;
using namespace varnock::test;

namespace
{
    // Deadlines in these tests are absolute times in milliseconds on this clock, so one is made by
    // adding a span to now().
    double now()
    {
        return juce::Time::getMillisecondCounterHiRes();
    }

    /** A tool with open schemas whose handler records the deadline its context has. */
    Operation deadlineRecorder (const juce::String& name, std::optional<double> deadlineMs, double& seen)
    {
        Operation operation;
        operation.name = name;
        operation.inputSchema = openObjectSchema();
        operation.outputSchema = openObjectSchema();
        operation.deadlineMs = deadlineMs;
        // The handler holds a reference to `seen`, so that variable must live as long as the
        // operation can be called.
        operation.handler = [&seen] (const juce::var&, Context& context)
        {
            seen = context.deadline;
            return object ({});
        };
        return operation;
    }

    class ToolDeadlines : public ::testing::Test
    {
    protected:
        // No test here sets this flag, so a call that is stopped was stopped by its deadline.
        std::atomic<bool> cancelled { false };
        Registry registry;
        double seen = 0.0;
    };
}

//==============================================================================
TEST_F (ToolDeadlines, AToolsDeadlineReplacesTheRequestsWhileItsHandlerRuns)
{
    const auto requestDeadline = now() + 30000.0;

    struct Case { const char* name; std::optional<double> deadlineMs; };

    // The request has 30000 ms, between the two cases. Taking the smaller or the larger of the two
    // deadlines would pass one case and fail the other; only replacement passes both.
    const Case cases[] = {
        { "longer than the request's", 120000.0 },
        { "shorter than the request's", 5.0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The same name is registered on each pass, hence replace() where the tests with a single
        // registration use add().
        registry.replace (deadlineRecorder ("export", c.deadlineMs, seen));
        Context context (cancelled, requestDeadline);

        const auto before = now();
        registry.call ("export", object ({}), context);
        const auto after = now();

        // Made from the time just before the handler ran, which lies between the two.
        EXPECT_GE (seen, before + *c.deadlineMs);
        // With `before` 1000, `after` 1002 and a deadline of 5 ms, `seen` must lie from 1005 to
        // 1007. An exact value can't be expected, because the registry reads the clock itself.
        EXPECT_LE (seen, after + *c.deadlineMs);
        // The context belongs to the caller, so the request's own deadline must be back in it once
        // the call returns.
        EXPECT_EQ (context.deadline, requestDeadline);
    }
}

TEST_F (ToolDeadlines, WithoutOneTheRequestsDeadlineStands)
{
    registry.add (deadlineRecorder ("export", std::nullopt, seen));
    Context context (cancelled, now() + 30000.0);
    // Read back from the context, not computed again: a second now() would give a later time and
    // the exact comparison below would fail.
    const auto requestDeadline = context.deadline;

    registry.call ("export", object ({}), context);
    EXPECT_EQ (seen, requestDeadline);
}

TEST_F (ToolDeadlines, InfinitySetsNoLimit)
{
    // Infinity differs from nullopt: it replaces the request's 30 seconds, and the current time
    // plus infinity is still infinity.
    registry.add (deadlineRecorder ("export", std::numeric_limits<double>::infinity(), seen));
    Context context (cancelled, now() + 30000.0);

    registry.call ("export", object ({}), context);
    EXPECT_EQ (seen, std::numeric_limits<double>::infinity());
}

TEST_F (ToolDeadlines, AHandlerPastItsToolsDeadlineIsToldByCheck)
{
    Operation operation = deadlineRecorder ("quick", 1.0, seen);
    // This handler takes the place of the recorder's, so `seen` stays untouched in this test.
    operation.handler = [] (const juce::var&, Context& context)
    {
        // Bounded: the deadline is 1 ms away, the bound some seconds.
        for (auto spins = 0; now() <= context.deadline && spins < 100000000; ++spins) {}

        // The loop normally ends just past the deadline, so check() throws here and the return
        // below is not reached.
        context.check();
        return object ({});
    };
    registry.add (operation);

    // The request itself has all the time there is; only the tool's deadline can expire.
    Context context (cancelled, std::numeric_limits<double>::infinity());
    EXPECT_EQ (outcomeOf ([&] { registry.call ("quick", object ({}), context); }), "-32002 Request deadline exceeded");
    // The deadline must be put back when the handler leaves by an exception too, not only on a
    // normal return.
    EXPECT_EQ (context.deadline, std::numeric_limits<double>::infinity());
}

TEST_F (ToolDeadlines, ANestedToolsDeadlineEndsWithItsCall)
{
    // Each handler writes to its own variable, so the inner call can't overwrite what the outer
    // one saw.
    double nestedSeen = 0.0, outerAfter = 0.0;
    registry.add (deadlineRecorder ("inner", 60000.0, nestedSeen));

    auto outer = deadlineRecorder ("outer", std::nullopt, seen);
    // Capturing the test's locals by reference works because the only call is made below, while
    // they still exist.
    outer.handler = [&] (const juce::var&, Context& context)
    {
        seen = context.deadline;
        registry.call ("inner", object ({}), context);
        // Read after the inner call has returned but while the outer handler still runs, which is
        // where a deadline left behind by the inner tool would show.
        outerAfter = context.deadline;
        return object ({});
    };
    registry.add (outer);

    Context context (cancelled, now() + 30000.0);
    registry.call ("outer", object ({}), context);

    // The outer tool has no deadline of its own, so `seen` is the request's, about 30 seconds
    // away, against 60 for the inner one.
    EXPECT_GT (nestedSeen, seen);
    EXPECT_EQ (outerAfter, seen);
}

TEST_F (ToolDeadlines, ATasksTimeToLiveReplacesTheToolsDeadlineWhenTheTaskBegins)
{
    auto operation = deadlineRecorder ("export", 5.0, seen);
    operation.taskSupport = TaskSupport::optional;
    registry.add (operation);

    // What the task table does when the task begins: the deadline becomes its time to live.
    const auto timeToLive = now() + 3600000.0;
    Context context (cancelled, now() + 30000.0);
    // The callback is stored in the context it changes, so it takes that context by reference and
    // the time by value.
    context.taskBegins = [&context, timeToLive] { context.deadline = timeToLive; };

    registry.call ("export", object ({}), context);
    // Exact equality shows the order: had the tool's 5 ms been applied after the task began,
    // `seen` would be a few milliseconds from now and not an hour.
    EXPECT_EQ (seen, timeToLive);
}

TEST_F (ToolDeadlines, TheRequestsDeadlineStillGuardsTheChecksBeforeTheHandler)
{
    auto handled = false;
    auto operation = deadlineRecorder ("export", 60000.0, seen);
    operation.handler = [&handled] (const juce::var&, Context&) { handled = true; return object ({}); };
    registry.add (operation);

    // One millisecond in the past is already expired. The tool's 60 seconds would have let the
    // call through, so the refusal shows that the request's deadline is the one tested first.
    Context expired (cancelled, now() - 1.0);
    EXPECT_EQ (outcomeOf ([&] { registry.call ("export", object ({}), expired); }), "-32002 Request deadline exceeded");
    EXPECT_FALSE (handled);
}

//==============================================================================
namespace
{
    Operation answering (const juce::String& name, ToolResult result, bool structuredAsText)
    {
        Operation operation;
        operation.name = name;
        operation.inputSchema = openObjectSchema();
        // The result is captured by value, so the operation gives the same answer on every call
        // and doesn't depend on the case it came from.
        operation.contentHandler = [result] (const juce::var&, Context&) { return result; };
        operation.structuredAsText = structuredAsText;
        return operation;
    }

    ToolResult withStructure (juce::var structured, std::vector<Content> content = {}, bool isError = false)
    {
        ToolResult result;
        result.structured = std::move (structured);
        result.content = std::move (content);
        result.isError = isError;
        return result;
    }

    /** tools/call answered on a session of the fixture's protocol. */
    class ToolResults : public ProtocolTest
    {
    protected:
        // The fixture's base is built before this member, so openSession() already has a protocol
        // to talk to.
        ToolResults() : session (openSession()) {}

        std::string called (const juce::String& name)
        {
            // The request goes through the protocol and not straight to the registry, so the tests
            // compare what a client would receive.
            const auto answer = send (sessionPost (session, rpc (1, "tools/call", object ({ { "name", name }, { "arguments", object ({}) } }))));
            return jsonText (answer.body["result"]);
        }

        const juce::String session;
    };
}

TEST_F (ToolResults, AStructureGoesAsTextTooUnlessTheToolSaysOtherwise)
{
    const auto structure = object ({ { "layers", array ({ 1, 2 }) } });
    // The text copy is indented JSON with CRLF line ends, held as a string inside the answer. In
    // the raw literal, \r\n and \" are therefore JSON escapes, not C++ ones.
    const std::string copied = R"({"content": [{"type": "text", "text": "{\r\n  \"layers\": [\r\n    1,\r\n    2\r\n  ]\r\n}"}], )"
                               R"("structuredContent": {"layers": [1, 2]}, "isError": false})";
    const std::string pointed = R"({"content": [{"type": "text", "text": "The result is in structuredContent."}], )"
                                R"("structuredContent": {"layers": [1, 2]}, "isError": false})";

    struct Case { const char* name; ToolResult result; bool structuredAsText; std::string answer; };

    // The pointer text stands in only when there is a structure and no content. Blocks of the
    // tool's own are kept as they are, and a result with neither gives the text null and no
    // structuredContent, even with the copy turned off.
    const Case cases[] = {
        { "a structure, as it always was", withStructure (structure), true, copied },
        { "a structure without its copy", withStructure (structure), false, pointed },
        { "blocks of its own stay", withStructure (structure, { Content::text ("two layers") }), false,
          R"({"content": [{"type": "text", "text": "two layers"}], "structuredContent": {"layers": [1, 2]}, "isError": false})" },
        { "no structure stays null text", ToolResult {}, false, R"({"content": [{"type": "text", "text": "null"}], "isError": false})" },
        { "a failure's structure without its copy", withStructure (structure, {}, true), false,
          R"({"content": [{"type": "text", "text": "The result is in structuredContent."}], )"
          R"("structuredContent": {"layers": [1, 2]}, "isError": true})" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        registry.replace (answering ("layers", c.result, c.structuredAsText));
        EXPECT_EQ (called ("layers"), c.answer);
    }
}

TEST_F (ToolResults, AHandlersResultGoesWithoutItsCopyToo)
{
    Operation operation;
    operation.name = "tally";
    operation.inputSchema = openObjectSchema();
    operation.outputSchema = schema (object ({ { "n", integerSchema (0, 9) } }), array ({ "n" }));
    // This handler returns a plain object where the cases above return a ToolResult, so the flag
    // is shown to work for both kinds of handler.
    operation.handler = [] (const juce::var&, Context&) { return object ({ { "n", 3 } }); };
    operation.structuredAsText = false;
    registry.add (operation);

    EXPECT_EQ (called ("tally"), R"({"content": [{"type": "text", "text": "The result is in structuredContent."}], )"
                                 R"("structuredContent": {"n": 3}, "isError": false})");
}

//==============================================================================
namespace
{
    Operation throwing (const juce::String& name, std::function<void()> fail)
    {
        Operation operation;
        operation.name = name;
        operation.inputSchema = openObjectSchema();
        operation.outputSchema = openObjectSchema();
        // The return is reached only when `fail` doesn't throw, as in the validator case below,
        // where it does nothing.
        operation.handler = [fail] (const juce::var&, Context&) { fail(); return object ({}); };
        return operation;
    }
}

TEST_F (ToolResults, AToolErrorIsAFailedResultTheModelReads)
{
    const std::string told = R"({"content": [{"type": "text", "text": "Layer 7 is locked; unlock it or pick another layer"}], "isError": true})";
    const auto fail = [] { throw ToolError ("Layer 7 is locked; unlock it or pick another layer"); };

    auto fromHandler = throwing ("from handler", fail);
    // The empty function would throw if it were called, but the handler that wraps it is removed
    // on the next line.
    auto fromContentHandler = throwing ("from content handler", {});
    fromContentHandler.handler = nullptr;
    // `fail` always throws; the return after it only satisfies the declared result type.
    fromContentHandler.contentHandler = [fail] (const juce::var&, Context&) -> ToolResult { fail(); return {}; };
    // The handler itself succeeds here, so a failed result can only come from the validator.
    auto fromValidator = throwing ("from validator", [] {});
    fromValidator.validator = [fail] (const juce::var&, const Context&) { fail(); };
    auto returned = throwing ("returned", {});
    returned.handler = nullptr;
    // Returned, not thrown: both ways must give the client the same answer.
    returned.contentHandler = [] (const juce::var&, Context&) { return ToolResult::error ("Layer 7 is locked; unlock it or pick another layer"); };

    for (const auto* operation : { &fromHandler, &fromContentHandler, &fromValidator, &returned })
    {
        SCOPED_TRACE (operation->name);
        registry.add (*operation);
        EXPECT_EQ (called (operation->name), told);
    }
}

TEST_F (ToolResults, AnExceptionsTextNeverReachesTheClient)
{
    // A runtime_error is not a ToolError, so its text must be replaced. The path in it would be
    // easy to spot if any of the message leaked through.
    registry.add (throwing ("reads a private file", [] { throw std::runtime_error ("/home/ana/private/plan.qm: permission denied"); }));

    // answerOf() gives the HTTP status with the whole body, so nothing added beside the error
    // member would go unnoticed.
    const auto answer = answerOf (send (sessionPost (session, rpc (1, "tools/call", object ({ { "name", "reads a private file" } })))));
    EXPECT_EQ (answer, R"(500 {"jsonrpc": "2.0", "id": 1, "error": {"code": -32603, "message": "Internal error"}})");
}

TEST (ToolErrors, AreErrorsOfTheHostsFaultCodeWithoutData)
{
    const ToolError error ("Layer 7 is locked");
    // Seen through the base class, as code that catches Error would see it: the host's fault code,
    // with the text unchanged.
    const Error& asError = error;

    EXPECT_EQ (asError.code, codes::internalError);
    EXPECT_STREQ (asError.what(), "Layer 7 is locked");
    EXPECT_TRUE (asError.data.isVoid());
}
