// Fuzz target for Protocol::dispatch. An input holds up to four requests separated by the byte
// 0xFF (which UTF-8 text never holds). Each request is ten lines and a body: the HTTP method
// (" cancel" after it raises the request's cancellation flag), then the values of Host, Origin,
// Authorization, MCP-Protocol-Version, Mcp-Session-Id, Mcp-Method, Mcp-Name, Content-Type and
// Accept, one a line, then everything after the tenth line feed. Matching header names is the
// listener's work, so the fuzzer spends no effort on names. In the values and the body "TOKEN"
// stands for the token of the one issued credential, "PORT" for the listener's port,
// "SESSION" for the latest session (one opened and initialized before the input, or the one an
// initialize of the input opened) and "TASK" for the latest task an answer of the input made.
// Properties, for every request:
//   1. no exception leaves dispatch but the host's own, which one tool throws on purpose;
//   2. the status is one the protocol answers with;
//   3. 202, 204, 405, 406, 413, 415 and 429 are plain HTTP answers without a body; 400, 401,
//      403 and 500 carry a JSON-RPC error whose code agrees with the status; a 404 has no body
//      or is a stateless "Method not found"; a 200 carries a result or an error, or opens a
//      stream without a body;
//   4. every body is an object with "jsonrpc": "2.0", an id that is a string, an integer or
//      null, and exactly one of result and error, an error with an integer code and a message;
//   5. a stream has a filter whose resourceSubscriptions are strings; only a 200 with a result
//      names a new session;
//   6. a task's handle (resultType "task") has a 64-character id, status "working" (the
//      task as it began, whatever it did since) and neither result nor error; every task
//      tasks/get answers has one of the five statuses, with a result exactly when completed
//      and an error exactly when failed.

#include <McpCore.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <vector>

using namespace varnock::mcp;

namespace
{
    constexpr int listenerPort = 43118;
    constexpr uint8_t requestSeparator = 0xff;
    constexpr size_t requestLimit = 4;

    /** What a host's handler throws that is none of the protocol's business: it must pass
        through dispatch untouched. */
    struct HostFault
    {
    };

    void require (bool condition)
    {
        if (! condition)
            std::abort();
    }

    //==============================================================================
    Operation tool (const juce::String& name, unsigned requiredCapabilities, juce::var inputSchema,
                    std::function<juce::var (const juce::var&, Context&)> handler)
    {
        Operation operation;
        operation.name = name;
        operation.description = "The " + name + " tool";
        operation.inputSchema = std::move (inputSchema);
        operation.outputSchema = anySchema();
        operation.requiredCapabilities = requiredCapabilities;
        operation.handler = std::move (handler);
        return operation;
    }

    juce::var entriesSchema()
    {
        const auto entry = schema (object ({ { "id", integerSchema (0, 1000) }, { "label", stringSchema() } }), array ({ "id" }));

        return schema (object ({ { "mode", object ({ { "type", "string" }, { "enum", array ({ "read", "write" }) } }) },
                                 { "entries", object ({ { "type", "array" }, { "items", entry }, { "maxItems", 20 } }) } }),
                       array ({ "mode" }));
    }

