// Protocol called from many threads at once: handlers run side by side and hold up nothing
// else, sessions begin and end while requests of theirs run, the session cap and the idle
// purge hold under racing handshakes, a client's notifications/cancelled reaches only its own
// running request (among many listed and cancelled at once), and a context says when its
// answer could go out as an event.

#include "ProtocolTesting.h"

#include <JsonText.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace varnock::mcp;
using namespace varnock::test;

namespace
{
    /** Far longer than any wait in these tests should take; a wait that runs out fails its test. */
    constexpr auto generousBound = std::chrono::seconds (30);

    /** A count of arrivals that threads wait on until it reaches a target. */
    class Rendezvous
    {
    public:
        explicit Rendezvous (int expectedIn) : expected (expectedIn) {}

        void arrive()
        {
            const std::lock_guard<std::mutex> guard (lock);
            ++arrived;
            changed.notify_all();
        }

        /** True when everyone has arrived within the generous bound. */
        bool wait()
        {
            std::unique_lock<std::mutex> guard (lock);
            return changed.wait_for (guard, generousBound, [this] { return arrived >= expected; });
        }

        bool arriveAndWait()
        {
            arrive();
            return wait();
        }

        /** Starts counting again, to a new target; only while nobody waits. */
        void reset (int expectedIn)
        {
            const std::lock_guard<std::mutex> guard (lock);
            expected = expectedIn;
            arrived = 0;
        }

    private:
        int expected;
        int arrived = 0;
        std::mutex lock;
        std::condition_variable changed;
    };

    /** The answers that threads collected, counted by text. */
    class Tally
    {
    public:
        void add (const std::string& answer)
        {
            const std::lock_guard<std::mutex> guard (lock);
            ++counts[answer];
        }

        int count (const std::string& answer) const
        {
            const std::lock_guard<std::mutex> guard (lock);
            const auto found = counts.find (answer);
            return found == counts.end() ? 0 : found->second;
        }

        /** The answers outside the expected ones, as "answer ×count" lines. */
        std::string unexpected (const std::set<std::string>& expected) const
        {
            const std::lock_guard<std::mutex> guard (lock);
            std::string text;

            for (const auto& [answer, count] : counts)
                if (expected.count (answer) == 0)
                    text += answer + " x" + std::to_string (count) + "\n";

            return text;
        }

    private:
        mutable std::mutex lock;
        std::map<std::string, int> counts;
    };

    /** Dispatches with a context of its own, so that any thread may call it. */
    HttpResponse dispatchFrom (Protocol& protocol, const HttpRequest& request)
    {
        const std::atomic<bool> notCancelled { false };
        Context context (notCancelled, std::numeric_limits<double>::infinity());
        return protocol.dispatch (request, context);
    }

    /** Runs the body on that many threads, released together, and joins them all. */
    void onThreads (int count, const std::function<void (int thread)>& body)
    {
        Rendezvous start (count);
        std::vector<std::thread> threads;

        for (int i = 0; i < count; ++i)
            threads.emplace_back ([&start, &body, i]
                                  {
                                      start.arriveAndWait();
                                      body (i);
                                  });

        for (auto& thread : threads)
            thread.join();
    }

    /** What streamGrant says: "ok" or "code message". */
    std::string streamOutcome (const Protocol& protocol, const HttpRequest& request)
    {
        try
        {
            protocol.streamGrant (request);
            return "ok";
        }
        catch (const Error& e)
        {
            return std::to_string (e.code) + " " + e.what();
        }
    }

    const std::string cancelledAnswer = "400 -32800 Request cancelled";
    const std::string finishedAnswer = "200 ok";

    class ProtocolConcurrency : public ProtocolTest
    {
    protected:
        ProtocolConcurrency()
        {
            Operation meets;
            meets.name = "meets";
            meets.description = "Waits until its partner runs too";
            meets.inputSchema = openObjectSchema();
            meets.outputSchema = openObjectSchema();
            meets.handler = [this] (const juce::var&, Context&) { return object ({ { "met", meeting.arriveAndWait() } }); };
            registry.add (meets);

            Operation holds = meets;
            holds.name = "holds";
            holds.description = "Runs until released, then says whether dispatch had called it streamable";
            holds.handler = [this] (const juce::var&, Context& context)
            {
                const auto streamable = context.streamable.load();
                hold (context);
                return object ({ { "streamable", streamable } });
            };
            registry.add (holds);

            registry.add (Resource { "res://held", "Held", "Read until released", [this] (Context& context)
                                     {
                                         hold (context);
                                         return juce::var ("read");
                                     } });
        }

