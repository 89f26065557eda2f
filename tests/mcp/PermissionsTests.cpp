// The credential store: loading and refusing store files, the exact file it writes, token
// checks, changes whose save fails leaving the list and the file as they were, and readers
// that go on while a change is being written.

#include <McpCore.h>
#include <ErrorOutcome.h>

#include <TempDirectory.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace varnock::mcp
{
    /** Reaches the write hook that Permissions keeps for these tests. */
    struct PermissionsTesting
    {
        // Replaces the hook set before. The assignment takes no lock, so call it while no other
        // thread is changing the store.
        static void beforeEveryWrite (Permissions& store, std::function<void()> hook)
        {
            store.beforeWriteForTesting = std::move (hook);
        }
    };
}

using namespace varnock::mcp;
using varnock::test::outcomeOf;

namespace
{
    // outcomeOf turns a thrown error into its code, a space and its message, and gives "ok" when
    // nothing is thrown. These texts therefore pin both the number and the wording.
    const std::string invalidStoreError = "-32603 Invalid MCP credential store; access is disabled";
    const std::string persistError = "-32603 Cannot persist MCP credentials";
    const std::string createStoreError = "-32603 Cannot create MCP credential store";
    const std::string authenticationError = "-32001 Authentication required";
    const std::string unknownCredentialError = "-32602 Unknown credential";

    // Has the length a digest must have, for records whose token does not matter to the test.
    const juce::String someDigest = juce::String::repeatedString ("a", 64);

    /** One stored record as JSON text, with the given access and digest texts. */
    juce::String record (const juce::String& id, const juce::String& access, const juce::String& digest = "\"" + someDigest + "\"")
    {
        // The arguments are pasted in as raw JSON, so a text value must bring its own quotes:
        // record ("5", "1") stores a number as the identifier, record ("\"x\"", "1") a string.
        return "{\"id\": " + id + ", \"digest\": " + digest + ", \"access\": " + access + "}";
    }

    /** A hand-edited store: two credentials sharing the identifier "dup" and one other. */
    juce::String storeWithDuplicates (const juce::String& firstToken, const juce::String& secondToken)
    {
        // The other credential stands between the two duplicates, so they are at positions 0 and
        // 2, and the labels tell which of them a call reached.
        return "[{\"id\": \"dup\", \"label\": \"first\", \"digest\": \"" + fingerprint (firstToken) + "\", \"access\": 0},"
               " {\"id\": \"other\", \"label\": \"o\", \"digest\": \"" + someDigest + "\", \"access\": 1},"
               " {\"id\": \"dup\", \"label\": \"second\", \"digest\": \"" + fingerprint (secondToken) + "\", \"access\": 0}]";
    }

    /** Caps the size of files this process may write (as a full disk would stop a write part
        way) until the end of the scope; the signal that would end the process is ignored. */
    class FileSizeLimit
    {
    public:
        explicit FileSizeLimit (rlim_t bytes)
        {
            // The signal is ignored before the limit is lowered. In the other order, a write on
            // any thread in between could raise SIGXFSZ, whose default action ends the process.
            // Once it is ignored, a write past the limit fails with an error that the store can
            // report.
            previousHandler = std::signal (SIGXFSZ, SIG_IGN);
            getrlimit (RLIMIT_FSIZE, &previous);
            // Only the soft limit is lowered. A process without privileges cannot raise its hard
            // limit again, so lowering that too would make the destructor's restore fail.
            const rlimit capped { bytes, previous.rlim_max };
            setrlimit (RLIMIT_FSIZE, &capped);
        }

        ~FileSizeLimit()
        {
            // Undone in reverse order, so the signal stays ignored for as long as the low limit
            // applies.
            setrlimit (RLIMIT_FSIZE, &previous);
            std::signal (SIGXFSZ, previousHandler);
        }

    private:
        rlimit previous {};
        void (*previousHandler) (int) = nullptr;
    };

    juce::StringArray idsAndLabels (const juce::Array<Grant>& grants)
    {
        juce::StringArray result;

        for (const auto& grant : grants)
            result.add (grant.id + ":" + grant.label);

        return result;
    }

    /** Every field of every grant, to compare a list with another or with its file. */
    std::vector<std::string> everyField (const juce::Array<Grant>& grants)
    {
        std::vector<std::string> result;

        // One text per grant, in list order, so comparing two results also compares the order.
        // Full access with two folders ends in ":3:advanced:/a|/b".
        for (const auto& grant : grants)
            result.push_back ((grant.id + ":" + grant.label + ":" + grant.digest + ":" + juce::String (static_cast<int> (grant.access)) + ":"
                               + (grant.advanced ? "advanced" : "plain") + ":" + grant.folders.joinIntoString ("|")).toStdString());

        return result;
    }

    // A bound for waits that should end quickly. It only keeps a broken run from hanging, and a
    // passing run does not wait it out.
    constexpr auto generousBound = std::chrono::seconds (30);

