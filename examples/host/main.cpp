// quillmore-example-host: a small host application that serves the demo project over MCP on
// http://127.0.0.1:PORT/mcp, with a bridge credential in a protected record store, so that
// quillmore-mcp-bridge can be tried end to end. Its main thread runs JUCE's message loop, as a
// JUCE application's does. Stops on SIGINT or SIGTERM.

#include "ConformanceFixtures.h"
#include "DemoProject.h"

#include <AssistantCore.h>
#include <McpServer.h>

#include <csignal>
#include <iostream>
#include <pthread.h>
#include <thread>

using namespace varnock;

namespace
{
    // Printed by main() on standard error for a UsageError. The options are matched in setOption()
    // and parse(), so a new one has to be added both there and here.
    const char* const usage =
        "Usage: quillmore-example-host --store DIRECTORY [--port N] [--access read-only|edit|extended|full]"
        " [--folder DIRECTORY]... [--deadline-ms N] [--keepalive-ms N] [--read-timeout-ms N] [--max-connections N]"
        " [--resume-window-ms N] [--conformance-fixtures]";

    // What the command line asks for. Everything but the store has a default here or in
    // ServerSettings; parse() refuses a command line that leaves the store unset.
    struct Options
    {
        juce::File store;
        mcp::Access access = mcp::Access::edit;
        juce::StringArray folders;
        mcp::ServerSettings server;
        bool conformanceFixtures = false;
    };

    // Carries no text and does not derive from std::exception, so main() can tell it from a
    // run-time failure and print the usage instead.
    struct UsageError {};

    int number (const juce::String& text, int minimum, int maximum)
    {
        // The length is tested before the value is trusted: nine digits reach at most 999999999,
        // which fits an int, while "4294967297" could wrap into range. Signs and spaces fail the
        // digit test, and both bounds are inclusive.
        if (text.isEmpty() || text.length() > 9 || ! text.containsOnly ("0123456789") || text.getIntValue() < minimum
            || text.getIntValue() > maximum)
            throw UsageError();

        return text.getIntValue();
    }

    mcp::Access accessNamed (const juce::String& name)
    {
        // The position in this list is cast to mcp::Access, so the order must match the enum's
        // values; "edit", for instance, becomes value 1. Matching is case-sensitive.
        const juce::StringArray names { "read-only", "edit", "extended", "full" };

        if (! names.contains (name))
            throw UsageError();

        return (mcp::Access) names.indexOf (name);
    }

    /** Paths are taken as absolute against the working directory, as a shell user expects. */
    juce::File directoryNamed (const juce::String& path)
    {
        const auto directory = mcp::absoluteFile (path);

        if (path.isEmpty() || ! directory.has_value())
            throw UsageError();

        return *directory;
    }

    void setOption (Options& options, const juce::String& name, const juce::String& value)
    {
        // A repeated option overwrites the earlier value, except --folder, which adds to the list.
        // --read-timeout-ms sets both the read and the idle timeout.
        if (name == "--store")                options.store = directoryNamed (value);
        else if (name == "--port")            options.server.port = number (value, 0, 65535);
        else if (name == "--access")          options.access = accessNamed (value);
        else if (name == "--folder")          options.folders.add (directoryNamed (value).getFullPathName());
        else if (name == "--deadline-ms")     options.server.deadlineMs = number (value, 1, 24 * 3600 * 1000);
        else if (name == "--keepalive-ms")    options.server.keepAliveMs = number (value, 1, 3600 * 1000);
        else if (name == "--read-timeout-ms") options.server.readTimeoutMs = options.server.idleTimeoutMs = number (value, 1, 3600 * 1000);
        else if (name == "--max-connections") options.server.maxConnections = number (value, 1, 65536);
        else if (name == "--resume-window-ms") options.server.resumeWindowMs = number (value, 0, 3600 * 1000);
        else throw UsageError();
    }

    /** Arguments are outside bytes: text only when strictly UTF-8. */
    juce::StringArray argumentsOf (int argc, char* argv[])
    {
        juce::StringArray arguments;

        for (int i = 1; i < argc; ++i)
        {
            const auto text = mcp::strictUtf8Text (argv[i]);

            if (! text.has_value())
                throw UsageError();

            arguments.add (*text);
        }

        return arguments;
    }

    Options parse (const juce::StringArray& arguments)
    {
        Options options;

        for (int i = 0; i < arguments.size(); ++i)
        {
            // Tested before the branch that takes a value, because this flag has none and would
            // otherwise swallow the next argument.
            if (arguments[i] == "--conformance-fixtures")
            {
                options.conformanceFixtures = true;
            }
            else if (i + 1 < arguments.size())
            {
                setOption (options, arguments[i], arguments[i + 1]);
                // Steps over the value: with "--port 8080" at positions 0 and 1, the loop goes on
                // at 2. An option left last without its value ends in the throw below.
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
        // Writing to a peer that has closed then fails with an error instead of ending the
        // process.
        std::signal (SIGPIPE, SIG_IGN);
        return signals;
    }

    void run (Options options, const sigset_t& stopSignals)
    {
        // Declared first, so destroyed last: the server goes before the project, registry and
        // credentials, and JUCE shuts down after them all.
        const juce::ScopedJuceInitialiser_GUI messageLoop;
        assistant::HostCredentials credentials (options.store, options.access, options.folders);

        mcp::Registry registry;
        host::DemoProject project ([&registry] (const juce::String& uri) { registry.resourceChanged (uri); });
        project.registerWith (registry);

        if (options.conformanceFixtures)
            host::registerConformanceFixtures (registry);

        options.server.name = "Quillmore Example Host";
        options.server.version = "0.1.0";
        mcp::Server server (registry, credentials.permissions(), options.server);

        std::cout << "Credential store: " << options.store.getFullPathName()
                  << (credentials.issuedNewToken() ? " (a new bridge credential was issued)" : " (the bridge credential in it is still valid)") << "\n"
                  << "Listening on http://127.0.0.1:" << server.port() << "/mcp" << std::endl;

        // The server stops before the message loop, so that calls waiting for the message
        // thread are cancelled while it still answers.
        std::thread signals ([&]
        {
            int received = 0;
            // The signals are blocked, so one that arrives during start-up stays pending until
            // this call takes it.
            sigwait (&stopSignals, &received);
            server.stop();
            juce::MessageManager::getInstance()->stopDispatchLoop();
        });

        juce::MessageManager::getInstance()->runDispatchLoop();
        // The thread uses this function's locals by reference, so it must end before they are
        // destroyed.
        signals.join();
    }
}

int main (int argc, char* argv[])
{
    // Must come before any thread is started, since a thread takes its signal mask from its
    // creator.
    const auto stopSignals = blockStopSignals();

    try
    {
        // Arguments are parsed before run() is entered, so a usage error leaves JUCE and the
        // credential store untouched.
        run (parse (argumentsOf (argc, argv)), stopSignals);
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
