// Calls that become tasks on the stateless wire: a client that declares the tasks extension in
// the request's _meta gets the task's handle at once and follows the task with tasks/get,
// answers its questions with tasks/update and cancels it with tasks/cancel; any other client
// gets the call answered in place, or refused when the tool runs only as a task. A task is its
// credential's alone, and a credential holds a bounded number of them.

#include "ProtocolTesting.h"

#include <JsonText.h>

#include <condition_variable>

using namespace varnock::mcp;
using namespace varnock::test;

namespace
{
    // Key under _meta where a stateless request states its client's capabilities. call(),
    // taskRequest() and listen() each write it, because the stateless wire has no session that
    // could remember a declaration.
    const auto capabilitiesKey = juce::String (mcpMetaPrefix) + "/clientCapabilities";
    // Both capability sets declare elicitation, so a difference between the answers to takesTasks
    // and takesNoTasks comes from the tasks extension alone.
    const auto takesTasks = object ({ { "elicitation", object ({}) }, { "extensions", object ({ { "io.modelcontextprotocol/tasks", object ({}) } }) } });
    const auto takesNoTasks = object ({ { "elicitation", object ({}) } });

    /** Holds a handler until the test opens it, while the handler keeps looking at its
        cancellation, as long work does. */
    class Gate
    {
    public:
        // Opens the gate for good: nothing sets the flag back, so handlers that arrive later pass
        // at once, and a test may open it before its call.
        void open()
        {
            {
                const std::lock_guard<std::mutex> guard (lock);
                opened = true;
            }
            // Notified after the guard's scope ends, so a woken handler does not run straight into
            // a mutex that is still held.
            changed.notify_all();
        }

        // Returns once the gate is open, or leaves by the Error that context.check() throws when
        // the call is cancelled. A cancellation is seen within about 5 ms, the longest single
        // wait.
        void passWhenOpen (const Context& context)
        {
            std::unique_lock<std::mutex> guard (lock);

            // With a predicate, wait_for returns the predicate's value: false means that 5 ms
            // passed with the gate still shut, so spurious wake-ups need no extra handling.
            while (! changed.wait_for (guard, std::chrono::milliseconds (5), [this] { return opened; }))
            {
                // The mutex is released while the context is checked, so open() is not held up by
                // it; wait_for needs it locked again on the next turn.
                guard.unlock();
                context.check();
                guard.lock();
            }
        }

    private:
        // Guards opened, which the test's thread writes and the handlers' threads read.
        std::mutex lock;
        std::condition_variable changed;
        bool opened = false;
    };

    juce::var nameForm()
    {
        return object ({ { "type", "object" }, { "properties", object ({ { "name", object ({ { "type", "string" } }) } }) },
                         { "required", array ({ "name" }) } });
    }

    // The answer of a user who accepted the form. Handlers read the name back through
    // ["content"]["name"].
    juce::var accepted (const juce::String& name)
    {
        return object ({ { "action", "accept" }, { "content", object ({ { "name", name } }) } });
    }

    // Fixture with one tool for each situation: "held" keeps working until the gate opens, "asks"
    // stops for an answer, and "only as a task" refuses to run in place. Tests add further tools
    // to the registry as they need them.
    class ProtocolTasks : public ProtocolTest
    {
    protected:
        ProtocolTasks()
        {
            // The handler reaches the gate through this, so it must have ended before the
            // fixture's members are destroyed; the destructor sees to that.
            registry.add (taskTool ("held", TaskSupport::optional, [this] (const juce::var&, Context& context)
            {
                gate.passWhenOpen (context);
                return ToolResult { { Content::text ("done") }, {}, false, {} };
            }));
            registry.add (taskTool ("asks", TaskSupport::optional, [] (const juce::var&, Context& context)
            {
                // "user_name" is the key that the question has in inputRequests and that its
                // answer must have in inputResponses.
                const auto answer = context.ask (ClientRequest::elicitation ("user_name", "Your name?", nameForm()));
                return ToolResult { { Content::text ("Hello, " + answer["content"]["name"].toString() + "!") }, {}, false, {} };
            }));
            registry.add (taskTool ("only as a task", TaskSupport::required,
                                    [] (const juce::var&, Context&) { return ToolResult { { Content::text ("tasked") }, {}, false, {} }; }));
        }

        // The tasks still running use the gate, which goes before the protocol would end them.
        ~ProtocolTasks() override { protocol.endTasks(); }

        // Builds an operation without registering it, so a test can still change its schema or
        // flags before registry.add. The schema has no properties and requires none, so the empty
        // arguments that call() sends by default pass it.
        Operation taskTool (const juce::String& name, TaskSupport support, std::function<ToolResult (const juce::var&, Context&)> handler)
        {
            Operation operation;
            operation.name = name;
            operation.inputSchema = schema (object ({}), array ({}));
            operation.taskSupport = support;
            operation.contentHandler = std::move (handler);
            return operation;
        }

