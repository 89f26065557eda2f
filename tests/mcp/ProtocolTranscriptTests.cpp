// Conversations recorded from official MCP clients against official SDK servers, replayed
// through dispatch exchange by exchange with our own token, port and session id: the
// TypeScript SDK client in session mode (2025-11-25 and 2025-06-18: handshake, event stream,
// tools, resources, a prompt, ping, a cancelled call and DELETE) and the Inspector CLI in
// stateless mode (2026-07-28). Header names arrive in mixed case, as the clients sent them.
//
// Each step states our whole answer. Where the recorded server answered differently, a note
// beside the step says how and why we do not. Two differences hold throughout and are not
// repeated: the recorded SDK server answered every POST as an event stream and named the
// session in every answer, while we answer plain JSON and name the session only when
// initialize opens it.

#include "ProtocolTesting.h"

#include <JsonText.h>

#include <limits>
#include <optional>
#include <vector>

using namespace varnock::mcp;
using namespace varnock::test;

namespace
{
    const juce::String redactedToken = juce::String::repeatedString ("0", 64);
    const juce::String redactedPort ("PORT");
    const juce::String redactedSession ("SESSION-1");

    const char* const sameAsEventStream = "the SDK server sent the same result as an event stream";

    //==============================================================================
    /** The recorded exchanges of a transcript file, one JSON object a line. */
    std::vector<juce::var> exchangesIn (const char* fileName)
    {
        juce::StringArray lines;
        juce::File (VARNOCK_TRANSCRIPTS_DIR).getChildFile (fileName).readLines (lines);
        lines.removeEmptyStrings();

        std::vector<juce::var> exchanges;

        for (const auto& line : lines)
            exchanges.push_back (juce::JSON::parse (line));

        return exchanges;
    }

    /** The request fields that recorded headers fill, by header name in lower case. */
    const std::pair<const char*, juce::String HttpRequest::*> headerFields[] = {
        { "host", &HttpRequest::host },
        { "origin", &HttpRequest::origin },
        { "authorization", &HttpRequest::authorization },
        { "mcp-protocol-version", &HttpRequest::protocolVersion },
        { "mcp-session-id", &HttpRequest::sessionId },
        { "mcp-method", &HttpRequest::methodHeader },
        { "mcp-name", &HttpRequest::nameHeader },
        { "content-type", &HttpRequest::contentType },
        { "accept", &HttpRequest::accept },
    };

    /** What the redaction replaced, put back with values of this replay. */
    struct Substitutions
    {
        juce::String token;
        juce::String sessionId;

        juce::String applied (const juce::String& recorded) const
        {
            return recorded.replace (redactedToken, token)
                           .replace (redactedPort, juce::String (testPort))
                           .replace (redactedSession, sessionId);
        }
    };

    /** The recorded request as the host's listener would hand it over: header names matched
        without regard to case, absent headers empty. */
    HttpRequest requestOf (const juce::var& recorded, const Substitutions& substitutions)
    {
        HttpRequest request;
        request.method = recorded["method"].toString();
        request.body = substitutions.applied (recorded["body"].toString());

        for (const auto& header : *recorded["headers"].getArray())
            for (const auto& [name, field] : headerFields)
                if (header[0].toString().equalsIgnoreCase (name))
                    request.*field = substitutions.applied (header[1].toString());

        return request;
    }

    /** "POST tools/call", "GET": what the client sent, to keep the steps aligned with the file. */
    std::string sentBy (const HttpRequest& request)
    {
        const auto method = juce::JSON::parse (request.body)["method"].toString();
        return (request.method + (method.isEmpty() ? "" : " " + method)).toStdString();
    }

    /** "new session" for a fresh session id, "none" for no Mcp-Session-Id header. */
    std::string sessionHeaderOf (const HttpResponse& response)
    {
        const auto& id = response.sessionId;

        if (id.isEmpty())
            return "none";

        return id.length() == 64 && id.containsOnly ("0123456789abcdef") ? "new session" : id.toStdString();
    }

    //==============================================================================
    /** One exchange of a conversation: what the client sent, our whole answer, and how the
        recorded server's answer differs where it does. */
    struct Step
    {
        std::string sent;
        int status;
        std::string body;               /**< JSON text, or empty for an answer without a body */
        bool opensSession = false;      /**< the answer names a new session */
        bool opensStream = false;       /**< the answer is the session's event stream, without subscriptions */
        std::string streamAfterwards;   /**< what streamGrant says of the open session stream, once there is one */
        const char* recordedDiffers = nullptr;
    };

