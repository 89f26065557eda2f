// What dispatch tells a call about its client before the method runs: the request's progress
// token and the least log level it takes, in the session mode from logging/setLevel and in the
// stateless mode from the request's own _meta, and what progress and log then hand on.

#include "ProtocolTesting.h"

#include <JsonText.h>

#include <limits>

using namespace varnock::mcp;
using namespace varnock::test;

namespace
{
    class ProtocolNotifications : public ProtocolTest
    {
    protected:
        ProtocolNotifications()
        {
            Operation talks;
            talks.name = "talks";
            talks.inputSchema = openObjectSchema();
            talks.outputSchema = openObjectSchema();
            talks.handler = [] (const juce::var&, Context& context)
            {
                context.progress (0.5, 1.0, "half");
                context.progress (0.25);   // not further: left out
                context.progress (1.0, 1.0);
                context.log (LogLevel::info, "an info");
                context.log (LogLevel::error, "an error", "core");
                return object ({});
            };
            registry.add (talks);
        }

        /** What the call told its client, one compact JSON text per notification. */
        std::vector<std::string> told (const HttpRequest& request)
        {
            std::vector<std::string> notifications;
            Context context (cancelled, std::numeric_limits<double>::infinity());
            context.toClient = [&notifications] (const juce::var& notification, Outgoing) { notifications.push_back (jsonText (notification)); };
            protocol.dispatch (request, context);
            return notifications;
        }

        static juce::var talk (const juce::var& meta = {})
        {
            auto params = object ({ { "name", "talks" }, { "arguments", object ({}) } });

            if (! meta.isVoid())
                params.getDynamicObject()->setProperty ("_meta", meta);

            return params;
        }
    };

    const std::string half = R"({"jsonrpc": "2.0", "method": "notifications/progress", "params": {"progressToken": 9, "progress": 0.5, "total": 1, "message": "half"}})";
    const std::string whole = R"({"jsonrpc": "2.0", "method": "notifications/progress", "params": {"progressToken": 9, "progress": 1, "total": 1}})";
    const std::string info = R"({"jsonrpc": "2.0", "method": "notifications/message", "params": {"level": "info", "data": "an info"}})";
    const std::string error = R"({"jsonrpc": "2.0", "method": "notifications/message", "params": {"level": "error", "logger": "core", "data": "an error"}})";
}

TEST_F (ProtocolNotifications, NothingIsToldWithoutATokenOrLogging)
{
    const auto session = openSession();
    EXPECT_EQ (told (sessionPost (session, rpc (1, "tools/call", talk (object ({ { "progressToken", 9 } }))))),
               (std::vector<std::string> { half, whole }));
    EXPECT_EQ (told (sessionPost (session, rpc (2, "tools/call", talk()))), std::vector<std::string> {});
    EXPECT_EQ (told (sessionPost (session, rpc (3, "tools/call", talk (object ({ { "progressToken", 1.5 } }))))), std::vector<std::string> {});
    EXPECT_EQ (jsonText (protocol.capabilities()).find ("logging"), std::string::npos);
}

TEST_F (ProtocolNotifications, ASessionTakesEveryLevelUntilItSetsOne)
{
    registry.setLogging (true);
    EXPECT_EQ (jsonText (protocol.capabilities()), R"({"tools": {}, "resources": {"subscribe": true}, "prompts": {}, "logging": {}})");

    const auto session = openSession();
    EXPECT_EQ (told (sessionPost (session, rpc (1, "tools/call", talk()))), (std::vector<std::string> { info, error }));

    EXPECT_EQ (answerOf (send (sessionPost (session, rpc (2, "logging/setLevel", object ({ { "level", "error" } }))))),
               R"(200 {"jsonrpc": "2.0", "id": 2, "result": {}})");
    EXPECT_EQ (told (sessionPost (session, rpc (3, "tools/call", talk()))), std::vector<std::string> { error });

    // Another session keeps its own level.
    EXPECT_EQ (told (sessionPost (openSession(), rpc (4, "tools/call", talk()))), (std::vector<std::string> { info, error }));
}

TEST_F (ProtocolNotifications, AStatelessRequestNamesItsOwnLevelOrTakesNone)
{
    registry.setLogging (true);
    const auto level = juce::String (mcpMetaPrefix) + "/logLevel";

    EXPECT_EQ (told (statelessPost (1, "tools/call", talk())), std::vector<std::string> {});
    EXPECT_EQ (told (statelessPost (2, "tools/call", talk (object ({ { level, "error" } })))), std::vector<std::string> { error });
    EXPECT_EQ (told (statelessPost (3, "tools/call", talk (object ({ { level, "debug" }, { "progressToken", 9 } })))),
               (std::vector<std::string> { half, whole, info, error }));
    EXPECT_EQ (told (statelessPost (4, "tools/call", talk (object ({ { level, "verbose" } })))), std::vector<std::string> {});
    EXPECT_EQ (errorOf (send (statelessPost (5, "logging/setLevel", object ({ { "level", "info" } })))), "404 -32601 Method not found");
}