    /** Holds every write of a store at its start, with the store's change lock taken, until
        released (at the latest at the end of the scope); later writes then pass. */
    class WriteHold
    {
    public:
        explicit WriteHold (Permissions& store)
        {
            // The capture copies the shared pointer, not this, so the hook stays valid when a
            // later write calls it after the WriteHold has been destroyed.
            PermissionsTesting::beforeEveryWrite (store, [state = state]
            {
                std::unique_lock<std::mutex> guard (state->mutex);
                state->held = true;
                state->changed.notify_all();
                // Waiting gives up the mutex, which lets waitUntilHeld and release take it while
                // the writer is stopped here. As released is not set back, later writes find it
                // true and pass straight through.
                state->changed.wait (guard, [&] { return state->released; });
            });
        }

        // Releasing here as well means that a test which leaves early through a failed ASSERT does
        // not leave the writing thread stuck.
        ~WriteHold() { release(); }

        /** True once a write has reached the hold (within the bound). */
        bool waitUntilHeld()
        {
            std::unique_lock<std::mutex> guard (state->mutex);
            // held stays true once set, so this also succeeds when the write arrived before the
            // call.
            return state->changed.wait_for (guard, generousBound, [this] { return state->held; });
        }

        void release()
        {
            const std::lock_guard<std::mutex> guard (state->mutex);
            // Changed under the mutex, so a writer that has just tested the predicate but is not
            // yet asleep cannot miss the notification.
            state->released = true;
            state->changed.notify_all();
        }

    private:
        // Shared with the hook, which the store keeps after this object has gone.
        struct State
        {
            std::mutex mutex;
            std::condition_variable changed;
            // Both flags are guarded by mutex and go only from false to true, so one WriteHold
            // stops writes a single time.
            bool held = false, released = false;
        };

        std::shared_ptr<State> state = std::make_shared<State>();
    };
}

//==============================================================================
class CredentialStore : public ::testing::Test
{
protected:
    // Two folders deep below the temporary directory, so a test can leave the folders missing or
    // put a file in the place of one.
    juce::File storeFile() const { return temp.child ("config/mcp/credentials.json"); }

    // Loading happens in the constructor, so an invalid file makes this call throw and no store
    // comes back.
    std::unique_ptr<Permissions> openStore() const { return std::make_unique<Permissions> (storeFile()); }

    std::unique_ptr<Permissions> storeHolding (const juce::String& text) const
    {
        // create() makes the missing parent folders, which the write on the next line needs. An
        // existing file is replaced, so a test may call this repeatedly.
        storeFile().create();
        storeFile().replaceWithText (text);
        return openStore();
    }

    /** Puts a non-empty directory where the store file is, so that the next save cannot
        replace it (an empty directory would simply be renamed over). */
    void blockTheStoreFile() const
    {
        // A failed ASSERT leaves only this helper, not the test that called it. The file must go
        // first, because a path cannot be a file and a directory at once.
        ASSERT_TRUE (storeFile().deleteFile());
        ASSERT_TRUE (storeFile().getChildFile ("occupant").create());
    }

    varnock::test::TempDirectory temp;
};

TEST_F (CredentialStore, WithoutAFileItIsEmptyAndTheFirstCreateWritesIt)
{
    auto store = openStore();
    EXPECT_TRUE (store->list().isEmpty());
    EXPECT_EQ (outcomeOf ([&] { store->authenticate (secureToken()); }), authenticationError);
    // Opening, listing and a refused authenticate must all leave the disk alone; the file first
    // appears with a change.
    EXPECT_FALSE (storeFile().exists());

    const auto issued = store->create ("Editor", Access::edit, true, { "/home/me/project" });

    EXPECT_TRUE (storeFile().existsAsFile()) << "missing folders are created";
    EXPECT_EQ (issued.token.length(), 64);
    EXPECT_TRUE (issued.token.containsOnly ("0123456789abcdef"));
    EXPECT_EQ (issued.grant.id.length(), 32);
    EXPECT_TRUE (issued.grant.id.containsOnly ("0123456789abcdef"));
    // The grant carries only the digest of the token. The token itself is handed out in this one
    // result, so a caller who loses it has to rotate.
    EXPECT_EQ (issued.grant.digest, fingerprint (issued.token));
    EXPECT_EQ (issued.grant.label, "Editor");
    EXPECT_EQ (issued.grant.access, Access::edit);
    EXPECT_TRUE (issued.grant.advanced);
    EXPECT_EQ (issued.grant.folders, juce::StringArray ("/home/me/project"));

    const auto found = store->authenticate (issued.token);
    EXPECT_EQ (found.id, issued.grant.id);
    EXPECT_EQ (found.digest, issued.grant.digest);

    // A second store on the same path knows only what the file holds, so this checks the save and
    // not the first store's memory.
    const Permissions reopened (storeFile());
    EXPECT_EQ (reopened.authenticate (issued.token).id, issued.grant.id);
}

