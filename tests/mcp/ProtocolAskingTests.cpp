// Questions a call puts to its client, as the protocol carries them: in the stateless mode as
// input_required rounds whose signed state carries the answers so far, in the session mode as
// requests on the call's stream matched to the client's posted responses, and refused before
// anything is asked when the client did not declare what a question needs.

#include "ProtocolTesting.h"

#include <ErrorOutcome.h>
#include <JsonText.h>

#include <future>
#include <limits>

using namespace varnock::mcp;
using namespace varnock::test;

namespace
{
    const auto capabilitiesKey = juce::String (mcpMetaPrefix) + "/clientCapabilities";

    juce::var nameSchema()
    {
        return object ({ { "type", "object" }, { "properties", object ({ { "name", object ({ { "type", "string" } }) } }) },
                         { "required", array ({ "name" }) } });
    }

    class ProtocolAsking : public ProtocolTest
    {
    protected:
        ProtocolAsking()
        {
            registry.add (tool ("greet", [this] (Context& context)
            {
                ++runs;
                const auto answer = context.ask (ClientRequest::elicitation ("user_name", "What is your name?", nameSchema()));
                return object ({ { "greeting", "Hello, " + answer["content"]["name"].toString() + "!" } });
            }));

            registry.add (tool ("two rounds", [] (Context& context)
            {
                const auto name = context.ask (ClientRequest::elicitation ("step1", "Name?", nameSchema()));
                const auto both = context.ask ({ ClientRequest::sampling ("step2", object ({ { "maxTokens", 5 } })), ClientRequest::roots ("roots") });
                return object ({ { "name", name["content"]["name"] }, { "model", both.at ("step2")["model"] }, { "roots", both.at ("roots")["roots"] } });
            }));
        }

        static Operation tool (const juce::String& name, std::function<juce::var (Context&)> handler)
        {
            Operation operation;
            operation.name = name;
            operation.inputSchema = openObjectSchema();
            operation.outputSchema = openObjectSchema();
            operation.handler = [handler] (const juce::var&, Context& context) { return handler (context); };
            return operation;
        }

        /** A stateless tools/call of the tool with the capabilities declared and the extra params given. */
        HttpRequest statelessCall (const juce::String& name, const juce::var& capabilities, const juce::var& extra = object ({}),
                                   const juce::String& token = {})
        {
            auto params = extra.clone();
            params.getDynamicObject()->setProperty ("name", name);
            params.getDynamicObject()->setProperty ("arguments", object ({}));
            params.getDynamicObject()->setProperty ("_meta", object ({ { capabilitiesKey, capabilities } }));
            auto request = statelessPost (1, "tools/call", params);

            if (token.isNotEmpty())
                request.authorization = "Bearer " + token;

            return request;
        }

        static juce::var resultOf (const HttpResponse& response)
        {
            return response.body["result"];
        }

        /** A session whose client declared every capability that questions need. */
        juce::String openAskableSession();

        /** The client's response to a request of the server's, posted in the session. */
        HttpRequest response (const juce::String& session, const juce::var& id, const juce::var& result) const
        {
            return sessionPost (session, toCompactJson (object ({ { "jsonrpc", "2.0" }, { "id", id }, { "result", result } })));
        }

        int runs = 0;
    };

    const auto everything = object ({ { "elicitation", object ({}) }, { "sampling", object ({}) }, { "roots", object ({}) } });

    juce::var accepted (const juce::String& name)
    {
        return object ({ { "action", "accept" }, { "content", object ({ { "name", name } }) } });
    }

    juce::String ProtocolAsking::openAskableSession()
    {
        const auto opened = send (post (rpc (1, "initialize", object ({ { "protocolVersion", "2025-11-25" }, { "capabilities", everything },
                                                                         { "clientInfo", object ({ { "name", "c" }, { "version", "1" } }) } }))));
        send (sessionPost (opened.sessionId, rpc ({}, "notifications/initialized")));
        return opened.sessionId;
    }
}

//==============================================================================
TEST_F (ProtocolAsking, AStatelessCallAsksInRoundsAndRunsAgainWithTheAnswers)
{
    const auto first = resultOf (send (statelessCall ("greet", everything)));

    EXPECT_EQ (jsonText (first["resultType"]), R"("input_required")");
    EXPECT_EQ (jsonText (first["inputRequests"]),
               R"({"user_name": {"method": "elicitation/create", "params": {"message": "What is your name?", "requestedSchema": )"
               R"({"type": "object", "properties": {"name": {"type": "string"}}, "required": ["name"]}}}})");
    ASSERT_TRUE (first["requestState"].isString());

    const auto second = resultOf (send (statelessCall ("greet", everything, object ({ { "inputResponses", object ({ { "user_name", accepted ("Alice") },
                                                                                                                  { "unasked", accepted ("x") } }) },
                                                                                     { "requestState", first["requestState"] } }))));
    EXPECT_EQ (jsonText (second["structuredContent"]), R"({"greeting": "Hello, Alice!"})");
    EXPECT_EQ (jsonText (second["resultType"]), R"("complete")");
    EXPECT_EQ (runs, 2);
}