        /** A stateless tools/call whose client declares the capabilities given. */
        HttpRequest call (const juce::String& name, const juce::var& capabilities, const juce::var& extra = object ({}),
                          const juce::var& arguments = object ({}))
        {
            // Copying a juce::var that holds an object shares the object. Without the clone, the
            // properties set below would end up in the caller's extra as well.
            auto params = extra.clone();
            params.getDynamicObject()->setProperty ("name", name);
            params.getDynamicObject()->setProperty ("arguments", arguments);
            params.getDynamicObject()->setProperty ("_meta", object ({ { capabilitiesKey, capabilities } }));
            return statelessPost (1, "tools/call", params);
        }

        /** A stateless tasks/ request naming the task in its params and its Mcp-Name header. */
        HttpRequest taskRequest (const juce::String& method, const juce::String& taskId, const juce::var& extra = object ({}),
                                 const juce::String& token = {}, const juce::var& capabilities = takesTasks)
        {
            // The id goes in first and extra is merged over it, so a test can replace it: extra {
            // "taskId": 7 } sends the number 7.
            auto params = object ({ { "taskId", taskId } });

            for (const auto& member : extra.getDynamicObject()->getProperties())
                params.getDynamicObject()->setProperty (member.name, member.value);

            params.getDynamicObject()->setProperty ("_meta", object ({ { capabilitiesKey, capabilities } }));
            auto request = statelessPost (2, method, params);
            // Taken from the merged params, so header and body agree even for a replaced id (7
            // gives "7"), and such a request is refused for its id and not for its header. Tests
            // of a mismatch change nameHeader afterwards.
            request.nameHeader = params["taskId"].toString();

            // An empty token leaves the authorization that statelessPost gave the request, which
            // is the credential that startTask's tasks belong to.
            if (token.isNotEmpty())
                request.authorization = "Bearer " + token;

            return request;
        }

        // An error response has no result, so this gives a void var; indexing it gives void again,
        // and the comparisons in the test then fail on their values.
        juce::var resultOf (const HttpRequest& request)
        {
            return send (request).body["result"];
        }

        // Starts the tool as a task and returns its id. It uses EXPECT because gtest's ASSERT
        // macros return without a value and so cannot stand in a function that returns one; the
        // handle is printed on failure, since an empty id alone would explain little.
        juce::String startTask (const juce::String& name)
        {
            const auto handle = resultOf (call (name, takesTasks));
            EXPECT_EQ (handle["resultType"].toString(), "task") << jsonText (handle);
            return handle["taskId"].toString();
        }

        /** tasks/get until the task's status is the one given, for at most 5 s. */
        juce::var awaitStatus (const juce::String& taskId, const juce::String& status)
        {
            // Declared outside the loop so that a timeout returns the last state seen, and the
            // caller's own expectation then shows the status where the task got stuck.
            juce::var task;

            // 1000 attempts with 5 ms between them make the 5 s, not counting the time of the
            // requests. A status that lasts less than one turn can be missed, so wait for one that
            // the task stays in.
            for (int attempt = 0; attempt < 1000; ++attempt)
            {
                task = resultOf (taskRequest ("tasks/get", taskId));

                if (task["status"].toString() == status)
                    break;

                std::this_thread::sleep_for (std::chrono::milliseconds (5));
            }

            return task;
        }

        // Shut at the start of each test and shared by its handlers: opening it lets every "held"
        // task of the test go on.
        Gate gate;
    };

    /** The members of an object, in order, for comparing shapes without their values. */
    std::string membersOf (const juce::var& value)
    {
        // The value must hold an object. juce keeps properties in the order they were set, so the
        // comparisons pin the order of the members as well as their names, for example "a b".
        std::string names;

        for (const auto& member : value.getDynamicObject()->getProperties())
            names += (names.empty() ? "" : " ") + member.name.toString().toStdString();

        return names;
    }

    bool isIsoTime (const juce::var& value)
    {
        // fromISO8601 gives the epoch, 0 ms, for text it cannot parse, hence the test for more
        // than 0. The final Z demands UTC, as a time with another offset would parse too.
        return value.isString() && juce::Time::fromISO8601 (value.toString()).toMilliseconds() > 0 && value.toString().endsWith ("Z");
    }
}

