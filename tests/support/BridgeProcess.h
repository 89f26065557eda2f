// The bridge executable run as its users run it: arguments, environment, standard input lines
// in, standard output lines and standard error text out, and the exit status.

#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace varnock::test
{
    /** Starts the executable on construction. Its environment is this process's, without
        QUILLMORE_MCP_TOKEN and MCP_BRIDGE_TRACE, plus `environment`. Every wait is bounded;
        the destructor closes standard input and kills a process that has not ended in time.

        The process is also killed (SIGKILL) when this one dies without running a destructor,
        as a test that ctest kills at its time-out does: the kernel sends it the signal when
        the thread that started it ends, and that thread, one of its own, waits for its end.
    */
    class BridgeProcess
    {
    public:
        using Environment = std::vector<std::pair<std::string, std::string>>;

        /** Whose user id the process gets. `unprivileged` differs from `current` only when this
            process runs as root: the executable then runs as the user id and group id 65534
            (nobody), without supplementary groups. */
        enum class User { current, unprivileged };

        BridgeProcess (const std::string& executable, const std::vector<std::string>& arguments, const Environment& environment = {},
                       User user = User::current);
        ~BridgeProcess();

        BridgeProcess (const BridgeProcess&) = delete;
        BridgeProcess& operator= (const BridgeProcess&) = delete;

        /** Writes bytes to standard input (all of them, unless the process has gone). */
        void send (const std::string& bytes);
        void sendLine (const std::string& line) { send (line + "\n"); }
        void closeInput();

        /** The next standard output line without its line feed; nothing after the bound or at the end of output. */
        std::optional<std::string> readLine (int timeoutMilliseconds = 20000);

        /** The next `count` lines; fewer when the bound passes first. */
        std::vector<std::string> readLines (size_t count, int timeoutMilliseconds = 20000);

        /** Waits for the process to end and gives its exit status; -1 when it had to be killed. */
        int waitForExit (int timeoutMilliseconds = 20000);

        /** Everything written to standard output and not yet read; complete after waitForExit. */
        std::string unreadOutput();

        /** Waits until standard error holds `text`; false after the bound or at the end of output. */
        bool waitForErrorText (const std::string& text, int timeoutMilliseconds = 20000);

        /** Everything written to standard error so far; complete after waitForExit. */
        std::string errorText();

        pid_t pid() const { return child; }

        /** With `none`, the process can start no further thread until called again without it:
            its soft limit on its user's tasks (RLIMIT_NPROC) drops to 1, so the kernel refuses
            every new thread with EAGAIN, as it does when a real limit is reached. Without `none`
            the limit is what it was at the start. The kernel does not apply this limit to root,
            so a test running as root must start the process as User::unprivileged. False when
            the limit could not be changed. */
        bool limitThreads (bool none);

    private:
        struct Pipe
        {
            std::string text;
            bool ended = false;
        };

        void collect (int descriptor, Pipe& pipe);

        /** Runs launchChild on the watcher thread, which then waits for the child to end
            without reaping it; gives launchChild's errno value (0 once the child runs). */
        int startWatcher (const std::function<std::pair<pid_t, int>()>& launchChild);

        pid_t child = -1;
        int input = -1;
        rlimit taskLimit {}; // this process's RLIMIT_NPROC, inherited by the child
        std::optional<int> exitStatus;

        std::mutex lock;
        std::condition_variable changed;
        bool launched = false, ended = false; // the watcher's reports
        int launchError = 0;
        std::thread watcher;
        Pipe output, error;
        size_t outputRead = 0;
        std::thread outputReader, errorReader;
    };
}
