#include "TempDirectory.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace varnock::test
{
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
    }

    TempDirectory::~TempDirectory()
    {
        // Tests take permissions away (read-only folders, mode 000 files); give them back so
        // that the whole tree can be removed.
        for (const auto& entry : juce::RangedDirectoryIterator (directory, true, "*", juce::File::findFilesAndDirectories))
            if (! entry.getFile().isSymbolicLink())
                entry.getFile().setReadOnly (false, false);

        directory.setReadOnly (false, false);

        // Not File::deleteRecursively: JUCE takes a socket for a folder (their file type bits
        // overlap), fails to remove it as one, and leaves it and the whole tree behind.
        std::error_code ignored;
        std::filesystem::remove_all (directory.getFullPathName().toStdString(), ignored);
    }
}