//==============================================================================
TEST_F (ProtocolTasks, ATaskToolAnswersWithTheHandleAndTheTaskInlinesItsResultOnceItEnds)
{
    // The gate is still shut, so the task is certain to be working when its handle and the first
    // tasks/get are read.
    const auto handle = resultOf (call ("held", takesTasks));

    EXPECT_EQ (membersOf (handle), "taskId status createdAt lastUpdatedAt ttlMs pollIntervalMs resultType");
    EXPECT_EQ (handle["resultType"].toString(), "task");
    EXPECT_EQ (handle["status"].toString(), "working");
    EXPECT_EQ (handle["taskId"].toString().length(), 64);
    EXPECT_TRUE (isIsoTime (handle["createdAt"])) << jsonText (handle);
    EXPECT_TRUE (isIsoTime (handle["lastUpdatedAt"])) << jsonText (handle);
    // Compared as JSON text, so the number must also be written as a plain integer: 600000 ms is
    // ten minutes, and the poll interval is half a second.
    EXPECT_EQ (jsonText (handle["ttlMs"]), "600000");
    EXPECT_EQ (jsonText (handle["pollIntervalMs"]), "500");

    const auto taskId = handle["taskId"].toString();
    const auto working = resultOf (taskRequest ("tasks/get", taskId));
    EXPECT_EQ (membersOf (working), "taskId status createdAt lastUpdatedAt ttlMs pollIntervalMs resultType");
    // resultType tells of the tasks/get request, which is complete, while status tells of the
    // task, which is still working. In the handle the same member is "task".
    EXPECT_EQ (working["resultType"].toString(), "complete");

    gate.open();
    const auto done = awaitStatus (taskId, "completed");
    // Only result has joined the members seen before. The inlined result has no resultType of its
    // own, unlike the same result given in place on the stateless wire.
    EXPECT_EQ (membersOf (done), "taskId status createdAt lastUpdatedAt ttlMs pollIntervalMs result resultType");
    EXPECT_EQ (jsonText (done["result"]), R"({"content": [{"type": "text", "text": "done"}], "isError": false})");
    EXPECT_EQ (done["createdAt"], handle["createdAt"]);
}

TEST_F (ProtocolTasks, AClientThatTakesNoTasksGetsTheCallInPlaceOrIsRefusedForAToolThatRunsOnlyAsATask)
{
    // Opened first because a call answered in place runs its handler before send returns; with the
    // gate shut, the test would wait for itself.
    gate.open();
    EXPECT_EQ (jsonText (resultOf (call ("held", takesNoTasks))),
               R"({"content": [{"type": "text", "text": "done"}], "isError": false, "resultType": "complete"})");

    // The error's data names the extension in the shape in which a client declares it, so the
    // client can tell what to add to its capabilities.
    const auto refused = send (call ("only as a task", takesNoTasks));
    EXPECT_EQ (refused.status, 400);
    EXPECT_EQ (jsonText (refused.body["error"]),
               R"({"code": -32021, "message": "Missing required client capability", )"
               R"("data": {"requiredCapabilities": {"extensions": {"io.modelcontextprotocol/tasks": {}}}}})");

    // The session wires have no tasks.
    const auto session = openSession();
    // The same tool answers here without resultType, which belongs to the stateless wire's
    // results.
    const auto inPlace = send (sessionPost (session, rpc (3, "tools/call", object ({ { "name", "held" }, { "arguments", object ({}) } }))));
    EXPECT_EQ (jsonText (inPlace.body["result"]), R"({"content": [{"type": "text", "text": "done"}], "isError": false})");
    EXPECT_EQ (errorOf (send (sessionPost (session, rpc (4, "tools/call", object ({ { "name", "only as a task" }, { "arguments", object ({}) } }))))),
               "400 -32021 Missing required client capability");
}

TEST_F (ProtocolTasks, WhatATaskEndsWithIsTheResultItsCallWouldHaveHadOrTheProtocolErrorThatFailedIt)
{
    // Each handler takes just the context; the loop wraps it into the signature that taskTool
    // expects. outcome is the JSON of result or of error, depending on status.
    struct Case { const char* tool; std::function<ToolResult (Context&)> handler; const char* status; const char* outcome; };
    // A tool's own error and a host Error such as projectChanged complete the task with isError
    // true, while invalidParams, a foreign exception and an invalid content block fail it with a
    // protocol error. The text of the runtime_error must not reach the client, which sees
    // "Internal error" instead.
    const Case cases[] = {
        { "tool error", [] (Context&) { return ToolResult::error ("bad input"); },
          "completed", R"({"content": [{"type": "text", "text": "bad input"}], "isError": true})" },
        { "host Error", [] (Context&) -> ToolResult { throw Error (codes::projectChanged, "The project changed", {}); },
          "completed", R"({"content": [{"type": "text", "text": "The project changed"}], "isError": true})" },
        { "bad params", [] (Context&) -> ToolResult { throw Error (codes::invalidParams, "No such layer", object ({ { "layer", 3 } })); },
          "failed", R"({"code": -32602, "message": "No such layer", "data": {"layer": 3}})" },
        { "fault", [] (Context&) -> ToolResult { throw std::runtime_error ("secret internals"); },
          "failed", R"({"code": -32603, "message": "Internal error"})" },
        { "bad block", [] (Context&) { return ToolResult { { Content::raw (object ({ { "type", "video" } })) }, {}, false, {} }; },
          "failed", R"({"code": -32603, "message": "Invalid content block: unknown type \"video\""})" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.tool);
        // The handler is captured by value because the registry keeps the tool longer than the
        // cases live.
        registry.add (taskTool (c.tool, TaskSupport::optional, [handler = c.handler] (const juce::var&, Context& context) { return handler (context); }));
        const auto task = awaitStatus (startTask (c.tool), c.status);

        const auto failed = std::string (c.status) == "failed";
        EXPECT_EQ (task["status"].toString(), c.status);
        EXPECT_EQ (jsonText (failed ? task["error"] : task["result"]), c.outcome);
        // An ended task has result or error, not both: a failed one must lack result, a completed
        // one must lack error.
        EXPECT_FALSE (task.getDynamicObject()->hasProperty (failed ? "result" : "error"));
    }
}

