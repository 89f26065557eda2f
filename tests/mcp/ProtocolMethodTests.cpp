// The method layer: which methods each mode knows, the shaping of stateless results, tool
// results for every way a tool can end, cancellation and deadlines before a method runs,
// paging cursors, and the subscription list of a session with its limit.

#include "ProtocolTesting.h"

#include <JsonText.h>

#include <limits>

using namespace varnock::mcp;
using namespace varnock::test;

namespace
{
    // The code and message as errorOf writes them. Each case puts the HTTP status in front,
    // because the same error comes with 200 in session mode and with 404 in stateless mode.
    const std::string methodNotFound = "-32601 Method not found";

    class ProtocolMethods : public ProtocolTest
    {
    protected:
        // The base class is complete before the session member is set, so openSession can already
        // use the fixture's protocol. GoogleTest builds a new fixture for each test, so
        // subscriptions made in one test are not there in the next.
        ProtocolMethods() : session (openSession()) {}

        /** The request in session mode on the fixture's session (void id: a notification). */
        HttpRequest inSession (const juce::var& id, const juce::String& method, const juce::var& params = {}) const
        {
            return sessionPost (session, rpc (id, method, params));
        }

        /** The request in either mode. */
        HttpRequest inMode (bool stateless, const juce::var& id, const juce::String& method, const juce::var& params = {}) const
        {
            return stateless ? statelessPost (id, method, params) : inSession (id, method, params);
        }

        std::string subscriptions() const
        {
            // Entries are joined in stored order, so comparing this text checks order and
            // duplicates as well as which URIs are held.
            return protocol.sessions.at (session).subscriptions.joinIntoString (" ").toStdString();
        }

        const juce::String session;
    };

    // Params for tools/call. Leaving the arguments void omits the member altogether, which is a
    // different request from one that sends null.
    juce::var toolCall (const juce::String& name, const juce::var& arguments = {})
    {
        auto params = object ({ { "name", name } });

        // JUCE also represents a JSON null as a void var, so this helper cannot send one. The test
        // that needs "arguments": null parses its params from JSON text instead.
        if (! arguments.isVoid())
            params.getDynamicObject()->setProperty ("arguments", arguments);

        return params;
    }

    juce::var uri (const juce::String& text)
    {
        return object ({ { "uri", text } });
    }
}

