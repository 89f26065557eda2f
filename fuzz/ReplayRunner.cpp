// Replays fuzz inputs through a target's LLVMFuzzerTestOneInput without libFuzzer, so every
// corpus runs as an ordinary test with any compiler. Arguments are files or folders of files.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size);

namespace
{
    namespace fs = std::filesystem;

    // A folder gives its regular files, without descending into subfolders; any other argument is
    // passed on as a single file.
    std::vector<fs::path> inputsNamedBy (const fs::path& argument)
    {
        if (! fs::is_directory (argument))
            return { argument };

        std::vector<fs::path> files;

        for (const auto& entry : fs::directory_iterator (argument))
            if (entry.is_regular_file())
                files.push_back (entry.path());

        // The iteration order of a folder is unspecified; sorting makes runs repeatable.
        std::sort (files.begin(), files.end());
        return files;
    }

    void replay (const fs::path& file)
    {
        std::ifstream stream (file, std::ios::binary);
        // The extra parentheses keep this from being parsed as a function declaration. An empty
        // file gives size 0, and data() may then be null.
        const std::vector<uint8_t> bytes ((std::istreambuf_iterator<char> (stream)), std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput (bytes.data(), bytes.size());
    }
}

int main (int argc, char** argv)
{
    if (argc < 2)
    {
        std::cerr << "usage: " << argv[0] << " FILE_OR_FOLDER...\n";
        return 2;
    }

    size_t replayed = 0;

    for (int i = 1; i < argc; ++i)
    {
        for (const auto& file : inputsNamedBy (argv[i]))
        {
            replay (file);
            ++replayed;
        }
    }

    std::cout << "replayed " << replayed << " inputs\n";
    // Replaying nothing counts as failure, so that an empty corpus folder does not pass as a test.
    return replayed > 0 ? 0 : 1;
}
