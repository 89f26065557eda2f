// The protected record store: directory ownership and mode, record names, the checks on record
// files (modes, owners, symbolic links, special files, sizes) and atomic replacement.

#include <AssistantCore.h>
#include <JsonText.h>
#include <TempDirectory.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>
#include <vector>

using namespace varnock;
using assistant::ProtectedStore;

namespace
{
    // The largest record accepted, both when reading and when writing. The tests use this size
    // exactly and one byte more to fix the limit as inclusive.
    constexpr auto oneMiB = 1 << 20;
    // The number just has to differ from root's, because ownership is changed only when the tests
    // run as root.
    constexpr uid_t anotherUser = 65534;

    // The pointer refers to text owned by the File, so it is valid only while that File lives.
    // Passing a temporary straight into a system call works, since the temporary lasts until the
    // end of the full expression; storing the pointer from one would leave it dangling.
    const char* pathOf (const juce::File& f)
    {
        return f.getFullPathName().toRawUTF8();
    }

    // lstat reports on a symbolic link itself rather than its target. The mask keeps the set-id
    // and sticky bits as well, so a comparison with 0700 also fails if one of those is set. If
    // lstat fails, the zeroed struct gives mode 0 besides the recorded failure.
    mode_t modeOf (const juce::File& f)
    {
        struct stat info {};
        EXPECT_EQ (::lstat (pathOf (f), &info), 0) << f.getFullPathName();
        return info.st_mode & 07777;
    }