//==============================================================================
TEST_F (ProtocolMethods, EachModeKnowsItsOwnMethods)
{
    struct Case { const char* name; bool stateless; juce::String method; juce::var params; std::string outcome; };

    // Carries a notifications member, so that the refusal in session mode is about the method and
    // not about absent params.
    const auto listen = object ({ { "notifications", object ({}) } });

    // The outcome depends on the pair of mode and method: resources/subscribe is 200 ok in a
    // session and 404 in stateless mode, and server/discover is the other way round. PING is
    // unknown while ping is known, so names are matched with their case.
    const Case cases[] = {
        { "discovery in session mode", false, "server/discover", {}, "200 " + methodNotFound },
        { "initialize in stateless mode", true, "initialize", {}, "404 " + methodNotFound },
        { "subscribe in stateless mode", true, "resources/subscribe", uri ("res://notes"), "404 " + methodNotFound },
        { "unsubscribe in stateless mode", true, "resources/unsubscribe", uri ("res://notes"), "404 " + methodNotFound },
        { "listen in session mode", false, "subscriptions/listen", listen, "200 " + methodNotFound },
        { "an unknown method in session mode", false, "tools/delete", {}, "200 " + methodNotFound },
        { "an unknown method in stateless mode", true, "tools/delete", {}, "404 " + methodNotFound },
        { "a method in capitals", true, "PING", {}, "404 " + methodNotFound },
        { "ping in session mode", false, "ping", {}, "200 ok" },
        { "ping in stateless mode", true, "ping", {}, "200 ok" },
        { "discovery in stateless mode", true, "server/discover", {}, "200 ok" },
        { "subscribe in session mode", false, "resources/subscribe", uri ("res://notes"), "200 ok" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (errorOf (send (inMode (c.stateless, 9, c.method, c.params))), c.outcome);
    }
}

TEST_F (ProtocolMethods, MethodNotFoundIsAPlainErrorWithoutShaping)
{
    // The string id comes back as a string, and the error body has no resultType, the member that
    // stateless results carry.
    EXPECT_EQ (answerOf (send (statelessPost ("x", "resources/list/all"))),
               R"(404 {"jsonrpc": "2.0", "id": "x", "error": {"code": -32601, "message": "Method not found"}})");
}

TEST_F (ProtocolMethods, NotificationsOfAnyMethodAreAcceptedWithoutAnswer)
{
    for (const auto stateless : { false, true })
    {
        // Without an id even a request method, an unknown method and one that session mode refuses
        // all get 202. The params always name the "cancels" tool, but only tools/call would act on
        // them.
        for (const auto& method : { "notifications/cancelled", "tools/call", "no/such/method", "subscriptions/listen" })
        {
            SCOPED_TRACE (juce::String (method) + (stateless ? " stateless" : " in a session"));
            EXPECT_EQ (answerOf (send (inMode (stateless, {}, method, toolCall ("cancels")))), "202 no body");
        }
    }

    // The tool was not run: it would have set the cancellation flag.
    EXPECT_FALSE (cancelled.load());
}

TEST_F (ProtocolMethods, StatelessResultsSayHowTheyMayBeCached)
{
    struct Case { const char* name; juce::String method; juce::var params; std::string result; };

    // The shaping members follow the result's own. Every result here gets resultType, even that of
    // a failed tool, while ttlMs and cacheScope appear only on the listing.
    const Case cases[] = {
        { "ping", "ping", {}, R"({"resultType": "complete"})" },
        { "a listing", "resources/templates/list", {},
          R"({"resourceTemplates": [{"uriTemplate": "res://items/{id}", "name": "Items", "description": "One item", )"
          R"("mimeType": "application/json"}], "resultType": "complete", "ttlMs": 0, "cacheScope": "private"})" },
        { "a prompt", "prompts/get", object ({ { "name", "greet" } }),
          R"({"description": "Greets", "messages": [{"role": "user", "content": {"type": "text", "text": "Say hello"}}], )"
          R"("resultType": "complete"})" },
        { "a failed tool", "tools/call", toolCall ("fails"),
          R"({"content": [{"type": "text", "text": "The project changed meanwhile"}], "isError": true, "resultType": "complete"})" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The comparison is on text, so the order of the members counts as well as their values.
        EXPECT_EQ (jsonText (send (statelessPost (1, c.method, c.params)).body["result"]), c.result);
    }

    // The same ping in session mode stays an empty object, which shows that the shaping belongs to
    // stateless mode alone.
    EXPECT_EQ (jsonText (send (inSession (1, "ping")).body["result"]), "{}");
}

TEST_F (ProtocolMethods, ToolResultsForEveryWayAToolEnds)
{
    const auto cafe = juce::String::fromUTF8 ("caf\xc3\xa8");

    struct Case { const char* name; juce::String token; juce::var params; std::string answer; };

    // The answer for a tool that was found but did not succeed: HTTP 200 and a normal result with
    // isError true, with the reason as text and no structuredContent.
    const auto failed = [] (const std::string& text)
    {
        return R"(200 {"jsonrpc": "2.0", "id": 3, "result": {"content": [{"type": "text", "text": ")" + text + R"("}], "isError": true}})";
    };

    // The answer for a call that ends as a JSON-RPC error instead of a tool result. The code is
    // passed as text because it is spliced into the JSON without quotes, where it reads as a
    // number.
    const auto refused = [] (int status, const std::string& code, const std::string& message)
    {
        return std::to_string (status) + R"( {"jsonrpc": "2.0", "id": 3, "error": {"code": )" + code + R"(, "message": ")" + message + "\"}}";
    };

    // Failures of a known tool, a refused profile included, come back as results with isError. Bad
    // params, an unknown tool and the tool's own invalid-params error are 400 with -32602, and an
    // unexpected exception is 500. A success carries its value twice: as structuredContent, and as
    // text holding the same JSON over several lines, whose line breaks appear escaped as \r\n.
    const Case cases[] = {
        { "a result", full.token, toolCall ("echo", object ({ { "text", "hi" } })),
          R"(200 {"jsonrpc": "2.0", "id": 3, "result": {"content": [{"type": "text", "text": "{\r\n  \"text\": \"hi\"\r\n}"}], )"
          R"("structuredContent": {"text": "hi"}, "isError": false}})" },
        { "no arguments pass an empty object", full.token, toolCall ("arguments"),
          R"(200 {"jsonrpc": "2.0", "id": 3, "result": {"content": [{"type": "text", "text": "{\r\n  \"received\": {\r\n  }\r\n}"}], )"
          R"("structuredContent": {"received": {}}, "isError": false}})" },
        { "a refused access profile", reader.token, toolCall ("write"), failed ("Access profile does not permit this operation") },
        { "cancelled while running", full.token, toolCall ("cancels"), failed ("Request cancelled") },
        { "past the deadline while running", full.token, toolCall ("times out"), failed ("Request deadline exceeded") },
        { "a result that breaks its schema", full.token, toolCall ("count"), failed ("Provider returned an invalid result") },
        { "the tool's own error, without its code and data", full.token, toolCall ("fails"), failed ("The project changed meanwhile") },
        { "the tool's own invalid-params error", full.token, toolCall ("rejects"),
          R"(400 {"jsonrpc": "2.0", "id": 3, "error": {"code": -32602, "message": "Amount too large", "data": {"maximum": 3}}})" },
        { "an unknown tool", full.token, toolCall ("nope"), refused (400, "-32602", "Unknown tool: nope") },
        { "an unknown tool beyond ASCII", full.token, toolCall (cafe), refused (400, "-32602", "Unknown tool: caf\\u00e8") },
        // JUCE writes an object as "Object 0x" and its memory address, which must not reach the client.
        { "a tool named by an object", full.token, juce::JSON::parse (R"({"name": {"a": 1}})"), refused (400, "-32602", "Unknown tool: ") },
        { "arguments missing a member", full.token, toolCall ("echo", object ({})), refused (400, "-32602", "$: missing text") },
        { "arguments as an array", full.token, toolCall ("echo", array ({})), refused (400, "-32602", "$: expected object") },
        { "arguments as null", full.token, juce::JSON::parse (R"({"name": "echo", "arguments": null})"), refused (400, "-32602", "$: expected object") },
        { "a tool that throws something else", full.token, toolCall ("crashes"), refused (500, "-32603", "Internal error") },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The "cancels" case leaves the flag set, and without this reset the cases after it would
        // end as cancelled too.
        cancelled = false;
        auto request = post (rpc (3, "tools/call", c.params), c.token);
        // The session is opened with the case's own token, since the fixture's session would not
        // fit the case that runs as the reader.
        request.sessionId = openSession (c.token);
        request.protocolVersion = sessionVersion;
        EXPECT_EQ (answerOf (send (request)), c.answer);
    }
}

