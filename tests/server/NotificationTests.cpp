// What a handler tells its client while its call runs, through a real Server: progress for the
// request's token and log messages from the level the client chose, each on the call's own
// event stream before its answer, opened at the first notice rather than after the switch
// delay, and bounded for a client that does not read.

#include "../../McpServer/src/CallNotices.h"
#include "Latch.h"

#include "ServerStage.h"

#include <JsonText.h>

#include <gtest/gtest.h>

#include <optional>

namespace varnock::test
{
namespace
{
    using namespace mcp;

    /** A tools/call of the tool, asking for progress with the token when one is given. */
    std::string call (int id, const juce::String& name, const juce::var& progressToken = {})
    {
        auto params = object ({ { "name", name }, { "arguments", object ({}) } });

        if (! progressToken.isVoid())
            params.getDynamicObject()->setProperty ("_meta", object ({ { "progressToken", progressToken } }));

        return message (id, "tools/call", params);
    }

    class Notices : public ::testing::Test, protected ServerStage
    {
    protected:
        Notices()
        {
            // Long enough that only a notice can open a call's stream in these tests.
            settings.switchToStreamMs = 600000;

            registry.add (stageTool ("export", [] (const juce::var&, Context& context)
            {
                context.progress (1, 3, "first layer");
                context.progress (1, 3, "not further: dropped");
                context.progress (3, 3);
                context.log (LogLevel::debug, "a detail");
                context.log (LogLevel::warning, object ({ { "layer", 2 } }), "exporter");
                return object ({ { "exported", true } });
            }));
        }

        void start (bool logging)
        {
            registry.setLogging (logging);
            startServer();
        }

        Answer post (const std::string& body)
        {
            return split (roundTrip (server->port(), sessionPost (body)));
        }
    };

    const std::string exported = R"({"jsonrpc": "2.0", "id": 2, "result": {"content": [{"type": "text", "text": "{\r\n  \"exported\": true\r\n}"}], )"
                                 R"("structuredContent": {"exported": true}, "isError": false}})";
}

TEST_F (Notices, ProgressAndLogsComeOnTheCallsStreamBeforeItsAnswer)
{
    start (true);
    const auto answer = post (call (2, "export", "job-7"));

    EXPECT_EQ (answer.statusLine, "HTTP/1.1 200 OK");
    auto events = eventData (answer.body);

    // The first progress may have been replaced by the second before the loop sent it.
    const auto first = R"({"jsonrpc": "2.0", "method": "notifications/progress", "params": {"progressToken": "job-7", "progress": 1, "total": 3, "message": "first layer"}})";

    if (! events.empty() && events.front() == first)
        events.erase (events.begin());

    EXPECT_EQ (events, (std::vector<std::string> {
        R"({"jsonrpc": "2.0", "method": "notifications/progress", "params": {"progressToken": "job-7", "progress": 3, "total": 3}})",
        R"({"jsonrpc": "2.0", "method": "notifications/message", "params": {"level": "debug", "data": "a detail"}})",
        R"({"jsonrpc": "2.0", "method": "notifications/message", "params": {"level": "warning", "logger": "exporter", "data": {"layer": 2}}})",
        exported }));
}

TEST_F (Notices, TheSessionsLevelKeepsLessSevereMessagesBack)
{
    start (true);
    EXPECT_EQ (post (message (1, "logging/setLevel", object ({ { "level", "warning" } }))).body, R"({"jsonrpc": "2.0", "id": 1, "result": {}})");
    EXPECT_EQ (post (message (3, "logging/setLevel", object ({ { "level", "loud" } }))).body,
               R"({"jsonrpc": "2.0", "id": 3, "error": {"code": -32602, "message": "Invalid log level"}})");

    EXPECT_EQ (eventData (post (call (2, "export")).body), (std::vector<std::string> {
        R"({"jsonrpc": "2.0", "method": "notifications/message", "params": {"level": "warning", "logger": "exporter", "data": {"layer": 2}}})",
        exported }));
}

