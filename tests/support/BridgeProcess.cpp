#include "BridgeProcess.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace varnock::test
{
namespace
{
    std::vector<std::string> childEnvironment (const BridgeProcess::Environment& overrides)
    {
        const auto isReplaced = [&] (const std::string& entry)
        {
            const auto name = entry.substr (0, entry.find ('='));

            if (name == "QUILLMORE_MCP_TOKEN" || name == "MCP_BRIDGE_TRACE")
                return true;

            for (const auto& variable : overrides)
                if (variable.first == name)
                    return true;

            return false;
        };

        std::vector<std::string> entries;

        for (auto** entry = environ; *entry != nullptr; ++entry)
            if (! isReplaced (*entry))
                entries.emplace_back (*entry);

        for (const auto& [name, value] : overrides)
            entries.push_back (name + "=" + value);

        return entries;
    }

    std::vector<char*> pointers (std::vector<std::string>& texts)
    {
        std::vector<char*> result;

        for (auto& text : texts)
            result.push_back (text.data());

        result.push_back (nullptr);
        return result;
    }

    /** The overflow user and group id, nobody and nogroup on most systems; any id but 0 would do. */
    constexpr long unprivilegedId = 65534;

    /** Drops to the unprivileged ids, in a child between fork and exec. The raw system calls
        change the calling thread's credentials only, without glibc's signalling of the other
        threads, which the child of a multi-threaded process must not rely on; the child has
        only this one thread. */
    bool dropToUnprivilegedIds()
    {
        return ::syscall (SYS_setgroups, 0, nullptr) == 0
            && ::syscall (SYS_setresgid, unprivilegedId, unprivilegedId, unprivilegedId) == 0
            && ::syscall (SYS_setresuid, unprivilegedId, unprivilegedId, unprivilegedId) == 0;
    }

    /** All that the child needs between fork and exec, made before the fork: the child of a
        multi-threaded process may only make system calls. */
    struct Launch
    {
        const char* path;
        int program;   // the executable opened for the unprivileged ids, or -1 to run it as we are
        int descriptors[3];
        char* const* argv;
        char* const* envp;
        pid_t parent;
    };

    /** In the child: sends the errno value of the step that failed down `report` and ends. */
    [[noreturn]] void failInChild (int report)
    {
        const auto failure = errno;
        [[maybe_unused]] const auto written = ::write (report, &failure, sizeof (failure));
        ::_exit (127);
    }

    /** In the child: takes the standard descriptors (and the unprivileged ids when asked), has
        the kernel kill it with SIGKILL when its parent dies, and becomes the executable. The
        death signal is set after the ids change, which clears it, and the parent is looked at
        after it is set, for a parent that died before. A step that fails reports down
        `report`, which the exec closes. The executable opened beforehand is started through
        its descriptor, so the unprivileged user needs no access to the folders on its path. */

    [[noreturn]] void becomeTheExecutable (const Launch& launch, int report)
    {
        for (int target = 0; target < 3; ++target)
            if (::dup2 (launch.descriptors[target], target) < 0)
                failInChild (report);

        if (launch.program >= 0 && ! dropToUnprivilegedIds())
            failInChild (report);

        if (::prctl (PR_SET_PDEATHSIG, SIGKILL) != 0)
            failInChild (report);

        if (::getppid() != launch.parent)
            ::_exit (127);

        if (launch.program >= 0)
            ::fexecve (launch.program, launch.argv, launch.envp);
        else
            ::execve (launch.path, launch.argv, launch.envp);

        failInChild (report);
    }

    /** Forks the child and waits for its exec; gives its id and 0, or -1 and the errno value
        of the step that failed (a child that failed is reaped). */
    std::pair<pid_t, int> launchChild (const Launch& launch)
    {
        int report[2];

        if (::pipe2 (report, O_CLOEXEC) != 0)
            return { -1, errno };

        const auto child = ::fork();

        if (child == 0)
            becomeTheExecutable (launch, report[1]);

        const auto forkError = errno;
        ::close (report[1]);
        int error = 0;
        auto count = ::read (report[0], &error, sizeof (error));

        while (count < 0 && errno == EINTR)
            count = ::read (report[0], &error, sizeof (error));

        ::close (report[0]);

        if (child < 0)
            return { -1, forkError };

        if (count <= 0)
            return { child, 0 };

        ::waitpid (child, nullptr, 0);
        return { -1, error };
    }

    /** Waits for the child to end without reaping it, so that its id cannot pass to another
        process before waitForExit reaps it. */
    void waitWithoutReaping (pid_t child)
    {
        siginfo_t info {};

        while (::waitid (P_PID, static_cast<id_t> (child), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR)
            continue;
    }
}

//==============================================================================
BridgeProcess::BridgeProcess (const std::string& executable, const std::vector<std::string>& arguments, const Environment& environment,
                              User user)
{
    std::signal (SIGPIPE, SIG_IGN);
    ::getrlimit (RLIMIT_NPROC, &taskLimit);

    int inputPipe[2], outputPipe[2], errorPipe[2];

    if (::pipe2 (inputPipe, O_CLOEXEC) != 0 || ::pipe2 (outputPipe, O_CLOEXEC) != 0 || ::pipe2 (errorPipe, O_CLOEXEC) != 0)
        throw std::runtime_error ("BridgeProcess cannot create pipes");

    std::vector<std::string> argumentTexts { executable };
    argumentTexts.insert (argumentTexts.end(), arguments.begin(), arguments.end());
    auto environmentTexts = childEnvironment (environment);
    auto argv = pointers (argumentTexts);
    auto envp = pointers (environmentTexts);
    const auto unprivileged = user == User::unprivileged && ::geteuid() == 0;
    const Launch launch { executable.c_str(), unprivileged ? ::open (executable.c_str(), O_RDONLY | O_CLOEXEC) : -1,
                          { inputPipe[0], outputPipe[1], errorPipe[1] }, argv.data(), envp.data(), ::getpid() };
    const auto spawned = unprivileged && launch.program < 0 ? errno : startWatcher ([&launch] { return launchChild (launch); });

    if (launch.program >= 0)
        ::close (launch.program);

    ::close (inputPipe[0]);
    ::close (outputPipe[1]);
    ::close (errorPipe[1]);
    input = inputPipe[1];

    if (spawned != 0)
        throw std::runtime_error ("BridgeProcess cannot start " + executable + ": " + std::strerror (spawned));

    outputReader = std::thread ([this, descriptor = outputPipe[0]] { collect (descriptor, output); });
    errorReader = std::thread ([this, descriptor = errorPipe[0]] { collect (descriptor, error); });
}

BridgeProcess::~BridgeProcess()
{
    closeInput();
    waitForExit();
}

int BridgeProcess::startWatcher (const std::function<std::pair<pid_t, int>()>& launchChild)
{
    // The kernel sends the parent-death signal when the thread that forked the child ends,
    // not when this process does, so a thread of the child's own forks it and lives until it
    // ends: forked by the caller (a std::async thread, say), it would be killed as soon as
    // that thread returned.
    std::unique_lock<std::mutex> guard (lock);
    watcher = std::thread ([this, &launchChild]
    {
        const auto [id, failure] = launchChild();
        {
            const std::lock_guard<std::mutex> reporting (lock);
            child = id;
            launchError = failure;
            launched = true;
            changed.notify_all();
        }

        if (id >= 0)
            waitWithoutReaping (id);

        const std::lock_guard<std::mutex> reporting (lock);
        ended = true;
        changed.notify_all();
    });

    changed.wait (guard, [this] { return launched; });
    const auto failure = launchError;
    guard.unlock();

    if (failure != 0)
        watcher.join();

    return failure;
}

void BridgeProcess::collect (int descriptor, Pipe& pipe)
{
    char chunk[16384];

    for (;;)
    {
        const auto count = ::read (descriptor, chunk, sizeof (chunk));

        if (count < 0 && errno == EINTR)
            continue;

        const std::lock_guard<std::mutex> guard (lock);

        if (count <= 0)
        {
            pipe.ended = true;
            break;
        }

        pipe.text.append (chunk, (size_t) count);
        changed.notify_all();
    }

    changed.notify_all();
    ::close (descriptor);
}

//==============================================================================
void BridgeProcess::send (const std::string& bytes)
{
    for (size_t sent = 0; sent < bytes.size() && input >= 0;)
    {
        const auto count = ::write (input, bytes.data() + sent, bytes.size() - sent);

        if (count < 0 && errno == EINTR)
            continue;

        if (count <= 0)
            return;

        sent += (size_t) count;
    }
}

void BridgeProcess::closeInput()
{
    if (input >= 0)
        ::close (input);

    input = -1;
}

std::optional<std::string> BridgeProcess::readLine (int timeoutMilliseconds)
{
    std::unique_lock<std::mutex> guard (lock);
    const auto hasLine = [this] { return output.text.find ('\n', outputRead) != std::string::npos; };

    if (! changed.wait_for (guard, std::chrono::milliseconds (timeoutMilliseconds), [&] { return hasLine() || output.ended; })
        || ! hasLine())
        return std::nullopt;

    const auto end = output.text.find ('\n', outputRead);
    auto line = output.text.substr (outputRead, end - outputRead);
    outputRead = end + 1;
    return line;
}

std::vector<std::string> BridgeProcess::readLines (size_t count, int timeoutMilliseconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMilliseconds);
    std::vector<std::string> lines;

    while (lines.size() < count)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now());
        auto line = readLine ((int) std::max<long long> (0, left.count()));

        if (! line)
            break;

        lines.push_back (std::move (*line));
    }

    return lines;
}