TEST_F (ProtocolMethods, CancellationAndDeadlineStopAMethodBeforeItRuns)
{
    struct Case { const char* name; bool cancel; double deadline; std::string outcome; };

    // Each case trips one condition only: an infinite deadline can never pass, and a deadline of
    // -1.0 is already over while the flag is clear.
    const Case cases[] = {
        { "cancelled", true, std::numeric_limits<double>::infinity(), "400 -32800 Request cancelled" },
        { "past the deadline", false, -1.0, "400 -32002 Request deadline exceeded" },
    };

    for (const auto& c : cases)
    {
        for (const auto stateless : { false, true })
        {
            // The void id makes a notification. It would normally get 202 without a body, but a
            // stopped one is answered with the same 400 error as a request.
            for (const auto& id : { juce::var (1), juce::var() })
            {
                SCOPED_TRACE (juce::String (c.name) + (stateless ? " stateless" : " in a session") + (id.isVoid() ? " notification" : ""));
                cancelled = c.cancel;
                Context context (cancelled, c.deadline);
                // Calling dispatch directly lets the test supply its own context, with the flag
                // and deadline already in the state under test.
                const auto response = protocol.dispatch (inMode (stateless, id, "tools/call", toolCall ("write")), context);
                EXPECT_EQ (errorOf (response), c.outcome);
            }
        }
    }

    // The session layer answers the initialized notification itself, before any method runs.
    Context context (cancelled, -1.0);
    // The last case left the flag clear, so only the deadline has passed here. A tools/call
    // notification with that deadline got 400, but this one still gets 202.
    EXPECT_EQ (answerOf (protocol.dispatch (inSession ({}, "notifications/initialized"), context)), "202 no body");
}