    /** What a client's values reach beyond JSON: a template of several variables, a prompt
        whose arguments and completions are checked, a tool whose blocks quote its input, and
        one that asks the client (its answers and the signed state of its rounds come from
        outside). */
    void fillBeyondJson (Registry& registry)
    {
        ResourceTemplate layers;
        layers.uriTemplate = "res://layers/{id}/parts{/part}{?q,page}";
        layers.name = "Layers";
        layers.contentsReader = [] (const std::map<juce::String, juce::String>& values, Context&)
        {
            std::vector<ResourceContents> contents;

            for (const auto& [name, value] : values)
                contents.push_back ({ "res://values/" + name, "text/plain", value, {} });

            return contents;
        };
        layers.completer = [] (const CompletionRequest& request, Context&) { return Completion { { request.value, request.argument }, {}, false }; };
        registry.add (layers);

        Prompt review;
        review.name = "review";
        review.arguments = { { "object", {}, {}, true }, { "style", {}, {}, false } };
        review.getter = [] (const std::map<juce::String, juce::String>& arguments, Context&)
        {
            return PromptResult { {}, { { "user", Content::text (arguments.at ("object")) } } };
        };
        review.completer = layers.completer;
        registry.add (review);

        Operation quote;
        quote.name = "quote";
        quote.inputSchema = openObjectSchema();
        quote.requiredCapabilities = Capability::read;
        quote.contentHandler = [] (const juce::var& arguments, Context&)
        {
            ToolResult result;
            result.content = { Content::text (toCompactJson (arguments)), Content::raw (arguments["block"]) };
            return result;
        };
        registry.add (quote);

        Operation confirm;
        confirm.name = "confirm";
        confirm.inputSchema = openObjectSchema();
        confirm.outputSchema = openObjectSchema();
        confirm.requiredCapabilities = Capability::read;
        confirm.handler = [] (const juce::var&, Context& context)
        {
            const auto answers = context.ask ({ ClientRequest::elicitation ("confirm", "Sure?", object ({ { "type", "object" } })),
                                                ClientRequest::roots ("roots") });
            return object ({ { "confirmed", answers.at ("confirm") }, { "roots", answers.at ("roots") } });
        };
        registry.add (confirm);

        // Tasks: one that ends at once, one that waits for its client's answer (the Protocol's
        // end cancels it) and one that runs only as a task.
        Operation sumTask = tool ("sum-task", Capability::read, openObjectSchema(),
                                  [] (const juce::var& arguments, Context&) { return object ({ { "n", arguments.size() } }); });
        sumTask.taskSupport = TaskSupport::optional;
        registry.add (sumTask);

        Operation askTask = confirm;
        askTask.name = "ask-task";
        askTask.taskSupport = TaskSupport::optional;
        registry.add (askTask);

        Operation onlyTask = tool ("only-task", 0, openObjectSchema(), [] (const juce::var&, Context&) -> juce::var
                                   { throw Error (-32005, "The project changed meanwhile", {}); });
        onlyTask.taskSupport = TaskSupport::required;
        registry.add (onlyTask);
    }

    /** Protocol whose session the vanishing resource ends while it is read. */
    Protocol* servingProtocol = nullptr;

    void fill (Registry& registry)
    {
        const auto number = object ({ { "type", "number" } });

        registry.add (tool ("echo", Capability::read, schema (object ({ { "text", stringSchema() } }), array ({ "text" })),
                            [] (const juce::var& arguments, Context&) { return object ({ { "text", arguments["text"] } }); }));
        registry.add (tool ("add", Capability::read, schema (object ({ { "a", number }, { "b", number } }), array ({ "a", "b" })),
                            [] (const juce::var& arguments, Context&)
                            { return object ({ { "sum", (double) arguments["a"] + (double) arguments["b"] } }); }));
        registry.add (tool ("entries", Capability::read, entriesSchema(),
                            [] (const juce::var& arguments, Context&) { return arguments; }));
        registry.add (tool ("write", Capability::extended, openObjectSchema(),
                            [] (const juce::var&, Context&) { return object ({ { "done", true } }); }));
        registry.add (tool ("fails", 0, openObjectSchema(), [] (const juce::var&, Context&) -> juce::var
                            { throw Error (-32005, "The project changed meanwhile", object ({ { "retry", true } })); }));
        registry.add (tool ("crashes", 0, openObjectSchema(), [] (const juce::var&, Context&) -> juce::var
                            { throw std::runtime_error ("disk on fire"); }));
        registry.add (tool ("host-fault", 0, openObjectSchema(), [] (const juce::var&, Context&) -> juce::var
                            { throw HostFault(); }));

        registry.add (Resource { "res://notes", "Notes", "", [] (Context&) { return object ({ { "n", 1 } }); } });
        registry.add (Resource { "res://vanishing", "Vanishing", "", [] (Context&)
                                 {
                                     servingProtocol->clearSessions();
                                     return juce::var ("gone");
                                 } });
        registry.add (ResourceTemplate { "res://items/{id}", "Items", "",
                                         [] (const juce::String& value, Context&) { return juce::var (value); } });
        registry.add (Prompt { "greet", "Greets", "Say hello" });
        fillBeyondJson (registry);
    }

    /** The registry and the credential store, made once per process; the store lives in a
        folder removed at exit. */
    struct Host
    {
        Host() { fill (registry); }
        ~Host() { folder.deleteRecursively(); }

