#include "TempDirectory.h"

#include <stdexcept>

namespace varnock::test
{
    TempDirectory::TempDirectory()
    {
        // realpath: the system's temporary folder may itself sit behind a symbolic link,
        // and path tests compare canonical paths.
        juce::HeapBlock<char> canonical (realpath ("/tmp", nullptr));
        const juce::File base (juce::String::fromUTF8 (canonical != nullptr ? canonical.get() : "/tmp"));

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