TEST_F (ProtocolMethods, ListingsPageWithCursors)
{
    for (int i = 0; i < 150; ++i)
    {
        Operation operation;
        // Padding to three digits makes text order equal number order, page-000 to page-149, which
        // the expected page boundary relies on.
        operation.name = "page-" + juce::String (i).paddedLeft ('0', 3);
        operation.inputSchema = openObjectSchema();
        operation.outputSchema = openObjectSchema();
        // This test only lists the tools, so the handler is never called.
        operation.handler = [] (const juce::var&, Context&) { return object ({}); };
        registry.add (operation);
    }

    // 160 tools: seven of the fixture's sort before the pages' names, three after them.
    const auto names = [] (const juce::var& result)
    {
        juce::StringArray found;

        for (const auto& tool : *result["tools"].getArray())
            found.add (tool["name"].toString());

        return found;
    };

    for (const auto stateless : { false, true })
    {
        SCOPED_TRACE (stateless ? "stateless" : "in a session");

        const auto first = send (inMode (stateless, 1, "tools/list")).body["result"];
        // The first page holds the seven earlier tools and 93 pages, page-000 to page-092.
        EXPECT_EQ (names (first).size(), 100);
        // The cursor is the name of the last tool on the page, here page-092, and the next page
        // starts with the name after it.
        EXPECT_EQ (first["nextCursor"].toString(), names (first)[99]);

        const auto second = send (inMode (stateless, 2, "tools/list", object ({ { "cursor", first["nextCursor"] } }))).body["result"];
        // The remaining 57 pages, page-093 to page-149, and the three tools that sort after them.
        EXPECT_EQ (names (second).size(), 60);
        // A missing member reads as a void var, which jsonText writes as null. The last page
        // therefore offers no cursor, and below, a session's result has no resultType.
        EXPECT_EQ (jsonText (second["nextCursor"]), "null");
        EXPECT_EQ (names (second)[0], "page-093");
        EXPECT_EQ (jsonText (second["resultType"]), stateless ? "\"complete\"" : "null");

        // This cursor names no tool and sorts after all of them. The answer is an empty listing,
        // not an error.
        const auto beyond = send (inMode (stateless, 3, "tools/list", object ({ { "cursor", "zzz" } }))).body["result"];
        EXPECT_EQ (jsonText (beyond["tools"]), "[]");
    }
}

// A stateless answer adds its caching members to the listing it is given; the registry's
// next listing must not carry them, in either mode.
TEST_F (ProtocolMethods, ListingsLeaveNoTraceOfEarlierAnswers)
{
    // The id is the same each time, so whole answers can be compared as text.
    const auto listed = [this] (bool stateless) { return answerOf (send (inMode (stateless, 1, "tools/list"))); };
    const auto inSessionFirst = listed (false);
    const auto statelessFirst = listed (true);

    EXPECT_EQ (inSessionFirst.find ("resultType"), std::string::npos);
    // The closing brace in the searched text shows that these are the last members of the result.
    EXPECT_NE (statelessFirst.find (R"("resultType": "complete", "ttlMs": 0, "cacheScope": "private"})"), std::string::npos);
    // Copies of a juce::var share one underlying object, so members added to a copy of the listing
    // would show up here unless the object itself was cloned first.
    EXPECT_EQ (listed (false), inSessionFirst);
    EXPECT_EQ (listed (true), statelessFirst);
}

TEST_F (ProtocolMethods, SubscriptionsKeepOneEntryPerUriInOrder)
{
    // Takes the method as a parameter, so it serves for unsubscribing too.
    const auto subscribe = [this] (const juce::String& method, const juce::String& text)
    {
        return answerOf (send (inSession (1, method, uri (text))));
    };

    const auto empty = std::string (R"(200 {"jsonrpc": "2.0", "id": 1, "result": {}})");

    EXPECT_EQ (subscribe ("resources/subscribe", "res://notes"), empty);
    EXPECT_EQ (subscribe ("resources/subscribe", "res://items/b"), empty);
    // Repeating a URI succeeds but neither adds a second entry nor moves the first one to the end.
    EXPECT_EQ (subscribe ("resources/subscribe", "res://notes"), empty);
    EXPECT_EQ (subscriptions(), "res://notes res://items/b");

    // This URI fits the items template but was never subscribed to. Removing it succeeds and
    // changes nothing.
    EXPECT_EQ (subscribe ("resources/unsubscribe", "res://items/never"), empty);
    EXPECT_EQ (subscribe ("resources/unsubscribe", "res://notes"), empty);
    EXPECT_EQ (subscriptions(), "res://items/b");
}

