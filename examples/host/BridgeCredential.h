// The credential with which the bridge reaches the example host: kept in the host's credential
// store as a digest, and as a token in the protected record that the bridge reads with
// --credential-store.

#pragma once

#include <AssistantCore.h>
#include <McpCore.h>

namespace varnock::host
{
    /** The protected record the bridge reads its token from. */
    inline constexpr const char* bridgeRecord = "bridge-credential";

    /** An exclusive lock, across processes, on the bridge credential of a store directory:
        an flock on a lock file in it, held from construction to destruction.

        Hosts started at once on one store would otherwise each load the credential store,
        each find no valid token and each issue one, the last record then holding a token
        that the other hosts refuse. A host holds this lock while it loads its credential
        store and runs ensureBridgeCredential, so each one sees what the one before wrote.
        Throws Error -32603 when the lock file cannot be opened or locked.
    */
    class BridgeCredentialLock
    {
    public:
        explicit BridgeCredentialLock (const juce::File& storeDirectory);
        ~BridgeCredentialLock();

        BridgeCredentialLock (const BridgeCredentialLock&) = delete;
        BridgeCredentialLock& operator= (const BridgeCredentialLock&) = delete;

    private:
        int descriptor;
    };

    /** Makes sure the record holds a token that the credential store accepts, with the given
        profile and approved folders. A valid token is kept and its grant updated; otherwise a
        new credential is issued (replacing earlier ones issued for the bridge) and its token
        written to the record. Returns true when a new token was issued. The token is never
        shown: only the record holds it.

        Throws the Error of the store or the record, e.g. -32030 for a record that is not
        owner-only.
    */
    bool ensureBridgeCredential (const assistant::ProtectedStore& store, mcp::Permissions& permissions, mcp::Access access,
                                 const juce::StringArray& folders);
}
