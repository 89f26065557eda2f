// Access profiles and grants: capability sets per profile, path approval against a real
// directory tree with symbolic links, and the request context's checks and accumulators.

#include <AccessInternal.h>
#include <ErrorOutcome.h>

#include <TempDirectory.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <limits>
#include <thread>

using namespace varnock::mcp;
using varnock::test::outcomeOf;

namespace
{
    // Leaves id, label and digest empty, because the checks under test depend on the access level,
    // the advanced switch and the folders.
    Grant grantOf (Access access, bool advanced, juce::StringArray folders = {})
    {
        Grant grant;
        grant.access = access;
        grant.advanced = advanced;
        grant.folders = std::move (folders);
        return grant;
    }

    // A deadline no clock reading can pass, for contexts in which only cancellation or the grant
    // should matter.
    constexpr auto never = std::numeric_limits<double>::infinity();

    // The code and message as outcomeOf renders them. The profile and path errors share the code
    // -32003, so only the text tells which check refused.
    const std::string cancelledError = "-32800 Request cancelled";
    const std::string deadlineError = "-32002 Request deadline exceeded";
    const std::string profileError = "-32003 Access profile does not permit this operation";
    const std::string pathError = "-32003 Path is outside the approved folders";
}

//==============================================================================
TEST (Grant, DefaultIsReadOnlyWithNothingElse)
{
    const Grant grant;
    EXPECT_TRUE (grant.id.isEmpty() && grant.label.isEmpty() && grant.digest.isEmpty());
    EXPECT_EQ (grant.access, Access::readOnly);
    EXPECT_FALSE (grant.advanced);
    EXPECT_TRUE (grant.folders.isEmpty());
}

