// MCP on standard input and output as its launching client sees it: a real StdioServer over two
// pipes, lines written and read as raw bytes. Calls run side by side and are answered as they
// end; a cancellation reaches its call; progress, questions and list changes come as lines
// before the answer; lines that are too long, not UTF-8, not JSON or batches are refused and the
// next line is served; an id in use is refused; end of input ends the calls still running.

#include "Latch.h"

#include <JsonText.h>
#include <McpServer.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace varnock::test
{
namespace
{
    using namespace mcp;

    const juce::String metaPrefix = juce::String (mcpMetaPrefix) + "/";

    std::string request (int id, const juce::String& method, const juce::var& params)
    {
        return toCompactJson (object ({ { "jsonrpc", "2.0" }, { "id", id }, { "method", method }, { "params", params } })).toStdString();
    }

    std::string toolCall (int id, const juce::String& name, const juce::var& arguments = object ({}), const juce::var& meta = {})
    {
        auto params = object ({ { "name", name }, { "arguments", arguments } });

        if (! meta.isVoid())
            params.getDynamicObject()->setProperty ("_meta", meta);

        return request (id, "tools/call", params);
    }

    std::string errorLine (const juce::var& id, int code, const juce::String& message)
    {
        return jsonText (Protocol::error (id, code, message, {}));
    }

    /** The answer of a tool that returned {"value": <value>}; a stateless answer adds its members. */
    std::string resultLine (int id, const std::string& valueJson, const std::string& statelessMembers = {})
    {
        const auto valueInText = juce::String (valueJson).replace ("\\", "\\\\").replace ("\"", "\\\"").toStdString();
        return R"({"jsonrpc": "2.0", "id": )" + std::to_string (id) + R"(, "result": {"content": [{"type": "text", "text": "{\r\n  \"value\": )"
             + valueInText + R"(\r\n}"}], "structuredContent": {"value": )" + valueJson + R"(}, "isError": false)" + statelessMembers + "}}";
    }

    /** The answer of a tool whose handler threw: the error's message as the result's text. */
    std::string toolErrorLine (int id, const std::string& message)
    {
        return R"({"jsonrpc": "2.0", "id": )" + std::to_string (id) + R"(, "result": {"content": [{"type": "text", "text": ")"
             + message + R"("}], "isError": true}})";
    }

    std::string pongLine (int id)
    {
        return R"({"jsonrpc": "2.0", "id": )" + std::to_string (id) + R"(, "result": {}})";
    }

    Operation tool (const juce::String& name, std::function<juce::var (const juce::var&, Context&)> handler)
    {
        Operation operation;
        operation.name = name;
        operation.description = name;
        operation.inputSchema = openObjectSchema();
        operation.outputSchema = openObjectSchema();
        operation.handler = std::move (handler);
        return operation;
    }

    juce::var valueResult (const juce::var& value)
    {
        return object ({ { "value", value } });
    }

    /** Two latches per gate: its call has begun, and the test lets it end. */
    struct Gates
    {
        Latch begun[4], release[4];
    };

    //==============================================================================
    /** A StdioServer on a thread of its own, its input and output pipes held by the test. */
    class StdioStage
    {
    public:
        explicit StdioStage (Registry& registry, StdioSettings settings = StdioSettings().withAccess (Access::edit))
        {
            EXPECT_EQ (::pipe (toServer), 0);
            EXPECT_EQ (::pipe (fromServer), 0);
            ::fcntl (fromServer[0], F_SETFL, O_NONBLOCK);
            server = std::make_unique<StdioServer> (registry, std::move (settings), toServer[0], fromServer[1]);
            runner = std::thread ([this] { server->run(); });
        }

        ~StdioStage()
        {
            endInput();
            ::close (toServer[0]);
            ::close (fromServer[0]);
            ::close (fromServer[1]);
        }

        void send (const std::string& bytes)
        {
            const auto line = bytes + "\n";

            for (size_t written = 0; written < line.size();)
            {
                const auto count = ::write (toServer[1], line.data() + written, line.size() - written);
                ASSERT_GT (count, 0);
                written += (size_t) count;
            }
        }

        /** The next line the server wrote, without its line feed; "" when none came in time. */
        std::string nextLine()
        {
            const auto deadline = std::chrono::steady_clock::now() + generously;

            for (;;)
            {
                if (const auto feed = pending.find ('\n'); feed != std::string::npos)
                {
                    auto line = pending.substr (0, feed);
                    pending.erase (0, feed + 1);
                    return line;
                }

                const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now());
                pollfd readable { fromServer[0], POLLIN, 0 };

                if (left.count() <= 0 || ::poll (&readable, 1, (int) left.count()) <= 0)
                    return {};

                char piece[4096];
                const auto count = ::read (fromServer[0], piece, sizeof (piece));

                if (count > 0)
                    pending.append (piece, (size_t) count);
                else if (count == 0)
                    return {};
            }
        }

        /** Closes the server's input and waits for run to return; what it wrote is still read. */
        void endInput()
        {
            if (toServer[1] >= 0)
                ::close (std::exchange (toServer[1], -1));

            if (runner.joinable())
                runner.join();
        }

        /** Everything written after the lines read so far, once run has returned. */
        std::string restOfOutput()
        {
            endInput();
            char piece[4096];

            for (auto count = ::read (fromServer[0], piece, sizeof (piece)); count > 0; count = ::read (fromServer[0], piece, sizeof (piece)))
                pending.append (piece, (size_t) count);

            return std::exchange (pending, {});
        }

        /** initialize in the session mode and notifications/initialized; returns initialize's answer. */
        std::string openSession (const juce::var& capabilities = object ({}))
        {
            send (request (1, "initialize", object ({ { "protocolVersion", "2025-11-25" }, { "capabilities", capabilities },
                                                      { "clientInfo", object ({ { "name", "test" }, { "version", "1" } }) } })));
            const auto answer = nextLine();
            EXPECT_EQ (parseBounded (juce::String (answer))["result"]["protocolVersion"].toString(), "2025-11-25") << answer;
            send (R"({"jsonrpc": "2.0", "method": "notifications/initialized"})");
            return answer;
        }

        StdioServer& stdioServer() { return *server; }

    private:
        int toServer[2] { -1, -1 }, fromServer[2] { -1, -1 };
        std::unique_ptr<StdioServer> server;
        std::thread runner;
        std::string pending;
    };

    StdioSettings testSettings()
    {
        auto settings = StdioSettings().withAccess (Access::edit);
        settings.name = "Stdio test";
        settings.version = "2.0";
        return settings;
    }

    //==============================================================================
    class StdioTest : public ::testing::Test
    {
    protected:
        StdioTest()
        {
            registry.setChangeable (Registry::toolList);
            registry.add (tool ("echo", [] (const juce::var& arguments, Context&) { return valueResult (arguments["text"]); }));

            // Holds until the test releases its gate, named by the argument "gate".
            registry.add (tool ("hold", [this] (const juce::var& arguments, Context&)
            {
                const auto gate = (int) arguments["gate"];
                gates.begun[gate].open();
                gates.release[gate].waitFor();
                return valueResult (gate);
            }));

            // Runs until its context says it is cancelled, however that comes.
            registry.add (tool ("until_cancelled", [this] (const juce::var&, Context& context)
            {
                untilCancelledBegun.open();
                const auto giveUp = std::chrono::steady_clock::now() + generously;

                while (std::chrono::steady_clock::now() < giveUp)
                {
                    try
                    {
                        context.check();
                    }
                    catch (const Error&)
                    {
                        sawCancellation.open();
                        throw;
                    }

                    std::this_thread::sleep_for (std::chrono::milliseconds (2));
                }

                return valueResult ("never cancelled");
            }));

            registry.add (tool ("two_steps", [] (const juce::var&, Context& context)
            {
                context.progress (1, 2, "first");
                context.progress (2, 2, "second");
                return valueResult ("done");
            }));

            registry.add (tool ("log_twice", [] (const juce::var&, Context& context)
            {
                context.log (LogLevel::info, "routine");
                context.log (LogLevel::warning, "unusual", "test");
                return valueResult ("logged");
            }));

            registry.add (tool ("ask_name", [] (const juce::var&, Context& context)
            {
                const auto requested = schema (object ({ { "name", stringSchema() } }), array ({ "name" }));
                const auto answer = context.ask (ClientRequest::elicitation ("name", "Who are you?", requested));
                return valueResult (answer["content"]["name"]);
            }));

            registry.add (tool ("add_tool", [this] (const juce::var& arguments, Context&)
            {
                registry.add (tool (arguments["name"].toString(), [] (const juce::var&, Context&) { return valueResult (1); }));
                return valueResult ("added");
            }));
        }

        Registry registry;
        Gates gates;
        Latch untilCancelledBegun, sawCancellation;
    };

    //==============================================================================
    TEST_F (StdioTest, SessionToolCallRoundTrip)
    {
        StdioStage stage (registry, testSettings());
        EXPECT_EQ (stage.openSession(), R"({"jsonrpc": "2.0", "id": 1, "result": {"protocolVersion": "2025-11-25", )"
                                        R"("serverInfo": {"name": "Stdio test", "version": "2.0"}, )"
                                        R"("capabilities": {"tools": {"listChanged": true}, "resources": {"subscribe": true}, "prompts": {}}}})");
        stage.send (toolCall (2, "echo", object ({ { "text", juce::String (juce::CharPointer_UTF8 ("caf\xc3\xa9")) } })));
        EXPECT_EQ (stage.nextLine(), resultLine (2, R"("caf\u00e9")"));
    }

    TEST_F (StdioTest, StatelessRequestCarriesItsVersionInMeta)
    {
        StdioStage stage (registry, testSettings());
        const auto meta = object ({ { metaPrefix + "protocolVersion", "2026-07-28" },
                                    { metaPrefix + "clientInfo", object ({ { "name", "test" }, { "version", "1" } }) },
                                    { metaPrefix + "clientCapabilities", object ({}) } });
        stage.send (toolCall (5, "echo", object ({ { "text", "plain" } }), meta));
        EXPECT_EQ (stage.nextLine(), resultLine (5, R"("plain")", R"(, "resultType": "complete")"));
    }

    TEST_F (StdioTest, SlowCallsRunSideBySideAndAreAnsweredAsTheyEnd)
    {
        StdioStage stage (registry, testSettings());
        stage.openSession();
        stage.send (toolCall (2, "hold", object ({ { "gate", 0 } })));
        stage.send (toolCall (3, "hold", object ({ { "gate", 1 } })));
        ASSERT_TRUE (gates.begun[0].waitFor());
        ASSERT_TRUE (gates.begun[1].waitFor());

        gates.release[1].open();
        EXPECT_EQ (stage.nextLine(), resultLine (3, "1"));
        gates.release[0].open();
        EXPECT_EQ (stage.nextLine(), resultLine (2, "0"));
    }

    TEST_F (StdioTest, CallsBeyondTheRunningLimitWaitForAThread)
    {
        auto settings = testSettings();
        settings.maxRunningCalls = 2;
        StdioStage stage (registry, settings);
        stage.openSession();
        stage.send (toolCall (2, "hold", object ({ { "gate", 0 } })));
        stage.send (toolCall (3, "hold", object ({ { "gate", 1 } })));
        stage.send (toolCall (4, "echo", object ({ { "text", "third" } })));
        ASSERT_TRUE (gates.begun[0].waitFor());
        ASSERT_TRUE (gates.begun[1].waitFor());

        // The echo finds a thread only once a held call has been answered.
        gates.release[0].open();
        EXPECT_EQ (stage.nextLine(), resultLine (2, "0"));
        EXPECT_EQ (stage.nextLine(), resultLine (4, R"("third")"));
        gates.release[1].open();
        EXPECT_EQ (stage.nextLine(), resultLine (3, "1"));
    }

    TEST_F (StdioTest, CallsBeyondTheWaitingLimitAreRefused)
    {
        struct Case
        {
            const char* name;
            int maxWaitingCalls;
        };

        // With no waiting room, a call that finds a thread still runs.
        for (const auto& c : { Case { "one may wait", 1 }, Case { "none may wait", 0 } })
        {
            SCOPED_TRACE (c.name);
            Gates held;
            Registry limited;
            limited.add (tool ("hold", [&held] (const juce::var& arguments, Context&)
            {
                const auto gate = (int) arguments["gate"];
                held.begun[gate].open();
                held.release[gate].waitFor();
                return valueResult (gate);
            }));

            auto settings = testSettings();
            settings.maxRunningCalls = 2;
            settings.maxWaitingCalls = c.maxWaitingCalls;
            StdioStage stage (limited, settings);
            stage.openSession();
            stage.send (toolCall (2, "hold", object ({ { "gate", 0 } })));
            stage.send (toolCall (3, "hold", object ({ { "gate", 1 } })));
            ASSERT_TRUE (held.begun[0].waitFor());
            ASSERT_TRUE (held.begun[1].waitFor());

            for (int waiter = 0; waiter < c.maxWaitingCalls; ++waiter)
                stage.send (toolCall (10 + waiter, "hold", object ({ { "gate", 2 } })));

            stage.send (toolCall (4, "hold", object ({ { "gate", 3 } })));
            EXPECT_EQ (stage.nextLine(), errorLine (4, codes::transportFailure, "Stdio concurrency limit reached"));

            held.release[2].open();
            held.release[0].open();
            EXPECT_EQ (stage.nextLine(), resultLine (2, "0"));

            for (int waiter = 0; waiter < c.maxWaitingCalls; ++waiter)
                EXPECT_EQ (stage.nextLine(), resultLine (10 + waiter, "2"));

            held.release[1].open();
            EXPECT_EQ (stage.nextLine(), resultLine (3, "1"));
        }
    }

    juce::var statelessMeta()
    {
        return object ({ { metaPrefix + "protocolVersion", "2026-07-28" },
                         { metaPrefix + "clientInfo", object ({ { "name", "test" }, { "version", "1" } }) },
                         { metaPrefix + "clientCapabilities", object ({}) } });
    }

    std::string cancellation (int requestId, const juce::var& meta)
    {
        auto params = object ({ { "requestId", requestId } });

        if (! meta.isVoid())
            params.getDynamicObject()->setProperty ("_meta", meta);

        return toCompactJson (object ({ { "jsonrpc", "2.0" }, { "method", "notifications/cancelled" }, { "params", params } })).toStdString();
    }

    TEST_F (StdioTest, SessionCancellationReachesTheCallWhichIsAnsweredNoMore)
    {
        StdioStage stage (registry, testSettings());
        stage.openSession();
        stage.send (toolCall (7, "until_cancelled"));
        ASSERT_TRUE (untilCancelledBegun.waitFor());

        stage.send (cancellation (7, {}));
        EXPECT_TRUE (sawCancellation.waitFor());
        EXPECT_EQ (stage.restOfOutput(), "");
    }

    TEST_F (StdioTest, StatelessCancellationReachesTheCallWhichIsAnsweredNoMore)
    {
        StdioStage stage (registry, testSettings());
        stage.send (toolCall (7, "until_cancelled", object ({}), statelessMeta()));
        ASSERT_TRUE (untilCancelledBegun.waitFor());

        stage.send (cancellation (7, statelessMeta()));
        EXPECT_TRUE (sawCancellation.waitFor());
        EXPECT_EQ (stage.restOfOutput(), "");
    }

    TEST_F (StdioTest, ProgressComesBeforeTheAnswer)
    {
        StdioStage stage (registry, testSettings());
        stage.openSession();
        stage.send (toolCall (2, "two_steps", object ({}), object ({ { "progressToken", "p" } })));
        EXPECT_EQ (stage.nextLine(), R"({"jsonrpc": "2.0", "method": "notifications/progress", "params": {"progressToken": "p", "progress": 1, "total": 2, "message": "first"}})");
        EXPECT_EQ (stage.nextLine(), R"({"jsonrpc": "2.0", "method": "notifications/progress", "params": {"progressToken": "p", "progress": 2, "total": 2, "message": "second"}})");
        EXPECT_EQ (stage.nextLine(), resultLine (2, R"("done")"));
    }

    TEST_F (StdioTest, LogMessagesOfTheClientsLevelComeBeforeTheAnswer)
    {
        registry.setLogging (true);
        StdioStage stage (registry, testSettings());
        stage.openSession();
        stage.send (request (2, "logging/setLevel", object ({ { "level", "warning" } })));
        EXPECT_EQ (stage.nextLine(), pongLine (2));

        stage.send (toolCall (3, "log_twice"));
        EXPECT_EQ (stage.nextLine(), R"({"jsonrpc": "2.0", "method": "notifications/message", "params": {"level": "warning", "logger": "test", "data": "unusual"}})");
        EXPECT_EQ (stage.nextLine(), resultLine (3, R"("logged")"));
    }

    TEST_F (StdioTest, ElicitationIsAskedAndAnsweredOverTheSameLines)
    {
        StdioStage stage (registry, testSettings());
        stage.openSession (object ({ { "elicitation", object ({}) } }));
        stage.send (toolCall (2, "ask_name"));

        const auto asked = parseBounded (juce::String (stage.nextLine()));
        EXPECT_EQ (asked["method"].toString(), "elicitation/create");
        EXPECT_EQ (asked["params"]["message"].toString(), "Who are you?");

        const auto answer = object ({ { "jsonrpc", "2.0" }, { "id", asked["id"] },
                                      { "result", object ({ { "action", "accept" }, { "content", object ({ { "name", "Ada" } }) } }) } });
        stage.send (toCompactJson (answer).toStdString());
        EXPECT_EQ (stage.nextLine(), resultLine (2, R"("Ada")"));
    }

    TEST_F (StdioTest, ListChangeIsToldOnceTheSessionIsInitialized)
    {
        StdioStage stage (registry, testSettings());
        stage.openSession();
        stage.send (toolCall (2, "add_tool", object ({ { "name", "added" } })));
        EXPECT_EQ (stage.nextLine(), R"({"jsonrpc": "2.0", "method": "notifications/tools/list_changed", "params": {}})");
        EXPECT_EQ (stage.nextLine(), resultLine (2, R"("added")"));
    }

    TEST_F (StdioTest, ListenStreamIsToldOfListChangesUntilCancelled)
    {
        StdioStage stage (registry, testSettings());
        const auto listen = object ({ { "notifications", object ({ { "toolsListChanged", true } }) }, { "_meta", statelessMeta() } });
        stage.send (request (3, "subscriptions/listen", listen));
        EXPECT_EQ (stage.nextLine(), R"({"jsonrpc": "2.0", "method": "notifications/subscriptions/acknowledged", )"
                                     R"("params": {"_meta": {"io.modelcontextprotocol/subscriptionId": 3}}})");

        stage.send (toolCall (4, "add_tool", object ({ { "name", "first" } }), statelessMeta()));
        EXPECT_EQ (stage.nextLine(), R"({"jsonrpc": "2.0", "method": "notifications/tools/list_changed", )"
                                     R"("params": {"_meta": {"io.modelcontextprotocol/subscriptionId": 3}}})");
        EXPECT_EQ (stage.nextLine(), resultLine (4, R"("added")", R"(, "resultType": "complete")"));

        // Its id stays in use while it listens, and is free once it is cancelled.
        stage.send (request (3, "subscriptions/listen", listen));
        EXPECT_EQ (stage.nextLine(), errorLine (3, codes::invalidRequest, "Request ID is already active"));
        stage.send (cancellation (3, statelessMeta()));
        stage.send (toolCall (5, "add_tool", object ({ { "name", "second" } }), statelessMeta()));
        EXPECT_EQ (stage.nextLine(), resultLine (5, R"("added")", R"(, "resultType": "complete")"));
    }

    TEST_F (StdioTest, ResourceUpdateIsToldForASubscription)
    {
        registry.add (Resource { "test://note", "note", "a note", [] (Context&) { return juce::var ("text"); } });
        StdioStage stage (registry, testSettings());
        stage.openSession();
        stage.send (request (2, "resources/subscribe", object ({ { "uri", "test://note" } })));
        EXPECT_EQ (stage.nextLine(), pongLine (2));

        const auto updated = R"({"jsonrpc": "2.0", "method": "notifications/resources/updated", "params": {"uri": "test://note"}})";
        stage.stdioServer().resourceChanged ("test://other");
        stage.stdioServer().resourceChanged ("test://note");
        EXPECT_EQ (stage.nextLine(), updated);

        // A handler announces it through its registry, with no StdioServer at hand.
        registry.resourceChanged ("test://other");
        registry.resourceChanged ("test://note");
        EXPECT_EQ (stage.nextLine(), updated);
    }

    /** A ping whose line is exactly `bytes` long, padded in its params. */
    std::string pingOfLength (int id, size_t bytes)
    {
        const auto head = R"({"jsonrpc": "2.0", "id": )" + std::to_string (id) + R"(, "method": "ping", "params": {"pad": ")";
        const std::string tail = "\"}}";
        return head + std::string (bytes - head.size() - tail.size(), 'x') + tail;
    }

    TEST_F (StdioTest, LinesBeyondTheLimitAreRefusedAndTheNextIsServed)
    {
        StdioStage stage (registry, testSettings());
        stage.openSession();
        const auto limit = (size_t) limits::payloadBytes;

        stage.send (pingOfLength (2, limit));
        EXPECT_EQ (stage.nextLine(), pongLine (2));
        stage.send (pingOfLength (3, limit + 1));
        EXPECT_EQ (stage.nextLine(), errorLine ({}, codes::invalidRequest, "Stdio message exceeds the payload limit"));
        stage.send (pingOfLength (4, 8 * limit));
        EXPECT_EQ (stage.nextLine(), errorLine ({}, codes::invalidRequest, "Stdio message exceeds the payload limit"));
        stage.send (pingOfLength (5, 100));
        EXPECT_EQ (stage.nextLine(), pongLine (5));
    }

    TEST_F (StdioTest, LinesThatAreNoMessageAreRefusedAndTheNextIsServed)
    {
        struct Case
        {
            const char* name;
            std::string line;
            std::string refusal;
        };

        const Case cases[] = {
            { "invalid UTF-8 byte", "{\"jsonrpc\": \"2.0\", \"id\": 9, \"method\": \"ping\", \"params\": {\"a\": \"\xff\"}}",
              errorLine ({}, codes::parseError, "Parse error") },
            { "overlong NUL", "{\"jsonrpc\": \"2.0\", \"id\": 9, \"method\": \"ping\", \"params\": {\"a\": \"\xc0\x80\"}}",
              errorLine ({}, codes::parseError, "Parse error") },
            { "not JSON", "{\"jsonrpc\": \"2.0\", \"id\": 9,", errorLine ({}, codes::parseError, "Parse error") },
            { "batch", "[{\"jsonrpc\": \"2.0\", \"id\": 9, \"method\": \"ping\"}]",
              errorLine ({}, codes::invalidRequest, "Expected a JSON-RPC request or notification") },
            { "method not a string", "{\"jsonrpc\": \"2.0\", \"id\": 9, \"method\": 3}",
              errorLine ({}, codes::invalidRequest, "Expected a JSON-RPC request or notification") },
            { "envelope dispatch refuses", "{\"jsonrpc\": \"1.0\", \"id\": 9, \"method\": \"ping\"}",
              errorLine (9, codes::invalidRequest, "Invalid request") },
        };

        StdioStage stage (registry, testSettings());
        stage.openSession();

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.name);
            stage.send (c.line);
            EXPECT_EQ (stage.nextLine(), c.refusal);
            stage.send (request (10, "ping", object ({})));
            EXPECT_EQ (stage.nextLine(), pongLine (10));
        }
    }

    TEST_F (StdioTest, AnIdInFlightIsRefusedAndFreeOnceAnswered)
    {
        StdioStage stage (registry, testSettings());
        stage.openSession();
        stage.send (toolCall (2, "hold", object ({ { "gate", 0 } })));
        ASSERT_TRUE (gates.begun[0].waitFor());

        stage.send (toolCall (2, "echo", object ({ { "text", "again" } })));
        EXPECT_EQ (stage.nextLine(), errorLine (2, codes::invalidRequest, "Request ID is already active"));

        gates.release[0].open();
        EXPECT_EQ (stage.nextLine(), resultLine (2, "0"));
        stage.send (toolCall (2, "echo", object ({ { "text", "again" } })));
        EXPECT_EQ (stage.nextLine(), resultLine (2, R"("again")"));
    }

    TEST_F (StdioTest, EndOfInputCancelsTheRunningCallsAndWaitsForTheirAnswers)
    {
        StdioStage stage (registry, testSettings());
        stage.openSession();
        stage.send (toolCall (2, "until_cancelled"));
        ASSERT_TRUE (untilCancelledBegun.waitFor());

        stage.endInput();
        EXPECT_TRUE (sawCancellation.waitFor());
        EXPECT_EQ (stage.restOfOutput(), toolErrorLine (2, "Request cancelled") + "\n");
    }
}
}
