// The strict UTF-8 check that every outside byte sequence passes before it becomes text: that it
// reads nothing beyond the bytes it is given, the text that strictUtf8Text makes of them, and
// files named against a working directory whose path may not be text.

#include <ErrorOutcome.h>
#include <TempDirectory.h>

#include <McpCore.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace varnock::mcp;
using varnock::test::TempDirectory;

namespace
{
    /** The bytes in a heap block of exactly their size, with no terminator after them, so that
        AddressSanitizer reports a read of the byte after the last. */
    class ExactCopy
    {
    public:
        explicit ExactCopy (const std::string& bytes)
            : size (bytes.size()), data (new char[bytes.size()])
        {
            std::memcpy (data.get(), bytes.data(), size);
        }

        std::string_view view() const { return { data.get(), size }; }

    private:
        size_t size;
        std::unique_ptr<char[]> data;
    };

    /** Well-formed sequences of every length, at both ends of the ranges of their second byte. */
    const std::string sequences[] = {
        "\xc2\x80", "\xc3\xa9", "\xdf\xbf",
        "\xe0\xa0\x80", "\xe2\x82\xac", "\xed\x9f\xbf", "\xee\x80\x80", "\xef\xbf\xbf",
        "\xf0\x90\x80\x80", "\xf0\x9f\x98\x80", "\xf3\xbf\xbf\xbf", "\xf4\x8f\xbf\xbf",
    };

    /** ASCII before a sequence, of lengths around the eight bytes that the check reads at once. */
    std::string asciiRun (size_t length)
    {
        return std::string (length, 'a');
    }

    constexpr size_t longestRun = 17;
}

//==============================================================================
TEST (Utf8, BytesEndingAtTheEndOfTheirBlockAreReadWithinIt)
{
    struct Case { const char* name; std::string bytes; bool wellFormed; };
    std::vector<Case> cases = {
        { "empty", "", true },
        { "a lone lead byte", "\xe2", false },
        { "a lead byte and one continuation of three", "\xe2\x82", false },
        { "a 4-byte lead and two continuations", "\xf0\x9f\x98", false },
        { "an overlong form at the end", "\xc0\x80", false },
        { "a surrogate at the end", "\xed\xa0\x80", false },
        { "a lone continuation byte at the end", "\x80", false },
        { "a byte that is never UTF-8 at the end", "\xff", false },
    };

    for (size_t run = 0; run <= longestRun; ++run)
    {
        cases.push_back ({ "ASCII only", asciiRun (run), true });

        for (const auto& sequence : sequences)
        {
            cases.push_back ({ "ASCII, then a whole sequence", asciiRun (run) + sequence, true });
            cases.push_back ({ "ASCII, then a sequence cut short", asciiRun (run) + sequence.substr (0, sequence.size() - 1), false });
        }
    }

    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string (c.name) + " (" + std::to_string (c.bytes.size()) + " bytes)");
        const ExactCopy copy (c.bytes);
        EXPECT_EQ (isWellFormedUtf8 (copy.view()), c.wellFormed);
    }
}

TEST (Utf8, AViewEndingInsideASequenceIsRefusedWhateverFollowsIt)
{
    // The bytes after the view would complete the sequence: a check that looks past its bound accepts.
    for (const auto& sequence : sequences)
    {
        for (size_t run = 0; run <= longestRun; ++run)
        {
            const auto buffer = asciiRun (run) + sequence + "z";
            const std::string_view whole (buffer);

            for (size_t cut = 1; cut < sequence.size(); ++cut)
            {
                SCOPED_TRACE ("sequence of " + std::to_string (sequence.size()) + " bytes cut after " + std::to_string (cut)
                              + ", after " + std::to_string (run) + " ASCII bytes");
                EXPECT_FALSE (isWellFormedUtf8 (whole.substr (0, run + cut)));
            }

            EXPECT_TRUE (isWellFormedUtf8 (whole.substr (0, run + sequence.size())));
            EXPECT_TRUE (isWellFormedUtf8 (whole));
        }
    }
}

//==============================================================================
TEST (Utf8, StrictTextHoldsExactlyTheBytesOrIsNone)
{
    struct Case { const char* name; std::string bytes; bool made; };
    const Case cases[] = {
        { "empty", "", true },
        { "ASCII", "read_file", true },
        { "every length of sequence", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true },
        { "an overlong NUL, which JUCE reads as the end", "read_file\xc0\x80junk", false },
        { "an overlong 4-byte form", "\xf0\x80\x80\x81", false },
        { "a surrogate", "\xed\xa0\x80", false },
        { "a sequence cut short", "x\xe2\x82", false },
        { "a NUL, which would end the text early", std::string ("read_file\0junk", 14), false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const ExactCopy copy (c.bytes);
        const auto text = strictUtf8Text (copy.view());

        ASSERT_EQ (text.has_value(), c.made);
        EXPECT_EQ (std::string (text.value_or ("").toRawUTF8()), c.made ? c.bytes : "");

        const auto parsed = varnock::test::outcomeOf ([&copy] { jsonTextOf (copy.view()); });
        EXPECT_EQ (parsed, c.made ? "ok" : "-32700 Parse error");
    }
}

//==============================================================================
namespace
{
    /** Makes a folder the working directory, and the previous one again when it goes. */
    class WorkingDirectory
    {
    public:
        explicit WorkingDirectory (const std::string& path) : previous (std::filesystem::current_path())
        {
            std::filesystem::current_path (path);
        }

        ~WorkingDirectory() { std::filesystem::current_path (previous); }

    private:
        std::filesystem::path previous;
    };
}

TEST (Utf8, AbsoluteFilesAreNamedBelowAWorkingDirectoryThatIsText)
{
    const TempDirectory scratch;
    const auto folder = scratch.path().getFullPathName();
    const auto raw = folder.toStdString() + "/\xf0\x80\x80\x81\xf0\x80\x80\x81\xf0\x80\x80\x81\xf0\x80\x80\x81";
    ASSERT_EQ (::mkdir (raw.c_str(), 0700), 0);

    {
        const WorkingDirectory inside (folder.toStdString());
        EXPECT_EQ (absoluteFile ("/etc/x"), juce::File ("/etc/x"));
        EXPECT_EQ (absoluteFile ("a/b"), juce::File (folder + "/a/b"));
        EXPECT_EQ (absoluteFile ("../x"), scratch.path().getSiblingFile ("x"));
        EXPECT_EQ (absoluteFile ("~/x"), juce::File (folder + "/~/x")) << "a ~ is the shell's to expand";
    }

    {
        // File::getCurrentWorkingDirectory would make a String of these bytes unchecked.
        const WorkingDirectory notText (raw);
        EXPECT_EQ (absoluteFile ("a/b"), std::nullopt);
        EXPECT_EQ (absoluteFile ("/etc/x"), juce::File ("/etc/x"));
    }

    // Gone before the temporary folder walks its tree with JUCE, which would make a String of the name.
    EXPECT_EQ (::rmdir (raw.c_str()), 0);
}
