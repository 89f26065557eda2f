#include "BridgeProcess.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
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
}

//==============================================================================
BridgeProcess::BridgeProcess (const std::string& executable, const std::vector<std::string>& arguments, const Environment& environment)
{
    std::signal (SIGPIPE, SIG_IGN);

    int inputPipe[2], outputPipe[2], errorPipe[2];

    if (::pipe2 (inputPipe, O_CLOEXEC) != 0 || ::pipe2 (outputPipe, O_CLOEXEC) != 0 || ::pipe2 (errorPipe, O_CLOEXEC) != 0)
        throw std::runtime_error ("BridgeProcess cannot create pipes");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_adddup2 (&actions, inputPipe[0], 0);
    posix_spawn_file_actions_adddup2 (&actions, outputPipe[1], 1);
    posix_spawn_file_actions_adddup2 (&actions, errorPipe[1], 2);

    std::vector<std::string> argumentTexts { executable };
    argumentTexts.insert (argumentTexts.end(), arguments.begin(), arguments.end());
    auto environmentTexts = childEnvironment (environment);
    auto argv = pointers (argumentTexts);
    auto envp = pointers (environmentTexts);

    const auto spawned = posix_spawn (&child, executable.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy (&actions);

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
}
