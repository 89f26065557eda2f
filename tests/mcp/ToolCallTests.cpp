// A tool call as a host shapes it: a tool's own deadline in place of the request's while its
// handler runs.

#include <McpCore.h>
#include <ErrorOutcome.h>

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <string>

using namespace varnock::mcp;
using varnock::test::outcomeOf;

namespace
{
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

    const Case cases[] = {
        { "longer than the request's", 120000.0 },
        { "shorter than the request's", 5.0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        registry.replace (deadlineRecorder ("export", c.deadlineMs, seen));
        Context context (cancelled, requestDeadline);

        const auto before = now();
        registry.call ("export", object ({}), context);
        const auto after = now();

        // Made from the time just before the handler ran, which lies between the two.
        EXPECT_GE (seen, before + *c.deadlineMs);
        EXPECT_LE (seen, after + *c.deadlineMs);
        EXPECT_EQ (context.deadline, requestDeadline);
    }
}

TEST_F (ToolDeadlines, WithoutOneTheRequestsDeadlineStands)
{
    registry.add (deadlineRecorder ("export", std::nullopt, seen));
    Context context (cancelled, now() + 30000.0);
    const auto requestDeadline = context.deadline;

    registry.call ("export", object ({}), context);
    EXPECT_EQ (seen, requestDeadline);
}

TEST_F (ToolDeadlines, InfinitySetsNoLimit)
{
    registry.add (deadlineRecorder ("export", std::numeric_limits<double>::infinity(), seen));
    Context context (cancelled, now() + 30000.0);

    registry.call ("export", object ({}), context);
    EXPECT_EQ (seen, std::numeric_limits<double>::infinity());
}

TEST_F (ToolDeadlines, AHandlerPastItsToolsDeadlineIsToldByCheck)
{
    Operation operation = deadlineRecorder ("quick", 1.0, seen);
    operation.handler = [] (const juce::var&, Context& context)
    {
        // Bounded: the deadline is 1 ms away, the bound some seconds.
        for (auto spins = 0; now() <= context.deadline && spins < 100000000; ++spins) {}

        context.check();
        return object ({});
    };
    registry.add (operation);

    // The request itself has all the time there is; only the tool's deadline can expire.
    Context context (cancelled, std::numeric_limits<double>::infinity());
    EXPECT_EQ (outcomeOf ([&] { registry.call ("quick", object ({}), context); }), "-32002 Request deadline exceeded");
    EXPECT_EQ (context.deadline, std::numeric_limits<double>::infinity());
}

TEST_F (ToolDeadlines, ANestedToolsDeadlineEndsWithItsCall)
{
    double nestedSeen = 0.0, outerAfter = 0.0;
    registry.add (deadlineRecorder ("inner", 60000.0, nestedSeen));

    auto outer = deadlineRecorder ("outer", std::nullopt, seen);
    outer.handler = [&] (const juce::var&, Context& context)
    {
        seen = context.deadline;
        registry.call ("inner", object ({}), context);
        outerAfter = context.deadline;
        return object ({});
    };
    registry.add (outer);

    Context context (cancelled, now() + 30000.0);
    registry.call ("outer", object ({}), context);

    EXPECT_GT (nestedSeen, seen);
    EXPECT_EQ (outerAfter, seen);
}

TEST_F (ToolDeadlines, TheRequestsDeadlineStillGuardsTheChecksBeforeTheHandler)
{
    auto handled = false;
    auto operation = deadlineRecorder ("export", 60000.0, seen);
    operation.handler = [&handled] (const juce::var&, Context&) { handled = true; return object ({}); };
    registry.add (operation);

    Context expired (cancelled, now() - 1.0);
    EXPECT_EQ (outcomeOf ([&] { registry.call ("export", object ({}), expired); }), "-32002 Request deadline exceeded");
    EXPECT_FALSE (handled);
}
