// The command line, the endpoint and token checks, and the standard-input loop.

#include "BridgeTesting.h"

#include <TempDirectory.h>

#include <sys/stat.h>

using namespace varnock::test;

namespace
{
    const std::string usage = "Usage: quillmore-mcp-bridge --endpoint http://127.0.0.1:PORT/mcp "
                              "[--token-env NAME | --credential-store DIRECTORY]\n";
    const std::string badEndpoint = "Select an explicit authenticated loopback /mcp endpoint.\n";
    const std::string badToken = "The selected credential environment variable is missing or invalid.\n";
    const std::string badStore = "The selected protected credential store is missing or inaccessible.\n";

    const BridgeProcess::Environment tokenSet { { "QUILLMORE_MCP_TOKEN", validToken } };

    std::string repeated (const std::string& text, int times)
    {
        std::string result;

        for (int i = 0; i < times; ++i)
            result += text;

        return result;
    }
}

//==============================================================================
TEST (Startup, ArgumentsAreTakenInPairs)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> arguments;
        std::string error;
        int status;
    };

    const std::string endpoint = "http://127.0.0.1:8080/mcp";

    const Case cases[] = {
        { "no arguments: the empty endpoint fails, no usage", {}, badEndpoint, 2 },
        { "endpoint option without value", { "--endpoint" }, usage, 2 },
        { "unknown option", { "--help" }, usage, 2 },
        { "unknown option after a valid pair", { "--endpoint", endpoint, "--verbose", "1" }, usage, 2 },
        { "token option without value", { "--endpoint", endpoint, "--token-env" }, usage, 2 },
        { "valid endpoint", { "--endpoint", endpoint }, "", 0 },
        { "a later pair overrides an earlier one", { "--endpoint", "https://x/mcp", "--endpoint", endpoint }, "", 0 },
        { "an empty value is taken, then fails as an endpoint", { "--endpoint", "" }, badEndpoint, 2 },
        { "a value that is not UTF-8", { "--endpoint", endpoint + "\xc0\x80" }, usage, 2 },
        { "an option name that is not UTF-8", { "--endpoint", endpoint, "--token-env\xf0\x80\x80\x81", "T" }, usage, 2 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto result = runBridge (c.arguments, tokenSet);
        EXPECT_EQ (result.status, c.status);
        EXPECT_EQ (result.error, c.error);
        EXPECT_EQ (result.output, "");
    }
}

