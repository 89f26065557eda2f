// Fuzz target for reading approved files whose real paths hold any bytes the kernel takes. The
// input, up to its first NUL, is a path of folders below an approved folder, made as given
// (each name between slashes, raw bytes and all, until one cannot be made) with a file "f"
// holding "content" at the bottom; the bytes after the NUL are the target of a symbolic link.
// Links lead to the folders and their file, and files are read through them, and directly
// where the names are text. Properties:
//   1. every read gives the file's content or exactly one of the documented refusals of
//      readApprovedFile - -32003 "Path is outside the approved folders", -32602 "File not
//      found: PATH", "Not a regular file: PATH" or "File is larger than N bytes: PATH", -32603
//      "Cannot read file: PATH" - with PATH as passed; nothing else leaves, nothing crashes or
//      reads out of bounds;
//   2. when every folder name is well-formed UTF-8, the file is read directly, through a link
//      to its folder and through a link to that folder approved in its own right, and a
//      missing file below a missing folder named ~ there is not found;
//   3. when a folder name is not, the kernel's real path cannot be made into text: each of
//      those reads, and one through a link to the file, is refused as outside the approved
//      folders.

#include <McpCore.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

using namespace varnock::mcp;

namespace
{
    constexpr size_t readLimit = 64;
    const std::string content = "content";

    void require (bool condition)
    {
        if (! condition)
            std::abort();
    }

    /** A folder for every input's tree, made once per process and removed at exit. Removed by
        std::filesystem, which takes names as bytes: JUCE's directory walk would make a String of
        every name it meets. */
    struct Scratch
    {
        Scratch()
        {
            auto pattern = (std::filesystem::canonical (std::filesystem::temp_directory_path()) / "varnock-fuzz-paths-XXXXXX").string();
            require (::mkdtemp (pattern.data()) != nullptr);
            path = pattern;
        }

        ~Scratch()
        {
            std::error_code ignored;
            std::filesystem::remove_all (path, ignored);
        }

        std::string path;
    };

    /** What one read gives: the refusal as "code message", or "ok" with the bytes read. */
    std::string readOutcome (const juce::String& path, const Context& context, std::string& bytes)
    {
        try
        {
            const auto block = readApprovedFile (juce::File (path), readLimit, context);
            bytes.assign (static_cast<const char*> (block.getData()), block.getSize());
            return "ok";
        }
        catch (const Error& e)
        {
            return std::to_string (e.code) + " " + e.what();
        }
    }

    const std::string outside = "-32003 Path is outside the approved folders";

    bool isDocumentedRefusal (const std::string& outcome, const juce::String& path)
    {
        const auto suffix = ": " + path.toStdString();

        for (const auto* start : { "-32602 File not found", "-32602 Not a regular file", "-32603 Cannot read file",
                                   "-32602 File is larger than 64 bytes" })
            if (outcome == start + suffix)
                return true;

        return outcome == outside;
    }

    /** Reads the path and checks property 1; returns the outcome. */
    std::string checkedRead (const juce::String& path, const Context& context)
    {
        std::string bytes;
        const auto outcome = readOutcome (path, context, bytes);
        require ((outcome == "ok" && bytes == content) || isDocumentedRefusal (outcome, path));
        return outcome;
    }

    /** A context whose grant approves one folder. */
    struct Request
    {
        explicit Request (const juce::String& folder) : context (cancelled, std::numeric_limits<double>::infinity())
        {
            context.grant.access = Access::readOnly;
            context.grant.folders.add (folder);
        }

        std::atomic<bool> cancelled { false };
        Context context;
    };

    /** Makes the folders named by the bytes below `base`, one name between slashes at a time, and
        the file "f" in the last; false when a name cannot be made (".", "..", too long ...). */
    bool makeFolders (const std::string& base, std::string_view names, std::string& made)
    {
        made = base;

        while (! names.empty())
        {
            const auto slash = names.find ('/');
            const auto name = names.substr (0, slash);
            names.remove_prefix (slash == std::string_view::npos ? names.size() : slash + 1);

            if (name.empty())
                continue;

            made += "/" + std::string (name);

            if (::mkdir (made.c_str(), 0700) != 0)
                return false;
        }

        auto* const file = std::fopen ((made + "/f").c_str(), "wb");
        return file != nullptr && std::fwrite (content.data(), 1, content.size(), file) == content.size() && std::fclose (file) == 0;
    }

    /** The first piece of the bytes that ends at a NUL, or all of them. */
    std::string_view upToNul (std::string_view bytes)
    {
        return bytes.substr (0, bytes.find ('\0'));
    }

    /** The paths of the scratch folder are ASCII: the temporary folder's, then ASCII names. */
    juce::String textOf (const std::string& asciiPath)
    {
        return juce::String (asciiPath);
    }
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    static Scratch scratch;
    const std::string_view input (reinterpret_cast<const char*> (data), size);
    const auto names = upToNul (input);
    const auto target = std::string (names.size() < input.size() ? upToNul (input.substr (names.size() + 1)) : std::string_view());

    // The tree of every input starts afresh in an ASCII-named folder, which is approved.
    const auto root = scratch.path + "/c";
    std::error_code ignored;
    std::filesystem::remove_all (root, ignored);
    require (::mkdir (root.c_str(), 0700) == 0);

    std::string folder;
    const auto madeAll = makeFolders (root, names, folder);
    const auto folderText = strictUtf8Text (folder);

    ::symlink (folder.c_str(), (root + "/folder").c_str());
    ::symlink ((folder + "/f").c_str(), (root + "/file").c_str());
    ::symlink (target.c_str(), (root + "/link").c_str());

    const Request approved (textOf (root));
    const Request linkApproved (textOf (root + "/folder"));

    for (const auto* path : { "/link", "/link/f", "/folder" })
        checkedRead (textOf (root + path), approved.context);

    const auto missing = textOf (root + "/folder/~/missing");
    const auto missingOutcome = checkedRead (missing, approved.context);

    const auto throughFolder = checkedRead (textOf (root + "/folder/f"), approved.context);
    const auto throughFile = checkedRead (textOf (root + "/file"), approved.context);
    const auto folderApproved = checkedRead (textOf (root + "/folder/f"), linkApproved.context);

    if (madeAll && folderText.has_value())
    {
        require (checkedRead (*folderText + "/f", approved.context) == "ok");
        require (throughFolder == "ok" && throughFile == "ok" && folderApproved == "ok");
        require (missingOutcome == "-32602 File not found: " + missing.toStdString());
    }
    else if (madeAll)
    {
        require (throughFolder == outside && throughFile == outside && folderApproved == outside && missingOutcome == outside);
    }

    return 0;
}