        juce::File folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                                .getNonexistentChildFile ("varnock-fuzz-dispatch-", {}, false);
        Permissions permissions { folder.getChildFile ("credentials.json") };
        juce::String token = permissions.create ("fuzz", Access::edit, false, {}).token;
        Registry registry;
    };

    //==============================================================================
    /** The header fields, in the order of their lines after the method line. */
    juce::String HttpRequest::* const headerLines[] = {
        &HttpRequest::host, &HttpRequest::origin, &HttpRequest::authorization, &HttpRequest::protocolVersion,
        &HttpRequest::sessionId, &HttpRequest::methodHeader, &HttpRequest::nameHeader,
        &HttpRequest::contentType, &HttpRequest::accept
    };

    /** One request of the input, with its placeholders still in. */
    struct Written
    {
        juce::String method;
        juce::StringArray values;   /**< the header values, in the order of headerLines */
        juce::String body;
        bool cancel = false;
    };

    Written parseWritten (const uint8_t* data, size_t size)
    {
        static const juce::String cancelMark (" cancel");

        // Lines end at LF alone, so that a value can carry a CR as a hostile client sends it.
        auto rest = juce::String::fromUTF8 (reinterpret_cast<const char*> (data), (int) size);
        juce::StringArray lines;

        for (size_t i = 0; i <= std::size (headerLines); ++i)
        {
            lines.add (rest.upToFirstOccurrenceOf ("\n", false, false));
            rest = rest.fromFirstOccurrenceOf ("\n", false, false);
        }

        Written written;
        written.cancel = lines[0].endsWith (cancelMark);
        written.method = written.cancel ? lines[0].dropLastCharacters (cancelMark.length()) : lines[0];
        written.values = juce::StringArray (lines.begin() + 1, (int) std::size (headerLines));
        written.body = rest;
        return written;
    }

    /** The requests of the input. A listener hands dispatch text, never malformed UTF-8, which
        JUCE's String misreads (it can even read past its own end), so such a request is left out. */
    std::vector<Written> requestsIn (const uint8_t* data, size_t size)
    {
        std::vector<Written> requests;
        size_t start = 0;

        while (requests.size() < requestLimit)
        {
            const auto stop = (size_t) (std::find (data + start, data + size, requestSeparator) - data);
            const auto* text = reinterpret_cast<const char*> (data + start);

            if (isWellFormedUtf8 ({ text, stop - start }))
                requests.push_back (parseWritten (data + start, stop - start));

            if (stop == size)
                break;

            start = stop + 1;
        }

        return requests;
    }

    HttpRequest requestOf (const Written& written, const juce::String& token, const juce::String& sessionId, const juce::String& taskId)
    {
        const auto substituted = [&] (const juce::String& text)
        {
            return text.replace ("TOKEN", token).replace ("PORT", juce::String (listenerPort)).replace ("SESSION", sessionId)
                       .replace ("TASK", taskId);
        };

        HttpRequest request;
        request.method = written.method;
        request.body = substituted (written.body);

        for (int i = 0; i < written.values.size(); ++i)
            request.*headerLines[i] = substituted (written.values[i]);

        return request;
    }

    //==============================================================================
    bool isOneOf (int status, std::initializer_list<int> statuses)
    {
        return std::find (statuses.begin(), statuses.end(), status) != statuses.end();
    }

    bool isObject (const juce::var& value)
    {
        return value.getDynamicObject() != nullptr && ! value.isArray();
    }

    bool has (const juce::var& value, const char* member)
    {
        return isObject (value) && value.getDynamicObject()->hasProperty (member);
    }

    void checkEnvelope (const juce::var& body)
    {
        const auto& id = body["id"];

        require (isObject (body) && body["jsonrpc"].isString() && body["jsonrpc"].toString() == "2.0" && has (body, "id"));
        require (id.isVoid() || id.isString() || id.isInt() || id.isInt64());
        require (has (body, "result") != has (body, "error"));

        if (has (body, "result"))
            require (isObject (body["result"]));
        else
            require (body["error"]["code"].isInt() && body["error"]["message"].isString());
    }

    bool isErrorWithCode (const juce::var& body, std::initializer_list<int> codes)
    {
        return has (body, "error") && isOneOf ((int) body["error"]["code"], codes);
    }

