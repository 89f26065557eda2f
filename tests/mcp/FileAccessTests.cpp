// Reading approved files: what is read and what is refused, special files refused without
// blocking, and symbolic links swapped into the path while it is read never followed.

#include <ErrorOutcome.h>
#include <TempDirectory.h>

#include <McpCore.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <future>
#include <limits>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace varnock::mcp;
using varnock::test::outcomeOf;
using varnock::test::TempDirectory;

namespace
{
    // As a deadline this is later than any finite clock value, so a request built with it cannot
    // time out until a test sets another deadline.
    constexpr auto never = std::numeric_limits<double>::infinity();
    // This message carries no path, unlike the "not found", "too large" and "not a regular file"
    // errors, which end with one. The same constant therefore fits every refused path.
    const std::string outsideError = "-32003 Path is outside the approved folders";

    /** A request context whose grant approves one folder (or every path, under Access::full). */
    struct Request
    {
        // The context is given the flag itself, and a later write to cancelled is expected to show
        // up in reads made through the context. The two must therefore live and die together,
        // which is why one struct holds both.
        Request (Access access, const juce::File& folder) : context (cancelled, never)
        {
            context.grant.access = access;
            context.grant.folders.add (folder.getFullPathName());
        }

        // Must stay declared above context: members are initialised in declaration order, and the
        // constructor of context receives this flag.
        std::atomic<bool> cancelled { false };
        Context context;
    };

    // Passes the size explicitly, because building the string from the pointer alone would stop at
    // the first NUL byte.
    std::string textOf (const juce::MemoryBlock& bytes)
    {
        return { static_cast<const char*> (bytes.getData()), bytes.getSize() };
    }

    /** What a read gives: the bytes read as "text:...", or the error as "code message". */
    std::string readOutcome (const juce::File& file, size_t maxBytes, const Context& context)
    {
        // Filled inside the lambda, since outcomeOf hands back only "ok" or the error. The "text:"
        // prefix then keeps content apart from errors: a file that holds the words of an error
        // message still gives a different outcome.
        std::string text;
        const auto outcome = outcomeOf ([&] { text = textOf (readApprovedFile (file, maxBytes, context)); });
        return outcome == "ok" ? "text:" + text : outcome;
    }

    /** A path to read and what reading it at most 16 bytes must give. */
    struct Case { const char* name; juce::File file; std::string outcome; };

    // Reads every case through the same context with a limit of 16 bytes, the number that the size
    // errors expected by the callers also contain. A mismatch does not stop the loop, so one run
    // reports all failing cases.
    void expectOutcomes (std::initializer_list<Case> cases, const Context& context)
    {
        for (const auto& c : cases)
        {
            // All cases share the one EXPECT_EQ below, so without this trace a failure would not
            // tell which case it belongs to.
            SCOPED_TRACE (c.name);
            EXPECT_EQ (readOutcome (c.file, 16, context), c.outcome);
        }
    }

    std::string pathOf (const juce::File& file)
    {
        return file.getFullPathName().toStdString();
    }

    // Writes by length and not as text, so that NUL bytes and bytes that are not UTF-8 reach the
    // disk unchanged.
    bool writeBytes (const juce::File& file, const std::string& bytes)
    {
        return file.replaceWithData (bytes.data(), bytes.size());
    }

    /** Swaps two directory entries atomically, again and again, until stopped. */
    class Swapper
    {
    public:
        // The lambda holds its own copies of both files, so the thread does not depend on the
        // caller's references. RENAME_EXCHANGE leaves both names in existence at every moment, so
        // a racing read has no gap in which the path is missing; a plain rename would make "File
        // not found" a possible outcome.
        Swapper (const juce::File& a, const juce::File& b)
            : thread ([this, a, b]
                      {
                          while (! stopping)
                              ::renameat2 (AT_FDCWD, a.getFullPathName().toRawUTF8(), AT_FDCWD, b.getFullPathName().toRawUTF8(),
                                           RENAME_EXCHANGE);
                      })
        {
        }

        ~Swapper()
        {
            // Has to come before the join, as the loop ends only when it sees this flag. The join
            // in turn is required because destroying a std::thread that is still joinable
            // terminates the program.
            stopping = true;
            thread.join();
        }

