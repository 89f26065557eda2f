// Shared helpers of the bridge's tests: running the executable, JSON-RPC lines, and a fixture
// that pairs a scripted peer with a running bridge.

#pragma once

#include <BridgeProcess.h>
#include <ScriptedPeer.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace varnock::test
{
    /** A valid 64-character bearer token. */
    inline const std::string validToken (64, 'k');

    /** The header lines every exchange sends first, in order. */
    inline std::vector<std::string> withFixedHeaders (const std::vector<std::string>& more)
    {
        std::vector<std::string> lines { "Authorization: Bearer " + validToken, "Content-Type: application/json",
                                         "Accept: application/json, text/event-stream", "Connection: close" };
        lines.insert (lines.end(), more.begin(), more.end());
        return lines;
    }

    struct RunResult
    {
        int status;
        std::string output;
        std::string error;
    };

    /** Runs the bridge with `input` on standard input (then closed) and collects everything. */
    inline RunResult runBridge (const std::vector<std::string>& arguments, const BridgeProcess::Environment& environment = {},
                                const std::string& input = {})
    {
        BridgeProcess bridge (VARNOCK_BRIDGE_EXECUTABLE, arguments, environment);
        bridge.send (input);
        bridge.closeInput();
        const auto status = bridge.waitForExit();
        return { status, bridge.unreadOutput(), bridge.errorText() };
    }

    /** The error line the bridge writes, as compact JSON text. */
    inline std::string errorLine (const std::string& id, int code, const std::string& message)
    {
        return "{\"jsonrpc\": \"2.0\", \"id\": " + id + ", \"error\": {\"code\": " + std::to_string (code)
             + ", \"message\": \"" + message + "\"}}";
    }

    /** A request line; `id` and `params` are JSON texts ("" leaves them out). */
    inline std::string requestLine (const std::string& id, const std::string& method, const std::string& params = {})
    {
        return "{\"jsonrpc\":\"2.0\"" + (id.empty() ? std::string() : ",\"id\":" + id) + ",\"method\":\"" + method + "\""
             + (params.empty() ? std::string() : ",\"params\":" + params) + "}";
    }

    inline std::string notificationLine (const std::string& method, const std::string& params = {})
    {
        return requestLine ({}, method, params);
    }

    /** The result line that Reply::result() makes the bridge write. */
    inline std::string resultLine (const std::string& id, const std::string& result = "{}")
    {
        return "{\"jsonrpc\": \"2.0\", \"id\": " + id + ", \"result\": " + result + "}";
    }

    /** The bridge pointed at `endpoint`, with a valid token in its environment besides `environment`. */
    inline std::unique_ptr<BridgeProcess> launchBridge (const std::string& endpoint, BridgeProcess::Environment environment = {},
                                                        BridgeProcess::User user = BridgeProcess::User::current)
    {
        environment.emplace_back ("QUILLMORE_MCP_TOKEN", validToken);
        return std::make_unique<BridgeProcess> (VARNOCK_BRIDGE_EXECUTABLE, std::vector<std::string> { "--endpoint", endpoint }, environment,
                                                user);
    }

    /** Sends "initialize" (id 0) announcing `version`, answered with that version (and a session
        id when given), and returns its answer line, if one came. */
    inline std::optional<std::string> negotiateWith (ScriptedPeer& peer, BridgeProcess& bridge, const std::string& version,
                                                     const std::string& session = {})
    {
        peer.on ("POST initialize", Reply::result ("{\"protocolVersion\": \"" + version + "\"}",
                                                 session.empty() ? std::string() : "Mcp-Session-Id: " + session + "\r\n"));
        bridge.sendLine (requestLine ("0", "initialize", "{\"protocolVersion\":\"" + version + "\"}"));
        return bridge.readLine();
    }

    /** Closes standard input, expects exit status 0 and no further output. */
    inline void expectCleanExit (BridgeProcess& bridge)
    {
        bridge.closeInput();
        EXPECT_EQ (bridge.waitForExit(), 0);
        EXPECT_EQ (bridge.unreadOutput(), "");
    }

    /** A scripted peer and a bridge pointed at it with a valid token. The bridge goes first at
        teardown, so the peer sees its connections closed. */
    class BridgeTest : public ::testing::Test
    {
    protected:
        void startBridge (const BridgeProcess::Environment& environment = {}, BridgeProcess::User user = BridgeProcess::User::current)
        {
            bridge = launchBridge (peer.endpoint(), environment, user);
        }

        /** negotiateWith the fixture's peer and bridge, and the answer line checked. */
        void negotiate (const std::string& version, const std::string& session = {})
        {
            ASSERT_EQ (negotiateWith (peer, *bridge, version, session), resultLine ("0", "{\"protocolVersion\": \"" + version + "\"}"));
        }

        ScriptedPeer peer;
        std::unique_ptr<BridgeProcess> bridge;
    };
}
