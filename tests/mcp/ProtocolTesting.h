// A shared stage for the protocol tests: a registry with a few tools, resources, a template and
// a prompt, a credential store in a temporary folder with three issued credentials, a Protocol
// on a fixed port, and helpers that build HTTP requests and read answers as comparable text.

#pragma once

#include <McpCore.h>
#include <TempDirectory.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace varnock::test
{
    /** The port of the listener the protocol under test names in its Host and Origin checks. */
    inline constexpr int testPort = 43117;

    /** The version texts, named where a test names a mode. */
    inline const juce::String statelessVersion ("2026-07-28");
    inline const juce::String sessionVersion ("2025-11-25");
    inline const juce::String previousVersion ("2025-06-18");

    /** A JSON-RPC request as compact text; a void id makes it a notification, void params
        leave the member out. */
    juce::String rpc (const juce::var& id, const juce::String& method, const juce::var& params = {});

    /** Params with the _meta members that every stateless request carries, added to the given
        object (or to a new one when void) beside the members its own _meta has, which win. */
    juce::var withStatelessMeta (const juce::var& params = {});

    /** "=?base64?" + the Base64 of the text's UTF-8 + "?=", as clients wrap Mcp-Name values. */
    juce::String wrappedName (const juce::String& name);

    /** The answer as "status body" with the body as compact JSON text, or "status no body". */
    std::string answerOf (const mcp::HttpResponse& response);

    /** The error of an answer as "status code message"; "status ok" for a body without an
        error and "status no body" for none. */
    std::string errorOf (const mcp::HttpResponse& response);

    /** The stream fields of an answer, for comparing what a stream was opened with. */
    std::string streamOf (const mcp::HttpResponse& response);

    class ProtocolTest : public ::testing::Test
    {
    protected:
        ProtocolTest();

        /** A POST that passes admission with the credential's token and the given body. */
        mcp::HttpRequest post (const juce::String& body, const juce::String& token) const;
        mcp::HttpRequest post (const juce::String& body) const { return post (body, full.token); }

        /** A POST of the session mode: the session id and version headers set. */
        mcp::HttpRequest sessionPost (const juce::String& sessionId, const juce::String& body,
                                      const juce::String& version = sessionVersion) const;

        /** A stateless POST of a request (void id: a notification): the version, method and
            name headers set as a client sets them (name wrapped when it is not plain ASCII),
            and the _meta members added to the params. */
        mcp::HttpRequest statelessPost (const juce::var& id, const juce::String& method, const juce::var& params = {}) const;

        /** A GET or DELETE naming the session, without a body. */
        mcp::HttpRequest sessionRequest (const juce::String& method, const juce::String& sessionId,
                                         const juce::String& token) const;

        /** Dispatches with a fresh context on the shared cancellation flag; `grant` then holds
            what dispatch left in it. */
        mcp::HttpResponse send (const mcp::HttpRequest& request);

        /** Opens a session with the credential's token, asking for the version, and returns its
            id; initialized unless said otherwise. */
        juce::String openSession (const juce::String& token, const juce::String& version = sessionVersion,
                                  bool initialize = true);
        juce::String openSession() { return openSession (full.token); }

        /** The session table as "digest-owner version initialized subscriptions" lines, so a
            refused request shows as any change of it. */
        std::string sessionTable() const;

        TempDirectory directory;
        mcp::Permissions permissions { directory.child ("credentials.json") };
        mcp::Registry registry;
        mcp::Protocol protocol { registry, permissions, "Quillmore Test Host", "9.8.7" };

        mcp::IssuedCredential full, reader, editor;
        std::atomic<bool> cancelled { false };
        mcp::Grant grant;   /**< the context's grant after the last send */
    };
}
