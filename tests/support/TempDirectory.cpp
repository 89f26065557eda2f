#include "TempDirectory.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace varnock::test
{
    namespace
    {
        /** The watchdog, run by sh with the folder as $1 and its end of the socket on standard
            input. It leaves this process's tree at once (a background job of a shell that ends),
            so that a kill of the test's whole tree spares it. A line on the socket sends it away;
            the socket's end without one means this process died, and it removes the folder, a
            few times over, as a child of the test that is being killed may still write into it
            for a moment. */
        constexpr const char* watchdogScript =
            "exec 3<&0\n"
            "(\n"
            "  read -r line <&3 && exit 0\n"
            "  for attempt in 1 2 3 4 5; do\n"
            "    chmod -R u+rwx -- \"$1\"; rm -rf -- \"$1\"; [ -e \"$1\" ] || exit 0\n"
            "    sleep 1\n"
            "  done\n"
            ") &\n";

        /** Starts the watchdog for the folder in a session of its own, so that a signal to the
            test's process group (a Ctrl-C) spares it too; gives this end of the socket, or -1. */
        int startWatchdog (const std::string& folder)
        {
            int ends[2];

            if (::socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
                return -1;

            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init (&actions);
            posix_spawn_file_actions_adddup2 (&actions, ends[1], 0);
            posix_spawn_file_actions_addopen (&actions, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_adddup2 (&actions, 1, 2);
            posix_spawn_file_actions_addclosefrom_np (&actions, 3);

            posix_spawnattr_t attributes;
            posix_spawnattr_init (&attributes);
            posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETSID);

            const char* argv[] = { "sh", "-c", watchdogScript, "varnock-temp-watchdog", folder.c_str(), nullptr };
            pid_t shell = -1;
            const auto spawned = posix_spawn (&shell, "/bin/sh", &actions, &attributes, const_cast<char* const*> (argv), environ);
            posix_spawnattr_destroy (&attributes);
            posix_spawn_file_actions_destroy (&actions);
            ::close (ends[1]);

            // The shell only starts the background job and ends.
            while (spawned == 0 && ::waitpid (shell, nullptr, 0) < 0 && errno == EINTR)
                continue;

            if (spawned == 0)
                return ends[0];

            ::close (ends[0]);
            return -1;
        }
    }

    TempDirectory::TempDirectory()
    {
        // realpath: the system's temporary folder may itself sit behind a symbolic link,
        // and path tests compare canonical paths.
        // mkdtemp picks the name and creates the folder in one step: test processes run in
        // parallel, and a name chosen first and created later can be taken in between.
        auto path = (std::filesystem::canonical (std::filesystem::temp_directory_path()) / "varnock-test-XXXXXX").string();

        if (mkdtemp (path.data()) == nullptr)
            throw std::runtime_error ("cannot create a temporary directory");

        directory = juce::File (path);

        // A test that is killed runs no destructor: the watchdog removes the folder then.
        watchdog = startWatchdog (path);

        if (watchdog < 0)
        {
            std::filesystem::remove (path);
            throw std::runtime_error ("cannot start the watchdog of a temporary directory");
        }
    }

    TempDirectory::~TempDirectory()
    {
        // Tests take permissions away (read-only folders, mode 000 files); give them back so
        // that the whole tree can be removed. Not JUCE's iterator: it makes a String of every
        // name, and tests make names that are not well-formed UTF-8 on purpose.
        namespace fs = std::filesystem;
        std::error_code ignored;
        const fs::path root (directory.getFullPathName().toStdString());
        fs::permissions (root, fs::perms::owner_all, fs::perm_options::add, ignored);

        for (fs::recursive_directory_iterator entry (root, ignored), end; ! ignored && entry != end; entry.increment (ignored))
            if (! entry->is_symlink (ignored))
                fs::permissions (entry->path(), fs::perms::owner_all, fs::perm_options::add, ignored);

        // Not File::deleteRecursively: JUCE takes a socket for a folder (their file type bits
        // overlap), fails to remove it as one, and leaves it and the whole tree behind.
        fs::remove_all (root, ignored);

        // The folder is gone; the line sends the watchdog away (a watchdog that has gone
        // already must not raise SIGPIPE here).
        ::send (watchdog, "\n", 1, MSG_NOSIGNAL);
        ::close (watchdog);
    }
}