        /** Tells the test that a handler runs, waits for the release, then checks the context:
            whether it was cancelled meanwhile decides the answer, not timing. */
        void hold (Context& context)
        {
            entered.arrive();
            released.wait();
            context.check();
        }

        HttpResponse dispatchHere (const HttpRequest& request) { return dispatchFrom (protocol, request); }

        /** Starts the request on a thread of its own and waits until its handler holds. */
        std::thread startHeld (const HttpRequest& request, HttpResponse& response)
        {
            std::thread running ([this, request, &response] { response = dispatchHere (request); });
            EXPECT_TRUE (entered.wait());
            return running;
        }

        HttpRequest sessionCancellation (const juce::String& sessionId, const juce::var& requestId)
        {
            return sessionPost (sessionId, rpc ({}, "notifications/cancelled", object ({ { "requestId", requestId } })));
        }

        HttpRequest statelessCancellation (const juce::var& requestId)
        {
            return statelessPost ({}, "notifications/cancelled", object ({ { "requestId", requestId } }));
        }

        HttpRequest heldRead (bool stateless, const juce::String& sessionId)
        {
            const auto params = object ({ { "uri", "res://held" } });
            return stateless ? statelessPost (7, "resources/read", params) : sessionPost (sessionId, rpc (7, "resources/read", params));
        }

        Rendezvous meeting { 2 };
        Rendezvous entered { 1 };
        Rendezvous released { 1 };
    };
}

//==============================================================================
TEST_F (ProtocolConcurrency, ToolHandlersRunAtTheSameTime)
{
    // Each handler waits for the other: under a lock held across handlers neither would meet.
    const auto id = openSession();
    const HttpRequest calls[] = { sessionPost (id, rpc (1, "tools/call", object ({ { "name", "meets" } }))),
                                  statelessPost (2, "tools/call", object ({ { "name", "meets" } })) };
    std::string results[2];

    onThreads (2, [&] (int i) { results[i] = jsonText (dispatchHere (calls[i]).body["result"]["structuredContent"]); });

    EXPECT_EQ (results[0], R"({"met": true})");
    EXPECT_EQ (results[1], R"({"met": true})");
}