TEST_F (CredentialStore, WritesTheExactFileLayout)
{
    auto store = openStore();
    // One folder has a parent step in it and the other is relative. Both must reach the file as
    // given, neither normalised nor made absolute.
    const auto first = store->create ("Editor", Access::edit, false, { "/a/../b", "rel" });
    const auto second = store->create ("", Access::full, true, {});

    // The numbers of Access are part of the file format: edit is stored as 1 and full as 3, so
    // renumbering the enumerators would change what existing files grant. The file ends at the
    // closing bracket, without a line break.
    const juce::String expected =
        "[\r\n"
        "  {\r\n"
        "    \"id\": \"" + first.grant.id + "\",\r\n"
        "    \"label\": \"Editor\",\r\n"
        "    \"digest\": \"" + first.grant.digest + "\",\r\n"
        "    \"access\": 1,\r\n"
        "    \"advanced\": false,\r\n"
        "    \"folders\": [\r\n"
        "      \"/a/../b\",\r\n"
        "      \"rel\"\r\n"
        "    ]\r\n"
        "  },\r\n"
        "  {\r\n"
        "    \"id\": \"" + second.grant.id + "\",\r\n"
        "    \"label\": \"\",\r\n"
        "    \"digest\": \"" + second.grant.digest + "\",\r\n"
        "    \"access\": 3,\r\n"
        "    \"advanced\": true,\r\n"
        "    \"folders\": []\r\n"
        "  }\r\n"
        "]";

    EXPECT_EQ (storeFile().loadFileAsString().toStdString(), expected.toStdString());
    EXPECT_FALSE (storeFile().loadFileAsString().contains (first.token)) << "tokens are never written";
}

// JUCE's writer would put U+0007 in the file as "\a", which the store's strict reader refuses:
// the whole store would be lost at the next start.
TEST_F (CredentialStore, EveryControlCharacterInALabelSurvivesTheFile)
{
    // Starts at 1 because a zero character would end the String, which leaves 31 characters in the
    // label.
    juce::String label;

    for (juce::juce_wchar c = 1; c < 32; ++c)
        label += juce::String::charToString (c);

    // The store is a temporary that is gone after this statement, so the label checked below can
    // only have come from the file.
    const auto issued = openStore()->create (label, Access::edit, false, {});

    const Permissions reopened (storeFile());
    EXPECT_EQ (reopened.authenticate (issued.token).label, label);
}

