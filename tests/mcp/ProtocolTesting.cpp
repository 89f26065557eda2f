#include "ProtocolTesting.h"

#include <JsonText.h>

#include <limits>
#include <stdexcept>

using namespace varnock::mcp;

namespace varnock::test
{
    namespace
    {
        juce::var json (const juce::String& text)
        {
            return juce::JSON::parse (text);
        }

        Operation tool (const juce::String& name, unsigned requiredCapabilities,
                        std::function<juce::var (const juce::var&, Context&)> handler)
        {
            Operation operation;
            operation.name = name;
            operation.description = "The " + name + " tool";
            operation.inputSchema = openObjectSchema();
            operation.outputSchema = openObjectSchema();
            operation.requiredCapabilities = requiredCapabilities;
            operation.handler = std::move (handler);
            return operation;
        }

        Operation echoTool()
        {
            auto echo = tool ("echo", Capability::read, [] (const juce::var& arguments, Context&)
                              { return object ({ { "text", arguments["text"] } }); });
            echo.inputSchema = schema (object ({ { "text", stringSchema() } }), array ({ "text" }));
            echo.outputSchema = echo.inputSchema;
            return echo;
        }

        Operation countingTool()
        {
            // Claims a count but delivers words: the host's own fault.
            auto counting = tool ("count", 0, [] (const juce::var&, Context&) { return object ({ { "count", "many" } }); });
            counting.outputSchema = schema (object ({ { "count", integerSchema (0, 10) } }), array ({ "count" }));
            return counting;
        }

        bool isPlainAscii (const juce::String& text)
        {
            for (auto c = text.getCharPointer(); ! c.isEmpty();)
            {
                const auto character = c.getAndAdvance();

                if (character < 0x20 || character > 0x7e)
                    return false;
            }

            return true;
        }

        std::string labelOf (const juce::String& digest, std::initializer_list<const IssuedCredential*> credentials)
        {
            for (const auto* credential : credentials)
                if (credential->grant.digest == digest)
                    return credential->grant.label.toStdString();

            return "unknown";
        }
    }

    //==============================================================================
    juce::String rpc (const juce::var& id, const juce::String& method, const juce::var& params)
    {
        auto message = object ({ { "jsonrpc", "2.0" } });
        auto* members = message.getDynamicObject();

        if (! id.isVoid())
            members->setProperty ("id", id);

        members->setProperty ("method", method);

        if (! params.isVoid())
            members->setProperty ("params", params);

        return toCompactJson (message);
    }

    juce::var withStatelessMeta (const juce::var& params)
    {
        auto result = params.isVoid() ? object ({}) : params.clone();
        const auto prefix = juce::String (mcpMetaPrefix);
        auto meta = object ({ { prefix + "/protocolVersion", statelessVersion },
                              { prefix + "/clientInfo", object ({ { "name", "table-test-client" }, { "version", "1.0" } }) },
                              { prefix + "/clientCapabilities", object ({}) } });

        if (auto* given = result["_meta"].getDynamicObject())
            for (const auto& member : given->getProperties())
                meta.getDynamicObject()->setProperty (member.name, member.value);

        result.getDynamicObject()->setProperty ("_meta", meta);
        return result;
    }

    juce::String wrappedName (const juce::String& name)
    {
        return "=?base64?" + juce::Base64::toBase64 (name.toRawUTF8(), name.getNumBytesAsUTF8()) + "?=";
    }

    std::string answerOf (const HttpResponse& response)
    {
        return std::to_string (response.status) + " " + (response.body.isVoid() ? std::string ("no body") : jsonText (response.body));
    }

    std::string errorOf (const HttpResponse& response)
    {
        const auto& error = response.body["error"];

        if (response.body.isVoid())
            return std::to_string (response.status) + " no body";

        if (error.isVoid())
            return std::to_string (response.status) + " ok";

        return std::to_string (response.status) + " " + error["code"].toString().toStdString() + " "
             + error["message"].toString().toStdString();
    }

    std::string streamOf (const HttpResponse& response)
    {
        return "stream " + std::to_string (response.stream) + ", listen " + std::to_string (response.listen)
             + ", filters " + jsonText (response.filters) + ", requestId " + jsonText (response.requestId);
    }