    std::string expectedAnswer (const Step& step)
    {
        return std::to_string (step.status) + " " + (step.body.empty() ? std::string ("no body") : normalisedJson (step.body));
    }

    std::string expectedStream (const Step& step)
    {
        return step.opensStream ? R"(stream 1, listen 0, filters {"resourceSubscriptions": []}, requestId null)"
                                : "stream 0, listen 0, filters null, requestId null";
    }

    std::string standingOf (const Protocol& protocol, const HttpRequest& streamRequest, const IssuedCredential& credential)
    {
        try
        {
            return protocol.streamGrant (streamRequest).id == credential.grant.id ? "stands" : "another credential";
        }
        catch (const Error& e)
        {
            return juce::String (e.code).toStdString() + " " + e.what();
        }
    }

    //==============================================================================
    /** A host serving a registry that mirrors what the recorded server offered, with one
        credential of its own. */
    class TranscriptReplay : public ::testing::Test
    {
    protected:
        /** Replays the file through a Protocol named as the recorded server named itself. */
        void replay (const char* fileName, const juce::String& serverName, const std::vector<Step>& steps)
        {
            Protocol protocol (registry, permissions, serverName, "0.1.0");
            protocol.port = testPort;
            Substitutions substitutions { credential.token, {} };
            std::optional<HttpRequest> sessionStream;

            const auto exchanges = exchangesIn (fileName);
            ASSERT_EQ (exchanges.size(), steps.size());

            for (size_t i = 0; i < steps.size(); ++i)
            {
                const auto& step = steps[i];
                const auto request = requestOf (exchanges[i]["request"], substitutions);
                SCOPED_TRACE ("exchange " + std::to_string (i + 1) + ": " + step.sent);
                ASSERT_EQ (sentBy (request), step.sent);

                cancelled = false;
                Context context (cancelled, std::numeric_limits<double>::infinity());
                const auto response = protocol.dispatch (request, context);

                EXPECT_EQ (answerOf (response), expectedAnswer (step));
                EXPECT_EQ (sessionHeaderOf (response), step.opensSession ? "new session" : "none");
                EXPECT_EQ (streamOf (response), expectedStream (step));

                if (step.recordedDiffers == nullptr)
                {
                    EXPECT_EQ (response.status, (int) exchanges[i]["response"]["status"]);
                }

                if (step.opensSession)
                    substitutions.sessionId = response.sessionId;

                if (step.opensStream)
                    sessionStream = request;

                if (sessionStream.has_value())
                {
                    EXPECT_EQ (standingOf (protocol, *sessionStream, credential), step.streamAfterwards);
                }
            }

            EXPECT_TRUE (protocol.sessions.empty());
        }

        TempDirectory directory;
        Permissions permissions { directory.child ("credentials.json") };
        IssuedCredential credential = permissions.create ("transcripts", Access::edit, false, {});
        Registry registry;
        std::atomic<bool> cancelled { false };
    };

    //==============================================================================
    Operation toolNamed (const char* name, const char* description, juce::var inputSchema, juce::var outputSchema,
                         std::function<juce::var (const juce::var&, Context&)> handler)
    {
        Operation operation;
        operation.name = name;
        operation.description = description;
        operation.inputSchema = std::move (inputSchema);
        operation.outputSchema = std::move (outputSchema);
        operation.requiredCapabilities = Capability::read;
        operation.handler = std::move (handler);
        return operation;
    }

    juce::var numberSchema()
    {
        return object ({ { "type", "number" } });
    }

