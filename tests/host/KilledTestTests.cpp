// A host test that is killed (ctest ends one at its time-out with SIGKILL) runs no destructor:
// the example host it started and its temporary folder must go with it all the same.

#include "HostTesting.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>

namespace varnock::test
{
namespace
{
    /** Set in the environment of the copy of this test binary that plays the killed test. */
    constexpr const char* killedTestVariable = "VARNOCK_HOLD_A_HOST_UNTIL_KILLED";
    const std::string reportPrefix = "holding host ";
    constexpr int generousMilliseconds = 30000;
    constexpr int reportLineBound = 100;

    /** The killed test's part: starts a host, tells its process id and its temporary folder,
        then waits for its standard input to end or the bound to pass; it is killed first. */
    void holdAHostUntilKilled()
    {
        const HostProcess host;
        std::cout << reportPrefix << host.pid() << " " << host.store().getParentDirectory().getFullPathName() << std::endl;

        pollfd input { STDIN_FILENO, POLLIN, 0 };
        ::poll (&input, 1, generousMilliseconds);
    }

    struct Report
    {
        pid_t host = -1;
        std::string folder;
    };

    /** The killed test's report line, past the lines GoogleTest writes before it. */
    std::optional<Report> reportOf (BridgeProcess& killedTest)
    {
        for (int count = 0; count < reportLineBound; ++count)
        {
            const auto line = killedTest.readLine();

            if (! line)
                break;

            if (line->rfind (reportPrefix, 0) == 0)
            {
                std::istringstream fields (line->substr (reportPrefix.size()));
                Report report;
                fields >> report.host;
                std::getline (fields >> std::ws, report.folder);
                return report;
            }
        }

        return std::nullopt;
    }

    /** True once the condition holds; false when the bound passes first. */
    bool eventually (const std::function<bool()>& condition)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (generousMilliseconds);

        while (! condition())
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;

            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }

        return true;
    }

    bool hasEnded (int processDescriptor, int timeoutMilliseconds)
    {
        pollfd ended { processDescriptor, POLLIN, 0 };
        return ::poll (&ended, 1, timeoutMilliseconds) == 1;
    }
}

TEST (KilledHostTest, TheHostAndTheTemporaryFolderGoWithTheTest)
{
    if (std::getenv (killedTestVariable) != nullptr)
    {
        holdAHostUntilKilled();
        return;
    }

    BridgeProcess killedTest (std::filesystem::read_symlink ("/proc/self/exe").string(),
                              { "--gtest_filter=KilledHostTest.TheHostAndTheTemporaryFolderGoWithTheTest" },
                              { { killedTestVariable, "1" } });
    const auto report = reportOf (killedTest);
    ASSERT_TRUE (report.has_value()) << killedTest.unreadOutput() << killedTest.errorText();

    // The host's own descriptor: polling it can never see another process that came to reuse its id.
    const auto host = static_cast<int> (::syscall (SYS_pidfd_open, report->host, 0));
    ASSERT_GE (host, 0) << std::strerror (errno);
    const juce::File folder (report->folder);
    EXPECT_TRUE (folder.isDirectory());

    EXPECT_EQ (::kill (killedTest.pid(), SIGKILL), 0);
    EXPECT_EQ (killedTest.waitForExit(), 128 + SIGKILL);

    const auto hostGone = hasEnded (host, generousMilliseconds);
    const auto folderGone = eventually ([&] { return ! folder.exists(); });
    EXPECT_TRUE (hostGone) << "the host outlived the killed test";
    EXPECT_TRUE (folderGone) << report->folder << " outlived the killed test";

    // Not left behind for the tests that follow.
    if (! hostGone && ::syscall (SYS_pidfd_send_signal, host, SIGKILL, nullptr, 0) == 0)
        hasEnded (host, generousMilliseconds);

    if (! folderGone)
        std::filesystem::remove_all (report->folder);

    ::close (host);
}
}