TEST_F (ProtocolTasks, ATaskWaitsForItsAnswersAndTakesOnlyThoseOfItsOutstandingQuestions)
{
    const auto taskId = startTask ("asks");
    const auto waiting = awaitStatus (taskId, "input_required");

    EXPECT_EQ (jsonText (waiting["inputRequests"]),
               R"({"user_name": {"method": "elicitation/create", "params": {"message": "Your name?", "requestedSchema": )"
               R"({"type": "object", "properties": {"name": {"type": "string"}}, "required": ["name"]}}}})");

    // An answer to a question that was not asked is acknowledged like a good one but has no
    // effect, as the unchanged status on the next tasks/get shows.
    const auto ignored = resultOf (taskRequest ("tasks/update", taskId, object ({ { "inputResponses", object ({ { "unasked", accepted ("x") } }) } })));
    EXPECT_EQ (jsonText (ignored), R"({"resultType": "complete"})");
    EXPECT_EQ (resultOf (taskRequest ("tasks/get", taskId))["status"].toString(), "input_required");

    // The key is right, but the answer is a bare string where an object with an action is
    // expected. The update is refused and the question stays open, since the proper answer below
    // still completes the task. Leaving out inputResponses altogether gets the same refusal.
    EXPECT_EQ (errorOf (send (taskRequest ("tasks/update", taskId, object ({ { "inputResponses", object ({ { "user_name", "Alice" } }) } })))),
               "400 -32602 Invalid input responses");
    EXPECT_EQ (errorOf (send (taskRequest ("tasks/update", taskId))), "400 -32602 Invalid input responses");

    EXPECT_EQ (jsonText (resultOf (taskRequest ("tasks/update", taskId, object ({ { "inputResponses", object ({ { "user_name", accepted ("Alice") } }) } })))),
               R"({"resultType": "complete"})");
    EXPECT_EQ (jsonText (awaitStatus (taskId, "completed")["result"]),
               R"({"content": [{"type": "text", "text": "Hello, Alice!"}], "isError": false})");
}

