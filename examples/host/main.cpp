// quillmore-example-host: a small host application that serves the demo project over MCP on
// http://127.0.0.1:PORT/mcp, with a bridge credential in a protected record store, so that
// quillmore-mcp-bridge can be tried end to end. Stops on SIGINT or SIGTERM.

#include "BridgeCredential.h"
#include "ConformanceFixtures.h"
#include "DemoProject.h"
#include "HttpListener.h"
#include "McpEndpoint.h"

#include <csignal>
#include <iostream>
#include <pthread.h>

using namespace varnock;

namespace
{
    const char* const usage =
        "Usage: quillmore-example-host --store DIRECTORY [--port N] [--access read-only|edit|extended|full]"
        " [--folder DIRECTORY]... [--deadline-ms N] [--keepalive-ms N] [--read-timeout-ms N] [--conformance-fixtures]";

    struct Options
    {
        juce::File store;
        int port = 0;
        mcp::Access access = mcp::Access::edit;
        juce::StringArray folders;
        host::McpEndpoint::Settings endpoint;
        int readTimeoutMs = 10000;
        bool conformanceFixtures = false;
    };

    struct UsageError {};

    int number (const juce::String& text, int minimum, int maximum)
    {
        if (text.isEmpty() || text.length() > 9 || ! text.containsOnly ("0123456789") || text.getIntValue() < minimum
            || text.getIntValue() > maximum)
            throw UsageError();

        return text.getIntValue();
    }

    mcp::Access accessNamed (const juce::String& name)
    {
        const juce::StringArray names { "read-only", "edit", "extended", "full" };

        if (! names.contains (name))
            throw UsageError();

        return (mcp::Access) names.indexOf (name);
    }

    /** Paths are taken as absolute against the working directory, as a shell user expects. */
    juce::File directoryNamed (const juce::String& path)
    {
        if (path.isEmpty())
            throw UsageError();

        return juce::File::getCurrentWorkingDirectory().getChildFile (path);
    }

    void setOption (Options& options, const juce::String& name, const juce::String& value)
    {
        if (name == "--store")                options.store = directoryNamed (value);
        else if (name == "--port")            options.port = number (value, 0, 65535);
        else if (name == "--access")          options.access = accessNamed (value);
        else if (name == "--folder")          options.folders.add (directoryNamed (value).getFullPathName());
        else if (name == "--deadline-ms")     options.endpoint.deadlineMs = number (value, 1, 24 * 3600 * 1000);
        else if (name == "--keepalive-ms")    options.endpoint.keepAliveMs = number (value, 1, 3600 * 1000);
        else if (name == "--read-timeout-ms") options.readTimeoutMs = number (value, 1, 3600 * 1000);
        else throw UsageError();
    }

    Options parse (const juce::StringArray& arguments)
    {
        Options options;

        for (int i = 0; i < arguments.size(); ++i)
        {
            if (arguments[i] == "--conformance-fixtures")
            {
                options.conformanceFixtures = true;
            }
            else if (i + 1 < arguments.size())
            {
                setOption (options, arguments[i], arguments[i + 1]);
                ++i;
            }
            else
            {
                throw UsageError();
            }
        }

        if (options.store == juce::File())
            throw UsageError();

        return options;
    }

    /** Threads started later inherit the mask, so only the main thread's sigwait sees these. */
    sigset_t blockStopSignals()
    {
        sigset_t signals;
        sigemptyset (&signals);
        sigaddset (&signals, SIGINT);
        sigaddset (&signals, SIGTERM);
        pthread_sigmask (SIG_BLOCK, &signals, nullptr);
        std::signal (SIGPIPE, SIG_IGN);
        return signals;
    }

    void run (const Options& options, const sigset_t& stopSignals)
    {
        const assistant::ProtectedStore store (options.store);
        // Loaded under the lock, so that hosts starting at once on one store agree on one token.
        std::optional<host::BridgeCredentialLock> credentialLock (std::in_place, options.store);
        mcp::Permissions permissions (options.store.getChildFile ("host-credentials.json"));
        const auto issued = host::ensureBridgeCredential (store, permissions, options.access, options.folders);
        credentialLock.reset();

        std::atomic<bool> stopping { false };
        std::optional<host::McpEndpoint> endpoint;
        host::HttpListener listener (options.port, options.readTimeoutMs,
                                     [&endpoint] (host::Connection& connection, const mcp::HttpRequest& request)
                                     { endpoint->serve (connection, request); });

        mcp::Registry registry;
        host::DemoProject project ([&endpoint] (const juce::String& uri) { endpoint->resourceChanged (uri); });
        project.registerWith (registry);

        if (options.conformanceFixtures)
            host::registerConformanceFixtures (registry);

        endpoint.emplace (registry, permissions, listener.port(), options.endpoint, stopping);
        std::thread accepting ([&] { listener.run (stopping); });

        std::cout << "Credential store: " << options.store.getFullPathName()
                  << (issued ? " (a new bridge credential was issued)" : " (the bridge credential in it is still valid)") << "\n"
                  << "Listening on http://127.0.0.1:" << listener.port() << "/mcp" << std::endl;

        int received = 0;
        sigwait (&stopSignals, &received);
        stopping = true;
        accepting.join();
    }
}

int main (int argc, char* argv[])
{
    const auto stopSignals = blockStopSignals();

    try
    {
        run (parse (juce::StringArray (argv + 1, argc - 1)), stopSignals);
        return 0;
    }
    catch (const UsageError&)
    {
        std::cerr << usage << std::endl;
    }
    catch (const std::exception& e)
    {
        std::cerr << "quillmore-example-host: " << e.what() << std::endl;
    }

    return 2;
}