TEST (Startup, OnlyAnExplicitLoopbackMcpEndpointIsAccepted)
{
    struct Case
    {
        const char* name;
        std::string endpoint;
        bool accepted;
    };

    const Case cases[] = {
        { "127.0.0.1", "http://127.0.0.1:8080/mcp", true },
        { "localhost", "http://localhost:8080/mcp", true },
        { "lowest port", "http://127.0.0.1:1/mcp", true },
        { "highest port", "http://127.0.0.1:65535/mcp", true },
        { "https", "https://127.0.0.1:8080/mcp", false },
        { "upper-case scheme", "HTTP://127.0.0.1:8080/mcp", false },
        { "no scheme", "127.0.0.1:8080/mcp", false },
        { "missing port", "http://127.0.0.1/mcp", false },
        { "empty port", "http://127.0.0.1:/mcp", false },
        { "port 0", "http://127.0.0.1:0/mcp", false },
        { "port 65536", "http://127.0.0.1:65536/mcp", false },
        { "port that wraps to 8000 in 32 bits", "http://127.0.0.1:4294975296/mcp", false },
        { "port with trailing letters", "http://127.0.0.1:8080x/mcp", false },
        { "signed port", "http://127.0.0.1:+8080/mcp", false },
        { "trailing slash", "http://127.0.0.1:8080/mcp/", false },
        { "upper-case path", "http://127.0.0.1:8080/MCP", false },
        { "longer path", "http://127.0.0.1:8080/mcp/x", false },
        { "no path", "http://127.0.0.1:8080", false },
        { "query", "http://127.0.0.1:8080/mcp?x=1", false },
        { "fragment", "http://127.0.0.1:8080/mcp#x", false },
        { "user information", "http://user@127.0.0.1:8080/mcp", false },
        { "other loopback address", "http://127.0.0.2:8080/mcp", false },
        { "IPv6 loopback", "http://[::1]:8080/mcp", false },
        { "other host", "http://example.com:8080/mcp", false },
        { "line feed", "http://127.0.0.1:8080/mcp\n", false },
        { "carriage return", "http://127.0.0.1:8080/mcp\r", false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto result = runBridge ({ "--endpoint", c.endpoint }, tokenSet);
        EXPECT_EQ (result.status, c.accepted ? 0 : 2);
        EXPECT_EQ (result.error, c.accepted ? "" : badEndpoint);
        EXPECT_EQ (result.output, "");
    }
}

TEST (Startup, TokenMustBe64CharactersWithoutLineBreaks)
{
    struct Case
    {
        const char* name;
        BridgeProcess::Environment environment;
        std::vector<std::string> extraArguments;
        bool accepted;
    };

    const Case cases[] = {
        { "64 characters", { { "QUILLMORE_MCP_TOKEN", validToken } }, {}, true },
        { "unset", {}, {}, false },
        { "63 characters", { { "QUILLMORE_MCP_TOKEN", std::string (63, 'k') } }, {}, false },
        { "65 characters", { { "QUILLMORE_MCP_TOKEN", std::string (65, 'k') } }, {}, false },
        { "line feed inside", { { "QUILLMORE_MCP_TOKEN", std::string (32, 'k') + "\n" + std::string (31, 'k') } }, {}, false },
        { "carriage return inside", { { "QUILLMORE_MCP_TOKEN", std::string (63, 'k') + "\r" } }, {}, false },
        { "64 non-ASCII characters count as characters", { { "QUILLMORE_MCP_TOKEN", repeated ("\xc3\xa9", 64) } }, {}, true },
        { "64 overlong forms are no characters", { { "QUILLMORE_MCP_TOKEN", repeated ("\xc1\x81", 64) } }, {}, false },
        { "a surrogate", { { "QUILLMORE_MCP_TOKEN", std::string (61, 'k') + "\xed\xa0\x80" } }, {}, false },
        { "another variable by name", { { "OTHER_TOKEN", validToken } }, { "--token-env", "OTHER_TOKEN" }, true },
        { "the default variable is not read when another is named",
          { { "QUILLMORE_MCP_TOKEN", validToken } }, { "--token-env", "OTHER_TOKEN" }, false },
    };

    ScriptedPeer peer;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto arguments = std::vector<std::string> { "--endpoint", peer.endpoint() };
        arguments.insert (arguments.end(), c.extraArguments.begin(), c.extraArguments.end());

        const auto result = runBridge (arguments, c.environment);
        EXPECT_EQ (result.status, c.accepted ? 0 : 2);
        EXPECT_EQ (result.error, c.accepted ? "" : badToken);
    }

    EXPECT_TRUE (peer.requests().empty());
}

//==============================================================================
namespace
{
    /** An owner-only store directory; records are written the way the store writes them. */
    class CredentialStore
    {
    public:
        CredentialStore() { ::chmod (directory.path().getFullPathName().toRawUTF8(), 0700); }

        /** Writes the bytes as they are, well-formed UTF-8 or not. */
        void writeRecord (const std::string& text, int mode = 0600)
        {
            const auto file = directory.child ("bridge-credential.private");
            ASSERT_TRUE (file.replaceWithData (text.data(), text.size()));
            ::chmod (file.getFullPathName().toRawUTF8(), (mode_t) mode);
        }

        std::string path() const { return directory.path().getFullPathName().toStdString(); }

        TempDirectory directory;
    };
}