TEST_F (ProtocolTasks, QuestionsAskedTogetherMayBeAnsweredOneAtATimeAndAQuestionAskedAgainGetsANewKey)
{
    registry.add (taskTool ("asks twice", TaskSupport::optional, [] (const juce::var&, Context& context)
    {
        // Questions asked as a list come back as a map from key to answer, once each of them has
        // been answered.
        const auto both = context.ask ({ ClientRequest::elicitation ("a", "A?", nameForm()), ClientRequest::elicitation ("b", "B?", nameForm()) });
        // Reuses the key "a", whose first question has been answered by now. The client sees this
        // question under a new key, so a late answer to the old one cannot be taken for it.
        const auto again = context.ask (ClientRequest::elicitation ("a", "A again?", nameForm()));
        return ToolResult { { Content::text (both.at ("a")["content"]["name"].toString() + both.at ("b")["content"]["name"].toString()
                                             + again["content"]["name"].toString()) }, {}, false, {} };
    }));
    const auto taskId = startTask ("asks twice");

    EXPECT_EQ (membersOf (awaitStatus (taskId, "input_required")["inputRequests"]), "a b");
    resultOf (taskRequest ("tasks/update", taskId, object ({ { "inputResponses", object ({ { "a", accepted ("1") } }) } })));

    // One answer of two leaves the task waiting, and the answered question is no longer listed.
    const auto partly = resultOf (taskRequest ("tasks/get", taskId));
    EXPECT_EQ (partly["status"].toString(), "input_required");
    EXPECT_EQ (membersOf (partly["inputRequests"]), "b");

    resultOf (taskRequest ("tasks/update", taskId, object ({ { "inputResponses", object ({ { "b", accepted ("2") } }) } })));

    // Waits for the new question itself. asked stays void, with no object in it, while the task
    // has nothing outstanding, as between taking the answer to "b" and asking again.
    juce::var asked;
    for (int attempt = 0; attempt < 1000 && ! asked.getDynamicObject(); ++attempt, std::this_thread::sleep_for (std::chrono::milliseconds (5)))
        asked = resultOf (taskRequest ("tasks/get", taskId))["inputRequests"];

    // An ASSERT, because membersOf below dereferences the object.
    ASSERT_NE (asked.getDynamicObject(), nullptr);
    // The key is the handler's "a" with a number added; this is the third question of the task,
    // after "a" and "b".
    EXPECT_EQ (membersOf (asked), "a-3");
    EXPECT_EQ (asked["a-3"]["params"]["message"].toString(), "A again?");

    // The spent key "a" is sent along with "x" and ignored. The text is then "1" + "2" + "3" =
    // "123"; had the old key been taken for the new question, it would end in "x".
    resultOf (taskRequest ("tasks/update", taskId, object ({ { "inputResponses", object ({ { "a", accepted ("x") }, { "a-3", accepted ("3") } }) } })));
    EXPECT_EQ (awaitStatus (taskId, "completed")["result"]["content"][0]["text"].toString(), "123");
}

TEST_F (ProtocolTasks, ACancelledTaskStaysCancelledAndItsHandlerSeesTheCancellation)
{
    // Atomic because the handler writes it on the task's thread while the test runs on its own.
    // The handler holds a reference to this local, so the task must end before the test returns,
    // which endTasks ensures.
    std::atomic<bool> sawCancellation { false };
    registry.add (taskTool ("cancellable", TaskSupport::optional, [this, &sawCancellation] (const juce::var&, Context& context)
    {
        try
        {
            gate.passWhenOpen (context);
        }
        catch (const Error& e)
        {
            // Notes whether the error that broke the wait is the cancellation, then rethrows it so
            // that the handler ends as one without this catch would.
            sawCancellation = e.code == codes::requestCancelled;
            throw;
        }
        return ToolResult { { Content::text ("finished") }, {}, false, {} };
    }));
    const auto taskId = startTask ("cancellable");

    EXPECT_EQ (jsonText (resultOf (taskRequest ("tasks/cancel", taskId))), R"({"resultType": "complete"})");
    // Read right after the cancel, without polling: the status is "cancelled" at once, whether or
    // not the handler has noticed yet.
    const auto task = resultOf (taskRequest ("tasks/get", taskId));
    EXPECT_EQ (task["status"].toString(), "cancelled");
    EXPECT_EQ (task["statusMessage"].toString(), "Cancelled by the client");

    protocol.endTasks();    // waits for the handler
    EXPECT_TRUE (sawCancellation);

    // After endTasks no further task can begin, so a call that would become one is refused with an
    // error.
    EXPECT_EQ (errorOf (send (call ("held", takesTasks))), "400 -32603 Tasks have ended");
}

TEST_F (ProtocolTasks, CancellingAnEndedTaskChangesNothing)
{
    gate.open();
    const auto taskId = startTask ("held");
    const auto done = awaitStatus (taskId, "completed");

    EXPECT_EQ (jsonText (resultOf (taskRequest ("tasks/cancel", taskId))), R"({"resultType": "complete"})");
    // Compares the whole task as text, so a changed lastUpdatedAt or an added statusMessage would
    // show as well as a changed status.
    EXPECT_EQ (jsonText (resultOf (taskRequest ("tasks/get", taskId))), jsonText (done));
}

TEST_F (ProtocolTasks, AnotherCredentialsTaskIsUnknownToItAndItsRequestsChangeNothing)
{
    // A task waiting for input stays as it is until someone answers or cancels it, so a difference
    // between the two readings could come only from the other credential's requests.
    const auto taskId = startTask ("asks");
    awaitStatus (taskId, "input_required");
    const auto before = jsonText (resultOf (taskRequest ("tasks/get", taskId)));

    // A well-formed answer to the outstanding question, so that ownership is the one reason left
    // to refuse it. The refusal reads the same as for an id that does not exist, and so does not
    // reveal that the task does.
    const auto answer = object ({ { "inputResponses", object ({ { "user_name", accepted ("Mallory") } }) } });
    EXPECT_EQ (errorOf (send (taskRequest ("tasks/get", taskId, object ({}), reader.token))), "400 -32602 Unknown task");
    EXPECT_EQ (errorOf (send (taskRequest ("tasks/update", taskId, answer, reader.token))), "400 -32602 Unknown task");
    EXPECT_EQ (errorOf (send (taskRequest ("tasks/cancel", taskId, object ({}), reader.token))), "400 -32602 Unknown task");

    EXPECT_EQ (jsonText (resultOf (taskRequest ("tasks/get", taskId))), before);
}