int BridgeProcess::waitForExit (int timeoutMilliseconds)
{
    if (! exitStatus)
    {
        std::unique_lock<std::mutex> guard (lock);
        const auto endedInTime = changed.wait_for (guard, std::chrono::milliseconds (timeoutMilliseconds), [this] { return ended; });
        guard.unlock();

        // Not reaped yet, so the id is still the child's.
        if (! endedInTime)
            ::kill (child, SIGKILL);

        // The watcher first, which ends once the child has: reaped before it looked, the
        // child's id could be another child's by then, and the watcher would wait for that one.
        watcher.join();
        int status = 0;

        while (::waitpid (child, &status, 0) < 0 && errno == EINTR)
            continue;

        exitStatus = ! endedInTime ? -1 : WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
        outputReader.join();
        errorReader.join();
    }

    return *exitStatus;
}

std::string BridgeProcess::unreadOutput()
{
    const std::lock_guard<std::mutex> guard (lock);
    auto rest = output.text.substr (outputRead);
    outputRead = output.text.size();
    return rest;
}

bool BridgeProcess::waitForErrorText (const std::string& text, int timeoutMilliseconds)
{
    std::unique_lock<std::mutex> guard (lock);
    const auto found = [&] { return error.text.find (text) != std::string::npos; };
    changed.wait_for (guard, std::chrono::milliseconds (timeoutMilliseconds), [&] { return found() || error.ended; });
    return found();
}

std::string BridgeProcess::errorText()
{
    const std::lock_guard<std::mutex> guard (lock);
    return error.text;
}

//==============================================================================
bool BridgeProcess::limitThreads (bool none)
{
    const rlimit limit { none ? 1 : taskLimit.rlim_cur, taskLimit.rlim_max };

    if (::geteuid() != 0)
        return ::prlimit (child, RLIMIT_NPROC, &limit, nullptr) == 0;

    // Root may change the limits of another user's process only with CAP_SYS_RESOURCE, which
    // containers often withhold; a process of that same user always may. So a helper process
    // takes the unprivileged ids and changes the limit.
    const auto helper = ::fork();

    if (helper == 0)
        ::_exit (dropToUnprivilegedIds() && ::prlimit (child, RLIMIT_NPROC, &limit, nullptr) == 0 ? 0 : 1);

    int status = 0;

    while (helper > 0 && ::waitpid (helper, &status, 0) < 0 && errno == EINTR)
        continue;

    return helper > 0 && WIFEXITED (status) && WEXITSTATUS (status) == 0;
}
}
