#include "BridgeCredential.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace varnock::host
{
using namespace varnock::mcp;

namespace
{
    /** The label of the credentials issued for the bridge in the host's store. */
    const juce::String bridgeLabel ("quillmore-mcp-bridge");

    std::optional<Grant> grantOfRecord (const assistant::ProtectedStore& store, const Permissions& permissions)
    {
        try
        {
            return permissions.authenticate (store.read (bridgeRecord)["token"].toString());
        }
        catch (const Error& e)
        {
            // A record that is not owner-only is a fault to report; an unreadable or refused
            // token is simply replaced.
            if (e.code == codes::assistantFailure)
                throw;

            return std::nullopt;
        }
    }

    /** Opens the lock file and waits for the lock, which another host holds only while it
        checks or issues the credential; -1 when either fails. */
    int openLocked (const juce::File& lockFile)
    {
        const int descriptor = ::open (lockFile.getFullPathName().toRawUTF8(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);

        while (descriptor >= 0 && ::flock (descriptor, LOCK_EX) != 0)
        {
            if (errno != EINTR)
            {
                ::close (descriptor);
                return -1;
            }
        }

        return descriptor;
    }

    void issue (const assistant::ProtectedStore& store, Permissions& permissions, Access access, const juce::StringArray& folders)
    {
        // Tokens of earlier bridge credentials are gone with the record that held them.
        for (const auto& grant : permissions.list())
            if (grant.label == bridgeLabel)
                permissions.revoke (grant.id);

        const auto issued = permissions.create (bridgeLabel, access, false, folders);

        try
        {
            store.write (bridgeRecord, object ({ { "token", issued.token } }));
        }
        catch (const Error&)
        {
            permissions.revoke (issued.grant.id);
            throw;
        }
    }
}

BridgeCredentialLock::BridgeCredentialLock (const juce::File& storeDirectory)
    : descriptor (openLocked (storeDirectory.getChildFile ("bridge-credential.lock")))
{
    if (descriptor < 0)
        throw Error (codes::internalError, "Cannot lock the bridge credential in " + storeDirectory.getFullPathName(), {});
}

BridgeCredentialLock::~BridgeCredentialLock()
{
    // Closing the last descriptor of the open file releases the lock.
    ::close (descriptor);
}

bool ensureBridgeCredential (const assistant::ProtectedStore& store, Permissions& permissions, Access access,
                             const juce::StringArray& folders)
{
    if (const auto grant = grantOfRecord (store, permissions))
    {
        permissions.update (grant->id, access, false, folders);
        return false;
    }

    issue (store, permissions, access, folders);
    return true;
}
}