TEST_F (ProtocolTasks, TheTaskMethodsAreRefusedAsMCPSays)
{
    const auto taskId = startTask ("held");

    struct Case { const char* what; HttpRequest request; const char* outcome; };
    // Both copies keep a valid id in their params and differ in the header alone, so the refusal
    // must come from comparing the two.
    auto mismatched = taskRequest ("tasks/get", taskId);
    mismatched.nameHeader = "another task";
    auto unnamed = taskRequest ("tasks/get", taskId);
    unnamed.nameHeader = {};

    // The unknown id and the numeric one carry matching headers and so get as far as the lookup.
    // tasks/result and tasks/list are no methods of this wire and give 404, although their
    // requests are otherwise well formed.
    const Case cases[] = {
        { "unknown id", taskRequest ("tasks/get", "no such task"), "400 -32602 Unknown task" },
        { "id not a string", taskRequest ("tasks/get", {}, object ({ { "taskId", 7 } })), "400 -32602 Unknown task" },
        { "no extension declared", taskRequest ("tasks/get", taskId, object ({}), {}, takesNoTasks), "400 -32021 Missing required client capability" },
        { "update, no extension", taskRequest ("tasks/update", taskId, object ({ { "inputResponses", object ({}) } }), {}, takesNoTasks),
          "400 -32021 Missing required client capability" },
        { "cancel, no extension", taskRequest ("tasks/cancel", taskId, object ({}), {}, takesNoTasks), "400 -32021 Missing required client capability" },
        { "name header of another task", mismatched, "400 -32020 Request name header mismatch" },
        { "no name header", unnamed, "400 -32020 Request name header mismatch" },
        { "tasks/result", taskRequest ("tasks/result", taskId), "404 -32601 Method not found" },
        { "tasks/list", taskRequest ("tasks/list", taskId), "404 -32601 Method not found" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (errorOf (send (c.request)), c.outcome) << c.what;

    // Nothing of it reached the task.
    EXPECT_EQ (resultOf (taskRequest ("tasks/get", taskId))["status"].toString(), "working");
}

TEST_F (ProtocolTasks, ArgumentsThatFailTheirChecksAreTheRequestsErrorAndMakeNoTask)
{
    // The handler's "ran" would show up if the arguments were not checked before it is called.
    auto strict = taskTool ("strict", TaskSupport::required, [] (const juce::var&, Context&) { return ToolResult::error ("ran"); });
    strict.inputSchema = schema (object ({ { "count", integerSchema (0, 9) } }), array ({ "count" }));
    registry.add (strict);

    // "many" is no integer, so the call itself gets the error, with the path $.count, instead of a
    // handle to a task that fails later.
    EXPECT_EQ (errorOf (send (call ("strict", takesTasks, object ({}), object ({ { "count", "many" } })))),
               "400 -32602 $.count: expected integer");
}

TEST_F (ProtocolTasks, AToolThatAsksBeforeItsTaskAsksInRoundsAndBecomesATaskOnlyWhenItSaysSo)
{
    // The question comes before beginTask, so there is no task yet to hold it: the first call ends
    // with an input_required round, and the repeated call, carrying the answer and the
    // requestState, gets past ask.
    auto greeter = taskTool ("asks first", TaskSupport::required, [] (const juce::var& arguments, Context& context)
    {
        const auto answer = context.ask (ClientRequest::elicitation ("user_name", "Your name?", nameForm()));

        // An absent argument reads as void, which counts as false, so calls without inPlace go on
        // to the task.
        if (arguments["inPlace"])
            return ToolResult { { Content::text ("no task needed") }, {}, false, {} };

        // From here on the client has a handle, and what the handler returns is read through
        // tasks/get. Returning before this line answers the call in place, even though the tool's
        // support is "required".
        context.beginTask();
        return ToolResult { { Content::text ("Hello, " + answer["content"]["name"].toString() + "!") }, {}, false, {} };
    });
    greeter.inputSchema = schema (object ({ { "inPlace", object ({ { "type", "boolean" } }) } }), array ({}));
    greeter.asksBeforeTask = true;
    registry.add (greeter);

    const auto round = resultOf (call ("asks first", takesTasks));
    EXPECT_EQ (membersOf (round), "resultType inputRequests requestState");
    EXPECT_EQ (round["resultType"].toString(), "input_required");

    // requestState is handed back as it came in the round; it ties the answers to the call that
    // asked for them.
    const auto answered = object ({ { "inputResponses", object ({ { "user_name", accepted ("Alice") } }) }, { "requestState", round["requestState"] } });
    const auto handle = resultOf (call ("asks first", takesTasks, answered));
    EXPECT_EQ (membersOf (handle), "taskId status createdAt lastUpdatedAt ttlMs pollIntervalMs resultType");
    EXPECT_EQ (awaitStatus (handle["taskId"].toString(), "completed")["result"]["content"][0]["text"].toString(), "Hello, Alice!");

    // The arguments are sent again with the second call, because the handler reads inPlace after
    // its question and the wire keeps no call open between rounds.
    const auto inPlaceRound = resultOf (call ("asks first", takesTasks, object ({}), object ({ { "inPlace", true } })));
    const auto inPlace = resultOf (call ("asks first", takesTasks,
                                         object ({ { "inputResponses", object ({ { "user_name", accepted ("Bob") } }) },
                                                   { "requestState", inPlaceRound["requestState"] } }),
                                         object ({ { "inPlace", true } })));
    EXPECT_EQ (jsonText (inPlace), R"({"content": [{"type": "text", "text": "no task needed"}], "isError": false, "resultType": "complete"})");
}

TEST_F (ProtocolTasks, ACredentialHoldsABoundedNumberOfTasksAndAnotherIsNotHeldBackByIt)
{
    // The gate is shut, so all 32 tasks are still running when the next call is made, and that
    // 33rd is refused.
    for (int i = 0; i < 32; ++i)
        startTask ("held");

    EXPECT_EQ (errorOf (send (call ("held", takesTasks))), "400 -32600 Too many tasks for this credential");

    // Same tool and arguments under the editor's credential: this one starts, so the bound is
    // counted for each credential and not for the protocol as a whole.
    auto other = call ("held", takesTasks);
    other.authorization = "Bearer " + editor.token;
    EXPECT_EQ (resultOf (other)["resultType"].toString(), "task");

    gate.open();
    protocol.endTasks();
}

TEST_F (ProtocolTasks, DiscoveryOffersTheExtensionOnlyWhereATaskToolIs)
{
    const auto offered = resultOf (statelessPost (1, "server/discover"));
    EXPECT_EQ (jsonText (offered["capabilities"]["extensions"]), R"({"io.modelcontextprotocol/tasks": {}})");

    // An empty registry has no task tool, so the extensions member is missing from its
    // capabilities altogether rather than being empty.
    Registry plain;
    Protocol withoutTasks (plain, permissions, "Plain", "1");
    withoutTasks.port = protocol.port;
    Context context (cancelled, std::numeric_limits<double>::infinity());
    const auto discovered = withoutTasks.dispatch (statelessPost (1, "server/discover"), context);
    EXPECT_EQ (jsonText (discovered.body["result"]["capabilities"]), R"({"tools": {}, "resources": {"subscribe": true}, "prompts": {}})");

    // Without the name header this request would be a header mismatch where tasks are offered.
    // Here it must be an unknown method, so the method is ruled out before its header is looked
    // at.
    auto unnamed = taskRequest ("tasks/get", "any");
    unnamed.nameHeader = {};
    EXPECT_EQ (errorOf (withoutTasks.dispatch (unnamed, context)), "404 -32601 Method not found");
}

//==============================================================================
namespace
{
    // Adds a listener that records the id of each task whose status changes, and a way to open a
    // listen stream.
    class TaskStatuses : public ProtocolTasks
    {
    protected:
        TaskStatuses()
        {
            // Called from the tasks' threads as well, hence the lock around told.
            protocol.setTaskListener ([this] (const juce::String& taskId)
            {
                const std::lock_guard<std::mutex> guard (toldLock);
                told.add (taskId);
            });
        }

        // The tasks tell the listener, whose state goes before the base class would end them.
        ~TaskStatuses() override { protocol.endTasks(); }

        HttpResponse listen (const juce::var& taskIds, const juce::var& capabilities = takesTasks, const juce::String& token = {})
        {
            // The request's id, "listen-1", comes back as the subscriptionId in the
            // acknowledgement and in each status, which is how a client matches them to its
            // stream.
            auto request = statelessPost ("listen-1", "subscriptions/listen",
                                          object ({ { "notifications", object ({ { "taskIds", taskIds } }) },
                                                    { "_meta", object ({ { capabilitiesKey, capabilities } }) } }));
            if (token.isNotEmpty())
                request.authorization = "Bearer " + token;

            return send (request);
        }

        // Returns a copy made under the lock, so the caller can compare it while tasks go on
        // reporting.
        juce::StringArray toldSoFar()
        {
            const std::lock_guard<std::mutex> guard (toldLock);
            return told;
        }

        std::mutex toldLock;
        juce::StringArray told;
    };
}

TEST_F (TaskStatuses, AListenStreamIsToldOfTheTasksOfItsCredentialThatItAskedFor)
{
    const auto mine = startTask ("asks");
    awaitStatus (mine, "input_required");

    // A real, running task of the reader's, so its absence from the stream can come only from
    // belonging to another credential.
    auto foreignCall = call ("held", takesTasks);
    foreignCall.authorization = "Bearer " + reader.token;
    const auto foreign = resultOf (foreignCall)["taskId"].toString();

    // Of the four ids just one is acknowledged: the foreign and the unknown id are dropped without
    // an error, and the repeated one is counted once.
    const auto stream = listen (array ({ mine, foreign, "no such task", mine }));
    ASSERT_TRUE (stream.stream);
    EXPECT_EQ (jsonText (stream.eventStream->opening()),
               R"({"jsonrpc": "2.0", "method": "notifications/subscriptions/acknowledged", "params": {"notifications": {"taskIds": [")"
                   + mine.toStdString() + R"("]}, "_meta": {"io.modelcontextprotocol/subscriptionId": "listen-1"}}})");

    // Asks for the foreign task by name once more; the stream leaves it out here too, so the
    // caller need not filter the ids beforehand.
    const auto statuses = stream.eventStream->taskStatuses ({ mine, foreign });
    ASSERT_EQ (statuses.size(), 1);
    EXPECT_EQ (statuses[0]["method"].toString(), "notifications/tasks");
    EXPECT_EQ (statuses[0]["params"]["taskId"].toString(), mine);
    EXPECT_EQ (statuses[0]["params"]["status"].toString(), "input_required");
    // A status has the members of a tasks/get answer in the same state, with _meta in the place of
    // resultType.
    EXPECT_EQ (membersOf (statuses[0]["params"]), "taskId status createdAt lastUpdatedAt ttlMs pollIntervalMs inputRequests _meta");
    EXPECT_EQ (jsonText (statuses[0]["params"]["_meta"]), R"({"io.modelcontextprotocol/subscriptionId": "listen-1"})");

    resultOf (taskRequest ("tasks/update", mine, object ({ { "inputResponses", object ({ { "user_name", accepted ("Alice") } }) } })));
    awaitStatus (mine, "completed");
    // The status is made from the task as it stands when asked for, so the same stream now gives
    // the finished task with its result inlined.
    EXPECT_EQ (stream.eventStream->taskStatuses ({ mine })[0]["params"]["result"]["content"][0]["text"].toString(), "Hello, Alice!");
}