    class SdkConversation : public TranscriptReplay
    {
    protected:
        SdkConversation()
        {
            registry.add (toolNamed ("add", "Adds two numbers",
                                     schema (object ({ { "a", numberSchema() }, { "b", numberSchema() } }), array ({ "a", "b" })),
                                     schema (object ({ { "sum", numberSchema() } }), array ({ "sum" })),
                                     [] (const juce::var& arguments, Context&)
                                     { return object ({ { "sum", (double) arguments["a"] + (double) arguments["b"] } }); }));

            // The client cancels while the tool runs: the host's listener, reading the client's
            // notifications/cancelled on another connection, raises this request's flag.
            registry.add (toolNamed ("slow", "Waits the given number of seconds; stops early when cancelled",
                                     schema (object ({ { "seconds", numberSchema() } }), array ({ "seconds" })), anySchema(),
                                     [this] (const juce::var&, Context& context)
                                     {
                                         cancelled = true;
                                         context.check();
                                         return juce::var();
                                     }));

            registry.add (Resource { "test://static-text", "static-text", "A static text resource",
                                     [] (Context&) { return juce::var ("This is the content of the static text resource."); } });
            registry.add (Prompt { "greeting", "Greets someone", "Please greet the user." });
        }

        /** The conversation of both SDK files; they differ only in the version the client asks for. */
        static std::vector<Step> steps (const juce::String& version)
        {
            const auto handshake = R"({"jsonrpc": "2.0", "id": 0, "result": {"protocolVersion": ")" + version.toStdString()
                                 + R"(", "serverInfo": {"name": "transcript-fixture-server", "version": "0.1.0"},
                                      "capabilities": {"tools": {}, "resources": {"subscribe": true}, "prompts": {}}}})";
            const std::string toolList = R"({"jsonrpc": "2.0", "id": 1, "result": {"tools": [
                {"name": "add", "description": "Adds two numbers",
                 "inputSchema": {"type": "object", "properties": {"a": {"type": "number"}, "b": {"type": "number"}},
                                 "required": ["a", "b"], "additionalProperties": false},
                 "outputSchema": {"type": "object", "properties": {"sum": {"type": "number"}},
                                  "required": ["sum"], "additionalProperties": false},
                 "annotations": {"readOnlyHint": true, "destructiveHint": false, "openWorldHint": false},
                 "_meta": {"com.quillmore/requiredCapabilities": 1, "com.quillmore/reversible": false}},
                {"name": "slow", "description": "Waits the given number of seconds; stops early when cancelled",
                 "inputSchema": {"type": "object", "properties": {"seconds": {"type": "number"}},
                                 "required": ["seconds"], "additionalProperties": false},
                 "outputSchema": {},
                 "annotations": {"readOnlyHint": true, "destructiveHint": false, "openWorldHint": false},
                 "_meta": {"com.quillmore/requiredCapabilities": 1, "com.quillmore/reversible": false}}]}})";

            return {
                { "POST initialize", 200, handshake, true, false, {},
                  "the SDK server announces listChanged instead of resource subscriptions" },
                { "POST notifications/initialized", 202, {}, false, false, {} },
                { "GET", 200, {}, false, true, "stands" },
                { "POST tools/list", 200, toolList, false, false, "stands",
                  "the SDK server's descriptors carry $schema and execution, and no output schema, annotations or _meta" },
                { "POST tools/call", 200, R"({"jsonrpc": "2.0", "id": 2, "result": {
                      "content": [{"type": "text", "text": "{\r\n  \"sum\": 5.0\r\n}"}],
                      "structuredContent": {"sum": 5.0}, "isError": false}})", false, false, "stands",
                  "the SDK server's tool answers the text \"5\" alone; ours return a structured result and its JSON text" },
                { "POST tools/call", 400, R"({"jsonrpc": "2.0", "id": 3, "error": {"code": -32602, "message": "$.a: expected number"}})",
                  false, false, "stands",
                  "the SDK server answers 200 with an isError result \"MCP error -32602: Input validation error: ...\"; "
                  "we answer -32602 because invalid arguments are the client's error, not the tool's" },
                { "POST resources/list", 200, R"({"jsonrpc": "2.0", "id": 4, "result": {"resources": [{"uri": "test://static-text",
                      "name": "static-text", "description": "A static text resource", "mimeType": "application/json"}]}})",
                  false, false, "stands", "the SDK server's resource is text/plain; ours are JSON" },
                { "POST resources/read", 200, R"({"jsonrpc": "2.0", "id": 5, "result": {"contents": [{"uri": "test://static-text",
                      "mimeType": "application/json", "text": "\"This is the content of the static text resource.\""}]}})",
                  false, false, "stands", "the SDK server sends the text itself as text/plain; we send JSON text" },
                { "POST prompts/get", 200, R"({"jsonrpc": "2.0", "id": 6, "result": {"description": "Greets someone",
                      "messages": [{"role": "user", "content": {"type": "text", "text": "Please greet the user."}}]}})",
                  false, false, "stands",
                  "the SDK server fills the argument in (\"Please greet Ada.\") and sends no description; our prompts are fixed texts" },
                { "POST ping", 200, R"({"jsonrpc": "2.0", "id": 7, "result": {}})", false, false, "stands", sameAsEventStream },
                { "POST tools/call", 200, R"({"jsonrpc": "2.0", "id": 8, "result": {
                      "content": [{"type": "text", "text": "Request cancelled"}], "isError": true}})", false, false, "stands",
                  "the SDK server streams three progress notifications and never answers the cancelled call; we report no "
                  "progress, and the host, which raised the flag, may drop this answer" },
                { "POST notifications/cancelled", 202, {}, false, false, "stands" },
                { "DELETE", 204, {}, false, false, "-32001 Session expired",
                  "the SDK server answers 200 with an empty body; we answer 204, which the client takes as well" },
            };
        }
    };

    class InspectorConversation : public TranscriptReplay
    {
    protected:
        InspectorConversation()
        {
            registry.add (toolNamed ("test_simple_text", "test_simple_text", openObjectSchema(),
                                     schema (object ({ { "text", stringSchema() } }), array ({ "text" })),
                                     [] (const juce::var&, Context&)
                                     { return object ({ { "text", "This is a simple text response for testing." } }); }));
        }

        static Step toolList (int id)
        {
            return { "POST tools/list", 200, R"({"jsonrpc": "2.0", "id": )" + std::to_string (id) + R"(, "result": {"tools": [
                         {"name": "test_simple_text", "description": "test_simple_text",
                          "inputSchema": {"type": "object", "properties": {}, "required": [], "additionalProperties": true},
                          "outputSchema": {"type": "object", "properties": {"text": {"type": "string", "maxLength": 16384}},
                                           "required": ["text"], "additionalProperties": false},
                          "annotations": {"readOnlyHint": true, "destructiveHint": false, "openWorldHint": false},
                          "_meta": {"com.quillmore/requiredCapabilities": 1, "com.quillmore/reversible": false}}],
                       "resultType": "complete", "ttlMs": 0, "cacheScope": "private"}})",
                     false, false, {},
                     "the conformance server lists seven tools, without output schemas, and adds its serverInfo to every result" };
        }

        static std::vector<Step> steps()
        {
            const Step discovery { "POST server/discover", 200, R"({"jsonrpc": "2.0", "id": "server-discover-probe-1", "result": {
                    "_meta": {"io.modelcontextprotocol/serverInfo": {"name": "sdk2-conformance-fixture", "version": "0.1.0"}},
                    "capabilities": {"tools": {}, "resources": {"subscribe": true}, "prompts": {}},
                    "supportedVersions": ["2026-07-28", "2025-11-25", "2025-06-18"],
                    "resultType": "complete", "ttlMs": 0, "cacheScope": "private"}})",
                false, false, {},
                "the conformance server supports 2026-07-28 alone, offers completions and no resource subscriptions" };

            return { discovery, toolList (0), toolList (1),
                     discovery, toolList (0), toolList (1),
                     { "POST tools/call", 200, R"({"jsonrpc": "2.0", "id": 2, "result": {
                           "content": [{"type": "text", "text": "{\r\n  \"text\": \"This is a simple text response for testing.\"\r\n}"}],
                           "structuredContent": {"text": "This is a simple text response for testing."},
                           "isError": false, "resultType": "complete"}})",
                       false, false, {},
                       "the conformance server's tool answers the text alone, without structuredContent or isError, "
                       "and with its serverInfo in _meta" } };
        }
    };
}

//==============================================================================
TEST_F (SdkConversation, ClientOn20251125IsServedByTheSession)
{
    replay ("sdk-v1-2025-11-25.jsonl", "transcript-fixture-server", steps ("2025-11-25"));
}

TEST_F (SdkConversation, ClientPinnedTo20250618KeepsItsVersion)
{
    replay ("sdk-v1-2025-06-18.jsonl", "transcript-fixture-server", steps ("2025-06-18"));
}

TEST_F (InspectorConversation, StatelessRunsNeedNoSession)
{
    replay ("stateless-cli-2026-07-28.jsonl", "sdk2-conformance-fixture", steps());
}