TEST (Startup, CredentialStoreTokenReplacesTheEnvironmentToken)
{
    struct Case
    {
        const char* name;
        std::string record; // empty: no record file
        int mode;
        BridgeProcess::Environment environment;
        std::string error;
    };

    const auto storedToken = "{\"token\": \"" + validToken + "\"}";

    const Case cases[] = {
        { "stored token, no environment token", storedToken, 0600, {}, "" },
        { "stored token wins over an invalid environment token", storedToken, 0600,
          { { "QUILLMORE_MCP_TOKEN", "short" } }, "" },
        { "no record: the environment token is discarded", "", 0600, tokenSet, badToken },
        { "record without token member", "{\"other\": 1}", 0600, tokenSet, badToken },
        { "stored token too short", "{\"token\": \"short\"}", 0600, tokenSet, badToken },
        { "record readable by others", storedToken, 0644, tokenSet, badStore },
        { "record that is not JSON", "token", 0600, tokenSet, badStore },
        { "record that is not UTF-8", "{\"token\": \"" + repeated ("\xc1\x81", 64) + "\"}", 0600, tokenSet, badStore },
    };

    ScriptedPeer peer;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        CredentialStore store;

        if (! c.record.empty())
            store.writeRecord (c.record, c.mode);

        const auto result = runBridge ({ "--endpoint", peer.endpoint(), "--credential-store", store.path() }, c.environment);
        EXPECT_EQ (result.status, c.error.empty() ? 0 : 2);
        EXPECT_EQ (result.error, c.error);
    }

    EXPECT_TRUE (peer.requests().empty());
}

TEST (Startup, CredentialStoreMustBeAnExistingDirectory)
{
    TempDirectory scratch;
    const auto regularFile = scratch.child ("file");
    ASSERT_TRUE (regularFile.replaceWithText ("x"));
    const auto missing = scratch.child ("missing");

    for (const auto& path : { regularFile, missing })
    {
        SCOPED_TRACE (path.getFullPathName());
        const auto result = runBridge ({ "--endpoint", "http://127.0.0.1:8080/mcp", "--credential-store",
                                         path.getFullPathName().toStdString() },
                                       tokenSet);
        EXPECT_EQ (result.status, 2);
        EXPECT_EQ (result.error, badStore);
    }

    EXPECT_FALSE (missing.exists());
}

TEST (Startup, StoredTokenIsSentAsTheBearer)
{
    ScriptedPeer peer;
    CredentialStore store;
    const auto token = std::string (64, 's');
    store.writeRecord ("{\"token\": \"" + token + "\"}");
    peer.on ("POST ping", Reply::result());

    BridgeProcess bridge (VARNOCK_BRIDGE_EXECUTABLE, { "--endpoint", peer.endpoint(), "--credential-store", store.path() }, tokenSet);
    bridge.sendLine (requestLine ("1", "ping"));

    EXPECT_EQ (bridge.readLine(), resultLine ("1"));
    EXPECT_EQ (peer.request (0).header ("Authorization"), "Bearer " + token);
}

//==============================================================================
using InputLoop = BridgeTest;