TEST_F (TaskStatuses, TheListenerHearsEachChangeOfATasksStatusOnce)
{
    const auto taskId = startTask ("asks");
    // Waits until the question is outstanding, since an answer sent before that would be ignored
    // and the task would go on waiting.
    awaitStatus (taskId, "input_required");
    resultOf (taskRequest ("tasks/update", taskId, object ({ { "inputResponses", object ({ { "unasked", accepted ("x") } }) } })));
    resultOf (taskRequest ("tasks/update", taskId, object ({ { "inputResponses", object ({ { "user_name", accepted ("Al") } }) } })));
    awaitStatus (taskId, "completed");

    // begins, waits for input, goes on, completes; the ignored answer changed nothing
    EXPECT_EQ (toldSoFar().joinIntoString (" "), (juce::StringArray { taskId, taskId, taskId, taskId }).joinIntoString (" "));

    // The call in place needs the gate open to return at all; after it the count must still be 4.
    gate.open();
    resultOf (call ("held", takesNoTasks));
    EXPECT_EQ (toldSoFar().size(), 4) << "a call in place is no task";
}

TEST_F (TaskStatuses, AListenRequestForTasksIsRefusedAsMCPSays)
{
    struct Case { const char* what; juce::var taskIds; juce::var capabilities; const char* outcome; };
    juce::Array<juce::var> tooMany;
    // Ids t0 to t32 make 33, one more than a request may name.
    for (int i = 0; i < 33; ++i)
        tooMany.add ("t" + juce::String (i));

    // None of these ids belongs to a task, but that alone would not be refused, as unknown ids are
    // just dropped; the errors come from the missing capability or from the form of the list.
    const Case cases[] = {
        { "no extension declared", array ({ "t" }), takesNoTasks, "400 -32021 Missing required client capability" },
        { "not an array", "t", takesTasks, "400 -32602 Invalid task ids" },
        { "not strings", array ({ 1 }), takesTasks, "400 -32602 Invalid task ids" },
        { "more than 32", tooMany, takesTasks, "400 -32602 Invalid task ids" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (errorOf (listen (c.taskIds, c.capabilities)), c.outcome) << c.what;
}