TEST_F (CredentialStore, RefusesInvalidFilesWhole)
{
    struct Case { const char* name; juce::String text; };

    // A record that would load on its own. Placed beside a bad one, it shows that one bad element
    // refuses the whole file and is not merely skipped.
    const auto valid = record ("\"ok\"", "1");

    // The access cases guard against conversion. 4294967297 is 2 to the power 32 plus 1 and would
    // become 1, a valid level, if cut to 32 bits; 2.0 is whole but is not written as an integer;
    // "2" and true could be turned into numbers. Digests of 63 and 65 characters lie on either
    // side of the required 64. The 100000 brackets must give the ordinary error and not exhaust
    // the stack.
    const Case cases[] = {
        { "empty file", "" },
        { "blank file", "  \r\n" },
        { "not JSON", "credentials" },
        { "an object", "{\"id\": \"x\"}" },
        { "a scalar", "3" },
        { "unfinished array", "[" + valid },
        { "an element that is not an object", "[" + valid + ", 7]" },
        { "an element that is an array", "[" + valid + ", []]" },
        { "id is a number", "[" + record ("5", "1") + "]" },
        { "id is absent", "[{\"digest\": \"" + someDigest + "\", \"access\": 1}]" },
        { "digest of 63 characters", "[" + record ("\"x\"", "1", "\"" + someDigest.dropLastCharacters (1) + "\"") + "]" },
        { "digest of 65 characters", "[" + record ("\"x\"", "1", "\"" + someDigest + "b\"") + "]" },
        { "digest absent", "[{\"id\": \"x\", \"access\": 1}]" },
        { "access 4", "[" + record ("\"x\"", "4") + "]" },
        { "access -1", "[" + record ("\"x\"", "-1") + "]" },
        { "access 2.5", "[" + record ("\"x\"", "2.5") + "]" },
        { "access 2.0", "[" + record ("\"x\"", "2.0") + "]" },
        { "access as a string", "[" + record ("\"x\"", "\"2\"") + "]" },
        { "access true", "[" + record ("\"x\"", "true") + "]" },
        { "access absent", "[{\"id\": \"x\", \"digest\": \"" + someDigest + "\"}]" },
        { "access beyond 32 bits", "[" + record ("\"x\"", "4294967297") + "]" },
        { "access beyond 64 bits", "[" + record ("\"x\"", "99999999999999999999999") + "]" },
        { "the bad element is last", "[" + valid + ", " + valid + ", " + record ("\"x\"", "9") + "]" },
        { "nested far too deep", juce::String::repeatedString ("[", 100000) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (outcomeOf ([&] { storeHolding (c.text); }), invalidStoreError);
    }
}

TEST_F (CredentialStore, RefusesAFileThatIsNotWellFormedUtf8)
{
    // JUCE's own reading let the overlong NUL through, and the store loaded as empty.
    for (const auto& bytes : { std::string ("[]\xc0\x80"), std::string ("[\xed\xa0\x80]"), std::string ("[]\0", 3) })
    {
        storeFile().create();
        // Written as raw data, because going through a String could change the bytes under test:
        // an overlong NUL, an encoded surrogate and, with its length given explicitly, a real NUL
        // after a complete array.
        ASSERT_TRUE (storeFile().replaceWithData (bytes.data(), bytes.size()));
        EXPECT_EQ (outcomeOf ([&] { openStore(); }), invalidStoreError);
    }
}

TEST_F (CredentialStore, LoadsLenientFieldsAsText)
{
    const auto token = secureToken();
    // Only id, digest and access are strict. The first record leaves out everything else, the
    // second has its keys in another order with values of other types and an unknown key, and the
    // third has a text where the folders should be an array.
    const auto store = storeHolding (
        "[{\"id\": \"bare\", \"digest\": \"" + someDigest + "\", \"access\": 0},"
        " {\"extra\": {\"kept\": false}, \"folders\": [\"/p\", 5, true], \"advanced\": 1, \"label\": 42,"
        " \"access\": 3, \"digest\": \"" + fingerprint (token) + "\", \"id\": \"shuffled\"},"
        " {\"id\": \"odd\", \"digest\": \"" + someDigest + "\", \"access\": 2, \"folders\": \"/not/an/array\"}]");

    const auto grants = store->list();
    ASSERT_EQ (grants.size(), 3);

    EXPECT_EQ (grants[0].label, "");
    EXPECT_FALSE (grants[0].advanced);
    EXPECT_TRUE (grants[0].folders.isEmpty());

    EXPECT_EQ (grants[1].label, "42");
    EXPECT_TRUE (grants[1].advanced);
    EXPECT_EQ (grants[1].access, Access::full);
    // Folder entries are taken as text, so the number 5 becomes "5" and true becomes "1", which is
    // how JUCE turns a boolean into a string.
    EXPECT_EQ (grants[1].folders, juce::StringArray ("/p", "5", "1"));
    EXPECT_EQ (store->authenticate (token).id, "shuffled");

    EXPECT_TRUE (grants[2].folders.isEmpty()) << "folders that are not an array give none";
}

TEST_F (CredentialStore, OtherKeysAndOtherLayoutsAreRewrittenOnTheNextSave)
{
    auto store = storeHolding ("[{\"id\":\"x\",\"extra\":1,\"digest\":\"" + someDigest + "\",\"access\":2}]");

    // Revoking an identifier that is not there still saves, which makes it a way to force a
    // rewrite without changing any grant.
    store->revoke ("unknown");

    const auto text = storeFile().loadFileAsString();
    // Only known fields are held in memory, so an unknown key is lost at the next save and absent
    // optional fields are written with their defaults.
    EXPECT_FALSE (text.contains ("extra"));
    EXPECT_EQ (text.toStdString(), ("[\r\n  {\r\n    \"id\": \"x\",\r\n    \"label\": \"\",\r\n    \"digest\": \"" + someDigest
                                    + "\",\r\n    \"access\": 2,\r\n    \"advanced\": false,\r\n    \"folders\": []\r\n  }\r\n]").toStdString());
}

//==============================================================================
TEST_F (CredentialStore, AStoreLargerThanOneMebibyteStillLoads)
{
    // About 5,000 credentials: more than a client message may hold, but the store is our own file.
    const auto token = secureToken();
    // Each record takes about 270 bytes, 150 of them the label and 64 the digest, so 5000 of them
    // come to roughly 1.35 million.
    juce::StringArray records;

    for (int i = 0; i < 5000; ++i)
        records.add ("{\"id\": \"id" + juce::String (i) + "\", \"label\": \"" + juce::String::repeatedString ("l", 150)
                     + "\", \"digest\": \"" + (i == 4999 ? fingerprint (token) : someDigest) + "\", \"access\": 1}");

    const auto text = "[" + records.joinIntoString (",") + "]";
    // Checks the premise: if the payload limit were raised above this text, the test would no
    // longer show that the store is exempt from it.
    ASSERT_GT (text.getNumBytesAsUTF8(), (size_t) limits::payloadBytes);

    const auto store = storeHolding (text);
    EXPECT_EQ (store->list().size(), 5000);
    // The matching digest is in the last record, so finding it shows that the list was read to its
    // end.
    EXPECT_EQ (store->authenticate (token).id, "id4999");
}

TEST_F (CredentialStore, AuthenticateRefusesEveryMismatchAlike)
{
    auto store = openStore();
    const auto token = store->create ("t", Access::readOnly, false, {}).token;

    struct Case { const char* name; juce::String token; };

    // Each entry differs from the real token in one way. The line breaks replace a character, so
    // the length stays 64 and a check of length alone would let them through. The accented letter
    // also keeps 64 characters but makes 65 bytes. The digest entry shows that what the store file
    // contains cannot be used as a token.
    const Case cases[] = {
        { "empty", "" },
        { "63 characters", token.dropLastCharacters (1) },
        { "65 characters", token + "0" },
        { "a line feed inside 64 characters", token.replaceSection (10, 1, "\n") },
        { "a carriage return inside 64 characters", token.replaceSection (63, 1, "\r") },
        { "the token in upper case", token.toUpperCase() },
        { "another token", secureToken() },
        { "the digest instead of the token", fingerprint (token) },
        { "64 characters, some beyond ASCII", token.replaceSection (0, 1, juce::String::fromUTF8 ("\xc3\xa9")) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (outcomeOf ([&] { store->authenticate (c.token); }), authenticationError);
    }

    // The real token still works after all the refusals, so those came from the tokens presented
    // and not from a store that had stopped accepting any.
    EXPECT_EQ (outcomeOf ([&] { store->authenticate (token); }), "ok");
}

TEST_F (CredentialStore, TheFirstMatchingCredentialWins)
{
    const auto token = secureToken();
    // Both records named "dup" hold the digest of the same token, so only their order in the file
    // can decide which one is returned.
    const auto store = storeHolding (storeWithDuplicates (token, token));
    EXPECT_EQ (store->authenticate (token).label, "first");
}

TEST_F (CredentialStore, RotateReplacesOnlyTheToken)
{
    auto store = openStore();
    const auto issued = store->create ("Editor", Access::extended, true, { "/x" });

    // The grant keeps its identifier and settings. Only the digest changes, so the old token stops
    // working as soon as this returns.
    const auto newToken = store->rotate (issued.grant.id);

    EXPECT_EQ (outcomeOf ([&] { store->authenticate (issued.token); }), authenticationError);
    const auto grant = store->authenticate (newToken);
    EXPECT_EQ (grant.id, issued.grant.id);
    EXPECT_EQ (grant.label, "Editor");
    EXPECT_EQ (grant.access, Access::extended);
    EXPECT_TRUE (grant.advanced);
    EXPECT_EQ (grant.folders, juce::StringArray ("/x"));
    EXPECT_EQ (grant.digest, fingerprint (newToken));
    EXPECT_EQ (Permissions (storeFile()).authenticate (newToken).id, issued.grant.id) << "saved";
}

TEST_F (CredentialStore, UpdateReplacesProfileFlagAndFolders)
{
    auto store = openStore();
    const auto issued = store->create ("Editor", Access::readOnly, false, {});

    // Access, flag and folders are replaced together, so a caller who wants to change one must
    // pass the others again. The token is untouched and still finds the grant below.
    store->update (issued.grant.id, Access::full, true, { "/a", "/b" });

    const auto grant = store->authenticate (issued.token);
    EXPECT_EQ (grant.id, issued.grant.id);
    EXPECT_EQ (grant.label, "Editor");
    EXPECT_EQ (grant.digest, issued.grant.digest);
    EXPECT_EQ (grant.access, Access::full);
    EXPECT_TRUE (grant.advanced);
    EXPECT_EQ (grant.folders, juce::StringArray ("/a", "/b"));
    EXPECT_EQ (Permissions (storeFile()).list()[0].access, Access::full) << "saved";
}

TEST_F (CredentialStore, UnknownIdentifiers)
{
    auto store = openStore();
    store->create ("Editor", Access::readOnly, false, {});

    // update and rotate need a grant to act on and report its absence. revoke accepts an unknown
    // identifier because the state it is asked for already holds.
    EXPECT_EQ (outcomeOf ([&] { store->update ("nope", Access::full, true, {}); }), unknownCredentialError);
    EXPECT_EQ (outcomeOf ([&] { store->rotate ("nope"); }), unknownCredentialError);
    EXPECT_EQ (outcomeOf ([&] { store->revoke ("nope"); }), "ok");
    EXPECT_EQ (store->list().size(), 1);
}

TEST_F (CredentialStore, DuplicateIdentifiersChangeFirstRevokeAll)
{
    const auto firstToken = secureToken();
    const auto secondToken = secureToken();
    auto store = storeHolding (storeWithDuplicates (firstToken, secondToken));

    // Both calls act on the first "dup" only: its access becomes edit and its token stops working,
    // while the second keeps readOnly and its own token.
    store->update ("dup", Access::edit, false, {});
    store->rotate ("dup");

    const auto grants = store->list();
    EXPECT_EQ (grants[0].access, Access::edit);
    EXPECT_EQ (grants[2].access, Access::readOnly);
    EXPECT_EQ (outcomeOf ([&] { store->authenticate (firstToken); }), authenticationError);
    EXPECT_EQ (store->authenticate (secondToken).label, "second");

    // Revoking removes every grant with the identifier. Stopping at the first would leave the
    // second token working after its identifier had been revoked.
    store->revoke ("dup");
    EXPECT_EQ (idsAndLabels (store->list()), juce::StringArray ("other:o"));
    EXPECT_EQ (idsAndLabels (Permissions (storeFile()).list()), juce::StringArray ("other:o"));
}

//==============================================================================
TEST_F (CredentialStore, AStorePathThatIsADirectoryLoadsEmptyAndCannotBeSaved)
{
    // A directory at the store path counts as no store at all when loading, so the trouble shows
    // only at the first save.
    ASSERT_TRUE (storeFile().getChildFile ("occupant").create());
    auto store = openStore();
    EXPECT_TRUE (store->list().isEmpty());

    EXPECT_EQ (outcomeOf ([&] { store->create ("Editor", Access::edit, false, {}); }), persistError);
    EXPECT_TRUE (store->list().isEmpty()) << "the failed create is taken back";
    // The one child is the directory standing at the store path; a temporary file left by the
    // failed save would make it two.
    EXPECT_EQ (storeFile().getParentDirectory().getNumberOfChildFiles (juce::File::findFilesAndDirectories), 1)
        << "no temporary file is left behind";
}

TEST_F (CredentialStore, AFolderThatCannotBeCreated)
{
    // A plain file takes the name of the folder above the store, so making the folders fails
    // before any writing starts. That has an error of its own, distinct from a failed save.
    ASSERT_TRUE (temp.child ("config").replaceWithText ("a file where a folder should be"));
    auto store = openStore();

    EXPECT_EQ (outcomeOf ([&] { store->create ("Editor", Access::edit, false, {}); }), createStoreError);
    EXPECT_TRUE (store->list().isEmpty());
}

TEST_F (CredentialStore, FailedSavesLeaveTheListAsItWas)
{
    auto store = openStore();
    const auto kept = store->create ("kept", Access::edit, false, { "/k" });
    const auto other = store->create ("other", Access::readOnly, false, {});
    // Blocked only after both creates, which need to save. The open store goes on with the list in
    // its memory.
    blockTheStoreFile();

    struct Case { const char* name; std::function<void()> change; };

    // The cases share one store and run in turn, so a change that was not fully taken back would
    // also spoil the checks of the cases after it. Even the revoke that finds nothing fails,
    // because it still tries to save.
    const Case cases[] = {
        { "create", [&] { store->create ("new", Access::full, true, {}); } },
        { "update", [&] { store->update (kept.grant.id, Access::full, true, { "/" }); } },
        { "rotate", [&] { store->rotate (kept.grant.id); } },
        { "revoke", [&] { store->revoke (kept.grant.id); } },
        { "revoke of an unknown identifier", [&] { store->revoke ("unknown"); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (outcomeOf (c.change), persistError);

        EXPECT_EQ (idsAndLabels (store->list()), juce::StringArray (kept.grant.id + ":kept", other.grant.id + ":other"));
        // The old token must still be accepted after the failed rotate; otherwise the caller would
        // have lost it without receiving a new one.
        const auto grant = store->authenticate (kept.token);
        EXPECT_EQ (grant.access, Access::edit);
        EXPECT_FALSE (grant.advanced);
        EXPECT_EQ (grant.folders, juce::StringArray ("/k"));
    }
}

TEST_F (CredentialStore, AWriteCutShortIsAFailedSave)
{
    auto store = openStore();
    store->create ("kept", Access::edit, false, {});
    const auto before = storeFile().loadFileAsString();

    {
        // The limit leaves 100 bytes beyond the current file, while the new label alone has 5500
        // characters (500 times 11). The write therefore begins and fails part way.
        const FileSizeLimit limit ((rlim_t) before.getNumBytesAsUTF8() + 100);
        EXPECT_EQ (outcomeOf ([&] { store->create (juce::String::repeatedString ("long label ", 500), Access::full, true, {}); }),
                   persistError);
    }

    EXPECT_EQ (store->list().size(), 1);
    EXPECT_EQ (storeFile().loadFileAsString(), before) << "the store file is not replaced by a partial one";
    EXPECT_EQ (Permissions (storeFile()).list().size(), 1);
}

//==============================================================================
TEST_F (CredentialStore, ConcurrentCallersAreSerialised)
{
    auto store = openStore();
    const auto first = store->create ("first", Access::readOnly, false, {});

    // Sized before the threads start. Each thread then writes only its own element, and the vector
    // does not reallocate, so no lock is needed.
    std::vector<juce::String> tokens (4);
    std::vector<std::thread> threads;

    // The index is captured by value because the loop goes on changing it while the threads run.
    for (size_t i = 0; i < tokens.size(); ++i)
        threads.emplace_back ([&, i]
        {
            tokens[i] = store->create ("worker", Access::edit, false, {}).token;
            store->save();

            for (int n = 0; n < 20; ++n)
                store->authenticate (first.token);
        });

    for (auto& thread : threads)
        thread.join();

    const Permissions reopened (storeFile());
    // The first grant and one from each of the four threads. A save that wrote an older list over
    // a newer one would lose some of them.
    EXPECT_EQ (reopened.list().size(), 5);

    for (const auto& token : tokens)
        EXPECT_EQ (reopened.authenticate (token).label, "worker");
}

// A write used to hold the lock that authenticate takes for every request, so one slow disk
// stalled every client. Each change is held in its write here while another thread reads.
TEST_F (CredentialStore, ReadersGoOnWhileAChangeIsBeingWrittenAndSeeItOnlyAfterwards)
{
    auto store = openStore();
    store->create ("bystander", Access::readOnly, false, {});

    struct Case
    {
        const char* name;
        std::function<void (const IssuedCredential&)> change;
        bool changesTheList;
        // The outcome of presenting the target's original token once the change has returned.
        std::string targetAfterwards;
    };

    // save goes through the same write with an unchanged list, so readers must not wait for it
    // either, though there is nothing new to see afterwards.
    const Case cases[] = {
        { "create", [&] (const IssuedCredential&) { store->create ("new", Access::full, true, {}); }, true, "ok" },
        { "update", [&] (const IssuedCredential& target) { store->update (target.grant.id, Access::full, true, { "/u" }); }, true, "ok" },
        { "rotate", [&] (const IssuedCredential& target) { store->rotate (target.grant.id); }, true, authenticationError },
        { "revoke", [&] (const IssuedCredential& target) { store->revoke (target.grant.id); }, true, authenticationError },
        { "save", [&] (const IssuedCredential&) { store->save(); }, false, "ok" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Created before the hold is set up, since its own write would be stopped too. From the
        // second case on, the hook of the previous hold is still installed, but it has been
        // released and lets this write pass.
        const auto target = store->create ("target", Access::edit, false, {});
        const auto before = everyField (store->list());
        // Both futures are declared outside the scope of the hold on purpose. A future from
        // std::async waits for its task when destroyed, so if an ASSERT returns early, the hold
        // must go first and release the writer. Declared after it in the same scope, they would
        // wait for a write that nothing releases.
        std::future<void> change;
        std::future<std::pair<std::string, std::vector<std::string>>> reading;

        {
            WriteHold hold (*store);
            // Runs on its own thread because the call stays blocked in the hook until the hold
            // ends.
            change = std::async (std::launch::async, [&] { c.change (target); });
            ASSERT_TRUE (hold.waitUntilHeld());

            // The reads also have their own thread, so that a reader stuck behind the write shows
            // as a failed bounded wait and not as a test that hangs.
            reading = std::async (std::launch::async, [&]
            {
                return std::make_pair (outcomeOf ([&] { store->authenticate (target.token); }), everyField (store->list()));
            });

            ASSERT_EQ (reading.wait_for (generousBound), std::future_status::ready) << "a reader waited for the write";
        }

        // Waits for the released write to finish and rethrows anything the change threw, so the
        // checks below see the completed change.
        change.get();
        const auto [outcomeWhileHeld, listWhileHeld] = reading.get();
        EXPECT_EQ (outcomeWhileHeld, "ok");
        EXPECT_EQ (listWhileHeld, before) << "the change is not seen before it is written";
        EXPECT_EQ (everyField (store->list()) != before, c.changesTheList);
        EXPECT_EQ (outcomeOf ([&] { store->authenticate (target.token); }), c.targetAfterwards);
        // What readers get from memory must be what a restart would load from the file.
        EXPECT_EQ (everyField (store->list()), everyField (Permissions (storeFile()).list()));
    }
}

TEST_F (CredentialStore, ConcurrentChangesKeepTheListAndTheFileEqual)
{
    auto store = openStore();
    const auto first = store->create ("first", Access::readOnly, false, {});
    std::vector<std::string> expected { first.grant.id.toStdString() };
    std::vector<std::string> outcomes (4);
    // Guards only the list of expected identifiers, to which all four workers append; the store is
    // left to do its own locking.
    std::mutex expectedLock;
    std::vector<std::thread> threads;
    std::atomic<bool> changing { true };
    std::atomic<int> readerFailures { 0 };

    for (size_t i = 0; i < outcomes.size(); ++i)
        threads.emplace_back ([&, i]
        {
            // An exception that leaves a std::thread ends the process, so each worker's errors are
            // turned into text and checked after the join.
            outcomes[i] = outcomeOf ([&]
            {
                for (int round = 0; round < 15; ++round)
                {
                    // Each round creates two grants and revokes one, so 4 workers with 15 rounds
                    // add 60 to the first grant, and 61 should remain.
                    const auto revoked = store->create ("revoked", Access::edit, false, {});
                    const auto kept = store->create ("kept", Access::edit, false, {});
                    store->update (kept.grant.id, Access::extended, true, { "/r" + juce::String (round) });
                    store->rotate (kept.grant.id);
                    store->revoke (revoked.grant.id);
                    store->save();

                    const std::lock_guard<std::mutex> guard (expectedLock);
                    expected.push_back (kept.grant.id.toStdString());
                }
            });
        });

    // Reads a grant that no worker touches, so each lookup must find it however many lists are
    // swapped in meanwhile.
    std::thread reader ([&]
    {
        while (changing)
            if (store->authenticate (first.token).id != first.grant.id)
                ++readerFailures;
    });

    for (auto& thread : threads)
        thread.join();

    // Set only after the workers have been joined, so the reader covers all of their changes, and
    // before its own join, which would otherwise wait forever.
    changing = false;
    reader.join();

    std::vector<std::string> ids;

    for (const auto& grant : store->list())
        ids.push_back (grant.id.toStdString());

    // The workers record identifiers in the order they finish a round, which need not be the order
    // of creation in the store, so both sides are sorted.
    std::sort (expected.begin(), expected.end());
    std::sort (ids.begin(), ids.end());
    EXPECT_EQ (outcomes, std::vector<std::string> (4, "ok"));
    EXPECT_EQ (ids, expected) << "every create and every revoke took effect";
    EXPECT_EQ (everyField (store->list()), everyField (Permissions (storeFile()).list()));
    EXPECT_EQ (readerFailures, 0);
}

// Changes that fail at once must not undo one another: each leaves the list as it was, and
// no reader ever sees one of them.
TEST_F (CredentialStore, ConcurrentFailedChangesLeaveTheListAsItWas)
{
    auto store = openStore();
    const auto kept = store->create ("kept", Access::edit, false, { "/k" });
    const auto before = everyField (store->list());
    // Kept along with the list, because a failed save must leave the bytes on disk alone as well
    // as the grants in memory.
    const auto fileBefore = storeFile().loadFileAsString();

    // A write that a full disk stops fails at once; a store file that cannot be replaced
    // would be retried by JUCE for half a second each time.
    auto limit = std::make_unique<FileSizeLimit> ((rlim_t) 1);
    std::vector<std::thread> threads;
    std::atomic<bool> changing { true };
    std::atomic<int> otherOutcomes { 0 }, changesSeen { 0 };

    for (int i = 0; i < 4; ++i)
        threads.emplace_back ([&]
        {
            // The captures are references, which is sound because the threads are joined before
            // store and kept go out of scope.
            const std::function<void()> changes[] = {
                [&] { store->create ("new", Access::full, true, {}); },
                [&] { store->update (kept.grant.id, Access::full, true, { "/" }); },
                [&] { store->rotate (kept.grant.id); },
                [&] { store->revoke (kept.grant.id); },
            };

            // 160 attempts in all, and each must fail in the save. Any other outcome is counted:
            // "ok" would mean a write got through, and an unknown credential would mean that a
            // thread saw another's unsaved revoke.
            for (int round = 0; round < 10; ++round)
                for (const auto& change : changes)
                    if (outcomeOf (change) != persistError)
                        ++otherOutcomes;
        });

    std::thread reader ([&]
    {
        // Compares the whole list again and again while changes are failing, since one that was
        // published and then taken back would not show in a check at the end.
        while (changing)
            if (everyField (store->list()) != before || store->authenticate (kept.token).id != kept.grant.id)
                ++changesSeen;
    });

    for (auto& thread : threads)
        thread.join();

    changing = false;
    reader.join();
    // The limit of 1 byte stops even an empty list, whose text [] takes two, so it has to be
    // lifted before the revoke below can save.
    limit.reset();

    EXPECT_EQ (otherOutcomes, 0);
    EXPECT_EQ (changesSeen, 0) << "a failed change was seen";
    EXPECT_EQ (everyField (store->list()), before);
    EXPECT_EQ (storeFile().loadFileAsString(), fileBefore);

    // The store must still work after the failures: the same revoke that failed throughout now
    // succeeds and reaches the file.
    store->revoke (kept.grant.id);
    EXPECT_TRUE (store->list().isEmpty());
    EXPECT_TRUE (Permissions (storeFile()).list().isEmpty());
}

// Readers keep the listing they saw last; a token revoked or rotated must still be refused
// by the very next call on every thread, including threads that read it just before.
TEST_F (CredentialStore, ARevokedOrRotatedTokenIsRefusedOnEveryThreadOnceTheChangeReturns)
{
    auto store = openStore();
    store->create ("bystander", Access::readOnly, false, {});

    struct Case
    {
        const char* name;
        std::function<juce::String (const IssuedCredential&)> change; // returns the new token, if any
    };

    // revoke has no new token to give, so its case returns an empty String, and the last check of
    // the loop is skipped for it.
    const Case cases[] = {
        { "revoke", [&] (const IssuedCredential& target) { store->revoke (target.grant.id); return juce::String(); } },
        { "rotate", [&] (const IssuedCredential& target) { return store->rotate (target.grant.id); } },
    };

    constexpr int readerCount = 4;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto target = store->create ("target", Access::edit, false, {});
        std::atomic<int> readersReady { 0 };
        std::atomic<bool> changed { false };
        std::vector<std::future<std::pair<std::string, bool>>> afterwards;

        for (int i = 0; i < readerCount; ++i)
            afterwards.push_back (std::async (std::launch::async, [&]
            {
                // Each reader looks the token up once before reporting ready, so it has already
                // seen a listing in which the token is valid.
                const auto before = outcomeOf ([&] { store->authenticate (target.token); });
                ++readersReady;

                // Results are ignored here, since either answer is right while the change is under
                // way. The loop keeps the readers busy up to the moment it returns.
                while (! changed.load())
                    outcomeOf ([&] { store->authenticate (target.token); });

                // Returning true with the marked text makes both checks below fail, and the
                // message shows that the token was refused too early.
                if (before != "ok")
                    return std::make_pair ("before: " + before, true);

                return std::make_pair (outcomeOf ([&] { store->authenticate (target.token); }), store->accepts (target.grant.digest));
            }));

        const auto deadline = std::chrono::steady_clock::now() + generousBound;

        // The change must not start until every reader has read the old listing; otherwise a
        // thread that first looks afterwards would prove nothing about a kept one.
        while (readersReady.load() < readerCount && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();

        ASSERT_EQ (readersReady.load(), readerCount);
        const auto newToken = c.change (target);
        // Set only after the change has returned. A reader that loads true therefore makes its
        // final calls after the change, where an old answer can no longer be excused by timing.
        changed = true;

        for (auto& reader : afterwards)
        {
            const auto [outcome, accepted] = reader.get();
            EXPECT_EQ (outcome, authenticationError);
            // accepts asks by digest and not by token, so this second route to the listing must
            // have dropped the old entry as well.
            EXPECT_FALSE (accepted) << "the old digest is still listed";
        }

        if (newToken.isNotEmpty())
        {
            EXPECT_EQ (store->authenticate (newToken).id, target.grant.id);
        }
    }
}