TEST_F (Notices, ACallThatTellsNothingIsAnsweredAsPlainJson)
{
    // Without logging offered and without a progress token, the handler's notices go nowhere.
    start (false);
    const auto answer = post (call (2, "export"));

    EXPECT_EQ (answer.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ (answer.body, exported);
    EXPECT_EQ (post (message (1, "logging/setLevel", object ({ { "level", "info" } }))).body,
               R"({"jsonrpc": "2.0", "id": 1, "error": {"code": -32601, "message": "Method not found"}})");
}

TEST_F (Notices, AFloodOfProgressCostsTheHandlerNothingAndTheLatestArrives)
{
    registry.add (stageTool ("flood", [] (const juce::var&, Context& context)
    {
        for (int i = 1; i <= 200000; ++i)
            context.progress (i);

        for (int i = 0; i < 100000; ++i)
            context.log (LogLevel::info, "line " + juce::String (i));

        return object ({});
    }));
    start (true);

    const auto events = eventData (post (call (2, "flood", 5)).body);
    ASSERT_GE (events.size(), 2u);

    std::optional<std::string> lastProgress;

    for (const auto& event : events)
        if (event.find ("notifications/progress") != std::string::npos)
            lastProgress = event;

    ASSERT_TRUE (lastProgress.has_value());
    EXPECT_EQ (*lastProgress, R"({"jsonrpc": "2.0", "method": "notifications/progress", "params": {"progressToken": 5, "progress": 200000}})");
    EXPECT_EQ (events.back(), R"({"jsonrpc": "2.0", "id": 2, "result": {"content": [{"type": "text", "text": "{\r\n}"}], "structuredContent": {}, "isError": false}})");
}

TEST_F (Notices, ASessionCallAsksOnItsStreamAndGoesOnWithThePostedAnswer)
{
    registry.add (stageTool ("confirm", [] (const juce::var&, Context& context)
    {
        const auto answer = context.ask (ClientRequest::elicitation ("confirm", "Delete 12 layers?", object ({ { "type", "object" } })));
        return object ({ { "action", answer["action"] } });
    }));
    start (false);

    // A session whose client can be asked.
    const auto initialize = message (1, "initialize", object ({ { "protocolVersion", "2025-11-25" }, { "capabilities", object ({ { "elicitation", object ({}) } }) },
                                                                { "clientInfo", object ({ { "name", "t" }, { "version", "1" } }) } }));
    const auto opened = roundTrip (server->port(), postRequest (server->port(), token, initialize));
    const auto idAt = opened.find ("Mcp-Session-Id: ") + 16;
    session = opened.substr (idAt, opened.find ("\r\n", idAt) - idAt);
    post (message ({}, "notifications/initialized"));

    RawConnection call (server->port());
    call.send (sessionPost (message (2, "tools/call", object ({ { "name", "confirm" }, { "arguments", object ({}) } }))));
    ASSERT_TRUE (call.waitFor ("elicitation/create"));
    ASSERT_TRUE (call.waitFor ("}\n\n"));

    const auto asked = parseBounded (juce::String (eventData (split (call.received()).body).at (0)));
    EXPECT_EQ (jsonText (asked["params"]), R"({"message": "Delete 12 layers?", "requestedSchema": {"type": "object"}})");

    const auto response = toCompactJson (object ({ { "jsonrpc", "2.0" }, { "id", asked["id"] }, { "result", object ({ { "action", "decline" } }) } }));
    EXPECT_EQ (post (response.toStdString()).statusLine, "HTTP/1.1 202 Accepted");
    EXPECT_EQ (eventData (split (call.readToEnd()).body).back(),
               R"({"jsonrpc": "2.0", "id": 2, "result": {"content": [{"type": "text", "text": "{\r\n  \"action\": \"decline\"\r\n}"}], )"
               R"("structuredContent": {"action": "decline"}, "isError": false}})");
}

//==============================================================================
namespace
{
    /** A session GET that resumes the stream whose last event the client has is `lastEventId`. */
    std::string resumingGet (int port, const std::string& token, const std::string& session, const std::string& lastEventId)
    {
        auto request = sessionRequest ("GET", port, token, session);
        return request.insert (request.size() - 2, "Last-Event-ID: " + lastEventId + "\r\n");
    }

    /** The id of the first event of a stream's body. */
    std::string firstEventId (const std::string& body)
    {
        const auto at = body.find ("id: ") + 4;
        return body.substr (at, body.find ('\n', at) - at);
    }

    const std::string resumedAnswer = R"({"jsonrpc": "2.0", "id": 2, "result": {"content": [{"type": "text", "text": "{\r\n  \"done\": true\r\n}"}], )"
                                      R"("structuredContent": {"done": true}, "isError": false}})";
}

