// What the bridge writes back: plain answers, event streams, session capture, trace lines,
// concurrent answers, and a prompt, clean shutdown at the end of input.

#include "BridgeTesting.h"

#include <McpCore.h>

#include <algorithm>

#include <dirent.h>

using namespace varnock::test;

namespace
{
    constexpr size_t limit = 1 << 20;

    /** A JSON-RPC result body of exactly `size` bytes. */
    std::string bodyOfSize (size_t size)
    {
        // The fixed text takes 39 bytes here and 2 in `end`, so a body of `limit` bytes holds
        // 1048535 x's. `size` must be at least 41: the subtraction is unsigned and would wrap
        // round to a huge count below that.
        const std::string start = "{\"jsonrpc\": \"2.0\", \"id\": 1, \"result\": \"";
        const std::string end = "\"}";
        return start + std::string (size - start.size() - end.size(), 'x') + end;
    }

    struct RelayCase
    {
        const char* name;
        Reply reply;
        std::string answer; // the one line expected for request id 1
    };

    /** Sends request 1, answered with `reply`, and expects exactly these lines. */
    void expectLines (const Reply& reply, const std::vector<std::string>& lines)
    {
        ScriptedPeer peer;
        auto bridge = launchBridge (peer.endpoint());
        peer.on ("POST tools/call", reply);

        bridge->sendLine (requestLine ("1", "tools/call", "{\"name\":\"t\"}"));

        for (const auto& line : lines)
            EXPECT_EQ (bridge->readLine(), line);

        // The exchange has ended once its answer is out; nothing else may follow.
        expectCleanExit (*bridge);
    }

    void expectAnswers (const std::vector<RelayCase>& cases)
    {
        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.name);
            expectLines (c.reply, { c.answer });
        }
    }

    /** Sends a notification answered with `reply`, then request 2, whose answer must be the
        next line: the notification's exchange wrote none. */
    void expectNothingForNotification (const Reply& reply)
    {
        ScriptedPeer peer;
        auto bridge = launchBridge (peer.endpoint());
        // The reply is copied so that hold() applies to this use alone. Holding keeps the server's
        // side open after the reply, so the close awaited below has to come from the bridge.
        peer.on ("POST notifications/progress", Reply (reply).hold());
        peer.on ("POST ping", Reply::result());

        // The bridge closes the connection once it has read the whole answer.
        bridge->sendLine (notificationLine ("notifications/progress"));
        ASSERT_TRUE (peer.waitForClientCloses (1));
        bridge->sendLine (requestLine ("2", "ping"));
        EXPECT_EQ (bridge->readLine(), resultLine ("2"));

        expectCleanExit (*bridge);
    }

    /** The -32000 line of a request whose answer is neither its response nor an error naming no request. */
    std::string notAResponse (int status)
    {
        return errorLine ("1", -32000, "MCP endpoint returned a body that is not a JSON-RPC response to this request (HTTP "
                                           + std::to_string (status) + ")");
    }

    const std::string streamEndedError = errorLine ("1", -32000, "MCP endpoint event stream ended without a response");

    // No Content-Length goes out with such a reply: the trace test expects length=-1 for it. The
    // stream therefore ends when the server closes, and any text after the last line feed in
    // `body` is an unfinished line.
    Reply events (const std::string& body)
    {
        return Reply::eventStream().send (body);
    }

    // The second line feed gives the empty line that completes the event; the case that drops it
    // expects an error instead of the answer. The id is 1, so tests that use this event send their
    // request with that id.
    const std::string answerEvent = "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n\n";

    /** Overlong forms enough to overrun the spare bytes at the end of a String's buffer, which
        AddressSanitizer does not watch. */
    const std::string overlongForms = "\xf0\x80\x80\x81\xe0\x81\xb2\xc1\x81\xf0\x80\x80\x81\xf0\x80\x80\x81";
}

