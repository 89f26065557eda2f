// Running the example host as its users run it; tests talk raw HTTP/1.1 to it (RawHttp.h).

#pragma once

#include <BridgeProcess.h>
#include <RawHttp.h>
#include <TempDirectory.h>

#include <McpCore.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace varnock::test
{
    /** The example host started with a fresh store in a temporary folder (plus `arguments`);
        construction waits for its "Listening on" line. The destructor stops it with SIGTERM and
        expects the exit status 0. */
    class HostProcess
    {
    public:
        explicit HostProcess (const std::vector<std::string>& arguments = {}, const juce::File& store = {});
        ~HostProcess();

        /** Stops the host with SIGTERM and gives its exit status (0 after a clean stop). */
        int stop();

        /** The host's process id; it stays the host's until stop has reaped it. */
        pid_t pid() const { return process->pid(); }

        int port() const { return listeningPort; }
        std::string endpoint() const { return "http://127.0.0.1:" + std::to_string (listeningPort) + "/mcp"; }
        const juce::File& store() const { return storeDirectory; }

        /** The token of the store's bridge-credential record. */
        std::string token() const;

        /** Everything the host wrote to standard output and standard error so far. */
        std::string output();

    private:
        std::unique_ptr<TempDirectory> temporary;
        juce::File storeDirectory;
        std::unique_ptr<BridgeProcess> process;
        std::string announcement;
        int listeningPort = 0;
        std::optional<int> exitStatus;
    };
}