TEST_F (Notices, AStreamTheHandlerEndsIsResumedWithItsAnswer)
{
    Latch ended;
    registry.add (stageTool ("poll later", [&ended] (const juce::var&, Context& context)
    {
        context.progress (1);
        context.endStreamForNow();
        ended.waitFor();
        return object ({ { "done", true } });
    }));
    settings.resumeWindowMs = 60000;
    start (false);

    // The stream opens with its priming event, carries the progress, and ends while the call goes on.
    const auto first = post (call (2, "poll later", "t"));
    const auto primed = firstEventId (first.body);
    EXPECT_EQ (first.body.substr (0, first.body.find ("event:")), "id: " + primed + "\nretry: 1000\ndata: \n\n" + "id: "
                   + primed.substr (0, primed.size() - 1) + "1\n");
    EXPECT_EQ (eventData (first.body.substr (first.body.find ("event:"))), std::vector<std::string> {
                   R"({"jsonrpc": "2.0", "method": "notifications/progress", "params": {"progressToken": "t", "progress": 1}})" });
    ended.open();

    const auto resumed = split (roundTrip (server->port(), resumingGet (server->port(), token, session, primed)));
    EXPECT_EQ (resumed.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ (eventData (resumed.body), (std::vector<std::string> {
                   R"({"jsonrpc": "2.0", "method": "notifications/progress", "params": {"progressToken": "t", "progress": 1}})", resumedAnswer }));
}

TEST_F (Notices, AResumableCallOutlivesItsClientsConnection)
{
    Latch gone, answered;
    registry.add (stageTool ("outlives", [&] (const juce::var&, Context& context)
    {
        context.progress (1);
        gone.waitFor();
        context.check();   // not cancelled: its stream waits to be resumed
        answered.open();
        return object ({ { "done", true } });
    }));
    settings.resumeWindowMs = 60000;
    start (false);

    std::string primed;
    {
        RawConnection lost (server->port());
        lost.send (sessionPost (call (2, "outlives", 9)));
        ASSERT_TRUE (lost.waitFor ("notifications/progress"));
        primed = firstEventId (split (lost.received()).body);
    }
    gone.open();
    ASSERT_TRUE (answered.waitFor());

    // Resumed after the first numbered event: only the answer is missing.
    const auto numbered = primed.substr (0, primed.size() - 1) + "1";
    const auto resumed = split (roundTrip (server->port(), resumingGet (server->port(), token, session, numbered)));
    EXPECT_EQ (eventData (resumed.body), std::vector<std::string> { resumedAnswer });

    // Another session cannot resume it: it gets a stream of its own, which carries nothing of the call.
    const auto other = openSession (server->port(), token);
    RawConnection foreign (server->port());
    foreign.send (resumingGet (server->port(), token, other, numbered));
    ASSERT_TRUE (foreign.waitFor ("\r\n\r\n"));
    EXPECT_EQ (split (foreign.received()).body, "");
}

TEST_F (Notices, AStreamResumedAgainIsCarriedByTheNewConnectionAlone)
{
    Latch release;
    registry.add (stageTool ("held", [&release] (const juce::var&, Context& context)
    {
        context.endStreamForNow();
        release.waitFor();
        return object ({ { "done", true } });
    }));
    settings.resumeWindowMs = 60000;
    start (false);

    const auto primed = firstEventId (post (call (2, "held")).body);
    RawConnection earlier (server->port()), later (server->port());
    earlier.send (resumingGet (server->port(), token, session, primed));
    ASSERT_TRUE (earlier.waitFor ("\r\n\r\n"));
    later.send (resumingGet (server->port(), token, session, primed));
    ASSERT_TRUE (later.waitFor ("\r\n\r\n"));

    EXPECT_TRUE (earlier.closedByHost());
    release.open();
    EXPECT_EQ (eventData (split (later.readToEnd()).body), std::vector<std::string> { resumedAnswer });
}

//==============================================================================
TEST (CallNoticeQueue, KeepsTheLatestProgressInItsPlaceAndDropsLogsBeyondItsBound)
{
    CallNotices notices;
    const auto joined = [] (const CallNotices::Taken& taken)
    {
        std::string text;

        for (const auto& message : taken.messages)
            text += message + ";";

        return text;
    };

    EXPECT_TRUE (notices.add ("p1", Outgoing::progress));      // the first notice tells the loop
    EXPECT_FALSE (notices.add ("log1", Outgoing::log));        // the loop has been told already
    EXPECT_FALSE (notices.add ("p2", Outgoing::progress));     // replaces p1 where it stood
    EXPECT_EQ (joined (notices.take()), "p2;log1;");

    const std::string line (1024, 'x');

    for (int i = 0; i < 100; ++i)
        notices.add (line, Outgoing::log);

    notices.add ("p3", Outgoing::progress);   // progress gets through when log messages have filled the bound
    const auto waiting = notices.take().messages;
    EXPECT_EQ (waiting.size(), CallNotices::waitingBytesLimit / line.size() + 1);
    EXPECT_EQ (waiting.back(), "p3");

    for (int i = 0; i < 100; ++i)
        notices.add (line, Outgoing::log);

    notices.add ("question", Outgoing::request);   // a request is never dropped, and must be sent
    const auto withRequest = notices.take();
    EXPECT_TRUE (withRequest.holdsRequest);
    EXPECT_EQ (withRequest.messages.back(), "question");
    EXPECT_FALSE (notices.take().holdsRequest);

    EXPECT_TRUE (notices.add ({}, Outgoing::endStream));
    const auto ending = notices.take();
    EXPECT_TRUE (ending.endsStream && ending.messages.empty());

    notices.end();
    EXPECT_FALSE (notices.add ("late", Outgoing::request));
    EXPECT_TRUE (notices.take().messages.empty());
}
}
