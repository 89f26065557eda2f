// A host's credential store and the bridge's token in its protected record: issued once, kept
// while it is valid (its grant following the host's profile), replaced when it is not, and
// agreed on by hosts that open one directory at once.

#include <AssistantCore.h>
#include <ErrorOutcome.h>
#include <TempDirectory.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>

using namespace varnock;
using assistant::HostCredentials;
using assistant::ProtectedStore;

namespace
{
    juce::String recordedToken (const juce::File& directory)
    {
        return ProtectedStore (directory).read (HostCredentials::bridgeRecord)["token"].toString();
    }

    juce::StringArray labels (mcp::Permissions& permissions)
    {
        juce::StringArray found;
        for (const auto& grant : permissions.list())
            found.add (grant.label);
        return found;
    }
}

TEST (HostCredentials, AFreshDirectoryGetsABridgeTokenInAnOwnerOnlyRecordOnly)
{
    const test::TempDirectory parent;
    const auto directory = parent.child ("store");
    HostCredentials credentials (directory, mcp::Access::edit, { "/tmp" });

    EXPECT_TRUE (credentials.issuedNewToken());
    const auto token = recordedToken (directory);
    ASSERT_EQ (token.length(), 64);

    const auto grant = credentials.permissions().authenticate (token);
    EXPECT_EQ (grant.label, "quillmore-mcp-bridge");
    EXPECT_EQ (grant.access, mcp::Access::edit);
    EXPECT_EQ (grant.folders, juce::StringArray ({ "/tmp" }));

    struct stat info {};
    ASSERT_EQ (::stat (directory.getFullPathName().toRawUTF8(), &info), 0);
    EXPECT_EQ (info.st_mode & 0777, 0700u);

    // Only the record holds the token: the credential store keeps its digest.
    EXPECT_FALSE (directory.getChildFile ("host-credentials.json").loadFileAsString().contains (token));
}

TEST (HostCredentials, AValidTokenIsKeptWithTheHostsProfileAndAnyOtherIsReplaced)
{
    const test::TempDirectory parent;
    const auto directory = parent.child ("store");
    const auto first = [&] { HostCredentials credentials (directory, mcp::Access::edit); return recordedToken (directory); }();

    {
        HostCredentials again (directory, mcp::Access::readOnly, { "/srv" });
        EXPECT_FALSE (again.issuedNewToken());
        EXPECT_EQ (recordedToken (directory), first);
        EXPECT_EQ (again.permissions().authenticate (first).access, mcp::Access::readOnly);
        EXPECT_EQ (again.permissions().authenticate (first).folders, juce::StringArray ({ "/srv" }));
    }

    ProtectedStore (directory).write (HostCredentials::bridgeRecord, mcp::object ({ { "token", "not a token" } }));
    HostCredentials replaced (directory, mcp::Access::edit);

    EXPECT_TRUE (replaced.issuedNewToken());
    EXPECT_NE (recordedToken (directory), first);
    EXPECT_EQ (test::outcomeOf ([&] { replaced.permissions().authenticate (first); }), "-32001 Authentication required");
    EXPECT_EQ (labels (replaced.permissions()), juce::StringArray ({ "quillmore-mcp-bridge" }));
}

TEST (HostCredentials, ARecordThatIsNotOwnerOnlyIsAFaultNotReplaced)
{
    const test::TempDirectory parent;
    const auto directory = parent.child ("store");
    { HostCredentials credentials (directory, mcp::Access::edit); }
    const auto record = directory.getChildFile (juce::String (HostCredentials::bridgeRecord) + ".private");
    ASSERT_EQ (::chmod (record.getFullPathName().toRawUTF8(), 0644), 0);

    EXPECT_EQ (test::outcomeOf ([&] { HostCredentials credentials (directory, mcp::Access::edit); }),
               "-32030 Assistant record permissions must be owner-only");
}

TEST (HostCredentials, OpenedAtOnceOnOneDirectoryTheyAgreeOnOneToken)
{
    for (int round = 0; round < 8; ++round)
    {
        const test::TempDirectory parent;
        const auto directory = parent.child ("store");
        const auto open = [&] { HostCredentials credentials (directory, mcp::Access::edit); return recordedToken (directory); };

        auto first = std::async (std::launch::async, open), second = std::async (std::launch::async, open);
        first.get();
        second.get();

        const auto token = recordedToken (directory);
        HostCredentials after (directory, mcp::Access::edit);
        EXPECT_FALSE (after.issuedNewToken()) << "round " << round;
        EXPECT_EQ (recordedToken (directory), token);
        EXPECT_EQ (labels (after.permissions()), juce::StringArray ({ "quillmore-mcp-bridge" }));
    }
}
