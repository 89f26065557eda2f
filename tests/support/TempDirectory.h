// A fresh directory under the system's temporary folder, removed with everything in it
// when the object goes out of scope, or by a watchdog process when this process dies
// without running destructors (as a test that ctest kills at its time-out does).

#pragma once

#include <juce_core/juce_core.h>

namespace varnock::test
{
    class TempDirectory
    {
    public:
        TempDirectory();
        ~TempDirectory();

        TempDirectory (const TempDirectory&) = delete;
        TempDirectory& operator= (const TempDirectory&) = delete;

        const juce::File& path() const { return directory; }

        /** A file or folder name inside the directory (nothing is created). */
        juce::File child (const juce::String& relativePath) const { return directory.getChildFile (relativePath); }

    private:
        juce::File directory;
        int watchdog = -1; // this end of the socket to the watchdog, which waits for its end
    };
}