    //==============================================================================
    ProtocolTest::ProtocolTest()
    {
        protocol.port = testPort;

        full = permissions.create ("full", Access::full, false, {});
        reader = permissions.create ("reader", Access::readOnly, false, {});
        editor = permissions.create ("editor", Access::edit, false, {});

        registry.add (echoTool());
        registry.add (countingTool());
        registry.add (tool ("write", Capability::edit, [] (const juce::var&, Context&) { return object ({ { "done", true } }); }));
        registry.add (tool ("arguments", 0, [] (const juce::var& arguments, Context&)
                            { return object ({ { "received", arguments } }); }));
        registry.add (tool ("cancels", 0, [this] (const juce::var&, Context& context)
                            {
                                cancelled = true;
                                context.check();
                                return object ({});
                            }));
        registry.add (tool ("times out", 0, [] (const juce::var&, Context& context)
                            {
                                context.deadline = -1.0;
                                context.check();
                                return object ({});
                            }));
        registry.add (tool ("fails", 0, [] (const juce::var&, Context&) -> juce::var
                            { throw Error (-32005, "The project changed meanwhile", object ({ { "secret", 1 } })); }));
        registry.add (tool ("rejects", 0, [] (const juce::var&, Context&) -> juce::var
                            { throw Error (-32602, "Amount too large", object ({ { "maximum", 3 } })); }));
        registry.add (tool ("crashes", 0, [] (const juce::var&, Context&) -> juce::var
                            { throw std::runtime_error ("disk on fire"); }));
        registry.add (tool (juce::String::fromUTF8 ("caf\xc3\xa9 \xe2\x82\xac"), 0,
                            [] (const juce::var&, Context&) { return object ({ { "served", true } }); }));

        registry.add (Resource { "res://notes", "Notes", "The notes", [] (Context&) { return json (R"({"n": 1})"); } });
        registry.add (Resource { "res://drafts", "Drafts", "Needs edit rights", [] (Context& context)
                                 {
                                     context.require (Capability::edit);
                                     return juce::var ("draft");
                                 } });
        registry.add (Resource { "res://vanishing", "Vanishing", "Ends every session when read", [this] (Context&)
                                 {
                                     protocol.clearSessions();
                                     return juce::var ("gone");
                                 } });
        registry.add (ResourceTemplate { "res://items/{id}", "Items", "One item",
                                         [] (const juce::String& value, Context&) { return object ({ { "item", value } }); } });
        registry.add (Prompt { "greet", "Greets", "Say hello" });
    }

    HttpRequest ProtocolTest::post (const juce::String& body, const juce::String& token) const
    {
        HttpRequest request;
        request.method = "POST";
        request.host = "127.0.0.1:" + juce::String (testPort);
        request.authorization = "Bearer " + token;
        request.contentType = "application/json";
        request.accept = "application/json, text/event-stream";
        request.body = body;
        return request;
    }

    HttpRequest ProtocolTest::sessionPost (const juce::String& sessionId, const juce::String& body, const juce::String& version) const
    {
        auto request = post (body);
        request.sessionId = sessionId;
        request.protocolVersion = version;
        return request;
    }

    HttpRequest ProtocolTest::statelessPost (const juce::var& id, const juce::String& method, const juce::var& params) const
    {
        auto request = post (rpc (id, method, withStatelessMeta (params)));
        request.protocolVersion = statelessVersion;
        request.methodHeader = method;

        const auto name = method == "resources/read" ? params["uri"].toString() : params["name"].toString();

        if (method == "tools/call" || method == "prompts/get" || method == "resources/read")
            request.nameHeader = isPlainAscii (name) ? name : wrappedName (name);

        return request;
    }

    HttpRequest ProtocolTest::sessionRequest (const juce::String& method, const juce::String& sessionId, const juce::String& token) const
    {
        auto request = post ({}, token);
        request.method = method;
        request.sessionId = sessionId;
        request.contentType = {};
        request.accept = {};
        return request;
    }

    HttpResponse ProtocolTest::send (const HttpRequest& request)
    {
        Context context (cancelled, std::numeric_limits<double>::infinity());
        auto response = protocol.dispatch (request, context);
        grant = context.grant;
        return response;
    }

    juce::String ProtocolTest::openSession (const juce::String& token, const juce::String& version, bool initialize)
    {
        const auto params = object ({ { "protocolVersion", version },
                                      { "capabilities", object ({}) },
                                      { "clientInfo", object ({ { "name", "table-test-client" }, { "version", "1.0" } }) } });
        const auto opened = send (post (rpc (1, "initialize", params), token));
        EXPECT_EQ (opened.status, 200);

        if (initialize)
        {
            const auto negotiated = opened.body["result"]["protocolVersion"].toString();
            auto initialized = sessionPost (opened.sessionId, rpc ({}, "notifications/initialized"), negotiated);
            initialized.authorization = "Bearer " + token;
            EXPECT_EQ (answerOf (send (initialized)), "202 no body");
        }

        return opened.sessionId;
    }

    std::string ProtocolTest::sessionTable() const
    {
        std::string table;

        for (const auto& [id, session] : protocol.sessions)
            table += id.toStdString() + " " + labelOf (session.digest, { &full, &reader, &editor }) + " "
                   + session.protocolVersion.toStdString() + (session.initialized ? " initialized " : " new ")
                   + juce::String (session.lastSeen, 3).toStdString() + " ["
                   + session.subscriptions.joinIntoString (" ").toStdString() + "]\n";

        return table;
    }
}
