// Speed of Protocol::dispatch for what a busy client sends most: a tools/call of a trivial tool
// and of a tool with typical arguments (ten members, one of them an array of 20 objects), in
// the session and the stateless mode, and a tools/list of 100 tools. Each request's body is
// already in memory; writing the answer out is the host's work and is not measured. Items per
// second are requests per second on one thread; the "threads" forms send the same requests
// from 1, 4, 8 and 15 threads at once into one Protocol, as a host's call threads do, and count them
// in wall-clock time, so their items per second are the whole host's; each thread's requests
// carry an id of their own, as the requests a client has in flight do. The "admitted" forms
// dispatch with an admission made once, as the stdio server does, and so measure the protocol
// layer's own locks without the credential store's.

#include <McpCore.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <limits>
#include <variant>

namespace
{
    using namespace varnock::mcp;

    constexpr int listenerPort = 43119;

    // In this file the mode changes four things: the protocol version sent, whether a session id
    // goes along, whether the method and name headers are filled, and whether the params carry
    // _meta.
    enum class Mode { session, stateless };

    /** The arguments schema of a typical tool, as a host would write it. */
    const char* const typicalSchemaText = R"({"type": "object", "properties": {
        "project": {"type": "string", "maxLength": 16384},
        "track": {"type": "integer", "minimum": 0, "maximum": 1024},
        "mode": {"type": "string", "enum": ["read", "write", "append"]},
        "gain": {"type": "number", "minimum": -96.0, "maximum": 12.0},
        "muted": {"type": "boolean"},
        "name": {"type": "string", "maxLength": 16384},
        "comment": {"type": "string", "maxLength": 16384},
        "position": {"type": "integer", "minimum": 0, "maximum": 1073741824},
        "options": {"type": "object", "properties": {}, "required": [], "additionalProperties": true},
        "entries": {"type": "array", "maxItems": 100, "items": {"type": "object",
            "properties": {"id": {"type": "integer", "minimum": 0, "maximum": 1000000},
                           "label": {"type": "string", "maxLength": 16384},
                           "enabled": {"type": "boolean"}},
            "required": ["id", "label"], "additionalProperties": false}}},
        "required": ["project", "track", "mode", "entries"], "additionalProperties": false})";

    // The values are picked to fit typicalSchemaText: track 3 lies within 0 to 1024, gain -6.5
    // within -96 to 12, and 20 entries stay under maxItems 100. Change the two together.
    juce::String typicalArgumentsText()
    {
        juce::String entries;

        for (int i = 0; i < 20; ++i)
            entries << (i > 0 ? ", " : "") << "{\"id\": " << i << ", \"label\": \"entry " << i << "\", \"enabled\": true}";

        return "{\"project\": \"Song\", \"track\": 3, \"mode\": \"write\", \"gain\": -6.5, \"muted\": false, "
               "\"name\": \"Lead vocal\", \"comment\": \"second take\", \"position\": 48000, "
               "\"options\": {\"fade\": 10}, \"entries\": [" + entries + "]}";
    }

    // All tools share this handler and output schema, so the trivial and the typical call differ
    // only in name, input schema and arguments.
    Operation tool (const juce::String& name, juce::var inputSchema)
    {
        Operation operation;
        operation.name = name;
        operation.description = "The " + name + " tool";
        operation.inputSchema = std::move (inputSchema);
        operation.outputSchema = openObjectSchema();
        operation.requiredCapabilities = Capability::read;
        operation.handler = [] (const juce::var&, Context&) { return object ({ { "ok", true } }); };
        return operation;
    }

    /** A host with 100 tools, one credential and one initialized session. */
    struct Host
    {
        // The order matters: tools and port are set before the first dispatch, and the
        // notification needs the session id that initialize returns. Stateless runs go through the
        // same handshake, so both modes start from the same state.
        Host()
        {
            registry.add (tool ("trivial", openObjectSchema()));
            registry.add (tool ("typical", parseBounded (typicalSchemaText)));

            // 98 fillers, tool-00 to tool-97, plus the two tools above make the 100 that
            // tools/list is measured with.
            for (int i = 0; i < 98; ++i)
                registry.add (tool ("tool-" + juce::String (i).paddedLeft ('0', 2), openObjectSchema()));

            protocol.port = listenerPort;
            // sessionId is still empty while this request is built, so initialize goes out without
            // one.
            sessionId = dispatch (request (Mode::session, "initialize", "{\"protocolVersion\": \"2025-11-25\"}")).sessionId;
            // Built with post() directly, because request() would add an id and a notification
            // must not have one.
            sessionIsOpen = dispatch (post (Mode::session, R"({"jsonrpc": "2.0", "method": "notifications/initialized"})")).status == 202;
        }

        ~Host() { folder.deleteRecursively(); }

        HttpResponse dispatch (const HttpRequest& request)
        {
            // A new Context is made for each call, so its construction is part of the measured
            // time.
            Context context (cancelled, std::numeric_limits<double>::infinity());
            return protocol.dispatch (request, context);
        }

        HttpResponse dispatch (const HttpRequest& request, const AdmittedHead& admitted)
        {
            Context context (cancelled, std::numeric_limits<double>::infinity());
            return protocol.dispatch (request, admitted, context);
        }

        /** A request as the mode's client writes it: the stateless one adds its _meta. */
        HttpRequest request (Mode mode, const juce::String& method, const juce::String& paramsText, int id = 7) const
        {
            const auto params = parseBounded (paramsText);

            if (mode == Mode::stateless)
                params.getDynamicObject()->setProperty ("_meta", object ({
                    { juce::String (mcpMetaPrefix) + "/protocolVersion", "2026-07-28" },
                    { juce::String (mcpMetaPrefix) + "/clientInfo", object ({ { "name", "bench" }, { "version", "1" } }) },
                    { juce::String (mcpMetaPrefix) + "/clientCapabilities", object ({}) } }));

            const auto message = toCompactJson (object ({ { "jsonrpc", "2.0" }, { "id", id }, { "method", method }, { "params", params } }));

            return mode == Mode::stateless ? post (mode, message, method, params["name"].toString()) : post (mode, message);
        }

        /** A POST that passes admission; the method and name headers are the stateless mode's. */
        HttpRequest post (Mode mode, const juce::String& body, const juce::String& methodHeader = {},
                          const juce::String& nameHeader = {}) const
        {
            const auto stateless = mode == Mode::stateless;

            // The values are matched to HttpRequest's members by position, so their order must
            // follow that struct. The session id is the one held at the time of the call.
            return { "POST", "127.0.0.1:" + juce::String (listenerPort), {}, "Bearer " + token,
                     stateless ? "2026-07-28" : "2025-11-25", stateless ? juce::String() : sessionId,
                     methodHeader, nameHeader, "application/json", "application/json, text/event-stream", body };
        }

        // Members are initialised in declaration order, and each of these builds on earlier ones:
        // permissions needs folder, token needs permissions, protocol needs registry and
        // permissions. Keep the order.
        juce::File folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                                .getNonexistentChildFile ("varnock-bench-protocol-", {}, false);
        Permissions permissions { folder.getChildFile ("credentials.json") };
        juce::String token = permissions.create ("bench", Access::edit, false, {}).token;
        Registry registry;
        Protocol protocol { registry, permissions, "Bench Host", "1.0" };
        // Stays false for the whole run; each Context is given it.
        std::atomic<bool> cancelled { false };
        juce::String sessionId;
        bool sessionIsOpen = false;
    };

    // A failed tool call can still come with status 200, hence the look at isError. Where that
    // member is absent, as in a list result, the void var converts to false and the answer passes.
    bool answered (const HttpResponse& response)
    {
        return response.status == 200 && response.body["error"].isVoid() && ! response.body["result"].isVoid()
            && ! (bool) response.body["result"]["isError"];
    }

    void dispatchRequest (benchmark::State& state, Mode mode, const char* method, juce::String paramsText)
    {
        // The library may call this function several times with different iteration counts; each
        // call sets up its own host and request before timing starts.
        Host host;
        const auto request = host.request (mode, method, paramsText);

        // One untimed dispatch proves that the request succeeds; otherwise the loop could report
        // how fast refusals are.
        if (! host.sessionIsOpen || ! answered (host.dispatch (request)))
            return state.SkipWithError ("the request is not answered with a result");

        for (auto _ : state)
            benchmark::DoNotOptimize (host.dispatch (request));

        // One item per iteration, which gives the rate in requests per second.
        state.SetItemsProcessed (state.iterations());
    }

    /** One host that every thread of the threaded forms shares, made by whichever comes first. */
    Host& sharedHost()
    {
        static Host host;
        return host;
    }

    void dispatchFromThreads (benchmark::State& state, Mode mode, const char* method, juce::String paramsText)
    {
        auto& host = sharedHost();
        const auto request = host.request (mode, method, paramsText, state.thread_index());

        if (! host.sessionIsOpen || ! answered (host.dispatch (request)))
            return state.SkipWithError ("the request is not answered with a result");

        for (auto _ : state)
            benchmark::DoNotOptimize (host.dispatch (request));

        state.SetItemsProcessed (state.iterations());
    }

    void dispatchAdmittedFromThreads (benchmark::State& state, Mode mode, const char* method, juce::String paramsText)
    {
        auto& host = sharedHost();
        const auto request = host.request (mode, method, paramsText, state.thread_index());
        const auto head = host.protocol.admitHead (request);

        if (! std::holds_alternative<AdmittedHead> (head) || ! answered (host.dispatch (request, std::get<AdmittedHead> (head))))
            return state.SkipWithError ("the request is not answered with a result");

        const auto& admitted = std::get<AdmittedHead> (head);

        for (auto _ : state)
            benchmark::DoNotOptimize (host.dispatch (request, admitted));

        state.SetItemsProcessed (state.iterations());
    }

    const juce::String trivialCall (R"({"name": "trivial", "arguments": {}})");
    const juce::String typicalCall = "{\"name\": \"typical\", \"arguments\": " + typicalArgumentsText() + "}";
    const juce::String firstPage ("{}");
}

