#include "TempDirectory.h"

#include <filesystem>
#include <stdexcept>

namespace varnock::test
{
    TempDirectory::TempDirectory()
    {
        // realpath: the system's temporary folder may itself sit behind a symbolic link,
        // and path tests compare canonical paths.
        const auto base = juce::File (std::filesystem::canonical (std::filesystem::temp_directory_path()).string());

        directory = base.getNonexistentChildFile ("varnock-test-", {}, false);

        if (! directory.createDirectory())
            throw std::runtime_error ("cannot create a temporary directory");
    }

    TempDirectory::~TempDirectory()
    {
        // Tests take permissions away (read-only folders, mode 000 files); give them back so
        // that the whole tree can be removed.
        for (const auto& entry : juce::RangedDirectoryIterator (directory, true, "*", juce::File::findFilesAndDirectories))
            if (! entry.getFile().isSymbolicLink())
                entry.getFile().setReadOnly (false, false);

        directory.setReadOnly (false, false);
        directory.deleteRecursively (false);
    }
}