TEST_F (ProtocolAsking, EachRoundCarriesTheAnswersSoFarInItsState)
{
    const auto first = resultOf (send (statelessCall ("two rounds", everything)));
    EXPECT_EQ (jsonText (first["inputRequests"].getDynamicObject()->getProperties().getName (0).toString()), R"("step1")");

    const auto second = resultOf (send (statelessCall ("two rounds", everything,
        object ({ { "inputResponses", object ({ { "step1", accepted ("Bo") } }) }, { "requestState", first["requestState"] } }))));
    EXPECT_EQ (jsonText (second["resultType"]), R"("input_required")");
    EXPECT_EQ (jsonText (second["inputRequests"]),
               R"({"step2": {"method": "sampling/createMessage", "params": {"maxTokens": 5}}, "roots": {"method": "roots/list", "params": {}}})");

    // The state of round two holds step1's answer: the client gives only the new ones.
    const auto third = resultOf (send (statelessCall ("two rounds", everything,
        object ({ { "inputResponses", object ({ { "step2", object ({ { "model", "m1" } }) }, { "roots", object ({ { "roots", array ({}) } }) } }) },
                  { "requestState", second["requestState"] } }))));
    EXPECT_EQ (jsonText (third["structuredContent"]), R"({"name": "Bo", "model": "m1", "roots": []})");
}

TEST_F (ProtocolAsking, AStateIsRefusedWhenAlteredForeignOrForAnotherRequest)
{
    const auto state = resultOf (send (statelessCall ("two rounds", everything)))["requestState"].toString();
    const auto round = [&] (const juce::String& name, const juce::var& givenState, const juce::String& token = {})
    {
        return errorOf (send (statelessCall (name, everything, object ({ { "inputResponses", object ({ { "step1", accepted ("Bo") } }) },
                                                                         { "requestState", givenState } }), token)));
    };

    const auto flipped = state.substring (0, 10) + (state[10] == 'A' ? "B" : "A") + state.substring (11);
    const auto refused = std::string ("400 -32602 Invalid request state");

    EXPECT_EQ (round ("two rounds", flipped), refused);
    EXPECT_EQ (round ("two rounds", state.upToLastOccurrenceOf (".", true, false) + juce::String::repeatedString ("0", 64)), refused);
    EXPECT_EQ (round ("two rounds", "not a state"), refused);
    EXPECT_EQ (round ("two rounds", 7), refused);
    EXPECT_EQ (round ("greet", state), refused);                          // given for another tool
    EXPECT_EQ (round ("two rounds", state, editor.token), refused);       // given to another credential
    EXPECT_EQ (round ("two rounds", state), "200 ok");
}

TEST_F (ProtocolAsking, AnswersThatAreNoResultsAreRefused)
{
    for (const auto& given : { juce::var ("text"), juce::var (object ({ { "user_name", "Alice" } })) })
        EXPECT_EQ (errorOf (send (statelessCall ("greet", everything, object ({ { "inputResponses", given } })))),
                   "400 -32602 Invalid input responses");

    EXPECT_EQ (runs, 0);
}

TEST_F (ProtocolAsking, AQuestionTheClientCannotTakeIsRefusedBeforeAnythingIsAsked)
{
    const auto answer = send (statelessCall ("greet", object ({ { "sampling", object ({}) } })));

    EXPECT_EQ (answerOf (answer), R"(400 {"jsonrpc": "2.0", "id": 1, "error": {"code": -32021, "message": "Missing required client capability", )"
                                  R"("data": {"requiredCapabilities": {"elicitation": {}}}}})");
}