    private:
        // Declared before the thread so that it is initialised first; the thread reads it as soon
        // as it starts.
        std::atomic<bool> stopping { false };
        std::thread thread;
    };

    /** Reads the file over and over while the swapper runs; gives every distinct outcome. */
    std::set<std::string> racingOutcomes (const juce::File& file, const Context& context, const juce::File& a, const juce::File& b)
    {
        // A set, because thousands of calls are expected to give just two different strings, and
        // each of these then needs checking only once.
        std::set<std::string> outcomes;
        // Its destructor stops the swapping before the function has returned, so the caller checks
        // the outcomes with both entries at rest. Which of the two names then holds which entry is
        // left to chance.
        const Swapper swapper (a, b);

        for (int call = 0; call < 3000; ++call)
            outcomes.insert (readOutcome (file, 1024, context));

        return outcomes;
    }

    /** A racing read either gives the approved file or refuses the path; never what a link names. */
    void expectInsideOrRefused (const std::set<std::string>& outcomes)
    {
        // Either outcome alone also passes, since thread timing decides which of them turn up.
        // Anything else, such as "text:outside", fails and is printed.
        for (const auto& outcome : outcomes)
            EXPECT_TRUE (outcome == "text:inside" || outcome == outsideError) << outcome;
    }
}

//==============================================================================
TEST (ReadApprovedFile, ReadsOrRefusesEachKindOfPath)
{
    TempDirectory approved, other;
    const auto inside = approved.child ("notes.txt"), binary = approved.child ("binary.dat"), folder = approved.child ("folder");
    ASSERT_TRUE (inside.replaceWithText ("inside"));
    // The explicit length of 6 is needed because the literal contains NULs: without it the string
    // would end after "a".
    ASSERT_TRUE (writeBytes (binary, std::string ("a\0b\0\xff\xfe", 6)));
    ASSERT_TRUE (writeBytes (approved.child ("limit.txt"), std::string (16, 'x')));
    ASSERT_TRUE (writeBytes (approved.child ("over.txt"), std::string (17, 'x')));
    ASSERT_TRUE (folder.createDirectory());
    ASSERT_TRUE (other.child ("secret.txt").replaceWithText ("outside"));
    // createSymbolicLink is called on the target and takes the place of the new link as its
    // argument; false means that an existing file there is not overwritten.
    ASSERT_TRUE (other.child ("secret.txt").createSymbolicLink (approved.child ("link.txt"), false));
    ASSERT_TRUE (inside.createSymbolicLink (approved.child ("inner.txt"), false));
    const Request request (Access::readOnly, approved.path());

    // The limit is inclusive: 16 bytes are read and 17 are refused. The approved folder itself
    // counts as inside the grant, so it is refused for its kind and not for its place. Links are
    // judged by where they lead: link.txt and inner.txt both lie in the approved folder, yet only
    // the one whose target is there too can be read.
    expectOutcomes ({
        { "a text file", inside, "text:inside" },
        { "NUL and non-UTF-8 bytes, all of them", binary, "text:" + std::string ("a\0b\0\xff\xfe", 6) },
        { "exactly the limit", approved.child ("limit.txt"), "text:" + std::string (16, 'x') },
        { "one byte over the limit", approved.child ("over.txt"), "-32602 File is larger than 16 bytes: " + pathOf (approved.child ("over.txt")) },
        { "a missing file", approved.child ("missing.txt"), "-32602 File not found: " + pathOf (approved.child ("missing.txt")) },
        { "below a missing folder", approved.child ("gone/missing.txt"), "-32602 File not found: " + pathOf (approved.child ("gone/missing.txt")) },
        { "a folder", folder, "-32602 Not a regular file: " + pathOf (folder) },
        { "the approved folder itself", approved.path(), "-32602 Not a regular file: " + pathOf (approved.path()) },
        { "a file elsewhere", other.child ("secret.txt"), outsideError },
        { "a link inside that leads outside", approved.child ("link.txt"), outsideError },
        { "a link inside that stays inside", approved.child ("inner.txt"), "text:inside" },
    }, request.context);
}

