// quillmore-mcp-bridge: the command line, the start-up checks and the standard-input loop.

#include "Bridge.h"

#include <AssistantCore.h>
#include <juce_events/juce_events.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace varnock::bridge
{
namespace
{
    constexpr size_t lineLimitBytes = (size_t) mcp::limits::payloadBytes;

    // Made once: an Identifier made from text is looked up in JUCE's global string pool each time.
    const juce::Identifier jsonrpcMember ("jsonrpc"), methodMember ("method"), idMember ("id"), resultMember ("result"),
                           errorMember ("error"), codeMember ("code"), messageMember ("message");

    struct Settings
    {
        juce::String endpoint;
        juce::String tokenEnvironment { "QUILLMORE_MCP_TOKEN" };
        juce::String credentialStore;
    };

    /** A start-up failure: its sentence goes to standard error and the process exits with 2. */
    struct StartupRefusal
    {
        const char* sentence;
    };

    [[noreturn]] void refuseStart (const char* sentence)
    {
        throw StartupRefusal { sentence };
    }

    [[noreturn]] void refuseUsage()
    {
        refuseStart ("Usage: quillmore-mcp-bridge --endpoint http://127.0.0.1:PORT/mcp "
                     "[--token-env NAME | --credential-store DIRECTORY]");
    }

    //==============================================================================
    juce::String argumentText (const char* argument)
    {
        const auto text = mcp::strictUtf8Text (argument);

        if (! text.has_value())
            refuseUsage();

        return *text;
    }

    /** Options come in pairs, name then value; a later pair overrides an earlier one. */
    Settings parseArguments (int argc, char* argv[])
    {
        Settings settings;

        for (int i = 1; i < argc; i += 2)
        {
            const auto name = argumentText (argv[i]);
            auto* setting = name == "--endpoint"           ? &settings.endpoint
                          : name == "--token-env"          ? &settings.tokenEnvironment
                          : name == "--credential-store"   ? &settings.credentialStore
                                                           : nullptr;

            if (setting == nullptr || i + 1 >= argc)
                refuseUsage();

            *setting = argumentText (argv[i + 1]);
        }

        return settings;
    }

    /** The port text must be a decimal number from 1 to 65535 as written: URL::getPort reads
        the digits into an int that wraps, and stops at the first non-digit. */
    bool isPortText (const juce::String& text)
    {
        if (text.isEmpty() || ! text.containsOnly ("0123456789"))
            return false;

        auto value = 0;

        for (auto c = text.getCharPointer(); ! c.isEmpty() && value <= 65535; ++c)
            value = value * 10 + (int) (*c - '0');

        return value >= 1 && value <= 65535;
    }

    bool isLoopbackEndpoint (const juce::String& endpoint)
    {
        if (endpoint.containsAnyOf ("@?#\r\n"))
            return false;

        const juce::URL url (endpoint);
        const auto host = url.getDomain();

        if (url.getScheme() != "http" || (host != "127.0.0.1" && host != "localhost") || url.getSubPath (false) != "mcp")
            return false;

        // The port sits between the colon right after the host and the first slash after it.
        auto netLocation = endpoint.indexOf ("://") + 3;

        while (endpoint[netLocation] == '/')
            ++netLocation;

        const auto colon = netLocation + host.length();

        if (endpoint[colon] != ':')
            return false;

        const auto portEnd = endpoint.indexOfChar (colon, '/');
        return isPortText (endpoint.substring (colon + 1, portEnd));
    }

    /** The token of the "bridge-credential" record; throws whatever the store throws. */
    juce::String storedToken (const juce::String& directoryPath)
    {
        const auto directory = mcp::absoluteFile (directoryPath).value_or (juce::File());

        if (! directory.isDirectory())
            throw mcp::Error (mcp::codes::assistantFailure, "Credential store directory not found", {});

        const assistant::ProtectedStore store (directory);
        return store.read ("bridge-credential")["token"].toString();
    }

    bool isValidToken (const juce::String& token)
    {
        return token.length() == 64 && ! token.containsAnyOf ("\r\n");
    }

    /** The variable's value, or "" when it is unset or not well-formed UTF-8 (and so no token). */
    juce::String environmentText (const juce::String& name)
    {
        const auto* const value = std::getenv (name.toRawUTF8());
        return value != nullptr ? mcp::strictUtf8Text (value).value_or (juce::String()) : juce::String();
    }

    juce::String configuredToken (const Settings& settings)
    {
        auto token = environmentText (settings.tokenEnvironment);

        if (settings.credentialStore.isNotEmpty())
        {
            try
            {
                token = storedToken (settings.credentialStore);
            }
            catch (...)
            {
                refuseStart ("The selected protected credential store is missing or inaccessible.");
            }
        }

        if (! isValidToken (token))
            refuseStart ("The selected credential environment variable is missing or invalid.");

        return token;
    }

    //==============================================================================
    bool isJsonRpcObject (const juce::var& message)
    {
        return message.getDynamicObject() != nullptr && message[jsonrpcMember].toString() == "2.0";
    }

    bool isRequestOrNotification (const juce::var& message)
    {
        return isJsonRpcObject (message) && message[methodMember].isString();
    }

    /** JSON text gives int or int64 for an integer, and double for anything written with a
        fraction or an exponent, even when whole. */
    bool isInteger (const juce::var& value)
    {
        return value.isInt() || value.isInt64();
    }

    bool isErrorObject (const juce::var& error)
    {
        return error.getDynamicObject() != nullptr && isInteger (error[codeMember]) && error[messageMember].isString();
    }

    /** The client's answer to a server-to-client request: no method, a string or integer id,
        and either a result or an error object, not both. */
    bool isResponse (const juce::var& message)
    {
        const auto id = message[idMember];
        const auto hasResult = message.hasProperty (resultMember);

        return isJsonRpcObject (message) && ! message.hasProperty (methodMember) && (id.isString() || isInteger (id))
            && hasResult != message.hasProperty (errorMember) && (hasResult || isErrorObject (message[errorMember]));
    }

    void handleLine (Bridge& bridge, const std::string& line)
    {
        try
        {
            const auto message = mcp::parseBounded (mcp::jsonTextOf (line));

            // Under the stateless version a response is refused as any other line that is no
            // request: no server-to-client request exists there to be answered.
            if (isResponse (message) && bridge.respond (message))
                return;

            if (! isRequestOrNotification (message))
                throw mcp::Error (mcp::codes::invalidRequest, "Expected a JSON-RPC request or notification", {});

            const auto method = message[methodMember].toString();

            // Under the stateless version a cancellation only aborts the exchange; older
            // versions hear about it too.
            if (method == "notifications/cancelled" && ! bridge.cancel (mcp::toCompactJson (message["params"]["requestId"])))
                return;

            const auto isInitialized = method == "notifications/initialized";
            bridge.start (message, false, isInitialized);

            if (isInitialized)
                bridge.start (mcp::object ({}), true, false);
        }
        catch (const mcp::Error& error)
        {
            bridge.emit (mcp::Protocol::error ({}, error.code, error.what(), {}));
        }
    }

    /** Reads standard input byte by byte; a line longer than 1 MiB costs no memory beyond
        the cap and is refused as a whole when its line feed arrives. */
    void runInputLoop (Bridge& bridge)
    {
        std::string line;
        auto overflowed = false;

        for (auto c = getc_unlocked (stdin); c != EOF; c = getc_unlocked (stdin))
        {
            if (c != '\n')
            {
                if (line.size() < lineLimitBytes)
                    line += (char) c;
                else
                    overflowed = true;

                continue;
            }

            if (overflowed)
                bridge.emit (mcp::Protocol::error ({}, mcp::codes::invalidRequest, "Stdio message exceeds the payload limit", {}));
            else if (! line.empty())
                handleLine (bridge, line);

            line.clear();
            overflowed = false;
        }
    }
}
} // namespace varnock::bridge

//==============================================================================
int main (int argc, char* argv[])
{
    using namespace varnock::bridge;

    std::signal (SIGPIPE, SIG_IGN);
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;

    try
    {
        const auto settings = parseArguments (argc, argv);

        if (! isLoopbackEndpoint (settings.endpoint))
            refuseStart ("Select an explicit authenticated loopback /mcp endpoint.");

        Bridge bridge (settings.endpoint, configuredToken (settings));
        runInputLoop (bridge);
    }
    catch (const StartupRefusal& refusal)
    {
        std::fprintf (stderr, "%s\n", refusal.sentence);
        return 2;
    }

    return 0;
}