TEST_F (ProtocolMethods, ASessionHoldsAtMost32Subscriptions)
{
    // ASSERT ends the test at the first refusal, since the checks below mean nothing unless all 32
    // places are taken.
    for (int i = 0; i < 32; ++i)
        ASSERT_EQ (errorOf (send (inSession (i, "resources/subscribe", uri ("res://items/" + juce::String (i))))), "200 ok");

    const auto full32 = subscriptions();

    EXPECT_EQ (errorOf (send (inSession (40, "resources/subscribe", uri ("res://items/32")))), "400 -32602 Subscription limit exceeded");
    // At the limit even a URI that is already held is refused, although below the limit a repeat
    // succeeds.
    EXPECT_EQ (errorOf (send (inSession (41, "resources/subscribe", uri ("res://items/0")))), "400 -32602 Subscription limit exceeded");
    EXPECT_EQ (subscriptions(), full32);

    EXPECT_EQ (errorOf (send (inSession (42, "resources/unsubscribe", uri ("res://items/5")))), "200 ok");
    EXPECT_EQ (errorOf (send (inSession (43, "resources/subscribe", uri ("res://items/32")))), "200 ok");
    EXPECT_TRUE (juce::String (subscriptions()).endsWith ("res://items/31 res://items/32"));
}

TEST_F (ProtocolMethods, OnlyReadableResourcesCanBeSubscribedTo)
{
    const auto readerSession = openSession (reader.token);

    // The token and the session id must belong together, so each case names both.
    struct Case { const char* name; juce::String token; juce::String sessionId; juce::String method; juce::String uri; std::string outcome; };

    const Case cases[] = {
        { "an unknown resource", full.token, session, "resources/subscribe", "res://nope", "400 -32004 Unknown resource" },
        { "an unknown resource, unsubscribing", full.token, session, "resources/unsubscribe", "res://nope", "400 -32004 Unknown resource" },
        { "a template URI with a path", full.token, session, "resources/subscribe", "res://items/a/b", "400 -32004 Unknown resource" },
        { "a resource this grant may not read", reader.token, readerSession, "resources/subscribe", "res://drafts",
          "403 -32003 Access profile does not permit this operation" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto request = post (rpc (1, c.method, uri (c.uri)), c.token);
        request.sessionId = c.sessionId;
        request.protocolVersion = sessionVersion;
        EXPECT_EQ (errorOf (send (request)), c.outcome);
        EXPECT_EQ (subscriptions(), "");
        // Both sessions are checked after every case, so a refused URI cannot end up in the list
        // of either one.
        EXPECT_EQ (protocol.sessions.at (readerSession).subscriptions.size(), 0);
    }
}

TEST_F (ProtocolMethods, ASessionEndedWhileItsSubscribeRanIsAnInternalError)
{
    // By the time the URI would be stored there is no session left to hold it, so the client gets
    // an error and not a success for a subscription that does not exist.
    EXPECT_EQ (answerOf (send (inSession (7, "resources/subscribe", uri ("res://vanishing")))),
               R"(500 {"jsonrpc": "2.0", "id": 7, "error": {"code": -32603, "message": "Internal error"}})");
    // The whole table is checked because subscriptions() looks up the fixture's session, which is
    // gone by now.
    EXPECT_EQ (sessionTable(), "");
}

TEST_F (ProtocolMethods, UnknownPromptsAndResourcesAreRefusedAsTheRegistrySays)
{
    struct Case { const char* name; juce::String method; juce::var params; std::string outcome; };

    // A missing name or URI gets the same answer as an unknown one. Both kinds are 400, but
    // prompts use -32602 and resources -32004.
    const Case cases[] = {
        { "an unknown prompt", "prompts/get", object ({ { "name", "nope" } }), "400 -32602 Unknown prompt" },
        { "a prompt without a name", "prompts/get", {}, "400 -32602 Unknown prompt" },
        { "an unknown resource", "resources/read", uri ("res://nope"), "400 -32004 Unknown resource" },
        { "a read without a URI", "resources/read", {}, "400 -32004 Unknown resource" },
    };

    for (const auto& c : cases)
    {
        // Unlike an unknown method, these errors carry the same HTTP status in both modes.
        for (const auto stateless : { false, true })
        {
            SCOPED_TRACE (juce::String (c.name) + (stateless ? " stateless" : " in a session"));
            EXPECT_EQ (errorOf (send (inMode (stateless, 1, c.method, c.params))), c.outcome);
        }
    }
}