    void checkStatusAndBody (const HttpResponse& response)
    {
        const auto& body = response.body;
        const auto status = response.status;

        require (isOneOf (status, { 200, 202, 204, 400, 401, 403, 404, 405, 406, 413, 415, 429, 500 }));

        if (! body.isVoid())
            checkEnvelope (body);

        if (isOneOf (status, { 202, 204, 405, 406, 413, 415, 429 }))
            require (body.isVoid());

        if (status == 400)
            require (has (body, "error") && ! isErrorWithCode (body, { -32001, -32003 }));

        if (status == 401)
            require (isErrorWithCode (body, { -32001 }));

        if (status == 403)
            require (isErrorWithCode (body, { -32003 }));

        if (status == 500)
            require (isErrorWithCode (body, { -32603 }) && body["error"]["message"].toString() == "Internal error");

        if (status == 404)
            require (body.isVoid() || isErrorWithCode (body, { -32601 }));

        if (status == 200)
            require (body.isVoid() == response.stream);
    }

    void checkStream (const HttpResponse& response)
    {
        require (! response.listen || response.stream);

        if (! response.stream)
            return;

        const auto* uris = response.filters["resourceSubscriptions"].getArray();
        require (uris != nullptr);

        for (const auto& uri : *uris)
            require (uri.isString());
    }

    void checkTask (const juce::var& result)
    {
        static const juce::StringArray statuses { "working", "input_required", "completed", "failed", "cancelled" };

        if (! has (result, "taskId"))
            return;

        const auto status = result["status"].toString();
        const auto isHandle = result["resultType"].toString() == "task";
        require (result["taskId"].isString() && result["taskId"].toString().length() == 64 && statuses.contains (status));
        require (! isHandle || status == "working");
        require (has (result, "result") == (! isHandle && status == "completed"));
        require (has (result, "error") == (! isHandle && status == "failed"));
    }

    void checkAnswer (const HttpResponse& response)
    {
        checkStatusAndBody (response);
        checkStream (response);
        checkTask (response.body["result"]);
        require (response.sessionId.isEmpty() || (response.status == 200 && has (response.body, "result")));
    }

    //==============================================================================
    HttpResponse dispatchChecked (Protocol& protocol, const HttpRequest& request, bool cancel)
    {
        std::atomic<bool> cancelled { cancel };
        Context context (cancelled, std::numeric_limits<double>::infinity());

        try
        {
            return protocol.dispatch (request, context);
        }
        catch (const std::exception&)
        {
            std::abort();
        }
    }

    HttpRequest setupRequest (const Host& host, const juce::String& sessionId, const juce::String& body)
    {
        HttpRequest request;
        request.method = "POST";
        request.host = "127.0.0.1:" + juce::String (listenerPort);
        request.authorization = "Bearer " + host.token;
        request.contentType = "application/json";
        request.accept = "application/json, text/event-stream";
        request.protocolVersion = sessionId.isEmpty() ? juce::String() : juce::String ("2025-11-25");
        request.sessionId = sessionId;
        request.body = body;
        return request;
    }

    /** Opens and initializes the session that "SESSION" names until the input opens another. */
    juce::String openSession (Protocol& protocol, const Host& host)
    {
        const auto opened = dispatchChecked (protocol, setupRequest (host, {},
            R"({"jsonrpc": "2.0", "id": 0, "method": "initialize", "params": {"protocolVersion": "2025-11-25"}})"), false);
        dispatchChecked (protocol, setupRequest (host, opened.sessionId,
            R"({"jsonrpc": "2.0", "method": "notifications/initialized"})"), false);
        require (opened.sessionId.isNotEmpty());
        return opened.sessionId;
    }
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    static Host host;

    Protocol protocol (host.registry, host.permissions, "Fuzz Host", "1.0");
    protocol.port = listenerPort;
    servingProtocol = &protocol;

    auto sessionId = openSession (protocol, host);
    juce::String taskId;

    for (const auto& written : requestsIn (data, size))
    {
        try
        {
            const auto response = dispatchChecked (protocol, requestOf (written, host.token, sessionId, taskId), written.cancel);
            checkAnswer (response);

            if (response.sessionId.isNotEmpty())
                sessionId = response.sessionId;

            if (response.body["result"]["resultType"].toString() == "task")
                taskId = response.body["result"]["taskId"].toString();
        }
        catch (const HostFault&)
        {
        }
    }

    return 0;
}
