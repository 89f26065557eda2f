// The stage the server tests share: a real Server in the test's process, on a registry the
// test fills, with one credential and, once started, one initialized session.

#pragma once

#include <McpServer.h>
#include <RawHttp.h>
#include <TempDirectory.h>

#include <functional>
#include <optional>
#include <string>

namespace varnock::test
{
    /** A tool of open schemas that needs read access; by default it answers {}. */
    inline mcp::Operation stageTool (const juce::String& name, std::function<juce::var (const juce::var&, mcp::Context&)> handler
                                         = [] (const juce::var&, mcp::Context&) { return mcp::object ({}); })
    {
        mcp::Operation operation;
        operation.name = name;
        operation.description = name;
        operation.inputSchema = mcp::openObjectSchema();
        operation.outputSchema = mcp::openObjectSchema();
        operation.requiredCapabilities = mcp::Capability::read;
        operation.handler = std::move (handler);
        return operation;
    }

    struct ServerStage
    {
        /** Serves the registry with the settings, and opens the session. */
        mcp::Server& startServer()
        {
            server.emplace (registry, permissions, settings);
            session = openSession (server->port(), token);
            return *server;
        }

        /** A POST of the body in the session. */
        std::string sessionPost (const std::string& body) const
        {
            return postRequest (server->port(), token, body, sessionHeaders (session));
        }

        TempDirectory temporary;
        mcp::Registry registry;
        mcp::Permissions permissions { temporary.child ("credentials.json") };
        const std::string token = permissions.create ("Test", mcp::Access::edit, false, {}).token.toStdString();
        mcp::ServerSettings settings;
        std::optional<mcp::Server> server;
        std::string session;
    };
}
