// Tasks as a served host has them: a listen stream that asked for a task is told of each change
// of its status as it happens, and stopping the server ends the tasks still running, so that
// no task's thread outlives it.

#include "ServerStage.h"

#include <JsonText.h>

#include <gtest/gtest.h>

#include <atomic>

using namespace varnock::mcp;

namespace varnock::test
{
namespace
{
    const juce::String prefix = juce::String (mcpMetaPrefix) + "/";

    // Every request carries its own protocol version and client capabilities, as request() and the
    // listen call both put this object in their params. The capabilities name both elicitation,
    // which the "asks" tool uses, and the tasks extension.
    juce::var statelessMeta()
    {
        return object ({ { prefix + "protocolVersion", "2026-07-28" },
                         { prefix + "clientCapabilities", object ({ { "elicitation", object ({}) },
                                                                    { "extensions", object ({ { "io.modelcontextprotocol/tasks", object ({}) } }) } }) } });
    }

    // The name differs by method: the tool's name for tools/call, the task's id for tasks/get and
    // tasks/update, and empty for the listen request. Each header ends with its own CRLF, the last
    // one too.
    std::string statelessHeaders (const std::string& method, const std::string& name)
    {
        return "MCP-Protocol-Version: 2026-07-28\r\nMcp-Method: " + method + "\r\nMcp-Name: " + name + "\r\n";
    }

    // GoogleTest builds a new fixture for each test, so each has its own server, tools and
    // cancellation flag. "asks" pauses for an answer from the client, while "works" runs until it
    // is cancelled.
    class ServedTasks : public ::testing::Test, protected ServerStage
    {
    protected:
        ServedTasks()
        {
            Operation asks = stageTool ("asks", [] (const juce::var&, Context& context)
            {
                const auto form = object ({ { "type", "object" }, { "properties", object ({ { "ok", object ({ { "type", "boolean" } }) } }) } });
                // The action of the client's answer becomes the tool's result: answering "ok" with
                // the action "accept" gives {"answer": "accept"}.
                return object ({ { "answer", context.ask (ClientRequest::elicitation ("ok", "Go on?", form))["action"] } });
            });
            asks.taskSupport = TaskSupport::optional;
            registry.add (asks);

            Operation works = stageTool ("works", [this] (const juce::var&, Context& context) -> juce::var
            {
                try
                {
                    for (;;)
                    {
                        // The loop has no other exit than an exception thrown here, and the short
                        // sleep keeps the wait between two checks to about 5 ms.
                        context.check();
                        std::this_thread::sleep_for (std::chrono::milliseconds (5));
                    }
                }
                catch (const Error& e)
                {
                    // Set before the rethrow, so the flag is already there when the handler is
                    // left. An error with another code leaves it false.
                    workSawCancellation = e.code == codes::requestCancelled;
                    throw;
                }
            });
            works.taskSupport = TaskSupport::optional;
            registry.add (works);
            startServer();
        }

        /** The parsed answer of a stateless request. */
        juce::var request (int id, const juce::String& method, juce::var params, const std::string& name)
        {
            // params must hold an object, since its dynamic object is used without a null check.
            params.getDynamicObject()->setProperty ("_meta", statelessMeta());
            const auto answer = split (roundTrip (server->port(), postRequest (server->port(), token, message (id, method, params),
                                                                                statelessHeaders (method.toStdString(), name))));
            return juce::JSON::parse (juce::String (answer.body));
        }

        juce::String startTask (const juce::String& tool)
        {
            const auto answer = request (1, "tools/call", object ({ { "name", tool }, { "arguments", object ({}) } }), tool.toStdString());
            // EXPECT rather than ASSERT, because ASSERT returns without a value and so does not
            // compile in a function that returns one.
            EXPECT_EQ (answer["result"]["resultType"].toString(), "task") << jsonText (answer);
            return answer["result"]["taskId"].toString();
        }

        // Written on the thread that runs the tool and read on the test's own, hence atomic.
        std::atomic<bool> workSawCancellation { false };
    };
}

TEST_F (ServedTasks, AListenStreamHearsEachChangeOfTheTaskItAskedFor)
{
    const auto taskId = startTask ("asks");
    const auto id = taskId.toStdString();

    RawConnection stream (server->port());
    const auto listen = message (9, "subscriptions/listen", object ({ { "notifications", object ({ { "taskIds", array ({ taskId }) } }) },
                                                                       { "_meta", statelessMeta() } }));
    stream.send (postRequest (server->port(), token, listen, statelessHeaders ("subscriptions/listen", "")));
    // Waiting for the acknowledgement, which repeats the task ids, ensures that the stream is
    // subscribed before the task is answered. Otherwise the completion could come too early to be
    // heard.
    ASSERT_TRUE (stream.waitFor (R"("notifications": {"taskIds": [")" + id + R"("]})")) << stream.received();

    // The task waits for its answer (it may have before the stream opened: then it is told on
    // the next change), is answered, and completes.
    for (int attempt = 0; attempt < 1000; ++attempt)
        if (request (2, "tasks/get", object ({ { "taskId", taskId } }), id)["result"]["status"] == juce::var ("input_required"))
            break;

    // The key "ok" matches the id that the tool gave its elicitation, which ties this answer to
    // that question.
    const auto answered = request (3, "tasks/update", object ({ { "taskId", taskId }, { "inputResponses", object ({ { "ok", object ({ { "action", "accept" } }) } }) } }), id);
    EXPECT_EQ (jsonText (answered["result"]), R"({"resultType": "complete"})");

    ASSERT_TRUE (stream.waitFor (R"("status": "completed")")) << stream.received();
    const auto events = eventData (stream.received());
    const auto last = juce::JSON::parse (juce::String (events.back()));
    EXPECT_EQ (last["method"].toString(), "notifications/tasks");
    EXPECT_EQ (last["params"]["taskId"].toString(), taskId);
    EXPECT_EQ (jsonText (last["params"]["result"]["structuredContent"]), R"({"answer": "accept"})");
    // The subscription id is the id of the listen request, 9.
    EXPECT_EQ (jsonText (last["params"]["_meta"]), R"({"io.modelcontextprotocol/subscriptionId": 9})");
}

TEST_F (ServedTasks, StoppingTheServerEndsTheTasksStillRunning)
{
    const auto taskId = startTask ("works");
    // Shows that the task is still running before the stop, so its end cannot be put down to
    // anything earlier.
    EXPECT_EQ (request (2, "tasks/get", object ({ { "taskId", taskId } }), taskId.toStdString())["result"]["status"].toString(), "working");

    server->stop();
    // Read straight after stop() with no wait, so this holds only if stop() returns after the
    // handler has caught the cancellation.
    EXPECT_TRUE (workSawCancellation);
}
}