//==============================================================================
TEST (Relay, PlainAnswersAreWrittenAsOneCompactLine)
{
    const auto big = bodyOfSize (limit);

    // Content-Length 19 is the exact size of {"id":1,"result":0}. The brackets sent behind it
    // would spoil the JSON if they were read, and the split case delivers 3 bytes, pauses, then
    // sends the other 16. These bodies lack a "jsonrpc" member and are still relayed. A length of
    // zeros means an empty body, which gets its own error rather than a parse error.
    expectAnswers ({
        { "result", Reply::json ("{ \"jsonrpc\" : \"2.0\", \"id\" : 1, \"result\" : { \"b\" : 1, \"a\" : [ 1, 2 ] } }"),
          resultLine ("1", "{\"b\": 1, \"a\": [1, 2]}") },
        { "error status with a JSON-RPC error body is relayed as it is",
          Reply::json (errorLine ("1", -32001, "Session expired"), 404), errorLine ("1", -32001, "Session expired") },
        { "202 without body", Reply::empty (202), errorLine ("1", -32000, "MCP endpoint returned an empty response (HTTP 202)") },

        { "not JSON", Reply::json ("<html>"), errorLine ("1", -32700, "Parse error") },
        { "too deep", Reply::json (std::string (33, '[') + std::string (33, ']')), errorLine ("1", -32600, "JSON nesting limit exceeded") },
        { "exactly 1 MiB", Reply::json (big), juce::JSON::toString (juce::JSON::parse (big), true).toStdString() },
        { "one byte more", Reply::json (bodyOfSize (limit + 1)), errorLine ("1", -32000, "HTTP response exceeds the payload limit") },
        { "oversized without Content-Length",
          Reply::raw ("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + std::string (limit + 10, ' ')),
          errorLine ("1", -32000, "HTTP response exceeds the payload limit") },
        { "no Content-Length: the body ends when the server closes",
          Reply::raw ("HTTP/1.1 200 OK\r\n\r\n{\"id\":1,\"result\":0}"), "{\"id\": 1, \"result\": 0}" },
        { "bytes beyond Content-Length are never read",
          Reply::raw ("HTTP/1.1 200 OK\r\nContent-Length: 19\r\n\r\n{\"id\":1,\"result\":0}]]]]"), "{\"id\": 1, \"result\": 0}" },
        { "body arriving in pieces",
          Reply::raw ("HTTP/1.1 200 OK\r\nContent-Length: 19\r\n\r\n{\"i").pause (50).send ("d\":1,\"result\":0}"),
          "{\"id\": 1, \"result\": 0}" },
        { "body that breaks off", Reply::raw ("HTTP/1.1 200 OK\r\nContent-Length: 90\r\n\r\n{\"id\": "),
          errorLine ("1", -32700, "Parse error") },
        { "Content-Length of zeros", Reply::raw ("HTTP/1.1 200 OK\r\nContent-Length: 000\r\n\r\n"),
          errorLine ("1", -32000, "MCP endpoint returned an empty response (HTTP 200)") },
    });
}

// Each error takes three ways through the bridge: as a plain body, as the data of an event, and as
// the reply to a notification. The first two must come out with id 1 in place of the null or
// missing id; the third must produce no line, as there is no id to put in.
TEST (Relay, ErrorsThatNameNoRequestAreWrittenWithTheRequestsId)
{
    // Admission refuses a request before it reads the body, so its error cannot name the request.
    struct Case
    {
        const char* name;
        int status;
        std::string error;  // the error member, as compact JSON
        std::string idPart; // how the body writes its id: a null id, or none
    };

    const Case cases[] = {
        { "401 wrong token", 401, "{\"code\": -32001, \"message\": \"Authentication required\"}", "\"id\": null, " },
        { "403 foreign host", 403, "{\"code\": -32003, \"message\": \"Host is not permitted\"}", "\"id\": null, " },
        { "400 body not read", 400, "{\"code\": -32600, \"message\": \"Invalid request\", \"data\": {\"why\": [1, \"x\"]}}", "\"id\": null, " },
        { "429 with data", 429, "{\"code\": -32000, \"message\": \"Too many requests\", \"data\": 5}", "\"id\": null, " },
        { "error without any id", 401, "{\"code\": -32001, \"message\": \"Authentication required\"}", "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto body = "{\"jsonrpc\": \"2.0\", " + c.idPart + "\"error\": " + c.error + "}";
        // Where the id lands depends on the body. A null id is replaced where it stands, between
        // "jsonrpc" and "error"; a missing one is added as the last member. `c.error` is already
        // written with the spacing of the bridge's output, so it can be reused unchanged in the
        // expected line.
        const auto named = c.idPart.empty() ? "{\"jsonrpc\": \"2.0\", \"error\": " + c.error + ", \"id\": 1}"
                                            : "{\"jsonrpc\": \"2.0\", \"id\": 1, \"error\": " + c.error + "}";

        expectLines (Reply::json (body, c.status), { named });
        expectLines (events ("data: " + body + "\n\n"), { named });
        expectNothingForNotification (Reply::json (body, c.status));
    }

    // A string id is written as the string it is.
    ScriptedPeer peer;
    auto bridge = launchBridge (peer.endpoint());
    peer.on ("POST initialize", Reply::json ("{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32001,\"message\":\"Authentication required\"}}", 401));
    bridge->sendLine (requestLine ("\"init\"", "initialize", "{}"));
    EXPECT_EQ (bridge->readLine(), errorLine ("\"init\"", -32001, "Authentication required"));
    expectCleanExit (*bridge);
}

TEST (Relay, BodiesThatAreNoResponseToTheRequestGetAnError)
{
    // An id must agree in type as well as value, so "1" does not answer request 1. A null id is
    // tolerated on an error but not on a result, and an error that names request 7 is not
    // rewritten to name request 1. White space alone is a body that is no response, unlike a body
    // of no bytes, which is reported as empty.
    expectAnswers ({
        { "an array", Reply::json ("[1, 2]"), notAResponse (200) },
        { "white space only", Reply::json ("  \r\n "), notAResponse (200) },
        { "whatever the status", Reply::json ("[]", 503), notAResponse (503) },
        { "an object that is no response", Reply::json ("{\"jsonrpc\":\"2.0\",\"id\":1}"), notAResponse (200) },
        { "the response to another id", Reply::json ("{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}"), notAResponse (200) },
        { "the id as a string", Reply::json ("{\"jsonrpc\":\"2.0\",\"id\":\"1\",\"result\":{}}"), notAResponse (200) },
        { "a result that names no request", Reply::json ("{\"jsonrpc\":\"2.0\",\"id\":null,\"result\":{}}"), notAResponse (200) },
        { "an error for another id", Reply::json (errorLine ("7", -32001, "Authentication required"), 401), notAResponse (401) },
        // Only an object or an array is JSON text the bridge takes from outside.
        { "a JSON string", Reply::json ("\"text\""), errorLine ("1", -32700, "Parse error") },
    });

    // For a notification these bodies give no error line, as there is no id to report one under.
    // The last body carries id 2, the id of the ping sent afterwards, so relaying it would show up
    // as a second copy of the ping's answer and not as a different first line.
    for (const auto* body : { "[1, 2]", " ", "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}" })
    {
        SCOPED_TRACE (body);
        expectNothingForNotification (Reply::json (body));
    }
}

TEST (Relay, EventStreamsAreRelayedEventByEvent)
{
    // Bad event data ends the exchange: the good answer sent after "data: nope" must not appear.
    // The oversized event holds the limit plus two quotes, 1048578 bytes. With two Content-Type
    // lines the last one decides; taken as plain JSON, a body that starts with "data:" would be a
    // parse error.
    expectAnswers ({
        { "one event", events (answerEvent), resultLine ("1") },
        { "data split over lines is joined without separator",
          events ("data: {\"jsonrpc\":\"2.0\",\ndata:\"id\":1,\"result\":\ndata:   {}}\n\n"), resultLine ("1") },
        { "CR LF line ends", events ("data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\r\n\r\n"), resultLine ("1") },
        { "other fields, comments and empty lines are ignored",
          events ("\n: keep-alive\nevent: message\nid: 4\nretry: 10\n" + answerEvent + "\n: bye\n"), resultLine ("1") },
        { "event arriving in pieces", events ("data: {\"jsonrpc\":\"2.0\",").pause (50).send ("\"id\":1,\"result\":{}}\n").pause (50).send ("\n"),
          resultLine ("1") },
        { "event data that is not JSON", events ("data: nope\n\n" + answerEvent), errorLine ("1", -32700, "Parse error") },
        { "event over 1 MiB", events ("data: \"" + std::string (limit, 'x') + "\"\n\n"),
          errorLine ("1", -32000, "SSE event exceeds the payload limit") },
        { "event-stream with other media type parameters",
          Reply::raw ("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream; charset=utf-8\r\n\r\n" + answerEvent), resultLine ("1") },
        { "the later Content-Type counts",
          Reply::raw ("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Type: text/event-stream\r\n\r\n" + answerEvent),
          resultLine ("1") },
    });
}

TEST (Relay, BodiesAndEventDataThatAreNotStrictUtf8AreRefusedAsNotJson)
{
    // JUCE's own UTF-8 check lets overlong forms through, and a text made of them overruns its buffer.
    const auto answerWith = [] (const std::string& bytes) { return "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"" + bytes + "\"}"; };
    const auto parseError = errorLine ("1", -32700, "Parse error");

    expectAnswers ({
        { "an overlong NUL in a body", Reply::json (answerWith ("a\xc0\x80" "b")), parseError },
        { "overlong forms in a body", Reply::json (answerWith (overlongForms)), parseError },
        { "a surrogate in a body", Reply::json (answerWith ("\xed\xa0\x80")), parseError },
        { "a sequence cut short at the end of a body", Reply::json (answerWith ("") + "\xe2\x82"), parseError },
        { "a NUL after the answer in a body", Reply::json (answerWith ("") + std::string (1, '\0')), parseError },
        { "overlong forms in event data", events ("data: " + answerWith (overlongForms) + "\n\n"), parseError },
        { "a lead byte ending a data line", events ("data: " + answerWith ("x\xc3") + "\n\n"), parseError },
        // Each line is text of its own: a sequence split over two data lines is none.
        { "a sequence split over data lines",
          events ("data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"\xe2\x82\ndata:\xac\"}\n\n"), parseError },
        // Lines other than data are never read as text, so they are ignored as always.
        { "overlong forms in a comment and in an event name",
          events (": " + overlongForms + "\nevent: " + overlongForms + "\n" + answerEvent), resultLine ("1") },
        { "UTF-8 beyond ASCII in a body", Reply::json (answerWith ("caf\xc3\xa9 \xe2\x82\xac")), resultLine ("1", "\"caf\\u00e9 \\u20ac\"") },
        { "UTF-8 beyond ASCII in event data", events ("data: " + answerWith ("\xf0\x9f\x98\x80") + "\n\n"),
          resultLine ("1", "\"\\ud83d\\ude00\"") },
    });
}

TEST (Relay, EveryEventOfAStreamIsWrittenInOrder)
{
    ScriptedPeer peer;
    auto bridge = launchBridge (peer.endpoint());
    // Each comment is 1048569 bytes with its line feed, just under the limit, and each event is
    // 76. Together they make 1048645, over the limit of 1048576, so a count that ran on from an
    // event into the comment after it would refuse the stream.
    std::string body;

    // Keep-alive comments between events reset the size count: far more than 1 MiB in total.
    for (int i = 0; i < 3; ++i)
        body += "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{\"n\":" + std::to_string (i) + "}}\n\n"
              + ": " + std::string (limit - 10, '.') + "\n";

    peer.on ("POST tools/call", events (body + answerEvent));
    bridge->sendLine (requestLine ("1", "tools/call"));

    for (int i = 0; i < 3; ++i)
        EXPECT_EQ (bridge->readLine(), "{\"jsonrpc\": \"2.0\", \"method\": \"notifications/progress\", \"params\": {\"n\": " + std::to_string (i) + "}}");

    EXPECT_EQ (bridge->readLine(), resultLine ("1"));
    expectCleanExit (*bridge);
}

TEST (Relay, StreamsThatEndWithoutTheAnswerEndInAnError)
{
    struct Case
    {
        const char* name;
        Reply reply;
        std::vector<std::string> lines;
    };

    const auto otherAnswer = std::string ("{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}");
    const auto progress = std::string ("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}");
    const auto compact = [] (const std::string& json) { return varnock::mcp::toCompactJson (juce::JSON::parse (json)).toStdString(); };

    // A stream treats foreign answers differently from a plain body: one for id 2 is relayed, but
    // request 1 still counts as unanswered and gets its error at the close. Once the answer to
    // request 1 is out, later bad data or a second copy adds nothing. An event without its closing
    // empty line is dropped at the close, not delivered. No case negotiates a session, so no
    // resumption is expected.
    const std::vector<Case> cases = {
        { "closed right after the head", events (""), { streamEndedError } },
        { "keep-alive comments only", events (": one\n: two\n\n"), { streamEndedError } },
        { "another id's answer", events ("data: " + otherAnswer + "\n\n"), { compact (otherAnswer), streamEndedError } },
        { "a notification, then the close", events ("data: " + progress + "\n\n"), { compact (progress), streamEndedError } },
        { "CR-only framing: no line ever ends", events ("data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\r\r"),
          { streamEndedError } },
        { "data line without the empty line", events ("data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n"), { streamEndedError } },
        { "data line without line feed", events ("data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}"), { streamEndedError } },
        { "data line and a lone carriage return", events ("data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n\r"),
          { streamEndedError } },
        { "broken after the answer: no error follows", events (answerEvent + "data: nope\n\n"), { resultLine ("1") } },
        { "a repeated answer is written once", events (answerEvent + answerEvent), { resultLine ("1") } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        expectLines (c.reply, c.lines);
    }
}

TEST (Relay, AStreamTheServerEndsBeforeTheAnswerIsResumedFromItsLastNumberedEvent)
{
    const auto progress = std::string ("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{\"progress\":1}}");
    const auto compact = [] (const std::string& json) { return varnock::mcp::toCompactJson (juce::JSON::parse (json)).toStdString(); };

    ScriptedPeer peer;
    auto bridge = launchBridge (peer.endpoint());
    // Resumption needs a session and a protocol version that has it, so both are negotiated first.
    // This costs one request, which makes the tool call `requests[1]` and the two resumptions
    // numbers 2 and 3.
    ASSERT_TRUE (negotiateWith (peer, *bridge, "2025-11-25", "s-7"));

    // The priming event, a numbered notification, then the server ends the stream for now; the
    // first resumption brings nothing new, the second the answer.
    peer.on ("POST tools/call 1", events ("id: s-7/0\nretry: 0\ndata:\n\nid: s-7/1\ndata: " + progress + "\n\n"));
    // Replies scripted for the same key are used in the order they are added. This one brings a
    // comment and no id, so the stream position must stay at s-7/1 for the next GET.
    peer.on ("GET", events (": nothing yet\n\n"));
    peer.on ("GET", events ("id: s-7/2\n" + answerEvent));

    bridge->sendLine (requestLine ("1", "tools/call", "{\"name\":\"export\"}"));
    EXPECT_EQ (bridge->readLine(), compact (progress));
    EXPECT_EQ (bridge->readLine(), resultLine ("1"));

    const auto requests = peer.requests();
    ASSERT_EQ (requests.size(), 4u);

    // Both resumptions must name s-7/1: the notification's number has replaced the s-7/0 of the
    // priming event, and s-7/2 arrives only with the final answer. Authorization is compared with
    // that of the tool call, so its value need not be known here.
    for (const auto index : { 2, 3 })
    {
        EXPECT_EQ (requests[(size_t) index].httpMethod(), "GET");
        EXPECT_EQ (requests[(size_t) index].header ("Last-Event-ID"), "s-7/1");
        EXPECT_EQ (requests[(size_t) index].header ("Mcp-Session-Id"), "s-7");
        EXPECT_EQ (requests[(size_t) index].header ("MCP-Protocol-Version"), "2025-11-25");
        EXPECT_EQ (requests[(size_t) index].header ("Authorization"), requests[1].header ("Authorization"));
    }

    expectCleanExit (*bridge);
}

TEST (Relay, AResumedStreamIsGivenUpWhenItBringsNothingNewOrCannotBeResumed)
{
    struct Case { const char* name; std::string negotiated, session; int gets; };
    // Giving up takes three fruitless GETs when resumption is possible and none when it is not.
    // The priming event sets an id in each case, so it is never a missing event id that keeps the
    // bridge from asking again.
    const Case cases[] = {
        { "three resumptions without a new event", "2025-11-25", "s-1", 3 },
        { "no session to resume it in", "2025-11-25", "", 0 },
        { "the stateless version has no resumption", "2026-07-28", "", 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ScriptedPeer peer;
        auto bridge = launchBridge (peer.endpoint());
        ASSERT_TRUE (negotiateWith (peer, *bridge, c.negotiated, c.session));

        peer.on ("POST tools/call 1", events ("id: s-1/0\nretry: 0\ndata:\n\n"));

        // The guard matters because a count of 0 does not mean no replies:
        // ManyExchangesLeaveNoDescriptorsOrThreadsBehind scripts its ping with 0 and has hundreds
        // of them answered.
        if (c.gets > 0)
            peer.on ("GET", events (": still nothing\n\n"), c.gets);

        bridge->sendLine (requestLine ("1", "tools/call", "{\"name\":\"export\"}"));
        EXPECT_EQ (bridge->readLine(), streamEndedError);
        // One initialize, one tool call and the resumptions: 5 requests in the first case, 2 in
        // the others.
        EXPECT_EQ (peer.requests().size(), 2u + (size_t) c.gets);
        expectCleanExit (*bridge);
    }
}

TEST (Relay, AStreamResetByTheServerEndsInAnErrorUnlessItCarriedTheAnswer)
{
    struct Case
    {
        const char* name;
        std::string events;
        bool answered;
    };

    const Case cases[] = {
        { "reset before the answer", ": waiting\n", false },
        { "reset after the answer", answerEvent, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ScriptedPeer peer;
        auto bridge = launchBridge (peer.endpoint(), { { "MCP_BRIDGE_TRACE", "1" } });
        peer.on ("POST tools/call", events (c.events).hold().reset());
        peer.on ("POST ping", Reply::result(), 0);

        // The reset must come after the head has been taken (the trace line tells), or the
        // exchange ends as one that could not connect.
        bridge->sendLine (requestLine ("1", "tools/call"));
        ASSERT_TRUE (peer.waitForHolds (1));
        ASSERT_TRUE (bridge->waitForErrorText ("HTTP 200; length=-1; position=0\n"));

        // The answer is read before the reset is let loose, because a reset may discard bytes that
        // were received but not yet read. After this line the answer has been relayed, so the
        // reset can no longer take it away.
        if (c.answered)
        {
            EXPECT_EQ (bridge->readLine(), resultLine ("1"));
        }

        peer.release();

        if (! c.answered)
        {
            EXPECT_EQ (bridge->readLine(), streamEndedError);
        }

        // Nothing more for request 1: the next line answers request 2.
        bridge->sendLine (requestLine ("2", "ping"));
        EXPECT_EQ (bridge->readLine(), resultLine ("2"));
        expectCleanExit (*bridge);
    }
}

TEST (Relay, NotificationsAndTheEventStreamGetNoErrorLines)
{
    ScriptedPeer peer;
    auto bridge = launchBridge (peer.endpoint());
    // The replies run from a normal 202 through an error body, a refused head, a stream that
    // closes and one that is reset, to a body that is not JSON. A request given the refused head
    // or one of the empty streams would get an error line; a notification has no id to carry one.
    peer.on ("POST notifications/a", Reply::empty (202));
    peer.on ("POST notifications/b", Reply::json ("{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{}}", 400));
    peer.on ("POST notifications/c", Reply::raw ("HTTP/9 200 OK\r\n\r\n"));
    peer.on ("POST notifications/d", events (": a stream without events, then the close\n"));
    peer.on ("POST notifications/e", events (": a stream without events, then a reset\n").reset());
    peer.on ("POST notifications/initialized", Reply::json ("not json"));
    peer.on ("GET", Reply::json ("{\"jsonrpc\":\"2.0\",\"id\":5,\"result\":{}}"));
    peer.on ("POST ping", Reply::result());

    for (const auto* method : { "notifications/a", "notifications/b", "notifications/c", "notifications/d", "notifications/e",
                                "notifications/initialized" })
        bridge->sendLine (notificationLine (method));

    // Six notifications plus the GET that follows notifications/initialized make 7. The GET is
    // answered with plain JSON instead of an event stream, and the response to id 5 in it must not
    // reach the output.
    ASSERT_TRUE (peer.waitForRequests (7));
    bridge->sendLine (requestLine ("2", "ping"));
    EXPECT_EQ (bridge->readLine(), resultLine ("2"));

    expectCleanExit (*bridge);
}

//==============================================================================
using SessionCapture = BridgeTest;

TEST_F (SessionCapture, InitializeAnswerSetsSessionAndVersion)
{
    startBridge();
    negotiate ("2025-11-25", "abc-123");
    peer.on ("POST tools/list", Reply::json (errorLine ("1", -32001, "Unknown session"), 404));
    peer.on ("POST ping", Reply::result());

    bridge->sendLine (requestLine ("1", "tools/list"));
    EXPECT_EQ (bridge->readLine(), errorLine ("1", -32001, "Unknown session"));

    // A 404 does not forget the session; only a later initialize replaces it.
    bridge->sendLine (requestLine ("2", "ping"));
    EXPECT_EQ (bridge->readLine(), resultLine ("2"));

    // Request 0 is the initialize sent by negotiate. Request 1 went out before the 404 arrived and
    // request 2 after it, so finding the same session and version on both shows that the 404
    // changed neither.
    for (size_t i : { 1u, 2u })
    {
        EXPECT_EQ (peer.request (i).header ("Mcp-Session-Id"), "abc-123");
        EXPECT_EQ (peer.request (i).header ("MCP-Protocol-Version"), "2025-11-25");
    }

    expectCleanExit (*bridge);
}

TEST_F (SessionCapture, StatelessAnnouncementPrevailsOverTheResult)
{
    startBridge();
    // The reply names 2025-06-18 although the client announced 2026-07-28. The announced version
    // wins in later requests, while the session id is still taken from the reply's header field.
    peer.on ("POST initialize", Reply::result ("{\"protocolVersion\": \"2025-06-18\"}", "Mcp-Session-Id: s\r\n"));
    peer.on ("POST ping", Reply::result());
    bridge->sendLine (requestLine ("0", "initialize", "{\"protocolVersion\":\"2026-07-28\"}"));
    ASSERT_TRUE (bridge->readLine());

    bridge->sendLine (requestLine ("1", "ping"));
    EXPECT_EQ (bridge->readLine(), resultLine ("1"));
    EXPECT_EQ (peer.request (1).header ("MCP-Protocol-Version"), "2026-07-28");
    EXPECT_EQ (peer.request (1).header ("Mcp-Method"), "ping");
    EXPECT_EQ (peer.request (1).header ("Mcp-Session-Id"), "s");
    expectCleanExit (*bridge);
}

TEST_F (SessionCapture, OnlyPlainSuccessfulInitializeAnswersCapture)
{
    struct Case
    {
        const char* name;
        Reply reply;
        std::string session;
        std::string version;
    };

    // `session` and `version` are what the ping must carry after the second initialize. "old" and
    // "2025-11-25" come from the first one, so those values mean that the second captured nothing.
    // A 200 with an error object does count as an answer and, naming neither, clears both.
    const std::vector<Case> cases = {
        { "answered as an event stream",
          events ("data: {\"jsonrpc\":\"2.0\",\"id\":0,\"result\":{\"protocolVersion\":\"2025-06-18\"}}\n\n"), "old", "2025-11-25" },
        { "answered with status 400",
          Reply::json ("{\"jsonrpc\":\"2.0\",\"id\":0,\"result\":{\"protocolVersion\":\"2025-06-18\"}}", 400, "Mcp-Session-Id: new\r\n"),
          "old", "2025-11-25" },
        { "200 without session field or version clears both", Reply::json ("{\"jsonrpc\":\"2.0\",\"id\":0,\"error\":{}}"), "", "" },
        { "200 whose body is not JSON changes nothing", Reply::json ("{", 200, "Mcp-Session-Id: new\r\n"), "old", "2025-11-25" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ScriptedPeer casePeer;
        auto caseBridge = launchBridge (casePeer.endpoint());
        casePeer.on ("POST initialize", Reply::result ("{\"protocolVersion\": \"2025-11-25\"}", "Mcp-Session-Id: old\r\n"));
        casePeer.on ("POST initialize", c.reply);
        casePeer.on ("POST ping", Reply::result());

        caseBridge->sendLine (requestLine ("0", "initialize", "{\"protocolVersion\":\"2025-11-25\"}"));
        ASSERT_TRUE (caseBridge->readLine());
        // Empty params announce no version, so no announcement stands in the way of what the
        // scripted reply says; an announced stateless version would prevail over it, as in
        // StatelessAnnouncementPrevailsOverTheResult.
        caseBridge->sendLine (requestLine ("0", "initialize", "{}"));
        ASSERT_TRUE (caseBridge->readLine());
        caseBridge->sendLine (requestLine ("1", "ping"));
        EXPECT_EQ (caseBridge->readLine(), resultLine ("1"));

        const auto ping = casePeer.request (2);
        EXPECT_EQ (ping.header ("Mcp-Session-Id"), c.session);
        EXPECT_EQ (ping.header ("MCP-Protocol-Version"), c.version);
        // A missing field also compares equal to the empty text above, so this check tells a field
        // left out from one sent without a value.
        EXPECT_EQ (ping.hasHeader ("Mcp-Session-Id"), ! c.session.empty());
    }
}

//==============================================================================
TEST (Relay, TraceLinesGoToStandardErrorOnlyWhenAskedFor)
{
    struct Case
    {
        const char* name;
        std::string trace;
        std::string expected;
    };

    // Three exchanges run but two trace lines are expected: the notification's status 99 makes a
    // head that is refused, and such a head leaves no line. The event stream announces no length,
    // hence -1. The value "yes" does not switch tracing on.
    const Case cases[] = {
        { "enabled", "1", "HTTP 200; length=" + std::to_string (resultLine ("1").size()) + "; position=0\nHTTP 200; length=-1; position=0\n" },
        { "any other value", "yes", "" },
        { "a value that is not UTF-8", "\xc0\xb1", "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ScriptedPeer peer;
        auto bridge = launchBridge (peer.endpoint(), { { "MCP_BRIDGE_TRACE", c.trace } });
        peer.on ("POST ping", Reply::result());
        peer.on ("POST tools/call", events (answerEvent));
        peer.on ("POST notifications/x", Reply::raw ("HTTP/1.1 99 Bad\r\n\r\n"));

        bridge->sendLine (requestLine ("1", "ping"));
        ASSERT_TRUE (bridge->readLine());
        bridge->sendLine (requestLine ("1", "tools/call"));
        ASSERT_TRUE (bridge->readLine());
        bridge->sendLine (notificationLine ("notifications/x"));
        ASSERT_TRUE (peer.waitForRequests (3));

        bridge->closeInput();
        EXPECT_EQ (bridge->waitForExit(), 0);
        EXPECT_EQ (bridge->errorText(), c.expected);
    }
}

//==============================================================================
using Concurrency = BridgeTest;

TEST_F (Concurrency, AnswersAreWrittenInTheOrderTheyComplete)
{
    peer.on ("POST slow", Reply().hold().then (Reply::result ("\"slow\"")));
    peer.on ("POST fast", Reply::result ("\"fast\""));
    startBridge();

    bridge->sendLine (requestLine ("1", "slow"));
    // Waiting until the slow request is held makes sure it reached the peer first, so the fast one
    // really overtakes it. The later answer must come out without waiting for the older request.
    ASSERT_TRUE (peer.waitForHolds (1));
    bridge->sendLine (requestLine ("2", "fast"));
    EXPECT_EQ (bridge->readLine(), resultLine ("2", "\"fast\""));

    peer.release();
    EXPECT_EQ (bridge->readLine(), resultLine ("1", "\"slow\""));
    expectCleanExit (*bridge);
}

TEST_F (Concurrency, LinesOfConcurrentStreamsNeverInterleave)
{
    constexpr int streams = 8;
    constexpr int eventsPerStream = 200;
    std::string body;

    for (int i = 0; i < eventsPerStream; ++i)
        body += "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{\"text\":\"" + std::string (300, 'a' + (char) (i % 26))
              + "\"}}\n\n";

    // Each stream ends with its own request's answer.
    for (int id = 1; id <= streams; ++id)
    {
        const auto answer = "data: {\"jsonrpc\":\"2.0\",\"id\":" + std::to_string (id) + ",\"result\":{}}\n\n";
        // All eight streams are held before their first event and released together, which lets
        // their output overlap; sent one after another they could not interleave.
        peer.on ("POST tools/call " + std::to_string (id), Reply::eventStream().hold().then (events (body + answer)));
    }

    startBridge();

    for (int id = 1; id <= streams; ++id)
        bridge->sendLine (requestLine (std::to_string (id), "tools/call"));

    ASSERT_TRUE (peer.waitForHolds (streams));
    peer.release();

    const auto lines = bridge->readLines (streams * (eventsPerStream + 1));
    ASSERT_EQ (lines.size(), (size_t) (streams * (eventsPerStream + 1)));

    for (const auto& line : lines)
    {
        juce::var parsed;
        ASSERT_TRUE (juce::JSON::parse (line, parsed).wasOk()) << line;
        // A torn or merged line would most likely fail to parse; this check also demands that the
        // line is already in compact form, byte for byte.
        ASSERT_EQ (varnock::mcp::toCompactJson (parsed).toStdString(), line);
    }

    for (int id = 1; id <= streams; ++id)
        EXPECT_EQ (std::count (lines.begin(), lines.end(), resultLine (std::to_string (id))), 1);

    expectCleanExit (*bridge);
}

//==============================================================================
namespace
{
    // Names that start with a dot are skipped, which leaves out the "." and ".." entries of a
    // listing. A directory that cannot be opened counts as 0 entries, the same as an empty one.
    size_t entriesIn (const std::string& directory)
    {
        size_t count = 0;

        if (auto* listing = ::opendir (directory.c_str()))
        {
            while (auto* entry = ::readdir (listing))
                count += entry->d_name[0] == '.' ? 0 : 1;

            ::closedir (listing);
        }

        return count;
    }

    // Linux shows each process under /proc, with one entry per thread in its task directory and
    // one per open descriptor in fd. The listing is opened by the test process, so it adds no
    // descriptor to the bridge's count.
    size_t threadsOf (pid_t pid) { return entriesIn ("/proc/" + std::to_string (pid) + "/task"); }
    size_t descriptorsOf (pid_t pid) { return entriesIn ("/proc/" + std::to_string (pid) + "/fd"); }
}

TEST_F (Concurrency, ManyExchangesLeaveNoDescriptorsOrThreadsBehind)
{
    peer.on ("POST ping", Reply::result(), 0);
    startBridge();

    // Runs the ids from `first` up to but not including `last`. A failed ASSERT returns from the
    // lambda without a value, which is why the lambda has to return void.
    const auto exchanges = [this] (int first, int last)
    {
        for (int id = first; id < last; ++id)
        {
            bridge->sendLine (requestLine (std::to_string (id), "ping"));
            ASSERT_EQ (bridge->readLine(), resultLine (std::to_string (id)));
        }

        // A refused message still reaps: every finished worker is joined, every socket closed.
        bridge->sendLine (requestLine ("\"q\"", "a\\nb"));
        // The method is sent with a JSON escape, so the input stays one line while the parsed name
        // holds the line break that gets it refused.
        ASSERT_EQ (bridge->readLine(), errorLine ("\"q\"", -32600, "Request method or protocol version holds a line break"));
    };

    // Twenty exchanges come before the counts so that whatever the bridge sets up once is already
    // there. The next 280 must then leave both numbers as they were; one thread or descriptor left
    // behind per exchange would add 280.
    exchanges (0, 20);
    const auto threads = threadsOf (bridge->pid());
    const auto descriptors = descriptorsOf (bridge->pid());

    exchanges (20, 300);
    EXPECT_EQ (threadsOf (bridge->pid()), threads);
    EXPECT_EQ (descriptorsOf (bridge->pid()), descriptors);
    expectCleanExit (*bridge);
}

//==============================================================================
using Shutdown = BridgeTest;

TEST_F (Shutdown, EndOfInputAbandonsWaitingExchangesAndExitsZero)
{
    peer.on ("POST notifications/initialized", Reply::empty (202));
    peer.on ("GET", Reply::eventStream().hold());
    peer.on ("POST tools/call", Reply().hold(), 5);
    peer.on ("POST tools/list", Reply::raw ("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n{").hold());
    peer.on ("POST notifications/progress", Reply().hold());
    startBridge();

    bridge->sendLine (notificationLine ("notifications/initialized"));

    for (int id = 1; id <= 5; ++id)
        bridge->sendLine (requestLine (std::to_string (id), "tools/call"));

    bridge->sendLine (requestLine ("6", "tools/list"));
    bridge->sendLine (notificationLine ("notifications/progress"));
    // Eight exchanges hang at this point: the GET, five tool calls without a head, a tools/list
    // with 1 of its 10 body bytes, and a notification. The wait makes the end of input meet them
    // all in progress.
    ASSERT_TRUE (peer.waitForHolds (8));

    expectCleanExit (*bridge);
    EXPECT_TRUE (peer.waitForClientCloses (8));
}

TEST_F (Shutdown, OutputStopsBetweenLinesWhileEventsKeepArriving)
{
    std::string body;

    for (int i = 0; i < 20000; ++i)
        body += "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{\"n\":" + std::to_string (i) + "}}\n\n";

    peer.on ("POST tools/call", events (body).hold());
    startBridge();
    bridge->sendLine (requestLine ("1", "tools/call"));
    // One line read shows that relaying has begun. The rest of the 20000 is left unread while the
    // input closes, so the stop can fall in the middle of writing.
    ASSERT_TRUE (bridge->readLine());

    bridge->closeInput();
    EXPECT_EQ (bridge->waitForExit(), 0);

    // Whatever was written before output stopped consists of whole lines.
    const auto rest = bridge->unreadOutput();
    // How many lines got out depends on timing, so the count is not checked. A line cut short
    // would leave the output without a line feed at its end; no further output at all is accepted
    // too.
    EXPECT_TRUE (rest.empty() || rest.back() == '\n');
}
