#include "HostTesting.h"

#include <AssistantCore.h>
#include <JsonText.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>

namespace varnock::test
{
namespace
{
    const std::string listeningPrefix = "Listening on http://127.0.0.1:";
}

//==============================================================================
HostProcess::HostProcess (const std::vector<std::string>& arguments, const juce::File& store)
    : temporary (store == juce::File() ? std::make_unique<TempDirectory>() : nullptr),
      storeDirectory (temporary != nullptr ? temporary->child ("store") : store)
{
    std::vector<std::string> all { "--store", storeDirectory.getFullPathName().toStdString() };
    all.insert (all.end(), arguments.begin(), arguments.end());
    process = std::make_unique<BridgeProcess> (VARNOCK_HOST_EXECUTABLE, all);

    while (auto line = process->readLine())
    {
        announcement += *line + "\n";

        if (line->rfind (listeningPrefix, 0) == 0)
        {
            listeningPort = std::stoi (line->substr (listeningPrefix.size()));
            return;
        }
    }

    throw std::runtime_error ("the host did not start: " + announcement + process->errorText());
}

HostProcess::~HostProcess()
{
    // A clean stop is part of every test: a sanitizer report or a hung thread shows here.
    EXPECT_EQ (stop(), 0) << output();
}

int HostProcess::stop()
{
    // Once reaped, the process id may belong to another process: signal it only once.
    if (! exitStatus)
    {
        ::kill (process->pid(), SIGTERM);
        exitStatus = process->waitForExit();
    }

    return *exitStatus;
}

std::string HostProcess::token() const
{
    const assistant::ProtectedStore records (storeDirectory);
    return records.read ("bridge-credential")["token"].toString().toStdString();
}

std::string HostProcess::output()
{
    announcement += process->unreadOutput();
    return announcement + process->errorText();
}
}