TEST (ReadApprovedFile, UnderFullAccessReadsAnyPathAndFollowsLinks)
{
    TempDirectory approved, other;
    ASSERT_TRUE (approved.child ("notes.txt").replaceWithText ("inside"));
    ASSERT_TRUE (other.child ("secret.txt").replaceWithText ("outside"));
    ASSERT_TRUE (other.child ("secret.txt").createSymbolicLink (approved.child ("link.txt"), false));
    const Request request (Access::full, approved.path());

    // The grant still lists only the approved folder, so the two successful reads of the other one
    // rest on Access::full alone. A path that continues below a regular file is reported like a
    // missing one.
    expectOutcomes ({
        { "a file elsewhere", other.child ("secret.txt"), "text:outside" },
        { "a link that leads elsewhere", approved.child ("link.txt"), "text:outside" },
        { "a missing file", other.child ("missing.txt"), "-32602 File not found: " + pathOf (other.child ("missing.txt")) },
        { "below a file", approved.child ("notes.txt/more"), "-32602 File not found: " + pathOf (approved.child ("notes.txt/more")) },
    }, request.context);
}

TEST (ReadApprovedFile, ChecksTheContextFirstAndRecordsThePathAsGiven)
{
    TempDirectory approved, other;
    ASSERT_TRUE (approved.child ("notes.txt").replaceWithText ("inside"));
    Request request (Access::readOnly, approved.path());

    request.cancelled = true;
    // This path is outside the grant and was never created, so it could fail in two other ways.
    // Getting the cancellation error shows that the context is checked before the path.
    EXPECT_EQ (readOutcome (other.child ("notes.txt"), 16, request.context), "-32800 Request cancelled");

    request.cancelled = false;
    // The file exists and is approved, and the cancellation has been taken back, which leaves the
    // deadline as the only reason to refuse.
    request.context.deadline = 0;
    EXPECT_EQ (readOutcome (approved.child ("notes.txt"), 16, request.context), "-32002 Request deadline exceeded");

    request.context.deadline = never;
    request.context.grant.folders.clear();
    // Under readOnly an empty folder list approves nothing, even a file that was approved a moment
    // ago.
    EXPECT_EQ (readOutcome (approved.child ("notes.txt"), 16, request.context), outsideError);

    request.context.grant.folders.add (approved.path().getFullPathName());
    // Built without checking so that the "/./" stays in the path. The read has to succeed and
    // still record this spelling, not a tidied one.
    const auto dotted = juce::File::createFileWithoutCheckingPath (approved.path().getFullPathName() + "/./notes.txt");
    EXPECT_EQ (readOutcome (dotted, 16, request.context), "text:inside");
    // Equality with a one-entry list also shows that the three refused reads above recorded
    // nothing.
    EXPECT_EQ (request.context.approvedFiles, juce::StringArray (dotted.getFullPathName()));
}

// Opening a FIFO for reading normally waits until someone opens it for writing, and /dev/zero
// never reaches an end. Each read therefore runs on its own thread, where the test can notice that
// it does not come back.
TEST (ReadApprovedFile, RefusesSpecialFilesWithoutBlocking)
{
    TempDirectory approved;
    const auto fifo = approved.child ("pipe");
    ASSERT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);

    // Hides the Case of the enclosing namespace inside this test, because here the access differs
    // from case to case and each one needs its own Request.
    struct Case { const char* name; Access access; juce::File file; std::string outcome; };
    const Case cases[] = {
        { "a FIFO in an approved folder", Access::readOnly, fifo, "-32602 Not a regular file: " + fifo.getFullPathName().toStdString() },
        { "a FIFO under full access", Access::full, fifo, "-32602 Not a regular file: " + fifo.getFullPathName().toStdString() },
        { "an endless device under full access", Access::full, juce::File ("/dev/zero"), "-32602 Not a regular file: /dev/zero" },
        { "a terminal device under full access", Access::full, juce::File ("/dev/tty"), "-32602 Not a regular file: /dev/tty" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const Request request (c.access, approved.path());
        // The async policy matters: a deferred read would start only in get(), on the test's own
        // thread, and wait_for could not time it. Capturing by reference is fine because get()
        // waits for the read before request and c go out of scope.
        auto read = std::async (std::launch::async, [&] { return readOutcome (c.file, 1024, request.context); });

        if (read.wait_for (std::chrono::seconds (20)) != std::future_status::ready)
        {
            // Releases a read stuck on the FIFO, so that the failure ends the test instead of hanging it.
            const int writer = ::open (fifo.getFullPathName().toRawUTF8(), O_WRONLY | O_NONBLOCK);
            ::close (writer);
            ADD_FAILURE() << "the read blocked";
        }

        EXPECT_EQ (read.get(), c.outcome);
    }
}