TEST_F (ProtocolConcurrency, OtherRequestsAreAnsweredWhileAHandlerRuns)
{
    const auto id = openSession();
    const auto other = openSession();

    HttpResponse held;
    auto running = startHeld (sessionPost (id, rpc (1, "tools/call", object ({ { "name", "holds" } }))), held);

    EXPECT_EQ (answerOf (dispatchHere (sessionPost (id, rpc (2, "ping")))), R"(200 {"jsonrpc": "2.0", "id": 2, "result": {}})");
    EXPECT_EQ (answerOf (dispatchHere (statelessPost (3, "ping"))),
               R"(200 {"jsonrpc": "2.0", "id": 3, "result": {"resultType": "complete"}})");
    EXPECT_EQ (errorOf (dispatchHere (sessionPost (id, rpc (4, "tools/list")))), "200 ok");
    EXPECT_EQ (errorOf (dispatchHere (sessionPost (id, rpc (5, "resources/subscribe", object ({ { "uri", "res://notes" } }))))), "200 ok");
    EXPECT_EQ (jsonText (protocol.streamFilters (sessionRequest ("GET", id, full.token))), R"({"resourceSubscriptions": ["res://notes"]})");
    EXPECT_EQ (streamOutcome (protocol, sessionRequest ("GET", id, full.token)), "ok");
    EXPECT_EQ (errorOf (dispatchHere (post (rpc (6, "initialize")))), "200 ok");
    EXPECT_EQ (answerOf (dispatchHere (sessionRequest ("DELETE", other, full.token))), "204 no body");

    // Even its own session may end while it runs; the call still finishes.
    EXPECT_EQ (answerOf (dispatchHere (sessionRequest ("DELETE", id, full.token))), "204 no body");
    EXPECT_EQ (streamOutcome (protocol, sessionRequest ("GET", id, full.token)), "-32001 Session expired");

    released.arrive();
    running.join();
    EXPECT_EQ (errorOf (held), finishedAnswer);
    EXPECT_EQ (jsonText (held.body["result"]["structuredContent"]), R"({"streamable": true})");
}

TEST_F (ProtocolConcurrency, ASubscriptionWhoseSessionEndsDuringTheReadFailsCleanly)
{
    struct Case { const char* name; std::function<void (const juce::String& id)> end; };

    const Case cases[] = {
        { "DELETE", [this] (const juce::String& id) { dispatchHere (sessionRequest ("DELETE", id, full.token)); } },
        { "clearSessions", [this] (const juce::String&) { protocol.clearSessions(); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        entered.reset (1);
        released.reset (1);

        const auto id = openSession();
        HttpResponse held;
        auto running = startHeld (sessionPost (id, rpc (1, "resources/subscribe", object ({ { "uri", "res://held" } }))), held);

        c.end (id);
        released.arrive();
        running.join();

        EXPECT_EQ (errorOf (held), "500 -32603 Internal error");
        EXPECT_EQ (sessionTable(), "");
    }
}

TEST_F (ProtocolConcurrency, RacingHandshakesNeverPassTheSessionCap)
{
    // Idle sessions are purged by whichever handshake comes first, unless a ping touched them
    // before: every one of the 128 slots ends up a new session or a touched idle one.
    struct Case { const char* name; int idleSessions; };

    const Case cases[] = { { "an empty table", 0 }, { "a full table of idle sessions", 128 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        protocol.clearSessions();
        juce::StringArray idle;

        for (int i = 0; i < c.idleSessions; ++i)
            idle.add (openSession());

        for (auto& entry : protocol.sessions)
            entry.second.lastSeen -= 2 * 3600000.0;

        Tally handshakes, pings;

        onThreads (8, [&] (int thread)
        {
            for (int i = 0; i < 32; ++i)
            {
                handshakes.add (errorOf (dispatchHere (post (rpc (i, "initialize")))));

                if (const auto index = thread * 32 + i; index < idle.size())
                    pings.add (errorOf (dispatchHere (sessionPost (idle[index], rpc (i, "ping")))));
            }
        });

        EXPECT_EQ (handshakes.unexpected ({ "200 ok", "429 no body" }), "");
        EXPECT_EQ (pings.unexpected ({ "200 ok", "404 no body" }), "");
        EXPECT_EQ (handshakes.count ("200 ok") + pings.count ("200 ok"), 128);
        EXPECT_EQ (protocol.sessions.size(), 128u);
    }
}

TEST_F (ProtocolConcurrency, SessionsBeginAndEndWhileTheirRequestsRun)
{
    // Every thread opens, uses and ends sessions of its own credential, while one thread now
    // and then clears the table and every handshake purges the idle sessions laid out before.
    for (int i = 0; i < 16; ++i)
        openSession (reader.token);

    for (auto& entry : protocol.sessions)
        entry.second.lastSeen -= 2 * 3600000.0;

    const IssuedCredential* const credentials[] = { &full, &reader, &editor };
    juce::StringArray idle;

    for (const auto& entry : protocol.sessions)
        idle.add (entry.first);

    Tally answers;
    const auto gone = std::set<std::string> { "404 no body" };

    onThreads (6, [&] (int thread)
    {
        const auto& token = credentials[thread % 3]->token;
        const auto note = [&answers] (const char* what, const std::string& answer) { answers.add (std::string (what) + ": " + answer); };

        for (int i = 0; i < 40; ++i)
        {
            const auto opened = dispatchFrom (protocol, post (rpc (i, "initialize", object ({ { "protocolVersion", sessionVersion } })), token));
            note ("initialize", errorOf (opened));
            const auto id = opened.sessionId;

            const auto inSession = [&] (const juce::String& body)
            {
                auto request = sessionPost (id, body);
                request.authorization = "Bearer " + token;
                return errorOf (dispatchFrom (protocol, request));
            };

            note ("initialized", inSession (rpc ({}, "notifications/initialized")));
            note ("subscribe", inSession (rpc (1, "resources/subscribe", object ({ { "uri", "res://items/" + juce::String (i % 4) } }))));
            note ("call", inSession (rpc (2, "tools/call", object ({ { "name", "echo" }, { "arguments", object ({ { "text", "hi" } }) } }))));
            note ("unsubscribe", inSession (rpc (3, "resources/unsubscribe", object ({ { "uri", "res://items/1" } }))));
            note ("stream", errorOf (dispatchFrom (protocol, sessionRequest ("GET", id, token))));
            note ("stream grant", streamOutcome (protocol, sessionRequest ("GET", id, token)));
            protocol.streamFilters (sessionRequest ("GET", id, token));
            auto idlePing = sessionPost (idle[(thread * 40 + i) % idle.size()], rpc (4, "ping"));
            idlePing.authorization = "Bearer " + reader.token;
            note ("idle ping", errorOf (dispatchFrom (protocol, idlePing)));

            if (i % 3 == 0)
                note ("delete", errorOf (dispatchFrom (protocol, sessionRequest ("DELETE", id, token))));

            if (thread == 0 && i % 10 == 9)
                protocol.clearSessions();
        }
    });

    // A session ended by another thread's clear answers 404, or 500 when it ended during a
    // subscription's read; a clear between the handshake and its notification leaves the
    // session gone before it was initialized, so no answer of an uninitialized session.
    EXPECT_EQ (answers.unexpected ({ "initialize: 200 ok", "initialize: 429 no body",
                                     "initialized: 202 no body", "initialized: 404 no body",
                                     "subscribe: 200 ok", "subscribe: 404 no body", "subscribe: 500 -32603 Internal error",
                                     "call: 200 ok", "call: 404 no body",
                                     "unsubscribe: 200 ok", "unsubscribe: 404 no body", "unsubscribe: 500 -32603 Internal error",
                                     "stream: 200 no body", "stream: 404 no body",
                                     "stream grant: ok", "stream grant: -32001 Session expired",
                                     "idle ping: 200 ok", "idle ping: 404 no body",
                                     "delete: 204 no body", "delete: 404 no body" }), "");
    EXPECT_LE (protocol.sessions.size(), 128u);

    for (const auto& [id, session] : protocol.sessions)
    {
        EXPECT_EQ (id.length(), 64);
        EXPECT_TRUE (session.digest == full.grant.digest || session.digest == reader.grant.digest
                     || session.digest == editor.grant.digest);
        EXPECT_LE (session.subscriptions.size(), 4);
    }
}

//==============================================================================
TEST_F (ProtocolConcurrency, AClientCancelsOnlyItsOwnRunningRequest)
{
    struct Case
    {
        const char* name;
        bool stateless;   // of the running request
        std::function<HttpRequest (const juce::String& id, const juce::String& otherId)> cancellation;
        std::string cancellationAnswer, callAnswer;
    };

    const auto withToken = [] (HttpRequest request, const juce::String& token)
    {
        request.authorization = "Bearer " + token;
        return request;
    };

    const Case cases[] = {
        { "the matching cancellation in a session", false,
          [&] (auto& id, auto&) { return sessionCancellation (id, 7); }, "202 no body", cancelledAnswer },
        { "the matching cancellation, stateless", true,
          [&] (auto&, auto&) { return statelessCancellation (7); }, "202 no body", cancelledAnswer },
        { "another credential with the caller's session and id", false,
          [&] (auto& id, auto&) { return withToken (sessionCancellation (id, 7), editor.token); }, "404 no body", finishedAnswer },
        { "another id", false,
          [&] (auto& id, auto&) { return sessionCancellation (id, 8); }, "202 no body", finishedAnswer },
        { "the id as a string", false,
          [&] (auto& id, auto&) { return sessionCancellation (id, "7"); }, "202 no body", finishedAnswer },
        { "another session of the same credential", false,
          [&] (auto&, auto& otherId) { return sessionCancellation (otherId, 7); }, "202 no body", finishedAnswer },
        { "stateless, another credential with the same id", true,
          [&] (auto&, auto&) { return withToken (statelessCancellation (7), editor.token); }, "202 no body", finishedAnswer },
        { "stateless, for a request of a session", false,
          [&] (auto&, auto&) { return statelessCancellation (7); }, "202 no body", finishedAnswer },
        { "refused at admission: a token the store does not know", false,
          [&] (auto& id, auto&) { return withToken (sessionCancellation (id, 7), juce::String::repeatedString ("0", 64)); },
          "401 -32001 Authentication required", finishedAnswer },
        { "refused by its mode: a session that does not exist", false,
          [&] (auto&, auto&) { return sessionCancellation (secureToken(), 7); }, "404 no body", finishedAnswer },
        { "refused by its mode: the session's version differs", false,
          [&] (auto& id, auto&)
          {
              auto request = sessionCancellation (id, 7);
              request.protocolVersion = previousVersion;
              return request;
          }, "400 -32600 Session protocol version mismatch", finishedAnswer },
        { "refused by its mode: stateless without the method header", true,
          [&] (auto&, auto&)
          {
              auto request = statelessCancellation (7);
              request.methodHeader = {};
              return request;
          }, "400 -32020 Request metadata headers mismatch", finishedAnswer },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        entered.reset (1);
        released.reset (1);
        const auto id = openSession();
        const auto otherId = openSession();

        HttpResponse held;
        auto running = startHeld (heldRead (c.stateless, id), held);

        EXPECT_EQ (errorOf (dispatchHere (c.cancellation (id, otherId))), c.cancellationAnswer);
        released.arrive();
        running.join();
        EXPECT_EQ (errorOf (held), c.callAnswer);
    }
}

TEST_F (ProtocolConcurrency, ACancelledToolCallEndsAsAToolError)
{
    for (const auto stateless : { false, true })
    {
        SCOPED_TRACE (stateless ? "stateless" : "in a session");
        entered.reset (1);
        released.reset (1);
        const auto id = openSession();
        const auto params = object ({ { "name", "holds" } });

        HttpResponse held;
        auto running = startHeld (stateless ? statelessPost (7, "tools/call", params) : sessionPost (id, rpc (7, "tools/call", params)), held);

        EXPECT_EQ (answerOf (dispatchHere (stateless ? statelessCancellation (7) : sessionCancellation (id, 7))), "202 no body");
        released.arrive();
        running.join();
        EXPECT_EQ (jsonText (held.body["result"]["content"]), R"([{"type": "text", "text": "Request cancelled"}])");
    }
}

TEST_F (ProtocolConcurrency, EveryRunningRequestOfTheNameIsCancelledAndNoneAfterItEnded)
{
    // Two requests of one stateless client under the same id: a client's fault, yet both stop.
    entered.reset (2);
    HttpResponse held[2];
    std::thread running[2];

    for (int i = 0; i < 2; ++i)
        running[i] = std::thread ([this, &held, i] { held[i] = dispatchHere (heldRead (true, {})); });

    EXPECT_TRUE (entered.wait());
    EXPECT_EQ (answerOf (dispatchHere (statelessCancellation (7))), "202 no body");
    released.arrive();

    for (int i = 0; i < 2; ++i)
    {
        running[i].join();
        EXPECT_EQ (errorOf (held[i]), cancelledAnswer);
    }

    // The ended requests are no longer listed: a cancellation now finds nothing to touch
    // (a context left listed would be written after its end, which the sanitizers see).
    EXPECT_EQ (answerOf (dispatchHere (statelessCancellation (7))), "202 no body");
}

TEST_F (ProtocolConcurrency, EachOfManyRunningRequestsIsCancelledByItsOwnIdAlone)
{
    // The ids spread over the parts of the running table: a cancellation must look where its
    // request was listed, and touch no other.
    constexpr int heldCount = 12;
    entered.reset (heldCount);
    const auto id = openSession();
    HttpResponse held[heldCount];
    std::vector<std::thread> running;

    for (int i = 0; i < heldCount; ++i)
        running.emplace_back ([this, &held, &id, i]
                              { held[i] = dispatchHere (sessionPost (id, rpc (i, "resources/read", object ({ { "uri", "res://held" } })))); });

    EXPECT_TRUE (entered.wait());

    for (int i = 0; i < heldCount; i += 2)
        EXPECT_EQ (answerOf (dispatchHere (sessionCancellation (id, i))), "202 no body");

    released.arrive();

    for (auto& thread : running)
        thread.join();

    for (int i = 0; i < heldCount; ++i)
        EXPECT_EQ (errorOf (held[i]), i % 2 == 0 ? cancelledAnswer : finishedAnswer) << "request " << i;
}

TEST_F (ProtocolConcurrency, CallsAreListedAndCancelledOnManyThreadsAtOnce)
{
    // Each thread's calls are listed and unlisted while the other threads' cancellations look
    // them up, in a session and stateless; the sanitizers see a listing made without its lock.
    const auto id = openSession();
    const auto params = object ({ { "name", "echo" }, { "arguments", object ({ { "text", "hi" } }) } });
    constexpr int threadCount = 8;
    Tally answers;

    onThreads (threadCount, [&] (int thread)
    {
        for (int i = 0; i < 100; ++i)
        {
            const auto inSession = i % 2 == 0;
            const auto callId = thread * 1000 + i;
            const auto otherId = ((thread + 1) % threadCount) * 1000 + i;

            answers.add ("call: " + errorOf (dispatchFrom (protocol, inSession ? sessionPost (id, rpc (callId, "tools/call", params))
                                                                               : statelessPost (callId, "tools/call", params))));
            answers.add ("cancel: " + answerOf (dispatchFrom (protocol, inSession ? sessionCancellation (id, otherId)
                                                                                  : statelessCancellation (otherId))));
        }
    });

    // A cancellation may reach another thread's call before its method runs.
    EXPECT_EQ (answers.unexpected ({ "call: " + finishedAnswer, "call: " + cancelledAnswer, "cancel: 202 no body" }), "");
}

TEST_F (ProtocolConcurrency, TheContextSaysWhenAnAnswerMayGoOutAsAnEvent)
{
    released.arrive();
    const auto id = openSession();
    const auto other = openSession();
    const auto uninitialized = openSession (full.token, sessionVersion, false);
    const auto holds = object ({ { "name", "holds" } });

    auto withoutMethodHeader = statelessPost (1, "tools/call", holds);
    withoutMethodHeader.methodHeader = {};
    auto badToken = sessionPost (id, rpc (1, "tools/call", holds));
    badToken.authorization = "Bearer " + juce::String::repeatedString ("0", 64);
    auto unsupported = sessionPost (id, rpc (1, "tools/call", holds));
    unsupported.protocolVersion = "2099-01-01";

    struct Case { const char* name; HttpRequest request; bool hostCancelled; std::string answer; bool streamable; };

    const Case cases[] = {
        { "a tool call in a session", sessionPost (id, rpc (1, "tools/call", holds)), false, finishedAnswer, true },
        { "a stateless tool call", statelessPost (1, "tools/call", holds), false, finishedAnswer, true },
        { "a stateless listen request", statelessPost (1, "subscriptions/listen", object ({ { "notifications", object ({}) } })),
          false, "200 no body", true },
        { "initialize", post (rpc (1, "initialize")), false, finishedAnswer, false },
        { "a notification", sessionPost (id, rpc ({}, "tools/call", holds)), false, "202 no body", false },
        { "the cancellation of another request", sessionCancellation (id, 1), false, "202 no body", false },
        { "GET", sessionRequest ("GET", id, full.token), false, "200 no body", false },
        { "DELETE", sessionRequest ("DELETE", other, full.token), false, "204 no body", false },
        { "refused at admission", badToken, false, "401 -32001 Authentication required", false },
        { "an unsupported version", unsupported, false, "400 -32022 Unsupported protocol version", false },
        { "refused by the stateless checks", withoutMethodHeader, false, "400 -32020 Request metadata headers mismatch", false },
        { "an uninitialized session", sessionPost (uninitialized, rpc (1, "tools/list")), false,
          "400 -32600 Session is not initialized", false },
        { "cancelled before its method runs", sessionPost (id, rpc (1, "tools/call", holds)), true, cancelledAnswer, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const std::atomic<bool> hostCancelled { c.hostCancelled };
        Context context (hostCancelled, std::numeric_limits<double>::infinity());

        EXPECT_EQ (errorOf (protocol.dispatch (c.request, context)), c.answer);
        EXPECT_EQ (context.streamable.load(), c.streamable);
    }
}

TEST_F (ProtocolConcurrency, AHostSeesStreamableWhileTheMethodRuns)
{
    const auto id = openSession();
    const std::atomic<bool> notCancelled { false };
    Context context (notCancelled, std::numeric_limits<double>::infinity());
    HttpResponse held;

    std::thread running ([&] { held = protocol.dispatch (sessionPost (id, rpc (1, "tools/call", object ({ { "name", "holds" } }))), context); });

    EXPECT_TRUE (entered.wait());
    EXPECT_TRUE (context.streamable.load());
    released.arrive();
    running.join();
    EXPECT_EQ (jsonText (held.body["result"]["structuredContent"]), R"({"streamable": true})");
}
