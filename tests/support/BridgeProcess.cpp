#include "BridgeProcess.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace varnock::test
{
namespace
{
    constexpr int exitPollMilliseconds = 2;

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

    /** Starts the executable under the unprivileged ids, with `descriptors` as its standard
        input, output and error; gives 0 or an errno value, as posix_spawn does. The executable
        is opened here and started through its descriptor, so the unprivileged user needs no
        access to the folders on its path. The child makes only system calls before the exec. */
    int spawnUnprivileged (const std::string& executable, const int (&descriptors)[3], char* const argv[], char* const envp[],
                           pid_t& child)
    {
        const auto program = ::open (executable.c_str(), O_RDONLY | O_CLOEXEC);

        if (program < 0)
            return errno;

        child = ::fork();

        if (child == 0)
        {
            for (int target = 0; target < 3; ++target)
                if (::dup2 (descriptors[target], target) < 0)
                    ::_exit (127);

            if (dropToUnprivilegedIds())
                ::fexecve (program, argv, envp);

            ::_exit (127);
        }

        const auto error = child < 0 ? errno : 0;
        ::close (program);
        return error;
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
    int spawned = 0;

    if (user == User::unprivileged && ::geteuid() == 0)
    {
        spawned = spawnUnprivileged (executable, { inputPipe[0], outputPipe[1], errorPipe[1] }, argv.data(), envp.data(), child);
    }
    else
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_adddup2 (&actions, inputPipe[0], 0);
        posix_spawn_file_actions_adddup2 (&actions, outputPipe[1], 1);
        posix_spawn_file_actions_adddup2 (&actions, errorPipe[1], 2);
        spawned = posix_spawn (&child, executable.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy (&actions);
    }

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
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMilliseconds);
        int status = 0;
        auto reaped = ::waitpid (child, &status, WNOHANG);

        while (reaped == 0 && std::chrono::steady_clock::now() < deadline)
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (exitPollMilliseconds));
            reaped = ::waitpid (child, &status, WNOHANG);
        }

        if (reaped == 0)
        {
            ::kill (child, SIGKILL);
            ::waitpid (child, &status, 0);
            exitStatus = -1;
        }
        else
        {
            exitStatus = WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
        }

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