TEST (ReadApprovedFile, ReadsNoMoreThanTheLimitOfAFileThatReportsNoSize)
{
    // Files under /proc report a size of 0 yet hold more.
    const Request request (Access::full, juce::File ("/"));
    // A check of the reported size alone would let this file pass, as 0 is below 16. The refusal
    // has to come from counting the bytes actually read.
    EXPECT_EQ (readOutcome (juce::File ("/proc/self/status"), 16, request.context), "-32602 File is larger than 16 bytes: /proc/self/status");
}

TEST (ReadApprovedFile, NeverFollowsAFileLinkSwappedInAfterTheCheck)
{
    TempDirectory approved, other;
    ASSERT_TRUE (approved.child ("notes.txt").replaceWithText ("inside"));
    ASSERT_TRUE (other.child ("secret.txt").replaceWithText ("outside"));
    ASSERT_TRUE (other.child ("secret.txt").createSymbolicLink (approved.child ("swap"), false));
    const Request request (Access::readOnly, approved.path());

    // The path being read is itself one of the swapped entries, so at any moment it names either
    // the regular file or the link to the secret.
    const auto outcomes = racingOutcomes (approved.child ("notes.txt"), request.context, approved.child ("notes.txt"), approved.child ("swap"));
    expectInsideOrRefused (outcomes);
}

TEST (ReadApprovedFile, NeverFollowsAFolderLinkSwappedInAfterTheCheck)
{
    TempDirectory approved, other;
    // create() also makes the missing parent folder, which has to exist before the text can be
    // written.
    ASSERT_TRUE (approved.child ("folder/notes.txt").create().wasOk());
    ASSERT_TRUE (approved.child ("folder/notes.txt").replaceWithText ("inside"));
    // Has the same name as the approved file on purpose: while the folder link is swapped in,
    // "folder/notes.txt" leads here. Under another name a followed link would merely find nothing.
    ASSERT_TRUE (other.child ("notes.txt").replaceWithText ("outside"));
    ASSERT_TRUE (other.path().createSymbolicLink (approved.child ("swap"), false));
    const Request request (Access::readOnly, approved.path());

    const auto outcomes = racingOutcomes (approved.child ("folder/notes.txt"), request.context, approved.child ("folder"), approved.child ("swap"));
    expectInsideOrRefused (outcomes);
}

//==============================================================================
namespace
{
    /** Folders and links made with raw bytes in their names, which juce::File cannot spell, and
        removed before the temporary folders around them: JUCE's own directory walk would make a
        String of every name it meets. */
    class RawTree
    {
    public:
        ~RawTree()
        {
            // Goes backwards because remove() deletes a folder only when it is empty, and contents
            // are made after their folder. For a link it removes the link and leaves its target
            // alone.
            for (auto made = paths.rbegin(); made != paths.rend(); ++made)
                ::remove (made->c_str());
        }

        std::string folder (const std::string& path)
        {
            EXPECT_EQ (::mkdir (path.c_str(), 0700), 0) << path;
            return made (path);
        }

        std::string file (const std::string& path, const std::string& content)
        {
            // The result of fclose is checked as well, since buffered bytes may be written only
            // then and a full disk would show up no earlier.
            auto* const stream = std::fopen (path.c_str(), "wb");
            EXPECT_TRUE (stream != nullptr && std::fwrite (content.data(), 1, content.size(), stream) == content.size()
                         && std::fclose (stream) == 0) << path;

            return made (path);
        }

        std::string link (const std::string& target, const std::string& path)
        {
            EXPECT_EQ (::symlink (target.c_str(), path.c_str()), 0) << path;
            return made (path);
        }

    private:
        // Records paths in order of creation, the order the destructor relies on, and returns the
        // path so that callers can build further names on it.
        std::string made (const std::string& path)
        {
            paths.push_back (path);
            return path;
        }

        std::vector<std::string> paths;
    };
}

