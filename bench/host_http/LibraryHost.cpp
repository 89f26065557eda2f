// The server library on its own, for bench/host_http/run: a host that serves one tool shaped
// like the example host's list_objects and the SDK server's (the same two objects, as text and
// as structured content checked against an output schema) where the request was read, as the
// SDK server beside it does: the tool waits for nothing, so it is one the server runs on its
// event loop. The example host's list_objects waits for its JUCE message thread, which this
// one leaves out, so that the run compares the two servers and nothing else.
//
// Usage: mcp_library_host TOKEN_FILE   (writes the bearer token there, readable by its owner
// only; prints "Listening on http://127.0.0.1:PORT/mcp"; stops on SIGINT or SIGTERM)
// Environment: MCP_BENCH_CALLS_ON_LOOP=0 runs the tool on the call threads instead, for
// comparison; MCP_BENCH_EVENT_LOOPS=N sets ServerSettings::eventLoops.

#include <McpServer.h>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#include <iostream>

using namespace varnock::mcp;

namespace
{
    juce::var objectEntry (const char* type, const char* name, const char* value)
    {
        return object ({ { "type", type }, { "name", name }, { "value", value } });
    }

    Operation listObjects()
    {
        const auto entrySchema = schema (object ({ { "type", stringSchema() }, { "name", stringSchema() }, { "value", stringSchema() } }),
                                         array ({ "type", "name", "value" }));
        Operation list;
        list.name = "list_objects";
        list.description = "Lists every object of the project with its type and value";
        list.inputSchema = schema (object ({}), array ({}));
        list.outputSchema = schema (object ({ { "objects", object ({ { "type", "array" }, { "items", entrySchema } }) } }),
                                    array ({ "objects" }));
        list.requiredCapabilities = Capability::read;
        list.handler = [] (const juce::var&, Context&)
        {
            return object ({ { "objects", array ({ objectEntry ("number", "answer", "42"),
                                                   objectEntry ("text", "greeting", "Hello from the example host") }) } });
        };
        return list;
    }

    bool writeOwnerOnly (const char* path, const juce::String& text)
    {
        const auto descriptor = ::open (path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);

        if (descriptor < 0)
            return false;

        const auto size = (ssize_t) text.getNumBytesAsUTF8();
        const auto written = ::write (descriptor, text.toRawUTF8(), (size_t) size);
        return ::close (descriptor) == 0 && written == size;
    }

    /** Blocks the stop signals on every thread, then waits for one on this thread. */
    sigset_t stopSignals()
    {
        sigset_t signals;
        sigemptyset (&signals);
        sigaddset (&signals, SIGINT);
        sigaddset (&signals, SIGTERM);
        pthread_sigmask (SIG_BLOCK, &signals, nullptr);
        return signals;
    }
}

int main (int argc, char* argv[])
{
    if (argc != 2)
    {
        std::cerr << "Usage: mcp_library_host TOKEN_FILE" << std::endl;
        return 2;
    }

    const auto signals = stopSignals();   // before the server starts its threads, which inherit the mask
    const juce::TemporaryFile store;
    Permissions permissions (store.getFile());
    const auto token = permissions.create ("bench", Access::edit, false, {}).token;

    if (! writeOwnerOnly (argv[1], token))
    {
        std::cerr << "mcp_library_host: cannot write " << argv[1] << std::endl;
        return 1;
    }

    Registry registry;
    registry.add (listObjects());

    ServerSettings settings;
    settings.name = "Library bench host";

    if (juce::SystemStats::getEnvironmentVariable ("MCP_BENCH_CALLS_ON_LOOP", "1") != "0")
        settings.toolsThatNeverBlock.add ("list_objects");

    settings.eventLoops = juce::SystemStats::getEnvironmentVariable ("MCP_BENCH_EVENT_LOOPS", "0").getIntValue();

    Server server (registry, permissions, settings);
    std::cout << "Listening on http://127.0.0.1:" << server.port() << "/mcp" << std::endl;

    int received = 0;
    sigwait (&signals, &received);
    server.stop();
    store.getFile().deleteFile();
    return 0;
}