//==============================================================================
TEST_F (ProtocolAsking, UrlModeNeedsAClientThatDeclaredIt)
{
    registry.add (tool ("sign in", [] (Context& context)
    {
        return context.ask (ClientRequest::elicitationUrl ("signin", "Sign in to continue", "https://example.com/s", "e-1"));
    }));

    const auto formOnly = send (statelessCall ("sign in", object ({ { "elicitation", object ({}) } })));
    EXPECT_EQ (answerOf (formOnly), R"(400 {"jsonrpc": "2.0", "id": 1, "error": {"code": -32021, "message": "Missing required client capability", )"
                                    R"("data": {"requiredCapabilities": {"elicitation": {"url": {}}}}}})");

    const auto asked = resultOf (send (statelessCall ("sign in", object ({ { "elicitation", object ({ { "form", object ({}) }, { "url", object ({}) } }) } }))));
    EXPECT_EQ (jsonText (asked["inputRequests"]),
               R"({"signin": {"method": "elicitation/create", "params": {"mode": "url", "message": "Sign in to continue", )"
               R"("url": "https://example.com/s", "elicitationId": "e-1"}}})");
}

TEST_F (ProtocolAsking, ASessionCallSendsItsQuestionAndWaitsForTheClientsResponse)
{
    const auto session = openAskableSession();

    std::promise<juce::var> asked;
    std::atomic<bool> never { false };
    Context context (never, std::numeric_limits<double>::infinity());
    context.toClient = [&asked] (const juce::var& message, Outgoing kind)
    {
        EXPECT_EQ (kind, Outgoing::request);
        asked.set_value (message);
    };

    auto call = std::async (std::launch::async, [&]
    {
        return protocol.dispatch (sessionPost (session, rpc (5, "tools/call", object ({ { "name", "greet" }, { "arguments", object ({}) } }))), context);
    });

    const auto request = asked.get_future().get();
    EXPECT_EQ (jsonText (request["method"]), R"("elicitation/create")");
    const auto id = request["id"];

    // A response to an id never asked, and another credential's, are refused and change nothing.
    EXPECT_EQ (errorOf (send (response (session, "server-999", accepted ("X")))), "400 -32600 Invalid request");
    auto byEditor = response (session, id, accepted ("Eve"));
    byEditor.authorization = "Bearer " + editor.token;
    EXPECT_EQ (errorOf (send (byEditor)), "404 no body");

    EXPECT_EQ (answerOf (send (response (session, id, accepted ("Carol")))), "202 no body");
    EXPECT_EQ (jsonText (call.get().body["result"]["structuredContent"]), R"({"greeting": "Hello, Carol!"})");

    // Once answered, the same response is no longer awaited.
    EXPECT_EQ (errorOf (send (response (session, id, accepted ("Dan")))), "400 -32600 Invalid request");
}

TEST_F (ProtocolAsking, ASessionCallThatWaitsStillEndsWithItsDeadline)
{
    const auto session = openAskableSession();
    std::atomic<bool> never { false };
    Context context (never, juce::Time::getMillisecondCounterHiRes() + 100.0);
    context.toClient = [] (const juce::var&, Outgoing) {};

    const auto answer = protocol.dispatch (sessionPost (session, rpc (5, "tools/call", object ({ { "name", "greet" }, { "arguments", object ({}) } }))), context);
    EXPECT_EQ (jsonText (answer.body["result"]), R"({"content": [{"type": "text", "text": "Request deadline exceeded"}], "isError": true})");

    // Nothing awaits a response any more: one now is no envelope, as before.
    EXPECT_EQ (errorOf (send (response (session, "server-1", object ({})))), "400 -32600 Invalid request");
}

TEST_F (ProtocolAsking, QuestionsThatCannotBeAskedAreTheHandlersFaultNamedExactly)
{
    registry.add (tool ("too many", [] (Context& context)
    {
        std::vector<ClientRequest> requests;

        for (int i = 0; i < 17; ++i)
            requests.push_back (ClientRequest::roots ("r" + juce::String (i)));

        context.ask (requests);
        return object ({});
    }));
    registry.add (tool ("twice", [] (Context& context)
    {
        context.ask ({ ClientRequest::roots ("r"), ClientRequest::roots ("r") });
        return object ({});
    }));
    registry.add (tool ("unknown", [] (Context& context)
    {
        context.ask (ClientRequest { "k", "tools/list", object ({}) });
        return object ({});
    }));

    const auto session = openAskableSession();
    std::atomic<bool> never { false };
    auto sent = 0;

    for (const auto& [name, text] : { std::pair<const char*, const char*> { "too many", "Too many requests await the client" },
                                      { "twice", "A client request key is given twice: r" },
                                      { "unknown", "Unknown client request: tools/list" } })
    {
        Context context (never, std::numeric_limits<double>::infinity());
        context.toClient = [&sent] (const juce::var&, Outgoing) { ++sent; };
        const auto answer = protocol.dispatch (sessionPost (session, rpc (5, "tools/call", object ({ { "name", name }, { "arguments", object ({}) } }))), context);
        EXPECT_EQ (jsonText (answer.body["result"]["content"][0]["text"]), "\"" + std::string (text) + "\"") << name;
    }

    EXPECT_EQ (sent, 0);
}