    /** Puts a record file in place by hand, with exactly these bytes and this mode. */
    void writeBytes (const juce::File& f, const juce::String& text, mode_t mode = 0600)
    {
        // Table tests reuse one record name, and O_EXCL below refuses an existing file, so the old
        // one must go first. O_EXCL also keeps the open from writing through a symbolic link left
        // in that place.
        f.deleteFile();
        const auto descriptor = ::open (pathOf (f), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE (descriptor, 0) << f.getFullPathName();
        const auto size = static_cast<ssize_t> (text.getNumBytesAsUTF8());
        EXPECT_EQ (::write (descriptor, text.toRawUTF8(), static_cast<size_t> (size)), size);
        // The mode is set after writing because open() reduces its mode by the umask and fchmod
        // does not. That gives exactly the wanted bits, such as 0640, and the open descriptor can
        // still fill a file that ends up as 0400.
        EXPECT_EQ (::fchmod (descriptor, mode), 0);
        ::close (descriptor);
    }

    void symlink (const juce::File& target, const juce::File& link)
    {
        // The target need not exist, which the dangling link cases rely on. The link's own name
        // must be free, otherwise the call fails.
        ASSERT_EQ (::symlink (pathOf (target), pathOf (link)), 0);
    }

    /** Hands a file or directory to another user; only possible when the tests run as root. */
    bool giveToAnotherUser (const juce::File& f)
    {
        // The user test comes first, so chown is not attempted without root. Callers skip their
        // test on false, which also covers a chown that root was not allowed to do.
        return ::getuid() == 0 && ::chown (pathOf (f), anotherUser, anotherUser) == 0;
    }

    /** Runs the action and checks that it throws Error -32030 with the message and void data. */
    void expectStoreError (const std::function<void()>& action, const char* message, int code = -32030)
    {
        try
        {
            // Reaching the line after the call means that nothing was thrown, which is a failure.
            // Exceptions of other types are not caught here; googletest reports those as failures
            // of the test.
            action();
            ADD_FAILURE() << "no Error thrown; expected \"" << message << "\"";
        }
        catch (const mcp::Error& e)
        {
            EXPECT_EQ (e.code, code);
            EXPECT_STREQ (e.what(), message);
            EXPECT_TRUE (e.data.isVoid());
        }
    }

    juce::StringArray pendingFiles (const juce::File& directory)
    {
        juce::StringArray names;

        // The search covers this directory alone and includes hidden entries, which matters
        // because the temporary names start with a dot. An empty result after a write shows that
        // no temporary file was left behind, whether the write succeeded or not.
        for (const auto& entry : juce::RangedDirectoryIterator (directory, false, ".pending-*", juce::File::findFilesAndDirectories))
            names.add (entry.getFile().getFileName());

        return names;
    }

    /** A JSON array holding one string, whose compact text is exactly `bytes` long. */
    juce::var arrayOfLength (int bytes)
    {
        // Two brackets and two quotes take 4 bytes and each letter takes one: 1000 bytes means 996
        // letters. The argument must be at least 4.
        return mcp::array ({ juce::String::repeatedString ("a", bytes - 4) });
    }

    /** A store on a fresh directory inside a temporary one, which holds the outside files. */
    class ProtectedStoreTest : public ::testing::Test
    {
    protected:
        // The temporary directory has to be declared before the store, whose initializer uses it.
        // Members are destroyed in reverse order, so the store is gone before its directory is
        // removed. googletest builds a new fixture for each test, so no records carry over.
        test::TempDirectory temp;
        ProtectedStore store { temp.child ("store") };

        juce::File record (const char* name) const { return store.file (name); }
    };
}

//==============================================================================
TEST (ProtectedStoreDirectory, CreatesMissingDirectoriesOwnerOnly)
{
    test::TempDirectory temp;
    // The parents "a" and "a/b" are missing too, so the constructor must create the whole path.
    const auto directory = temp.child ("a/b/store");

    ProtectedStore store (directory);

    EXPECT_TRUE (directory.isDirectory());
    EXPECT_EQ (modeOf (directory), 0700u);
    EXPECT_EQ (store.directory, directory);
}

TEST (ProtectedStoreDirectory, TightensAnExistingDirectoryTo0700)
{
    test::TempDirectory temp;
    const auto directory = temp.child ("store");
    ASSERT_TRUE (directory.createDirectory());
    // The mode is set explicitly because what createDirectory leaves depends on the umask. A
    // directory that is too open at construction is corrected, unlike one that is opened up later,
    // which is refused.
    ASSERT_EQ (::chmod (pathOf (directory), 0755), 0);

    ProtectedStore store (directory);

    EXPECT_EQ (modeOf (directory), 0700u);
}

TEST (ProtectedStoreDirectory, RefusesWhatIsNotAnOwnedDirectory)
{
    struct Case { const char* name; std::function<juce::File (const test::TempDirectory&)> prepare; const char* message; };

    // The message tells which step refused the path. The first link does lead to a directory but
    // is not one itself, so it gets the ownership message. The other three paths lead to no
    // directory and none can be created there, so they get the creation message.
    const Case cases[] = {
        { "symbolic link to a directory",
          [] (const test::TempDirectory& t)
          {
              t.child ("real").createDirectory();
              symlink (t.child ("real"), t.child ("link"));
              return t.child ("link");
          },
          "Assistant storage must be an owned directory" },
        { "regular file",
          [] (const test::TempDirectory& t)
          {
              writeBytes (t.child ("file"), "x");
              return t.child ("file");
          },
          "Cannot create assistant credential directory" },
        { "directory beneath a regular file",
          [] (const test::TempDirectory& t)
          {
              writeBytes (t.child ("file"), "x");
              return t.child ("file/store");
          },
          "Cannot create assistant credential directory" },
        { "dangling symbolic link",
          [] (const test::TempDirectory& t)
          {
              symlink (t.child ("nowhere"), t.child ("link"));
              return t.child ("link");
          },
          "Cannot create assistant credential directory" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Rows reuse the names "file" and "link", so each needs its own temporary directory.
        test::TempDirectory temp;
        const auto directory = c.prepare (temp);
        expectStoreError ([&] { ProtectedStore store (directory); }, c.message);
    }
}

TEST (ProtectedStoreDirectory, RefusesDirectoryOfAnotherUserAndLeavesItsMode)
{
    test::TempDirectory temp;
    const auto directory = temp.child ("store");
    ASSERT_TRUE (directory.createDirectory());
    ASSERT_EQ (::chmod (pathOf (directory), 0755), 0);

    if (! giveToAnotherUser (directory))
        GTEST_SKIP() << "needs root to make a directory of another user";

    expectStoreError ([&] { ProtectedStore store (directory); }, "Assistant storage must be an owned directory");
    // Root could change the mode of another user's directory, so finding 0755 here shows that
    // ownership is checked before the mode is tightened.
    EXPECT_EQ (modeOf (directory), 0755u);
}

TEST (ProtectedStoreDirectory, ReplacingItsPathLaterDoesNotRedirectTheStore)
{
    struct Case { const char* name; std::function<juce::File (const test::TempDirectory&)> replacePath; };

    // Each replacement returns the directory that the store's path leads to afterwards.
    const Case cases[] = {
        { "by a symbolic link to another directory",
          [] (const test::TempDirectory& t)
          {
              EXPECT_TRUE (t.child ("elsewhere").createDirectory());
              symlink (t.child ("elsewhere"), t.child ("store"));
              return t.child ("elsewhere");
          } },
        { "by another directory",
          [] (const test::TempDirectory& t)
          {
              EXPECT_TRUE (t.child ("store").createDirectory());
              return t.child ("store");
          } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        test::TempDirectory temp;
        ProtectedStore store (temp.child ("store"));
        store.write ("r", mcp::object ({ { "from", "store" } }));

        // Renaming changes the path and not the directory itself, so a store that holds the
        // directory open keeps working inside "moved". It also frees the old path for the
        // replacement.
        ASSERT_EQ (::rename (pathOf (temp.child ("store")), pathOf (temp.child ("moved"))), 0);
        const auto decoy = c.replacePath (temp);
        // The decoy gets mode 0700 and a valid record, so it would pass the store's checks if the
        // path were looked up again. Reading "store" below can then only come from the directory
        // that was held.
        ASSERT_EQ (::chmod (pathOf (decoy), 0700), 0);
        writeBytes (decoy.getChildFile ("r.private"), "{\"from\": \"decoy\"}");

        EXPECT_EQ (test::jsonText (store.read ("r")), "{\"from\": \"store\"}");
        store.write ("r", mcp::object ({ { "from", "store again" } }));
        // This name exists in neither directory beforehand, so it shows where new files are
        // created, while "r" shows where existing ones are replaced.
        store.write ("fresh", mcp::object ({}));

        EXPECT_EQ (temp.child ("moved/r.private").loadFileAsString(), "{\"from\": \"store again\"}");
        EXPECT_EQ (temp.child ("moved/fresh.private").loadFileAsString(), "{}");
        EXPECT_EQ (decoy.getChildFile ("r.private").loadFileAsString(), "{\"from\": \"decoy\"}");
        EXPECT_FALSE (decoy.getChildFile ("fresh.private").exists());
    }
}

TEST (ProtectedStoreDirectory, EveryCallRechecksTheModeOfTheDirectoryItHolds)
{
    struct Case { const char* name; mode_t mode; };

    // Each mode adds a single group or other bit to 0700, so a check that overlooks one bit fails
    // in its own row. The owner keeps full access, which means the refusal comes from the store
    // and not from the system.
    const Case cases[] = {
        { "0750 group may read", 0750 }, { "0730 group may write", 0730 }, { "0710 group may enter", 0710 },
        { "0705 others may read", 0705 }, { "0703 others may write", 0703 }, { "0701 others may enter", 0701 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        test::TempDirectory temp;
        ProtectedStore store (temp.child ("store"));
        store.write ("r", mcp::object ({ { "kept", true } }));

        ASSERT_EQ (::chmod (pathOf (store.directory), c.mode), 0);

        expectStoreError ([&] { store.read ("r"); }, "Assistant storage must be an owned directory");
        expectStoreError ([&] { store.write ("r", mcp::object ({})); }, "Assistant storage must be an owned directory");

        // With the mode restored, the same store object works again, so a refusal is not
        // remembered. The old content shows that the refused write changed nothing.
        ASSERT_EQ (::chmod (pathOf (store.directory), 0700), 0);
        EXPECT_EQ (test::jsonText (store.read ("r")), "{\"kept\": true}");
        EXPECT_TRUE (pendingFiles (store.directory).isEmpty());
    }
}

TEST (ProtectedStoreDirectory, EveryCallRechecksTheOwnerOfTheDirectoryItHolds)
{
    test::TempDirectory temp;
    ProtectedStore store (temp.child ("store"));
    store.write ("r", mcp::object ({}));

    if (! giveToAnotherUser (store.directory))
        GTEST_SKIP() << "needs root to make a directory of another user";

    // Root can still read and write there whoever the owner is, so the refusal has to come from
    // the store comparing the owner.
    expectStoreError ([&] { store.read ("r"); }, "Assistant storage must be an owned directory");
    expectStoreError ([&] { store.write ("r", mcp::object ({})); }, "Assistant storage must be an owned directory");
    EXPECT_TRUE (pendingFiles (store.directory).isEmpty());
}

//==============================================================================
TEST_F (ProtectedStoreTest, RecordNames)
{
    // Lower-case letters, digits, hyphen and underscore are accepted in any position, even as the
    // whole name.
    for (const auto* name : { "bridge-credential", "a", "chat_history_2", "0", "-", "_" })
    {
        SCOPED_TRACE (name);
        EXPECT_EQ (store.file (name), temp.child ("store").getChildFile (juce::String (name) + ".private"));
    }

    // Dots and slashes would allow paths out of the directory or names like those of the temporary
    // files. The last two names contain letters outside ASCII, which a Unicode-aware letter test
    // would let through.
    const juce::String refused[] = {
        "", "Bridge", "a.b", "a/b", "../x", "..", ".pending-x", "a b", " a", "a\n",
        juce::String::fromUTF8 ("caf\xc3\xa9"), juce::String::fromUTF8 ("\xef\xbd\x81"),
    };

    for (const auto& name : refused)
    {
        SCOPED_TRACE ("\"" + name.toStdString() + "\"");
        // All three calls must check the name themselves. A read that skipped it would return void
        // for most of these names, as for an absent record, instead of throwing.
        expectStoreError ([&] { store.file (name); }, "Invalid protected record name");
        expectStoreError ([&] { store.read (name); }, "Invalid protected record name");
        expectStoreError ([&] { store.write (name, mcp::object ({})); }, "Invalid protected record name");
    }

    EXPECT_TRUE (pendingFiles (store.directory).isEmpty());
}

TEST_F (ProtectedStoreTest, LongNamesHaveNoLimitOfTheStore)
{
    // With ".private" the file name has 308 characters, more than the 255 bytes that common file
    // systems allow. The store leaves that limit to the system.
    const auto name = juce::String::repeatedString ("n", 300);

    EXPECT_EQ (store.file (name).getFileName(), name + ".private");
    EXPECT_TRUE (store.read (name).isVoid()) << "too long for the file system: no such record";
    // The message is the one for a failed rename, not for a failed creation, and the check below
    // shows that the temporary file was removed.
    expectStoreError ([&] { store.write (name, mcp::object ({})); }, "Cannot save protected record");
    EXPECT_TRUE (pendingFiles (store.directory).isEmpty());
}

//==============================================================================
TEST_F (ProtectedStoreTest, AbsentRecordsReadAsNoValue)
{
    struct Case { const char* name; std::function<void (const juce::File&)> prepare; };

    // In all four rows there is no text to parse, so read returns void and does not throw. A link
    // counts as absent here because its target does not exist; a link to an existing file is an
    // error instead.
    const Case cases[] = {
        { "never written", [] (const juce::File&) {} },
        { "empty file", [] (const juce::File& f) { writeBytes (f, ""); } },
        { "directory in its place", [] (const juce::File& f) { f.createDirectory(); } },
        { "dangling symbolic link", [this] (const juce::File& f) { symlink (temp.child ("nowhere"), f); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto f = record ("r");
        c.prepare (f);

        EXPECT_TRUE (store.read ("r").isVoid());

        // Clears the place for the next row, whether a file, a directory or a link is there.
        // Passing false keeps the deletion from following symbolic links.
        f.deleteRecursively (false);
    }
}

TEST_F (ProtectedStoreTest, RecordModes)
{
    struct Case { const char* name; mode_t mode; bool accepted; };

    // The group and other bits decide, and the owner's own bits are free to vary: 0400 and 0700
    // pass, while a single extra bit such as 0601 is refused.
    const Case cases[] = {
        { "0600", 0600, true }, { "0400", 0400, true }, { "0700 (execute bit of the owner)", 0700, true },
        { "0640 group read", 0640, false }, { "0620 group write", 0620, false }, { "0610 group execute", 0610, false },
        { "0604 other read", 0604, false }, { "0602 other write", 0602, false }, { "0601 other execute", 0601, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        writeBytes (record ("r"), "{\"a\": 1}", c.mode);

        if (c.accepted)
            EXPECT_EQ (test::jsonText (store.read ("r")), "{\"a\": 1}");
        else
            expectStoreError ([&] { store.read ("r"); }, "Assistant record permissions must be owner-only");
    }
}

TEST_F (ProtectedStoreTest, RecordOfAnotherUserIsRefused)
{
    writeBytes (record ("r"), "{}");

    if (! giveToAnotherUser (record ("r")))
        GTEST_SKIP() << "needs root to make a file of another user";

    expectStoreError ([&] { store.read ("r"); }, "Assistant record permissions must be owner-only");
}

TEST_F (ProtectedStoreTest, SymbolicLinkToAValidRecordIsNotFollowed)
{
    // The target has mode 0600 and valid content, so the link itself is the one reason left for
    // refusing it.
    writeBytes (temp.child ("outside.private"), "{\"secret\": true}");
    symlink (temp.child ("outside.private"), record ("r"));

    expectStoreError ([&] { store.read ("r"); }, "Cannot open protected record");
}

TEST_F (ProtectedStoreTest, FifoInARecordsPlaceIsRefusedWithoutBlocking)
{
    // Without a non-blocking open, reading a FIFO waits for a writer that never comes.
    ASSERT_EQ (::mkfifo (pathOf (record ("r")), 0600), 0);

    // The FIFO has the right owner and mode 0600, so it is refused for not being a regular file,
    // under the same message as wrong permissions.
    expectStoreError ([&] { store.read ("r"); }, "Assistant record permissions must be owner-only");
}

TEST_F (ProtectedStoreTest, SocketInARecordsPlaceReadsAsNoRecord)
{
    // JUCE's directory test matches a socket's file type bits, so the existence test already
    // passes it over; were it opened, the open itself would fail. Either way nothing is read.
    const auto path = record ("r").getFullPathName();
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The path field of a socket address is short, so a long temporary directory name stops the
    // test here instead of binding to a truncated path. The strict comparison leaves room for the
    // terminating zero.
    ASSERT_LT (static_cast<size_t> (path.getNumBytesAsUTF8()), sizeof (address.sun_path));
    path.copyToUTF8 (address.sun_path, sizeof (address.sun_path));

    const auto socket = ::socket (AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE (socket, 0);
    // Binding is what creates the socket file at the record's path; listening is not needed for it
    // to exist.
    ASSERT_EQ (::bind (socket, reinterpret_cast<const sockaddr*> (&address), sizeof (address)), 0);

    EXPECT_TRUE (store.read ("r").isVoid());
    ::close (socket);
}

TEST_F (ProtectedStoreTest, RecordSizeLimit)
{
    const auto full = arrayOfLength (oneMiB);
    // This text is exactly 1048576 bytes and must be read back whole, which makes the limit
    // inclusive. One byte more is refused below although the JSON is valid.
    writeBytes (record ("full"), test::jsonText (full));
    EXPECT_EQ (test::jsonText (store.read ("full")), test::jsonText (full));

    writeBytes (record ("over"), test::jsonText (arrayOfLength (oneMiB + 1)));
    expectStoreError ([&] { store.read ("over"); }, "Assistant record permissions must be owner-only");

    // Refused by its size before its bytes are looked at.
    writeBytes (record ("junk"), juce::String::repeatedString ("x", oneMiB + 1));
    // This text is not JSON, so parsing it first would have given "Parse error" with -32700. The
    // permissions message shows that the size was checked earlier.
    expectStoreError ([&] { store.read ("junk"); }, "Assistant record permissions must be owner-only");
}

TEST_F (ProtectedStoreTest, RecordTextThatIsNotAcceptedJsonPassesTheParserErrorOn)
{
    struct Case { const char* name; juce::String text; int code; const char* message; };

    // These errors keep the parser's code and message and are not turned into the store's -32030.
    // A lone string is valid JSON, yet it is refused as a record. The last row nests 33 arrays,
    // which is past the depth limit.
    const Case cases[] = {
        { "not JSON", "{\"a\": ", -32700, "Parse error" },
        { "a scalar", "\"text\"", -32700, "Parse error" },
        { "too deep", juce::String::repeatedString ("[", 33) + juce::String::repeatedString ("]", 33),
          -32600, "JSON nesting limit exceeded" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        writeBytes (record ("r"), c.text);
        expectStoreError ([&] { store.read ("r"); }, c.message, c.code);
    }
}

//==============================================================================
TEST_F (ProtectedStoreTest, WriteStoresCompactJsonOwnerOnly)
{
    struct Case { const char* name; juce::var value; const char* text; };

    const Case cases[] = {
        { "object keeps member order", mcp::object ({ { "token", "t" }, { "a", 1 } }), "{\"token\": \"t\", \"a\": 1}" },
        { "empty object", mcp::object ({}), "{}" },
        { "array of mixed values", mcp::array ({ 1, 2.5, juce::var(), true, juce::int64 (10000000000) }),
          "[1, 2.5, null, true, 10000000000]" },
        { "non-ASCII text", mcp::object ({ { "name", juce::String::fromUTF8 ("caf\xc3\xa9") } }),
          "{\"name\": \"caf\\u00e9\"}" },
    };

    // The umask can be read only by setting it, so it is set to 0 for a moment and put back by the
    // next call.
    const auto mask = ::umask (0);
    ::umask (mask);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        store.write ("r", c.value);

        EXPECT_EQ (record ("r").loadFileAsString(), c.text) << "no trailing line feed";
        // The umask can remove bits from 0600 but not add any. With 022 the result stays 0600;
        // with 0277 it would be 0400.
        EXPECT_EQ (modeOf (record ("r")), 0600u & ~mask);
        EXPECT_EQ (test::jsonText (store.read ("r")), test::jsonText (c.value));
    }

    EXPECT_TRUE (pendingFiles (store.directory).isEmpty());
}

TEST_F (ProtectedStoreTest, WriteReplacesTheRecordFileItself)
{
    // A read-only record can still be replaced, because a rename needs write permission on the
    // directory and not on the old file.
    writeBytes (record ("r"), "{\"old\": true}", 0400);
    store.write ("r", mcp::object ({ { "new", true } }));
    EXPECT_EQ (test::jsonText (store.read ("r")), "{\"new\": true}");
    EXPECT_EQ (modeOf (record ("r")) & 077, 0u);

    // A symbolic link in the record's place is replaced, never written through.
    writeBytes (temp.child ("outside"), "{\"untouched\": true}");
    record ("r").deleteFile();
    symlink (temp.child ("outside"), record ("r"));

    store.write ("r", mcp::object ({ { "new", 2 } }));

    // The rename replaced the link itself, so "r" is now a regular file. Had the store opened the
    // path for writing, the new content would have landed in "outside".
    EXPECT_FALSE (record ("r").isSymbolicLink());
    EXPECT_EQ (test::jsonText (store.read ("r")), "{\"new\": 2}");
    EXPECT_EQ (temp.child ("outside").loadFileAsString(), "{\"untouched\": true}");
}

TEST_F (ProtectedStoreTest, WriteSizeLimitComesBeforeTheName)
{
    store.write ("r", arrayOfLength (oneMiB));
    EXPECT_EQ (record ("r").getSize(), oneMiB);

    // The second name is invalid as well, yet it gets the same message about size. The name would
    // be reported first if the order of the checks were swapped.
    for (const auto* name : { "r", "Invalid/Name" })
    {
        SCOPED_TRACE (name);
        expectStoreError ([&] { store.write (name, arrayOfLength (oneMiB + 1)); },
                          "Assistant history is full. Delete history to continue.");
    }

    // The full record from the first write is still in place, so an oversized write does not empty
    // or shorten what was there.
    EXPECT_EQ (record ("r").getSize(), oneMiB);
    EXPECT_TRUE (pendingFiles (store.directory).isEmpty());
}

TEST_F (ProtectedStoreTest, FailedRenameKeepsWhatWasThereAndRemovesTheTemporaryFile)
{
    // A file cannot be renamed onto a directory; keep it non-empty so nothing could replace it.
    ASSERT_TRUE (record ("r").getChildFile ("keep").create().wasOk());

    // The temporary file can be created here and just the rename fails, which is why the message
    // says "save" and not "create".
    expectStoreError ([&] { store.write ("r", mcp::object ({})); }, "Cannot save protected record");

    EXPECT_TRUE (record ("r").getChildFile ("keep").existsAsFile());
    EXPECT_TRUE (pendingFiles (store.directory).isEmpty());
}

TEST_F (ProtectedStoreTest, WriteWithoutItsDirectoryCannotCreateTheRecord)
{
    store.write ("r", mcp::object ({}));
    ASSERT_TRUE (store.directory.deleteRecursively (false));

    // The store still holds the removed directory, but no file can be created in it any more. The
    // write therefore fails on its temporary file, before any rename.
    expectStoreError ([&] { store.write ("r", mcp::object ({})); }, "Cannot create protected record");
}

TEST_F (ProtectedStoreTest, ConcurrentWritersNeverShowAPartialRecord)
{
    constexpr int writers = 4, writesEach = 25;

    // The empty string stands for a void read, since the reader may look before the first write
    // has finished. The other entries are the complete texts of 1000, 2000, 3000 and 4000 bytes,
    // so a cut or mixed record matches none of them.
    std::set<std::string> written { "" };
    for (int w = 0; w < writers; ++w)
        written.insert (test::jsonText (arrayOfLength (1000 * (w + 1))));

    std::atomic<bool> done { false };
    // The reader thread alone fills this, and the main thread looks at it after joining that
    // thread, so it needs no lock.
    std::vector<std::string> seen;

    std::thread reader ([&]
    {
        while (! done)
        {
            // An error thrown here would leave the thread and end the whole test program, so reads
            // must succeed throughout the replacements.
            const auto value = store.read ("r");
            seen.push_back (value.isVoid() ? "" : test::jsonText (value));
        }
    });

    std::vector<std::thread> threads;
    // The loop variable is captured by value because it changes while the threads are running; by
    // reference, the writers could use another writer's length.
    for (int w = 0; w < writers; ++w)
        threads.emplace_back ([&, w]
        {
            for (int i = 0; i < writesEach; ++i)
                store.write ("r", arrayOfLength (1000 * (w + 1)));
        });

    for (auto& t : threads)
        t.join();

    // The flag is set after all writers are joined, so the reader keeps reading for as long as
    // writes go on.
    done = true;
    reader.join();

    for (const auto& text : seen)
        EXPECT_EQ (written.count (text), 1u) << text.substr (0, 40) << "... (" << text.size() << " bytes)";

    // Whichever writer came last, the final record must be one of the complete texts.
    EXPECT_NE (written.count (test::jsonText (store.read ("r"))), 0u);
    EXPECT_TRUE (pendingFiles (store.directory).isEmpty());
}