TEST (ReadApprovedFile, RefusesALinkWhoseTargetPathIsNotWellFormedUtf8)
{
    // realpath hands back the bytes of the names on disk, which need not be UTF-8 at all.
    struct Case { const char* name; std::string folderName; };
    // In the second name the final "b" is a separate literal because a hex escape takes in every
    // hex digit that follows; written together, \x80b would be read as one escape.
    const Case cases[] = {
        { "an overlong 4-byte form", "\xf0\x80\x80\x81" },
        { "an overlong 2-byte NUL", "a\xc0\x80" "b" },
        { "an overlong 3-byte form", "\xe0\x81\xb2" },
        { "a surrogate", "\xed\xa0\x80" },
        { "a lone continuation byte", "\x80" },
        { "a sequence cut short", "name\xe2\x82" },
        { "a byte that is never UTF-8", "\xff" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TempDirectory approved, other;
        // Declared after the two temporary folders and so destroyed before them, which empties
        // them of raw names before their own cleanup runs.
        RawTree tree;

        // The target inside the approved folder, below it elsewhere, and the approved folder reached through such a name.
        const auto insideFolder = tree.folder (pathOf (approved.path()) + "/" + c.folderName);
        tree.file (insideFolder + "/notes.txt", "inside");
        const auto otherFolder = tree.folder (pathOf (other.path()) + "/" + c.folderName);
        tree.file (otherFolder + "/notes.txt", "outside");
        tree.link (insideFolder + "/notes.txt", pathOf (approved.child ("inner.txt")));
        tree.link (otherFolder + "/notes.txt", pathOf (approved.child ("outer.txt")));
        // Here the raw name belongs to a folder in the middle of the path, while the path that is
        // asked for contains only ordinary names.
        tree.link (insideFolder, pathOf (approved.child ("folder")));
        tree.link (otherFolder, pathOf (other.child ("approved")));

        const Request request (Access::readOnly, approved.path());
        // The folder in this grant is itself a link, so the raw name turns up when the grant is
        // resolved and not just the file.
        const Request throughLink (Access::readOnly, other.child ("approved"));

        // Being truly inside does not help: inner.txt leads to a file in the approved folder and
        // is still refused. The missing file gives the outside error too, not "File not found",
        // because the existing part of its path already fails.
        expectOutcomes ({
            { "a link to a file in such a folder inside", approved.child ("inner.txt"), outsideError },
            { "a link to a file in such a folder elsewhere", approved.child ("outer.txt"), outsideError },
            { "a file below a link to such a folder", approved.child ("folder/notes.txt"), outsideError },
            { "a missing file below a link to such a folder", approved.child ("folder/missing.txt"), outsideError },
        }, request.context);

        expectOutcomes ({ { "an approved folder that leads to such a name", other.child ("approved/notes.txt"), outsideError } },
                        throughLink.context);

        // Under full access nothing is resolved into text: the link is simply followed.
        const Request full (Access::full, approved.path());
        expectOutcomes ({ { "a link followed under full access", approved.child ("inner.txt"), "text:inside" } }, full.context);
    }
}

TEST (ReadApprovedFile, NamesOfWhiteSpaceOrWithATildeAreNamesLikeAnyOther)
{
    // Opened one name at a time, a path must keep every name: dropping " " would open the
    // file beside its folder, outside the approved folder. A missing name is put back onto the
    // resolved path, where a leading ~ must not take it to the home folder.
    TempDirectory scratch;
    const auto approved = scratch.child (" ");
    ASSERT_TRUE (approved.createDirectory());
    ASSERT_TRUE (approved.getChildFile ("notes.txt").replaceWithText ("inside"));
    ASSERT_TRUE (scratch.child ("notes.txt").replaceWithText ("outside"));
    ASSERT_TRUE (approved.getChildFile ("\t").createDirectory());
    ASSERT_TRUE (approved.getChildFile ("\t/ tab ").replaceWithText ("tab"));
    // Joined as plain text because getChildFile treats a name that starts with ~ as an absolute
    // path and would leave the approved folder.
    const auto tilde = juce::File::createFileWithoutCheckingPath (approved.getFullPathName() + "/~/notes.txt");
    const Request request (Access::readOnly, approved);

    expectOutcomes ({
        { "a file in a folder named by a space", approved.getChildFile ("notes.txt"), "text:inside" },
        { "a file in a folder named by a tab, itself named with spaces", approved.getChildFile ("\t/ tab "), "text:tab" },
        { "a missing file in a missing folder named ~", tilde, "-32602 File not found: " + pathOf (tilde) },
    }, request.context);
}