// The same three params texts are run in both modes, so rows pair up: session_typical_call against
// stateless_typical_call shows what the mode alone changes.
BENCHMARK_CAPTURE (dispatchRequest, session_trivial_call, Mode::session, "tools/call", trivialCall);
BENCHMARK_CAPTURE (dispatchRequest, session_typical_call, Mode::session, "tools/call", typicalCall);
BENCHMARK_CAPTURE (dispatchRequest, session_list_100_tools, Mode::session, "tools/list", firstPage);
BENCHMARK_CAPTURE (dispatchRequest, stateless_trivial_call, Mode::stateless, "tools/call", trivialCall);
BENCHMARK_CAPTURE (dispatchRequest, stateless_typical_call, Mode::stateless, "tools/call", typicalCall);
BENCHMARK_CAPTURE (dispatchRequest, stateless_list_100_tools, Mode::stateless, "tools/list", firstPage);

BENCHMARK_CAPTURE (dispatchFromThreads, threads_session_trivial_call, Mode::session, "tools/call", trivialCall)->Threads (1)->Threads (4)->Threads (8)->Threads (15)->UseRealTime();
BENCHMARK_CAPTURE (dispatchFromThreads, threads_session_list_100_tools, Mode::session, "tools/list", firstPage)->Threads (1)->Threads (4)->Threads (8)->Threads (15)->UseRealTime();
BENCHMARK_CAPTURE (dispatchFromThreads, threads_stateless_trivial_call, Mode::stateless, "tools/call", trivialCall)->Threads (1)->Threads (4)->Threads (8)->Threads (15)->UseRealTime();
BENCHMARK_CAPTURE (dispatchFromThreads, threads_stateless_list_100_tools, Mode::stateless, "tools/list", firstPage)->Threads (1)->Threads (4)->Threads (8)->Threads (15)->UseRealTime();

BENCHMARK_CAPTURE (dispatchAdmittedFromThreads, admitted_session_trivial_call, Mode::session, "tools/call", trivialCall)->Threads (1)->Threads (4)->Threads (8)->Threads (15)->UseRealTime();
BENCHMARK_CAPTURE (dispatchAdmittedFromThreads, admitted_session_list_100_tools, Mode::session, "tools/list", firstPage)->Threads (1)->Threads (4)->Threads (8)->Threads (15)->UseRealTime();
BENCHMARK_CAPTURE (dispatchAdmittedFromThreads, admitted_stateless_trivial_call, Mode::stateless, "tools/call", trivialCall)->Threads (1)->Threads (4)->Threads (8)->Threads (15)->UseRealTime();