TEST (Grant, CapabilitySetsPerProfile)
{
    struct Case { const char* name; Grant grant; unsigned requested; bool allowed; };

    // Produces levels that no enumerator names, to pin down what a grant with such a value may do.
    const auto outOfRange = [] (int level) { return static_cast<Access> (level); };

    // The numbers are sums of bits: read 1, edit 2, extended 4, advanced 8 and files 16. So 25 is
    // read, advanced and files, 19 is read, edit and files, and 23 is everything but advanced. A
    // set is allowed only if every bit in it is: read-only grants 1 but refuses 3. For read-only
    // and edit, the files bit depends on having a folder, and advanced depends on the grant's own
    // switch.
    const Case cases[] = {
        { "empty set is always granted", grantOf (Access::readOnly, false), 0, true },
        { "read-only reads", grantOf (Access::readOnly, false), Capability::read, true },
        { "read-only cannot edit", grantOf (Access::readOnly, false), Capability::edit, false },
        { "read-only without folders has no files", grantOf (Access::readOnly, false), Capability::files, false },
        { "read-only has no advanced", grantOf (Access::readOnly, false), Capability::advanced, false },
        { "bit 32 is never granted", grantOf (Access::readOnly, false), 32, false },
        { "read-only with a folder has files", grantOf (Access::readOnly, false, { "/x" }), 17, true },
        { "read-only with a folder and advanced", grantOf (Access::readOnly, true, { "/x" }), 25, true },
        { "edit with advanced", grantOf (Access::edit, true), 11, true },
        { "edit has no extended", grantOf (Access::edit, true), Capability::extended, false },
        { "edit without folders has no files", grantOf (Access::edit, false), 19, false },
        { "edit with a folder has files", grantOf (Access::edit, false, { "/x" }), 19, true },
        { "extended has files without folders", grantOf (Access::extended, false), Capability::files, true },
        { "extended base set", grantOf (Access::extended, false), 23, true },
        { "extended has no advanced of its own", grantOf (Access::extended, false), Capability::advanced, false },
        { "full has everything", grantOf (Access::full, false), 31, true },
        { "full still lacks bit 32", grantOf (Access::full, false), 63, false },
        { "below 0 behaves as read-only", grantOf (outOfRange (-1), false), 3, false },
        { "below 0 still reads", grantOf (outOfRange (-5), false), 1, true },
        { "above 3 behaves as extended", grantOf (outOfRange (7), false), 23, true },
        { "above 3 is not full", grantOf (outOfRange (7), false), Capability::advanced, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (c.grant.allows (c.requested), c.allowed);
    }
}

TEST (Grant, FullAllowsEveryFileWithoutResolvingIt)
{
    const auto full = grantOf (Access::full, false);
    // Neither an empty path nor one with a missing parent can be approved through folders, so both
    // pass only because full access skips that test.
    EXPECT_TRUE (full.allowsFile (juce::File()));
    EXPECT_TRUE (full.allowsFile (juce::File::createFileWithoutCheckingPath ("/nonexistent/\x01/../x")));
}

TEST (Grant, ExtendedWithoutFoldersAllowsNoFile)
{
    // Extended access holds the files capability even without folders, as the table above shows,
    // but that opens no path: each file must still lie under an approved folder.
    const auto extended = grantOf (Access::extended, false);
    EXPECT_FALSE (extended.allowsFile (juce::File ("/")));
    EXPECT_FALSE (extended.allowsFile (juce::File ("/tmp")));
}

TEST (Grant, AboveThreeIsHeldToItsFolders)
{
    varnock::test::TempDirectory temp;
    temp.child ("proj").createDirectory();

    // The level 4 is above full, yet it must not inherit the exemption from the folder test that
    // full has.
    const auto grant = grantOf (static_cast<Access> (4), false, { temp.child ("proj").getFullPathName() });
    EXPECT_TRUE (grant.allowsFile (temp.child ("proj/x")));
    EXPECT_FALSE (grant.allowsFile (temp.child ("other")));
}

//==============================================================================
/** A real tree: root/proj (approved), root/project2, root/outside/secret, and in proj a
    regular file, a link out of the tree, a dangling link and a link to itself. */
class PathApproval : public ::testing::Test
{
protected:
    // The link `projlink` lies beside the approved folder and points into it, the reverse of
    // `proj/out`. `project2` shares its first letters with `proj`, to catch a comparison of plain
    // text prefixes. Nothing named `nowhere` is created, which is what leaves its link dangling.
    void SetUp() override
    {
        namespace fs = std::filesystem;

        for (const auto* folder : { "proj", "project2", "outside" })
            ASSERT_TRUE (temp.child (folder).createDirectory());

        ASSERT_TRUE (temp.child ("outside/secret").replaceWithText ("s"));
        ASSERT_TRUE (temp.child ("proj/file.txt").replaceWithText ("f"));
        fs::create_symlink (path ("outside"), path ("proj/out"));
        fs::create_symlink (path ("nowhere"), path ("proj/dangling"));
        fs::create_symlink (path ("proj/loop"), path ("proj/loop"));
        fs::create_symlink (path ("proj"), path ("projlink"));
    }

    std::string path (const char* relative) const
    {
        return temp.child (relative).getFullPathName().toStdString();
    }

    /** A file under the tree with its components kept as written (`..` included). */
    juce::File raw (const juce::String& relative) const
    {
        // The dot-dot steps must reach the resolver unchanged, since after a link they climb from
        // the link's target. Collapsing proj/out/../ok.txt as text would give proj/ok.txt, inside
        // the approved folder, while the real path is ok.txt beside it.
        return juce::File::createFileWithoutCheckingPath (temp.path().getFullPathName() + "/" + relative);
    }

    juce::String canonical (const juce::String& relative) const
    {
        // An empty result means that the path cannot be resolved, which the approval tests then
        // expect to be refused.
        return detail::canonicalPath (raw (relative));
    }

    Grant approving (juce::StringArray folders) const
    {
        // Uses the lowest access level, so the outcome rests on the folders alone.
        return grantOf (Access::readOnly, false, std::move (folders));
    }

    // Expected canonical paths are built on this, which holds as long as the path of the temporary
    // directory itself contains no links.
    juce::String root() const { return temp.path().getFullPathName(); }

    varnock::test::TempDirectory temp;
};

TEST_F (PathApproval, CanonicalPathsOfExistingAndMissingFiles)
{
    struct Case { const char* name; juce::String relative; juce::String expected; };

    // Existing parts are resolved through the file system and missing names are then appended. In
    // proj/missing/../../outside/x the first dot-dot cancels `missing` and the second leaves
    // `proj`, giving outside/x under the root. Only names that are truly absent may be appended: a
    // dangling link, a loop, a regular file used as a folder or a name too long to look up gives
    // the empty path instead.
    const Case cases[] = {
        { "existing folder", "proj", root() + "/proj" },
        { "missing names are appended", "proj/a/b.txt", root() + "/proj/a/b.txt" },
        { "link resolved", "proj/out/secret", root() + "/outside/secret" },
        { "missing name below a link", "proj/out/new", root() + "/outside/new" },
        { "dot-dot after a missing name stays below the canonical prefix", "proj/missing/../ok.txt", root() + "/proj/ok.txt" },
        { "dot-dot after a link climbs from the link's target", "proj/out/../ok.txt", root() + "/ok.txt" },
        { "dot among missing names is no step", "proj/m/./n", root() + "/proj/m/n" },
        { "dot-dot climbs out of missing names", "proj/missing/../../outside/x", root() + "/outside/x" },
        { "dangling link", "proj/dangling", {} },
        { "below a dangling link", "proj/dangling/x", {} },
        { "link loop", "proj/loop/x", {} },
        { "below a regular file", "proj/file.txt/x", {} },
        { "a name longer than the file system allows", "proj/" + juce::String::repeatedString ("n", 300), {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (canonical (c.relative), c.expected);
    }

    EXPECT_EQ (detail::canonicalPath (juce::File()), "");
    // The root directory keeps its single slash; it is the one canonical path that ends in a
    // separator.
    EXPECT_EQ (detail::canonicalPath (juce::File ("/")), "/");
}

TEST_F (PathApproval, AtMost255TrailingNamesMayBeMissing)
{
    // A count of 3 gives "m/m/m": the repeated part carries the separators and the last name goes
    // without one.
    const auto missing = [] (int count) { return juce::String::repeatedString ("m/", count - 1) + "m"; };

    EXPECT_EQ (canonical ("proj/" + missing (255)), root() + "/proj/" + missing (255));
    // One name more than the limit makes the path unresolvable as a whole; it is not cut to the
    // 255 that fit.
    EXPECT_EQ (canonical ("proj/" + missing (256)), "");
}

TEST_F (PathApproval, FilesUnderTheApprovedFolder)
{
    struct Case { const char* name; const char* relative; bool approved; };

    // Approval compares canonical paths at a component boundary, so `project2/x` does not count as
    // being under `proj`. In proj/out/../proj/x the link leads to `outside`, dot-dot climbs to the
    // root and proj/x lies in the approved folder again. The same start followed by ok.txt ends
    // beside the folder and is refused.
    const Case cases[] = {
        { "the folder itself", "proj", true },
        { "a file in it that does not exist yet", "proj/a/b.txt", true },
        { "an existing file", "proj/file.txt", true },
        { "a sibling whose name starts with the folder's", "project2/x", false },
        { "the folder's parent", "", false },
        { "through a link that points outside", "proj/out/secret", false },
        { "the outward link itself", "proj/out", false },
        { "through a dangling link", "proj/dangling/x", false },
        { "the dangling link itself", "proj/dangling", false },
        { "through a link loop", "proj/loop/x", false },
        { "below a regular file", "proj/file.txt/x", false },
        { "missing name then two steps up", "proj/missing/../../outside/secret", false },
        { "missing name then one step up", "proj/missing/../ok.txt", true },
        { "dot-dot after an outward link", "proj/out/../proj/x", true },
        { "dot-dot after an outward link out of the tree", "proj/out/../ok.txt", false },
        { "through a link that points into the folder", "projlink/x", true },
    };

    const auto grant = approving ({ root() + "/proj" });

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (grant.allowsFile (raw (c.relative)), c.approved);
    }

    EXPECT_FALSE (grant.allowsFile (juce::File())) << "an empty path is never approved";
}

TEST_F (PathApproval, FolderEntries)
{
    struct Case { const char* name; juce::StringArray folders; const char* relative; bool approved; };

    // Entries go through the same resolution as files, which is why a link, a dot-dot or a
    // trailing separator in an entry does no harm. An entry that is empty or dangling has no
    // canonical path and must match nothing; treated as a prefix, an empty text would match every
    // path. The root entry needs care as well, since it already ends in the separator that other
    // folders lack.
    const Case cases[] = {
        { "an empty entry is skipped", { "", root() + "/proj" }, "proj/x", true },
        { "only an empty entry", { "" }, "proj/x", false },
        { "a folder that does not exist yet", { root() + "/future" }, "future/sub/x", true },
        { "a folder that does not exist approves no sibling", { root() + "/future" }, "futures/x", false },
        { "a trailing separator", { root() + "/proj/" }, "proj/x", true },
        { "a folder given through a link", { root() + "/projlink" }, "proj/x", true },
        { "a folder given with dot-dot", { root() + "/outside/../proj" }, "proj/x", true },
        { "a dangling folder entry", { root() + "/proj/dangling" }, "nowhere/x", false },
        { "the root directory approves every path", { "/" }, "outside/secret", true },
        { "the root directory still refuses unresolvable paths", { "/" }, "proj/dangling/x", false },
        { "a later entry", { root() + "/project2", root() + "/outside" }, "outside/secret", true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (approving (c.folders).allowsFile (raw (c.relative)), c.approved);
    }
}

TEST_F (PathApproval, FoldersAreResolvedAfreshOnEveryTest)
{
    // The folder does not exist yet, so its canonical path is simply root/later and the target
    // lies elsewhere.
    const auto grant = approving ({ root() + "/later" });
    const auto target = raw ("outside/secret");
    EXPECT_FALSE (grant.allowsFile (target));

    std::filesystem::create_symlink (path ("outside"), path ("later"));
    // The grant object has not changed, only the file system: `later` now leads to `outside`,
    // which contains the target. A canonical path remembered from the first call would still
    // refuse it.
    EXPECT_TRUE (grant.allowsFile (target));
}

//==============================================================================
class RequestContext : public ::testing::Test
{
protected:
    // Must be declared before the context, which is constructed with this flag and goes on
    // watching it. Members are initialised in the order of their declaration.
    std::atomic<bool> cancelled { false };
    Context context { cancelled, never };
};

TEST_F (RequestContext, CancellationIsReportedBeforeTheDeadline)
{
    struct Case { const char* name; bool cancelled; double deadline; std::string outcome; };

    // Read once so that all rows share one moment. The deadlines are absolute values of this
    // millisecond counter: 3.6e6 ahead is an hour away, and 1.0 behind has already passed.
    const auto now = juce::Time::getMillisecondCounterHiRes();

    const Case cases[] = {
        { "neither", false, now + 3.6e6, "ok" },
        { "deadline that is not a number never expires", false, std::numeric_limits<double>::quiet_NaN(), "ok" },
        { "deadline passed", false, now - 1.0, deadlineError },
        { "cancelled", true, now + 3.6e6, cancelledError },
        { "cancelled and deadline passed", true, now - 1.0, cancelledError },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Declared before the request so that it outlives it, and new in each row so that no
        // cancellation carries over.
        std::atomic<bool> flag { c.cancelled };
        const Context request (flag, c.deadline);

        EXPECT_EQ (outcomeOf ([&] { request.check(); }), c.outcome);
        // The empty capability set is granted to everyone, so what remains visible is the
        // cancellation and deadline check inside `require`.
        EXPECT_EQ (outcomeOf ([&] { request.require (0); }), c.outcome);
        // The default grant has no folders, so a live request is refused for its path. A cancelled
        // or expired one must report that first, before the path is judged.
        EXPECT_EQ (outcomeOf ([&] { request.requireFile (juce::File ("/")); }), c.outcome == "ok" ? pathError : c.outcome);
    }
}

TEST_F (RequestContext, SeesTheHostSettingItsFlagLater)
{
    EXPECT_EQ (outcomeOf ([&] { context.check(); }), "ok");
    // The flag is set from another thread, as a host would do it, and the join makes sure the
    // write has happened before the next check.
    std::thread ([this] { cancelled = true; }).join();
    EXPECT_EQ (outcomeOf ([&] { context.check(); }), cancelledError);
}

TEST_F (RequestContext, RequireRecordsRefusedSetsToo)
{
    EXPECT_EQ (outcomeOf ([&] { context.require (Capability::read); }), "ok");
    EXPECT_EQ (outcomeOf ([&] { context.require (Capability::edit); }), profileError);
    // Read is 1 and edit is 2, so the total of 3 includes the refused edit: the set records what
    // was asked for, not what was granted.
    EXPECT_EQ (context.requestedCapabilities, 3u);

    cancelled = true;
    EXPECT_EQ (outcomeOf ([&] { context.require (Capability::advanced); }), cancelledError);
    // Advanced adds 8 to the 3 already there. The request is recorded even though the cancelled
    // call ends with an error.
    EXPECT_EQ (context.requestedCapabilities, 11u);
}

TEST_F (RequestContext, RequireFileRecordsEachApprovedPathOnceAsPassed)
{
    varnock::test::TempDirectory temp;
    temp.child ("proj").createDirectory();
    std::filesystem::create_symlink (temp.child ("proj").getFullPathName().toStdString(),
                                     temp.child ("link").getFullPathName().toStdString());

    // Only the real folder is approved; the path through the link is accepted because it resolves
    // into that folder.
    context.grant = grantOf (Access::readOnly, false, { temp.child ("proj").getFullPathName() });

    const auto direct = temp.child ("proj/a.txt");
    const auto throughLink = temp.child ("link/a.txt");

    // Asking twice for the same path must leave one entry. The path through the link names the
    // same file, yet it gets an entry of its own, because the path is recorded as given and not in
    // its resolved form.
    for (const auto& file : { direct, direct, throughLink })
        EXPECT_EQ (outcomeOf ([&] { context.requireFile (file); }), "ok");

    EXPECT_EQ (outcomeOf ([&] { context.requireFile (temp.child ("b.txt")); }), pathError);

    // The refused b.txt is missing from the list: unlike capabilities, files are recorded only
    // once approved.
    const juce::StringArray expected { direct.getFullPathName(), throughLink.getFullPathName() };
    EXPECT_EQ (context.approvedFiles, expected);
    EXPECT_EQ (context.requestedCapabilities, 0u) << "requireFile does not record the files bit";
}

//==============================================================================
TEST_F (RequestContext, ExecutingContextIsSetForOneCallAndRestoredOnEveryWayOut)
{
    std::atomic<bool> innerFlag { false };
    Context inner (innerFlag, never);

    // Leftovers from an imagined earlier call, there to show that entering the outer scope clears
    // them.
    context.requestedCapabilities = 99;
    context.approvedFiles.add ("/stale");
    ASSERT_EQ (detail::activeContext(), nullptr);

    {
        const detail::ActiveContextScope outerCall (context);
        EXPECT_EQ (detail::activeContext(), &context);
        EXPECT_EQ (context.requestedCapabilities, 0u) << "a top-level call resets the accumulators";
        EXPECT_TRUE (context.approvedFiles.isEmpty());

        context.require (Capability::read);

        // Set before the nested scope opens. Edit then adds 2 to this 4, and the 6 expected below
        // proves that nested entry kept the earlier value.
        inner.requestedCapabilities = 4;

        // The refused edit throws out of the nested scope, so only its destructor can put the
        // outer context back.
        EXPECT_EQ (outcomeOf ([&]
                   {
                       const detail::ActiveContextScope nestedCall (inner);
                       EXPECT_EQ (detail::activeContext(), &inner);
                       detail::activeContext()->require (Capability::edit);
                   }),
                   profileError);

        EXPECT_EQ (detail::activeContext(), &context) << "restored after the nested call threw";
        EXPECT_EQ (inner.requestedCapabilities, 6u) << "a nested call does not reset";

        {
            // Entering the same context again also counts as nested. The read bit from the outer
            // call stays, and files adds 16 to it, giving 17 although the request is refused.
            const detail::ActiveContextScope nestedCall (context);
            EXPECT_EQ (outcomeOf ([&] { context.require (Capability::files); }), profileError);
        }

        EXPECT_EQ (detail::activeContext(), &context);
        EXPECT_EQ (context.requestedCapabilities, 17u) << "a nested call keeps accumulating";
    }

    EXPECT_EQ (detail::activeContext(), nullptr);
    // The caller can still read what the call asked for after the scope has closed; the next
    // top-level call is what clears it.
    EXPECT_EQ (context.requestedCapabilities, 17u) << "accumulators keep their contents after the call";
}

TEST_F (RequestContext, ExecutingContextIsPerThread)
{
    const detail::ActiveContextScope call (context);
    // Starts as a non-null pointer, so the null expected below can only have come from the other
    // thread.
    Context* seenElsewhere = &context;

    // The scope is open on this thread throughout, so a pointer shared between threads would be
    // seen here. The join comes before the result is read.
    std::thread ([&] { seenElsewhere = detail::activeContext(); }).join();

    EXPECT_EQ (seenElsewhere, nullptr);
    EXPECT_EQ (detail::activeContext(), &context);
}