TEST_F (InputLoop, MalformedLinesGetOneErrorLineWithNullId)
{
    struct Case
    {
        const char* name;
        std::string line;
        std::string answer;
    };

    const auto notRequest = errorLine ("null", -32600, "Expected a JSON-RPC request or notification");

    const Case cases[] = {
        { "not JSON", "hello", errorLine ("null", -32700, "Parse error") },
        { "too deep", std::string (33, '[') + std::string (33, ']'), errorLine ("null", -32600, "JSON nesting limit exceeded") },
        { "unclosed, 200,000 deep", "[\"\\\"\"," + std::string (200000, '['), errorLine ("null", -32600, "JSON nesting limit exceeded") },
        // The issue's crash: the '"' opens a string that never closes, so the nesting pass counts
        // none of the brackets after it; the single quotes are not JSON.
        { "unclosed, 200,000 deep after a single-quoted quote", "['\"'," + std::string (200000, '['),
          errorLine ("null", -32700, "Parse error") },
        { "a batch", "[" + requestLine ("1", "ping") + "]", notRequest },
        { "a response that names no request", "{\"jsonrpc\":\"2.0\",\"id\":null,\"result\":{}}", notRequest },
        { "wrong version keeps no id", "{\"jsonrpc\":\"1.0\",\"id\":5,\"method\":\"ping\"}", notRequest },
        { "integer version", "{\"jsonrpc\":2,\"method\":\"ping\"}", notRequest },
        { "method not a string", "{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":5}", notRequest },
        { "carriage return only", "\r", notRequest },
        { "white space only", "   ", notRequest },
        { "an overlong form", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"params\":{\"x\":\"\xf0\x80\x80\x81\"}}",
          errorLine ("null", -32700, "Parse error") },
        { "a lead byte at the end", requestLine ("1", "ping") + "\xe2\x82", errorLine ("null", -32700, "Parse error") },
        { "a NUL after the message", requestLine ("1", "ping") + std::string (1, '\0'), errorLine ("null", -32700, "Parse error") },
    };

    peer.on ("POST ping", Reply::result());
    startBridge();

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        bridge->sendLine (c.line);
        EXPECT_EQ (bridge->readLine(), c.answer);
    }

    // The next line is served as usual.
    bridge->sendLine (requestLine ("1", "ping"));
    EXPECT_EQ (bridge->readLine(), resultLine ("1"));
    expectCleanExit (*bridge);
}

TEST_F (InputLoop, EmptyLinesAndAnUnfinishedLastLineAreIgnored)
{
    startBridge();
    bridge->send ("\n\n");
    bridge->sendLine ("hello");
    EXPECT_EQ (bridge->readLine(), errorLine ("null", -32700, "Parse error"));

    bridge->send (requestLine ("1", "ping"));
    expectCleanExit (*bridge);
    EXPECT_TRUE (peer.requests().empty());
}

TEST_F (InputLoop, NumberVersionTwoPointZeroIsAccepted)
{
    peer.on ("POST ping", Reply::result());
    startBridge();
    bridge->sendLine ("{\"jsonrpc\":2.0,\"id\":1,\"method\":\"ping\"}");
    EXPECT_EQ (bridge->readLine(), resultLine ("1"));
    expectCleanExit (*bridge);
}

TEST_F (InputLoop, LinesUpToOneMebibyteAreForwardedLongerOnesRefused)
{
    constexpr size_t limit = 1 << 20;
    const auto paddedLine = [] (size_t size, const std::string& id)
    {
        const auto start = "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"method\":\"ping\",\"params\":{\"pad\":\"";
        const std::string end = "\"}}";
        return start + std::string (size - start.size() - end.size(), 'x') + end;
    };

    peer.on ("POST ping", Reply::result(), 2);
    startBridge();

    const auto longest = paddedLine (limit, "1");
    bridge->sendLine (longest);
    EXPECT_EQ (bridge->readLine(), resultLine ("1"));

    bridge->sendLine (paddedLine (limit + 1, "2"));
    EXPECT_EQ (bridge->readLine(), errorLine ("null", -32600, "Stdio message exceeds the payload limit"));

    bridge->sendLine (paddedLine (3 * limit, "3"));
    EXPECT_EQ (bridge->readLine(), errorLine ("null", -32600, "Stdio message exceeds the payload limit"));

    bridge->sendLine (requestLine ("4", "ping"));
    EXPECT_EQ (bridge->readLine(), resultLine ("4"));

    expectCleanExit (*bridge);
    ASSERT_EQ (peer.requests().size(), 2u);
    EXPECT_EQ (peer.request (0).message["params"]["pad"], juce::JSON::parse (longest)["params"]["pad"]);
}
