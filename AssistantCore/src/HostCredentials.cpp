// The bridge's credential: a host's credential store, and the protected record from which the
// bridge reads its token, kept in agreement under a lock that hosts on one directory share.

#include <AssistantCore.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace varnock::assistant
{
using namespace varnock::mcp;

namespace
{
    /** The label of the credentials issued for the bridge in the host's store. */
    const juce::String bridgeLabel ("quillmore-mcp-bridge");

    std::optional<Grant> grantOfRecord (const ProtectedStore& store, const Permissions& permissions)
    {
        try
        {
            return permissions.authenticate (store.read (HostCredentials::bridgeRecord)["token"].toString());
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

    void issue (const ProtectedStore& store, Permissions& permissions, Access access, const juce::StringArray& folders)
    {
        // Tokens of earlier bridge credentials are gone with the record that held them.
        for (const auto& grant : permissions.list())
            if (grant.label == bridgeLabel)
                permissions.revoke (grant.id);

        const auto issued = permissions.create (bridgeLabel, access, false, folders);

        try
        {
            store.write (HostCredentials::bridgeRecord, object ({ { "token", issued.token } }));
        }
        catch (const Error&)
        {
            permissions.revoke (issued.grant.id);
            throw;
        }
    }

    /** True when a new token was issued. */
    bool ensureBridgeCredential (const ProtectedStore& store, Permissions& permissions, Access access, const juce::StringArray& folders)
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

/** An exclusive lock, across processes, on the bridge credential of a directory: an flock on a
    lock file in it. Hosts started at once on one directory would otherwise each load the
    credential store, each find no valid token and each issue one, the last record then holding
    a token that the other hosts refuse. */
struct HostCredentials::LoadingLock
{
    explicit LoadingLock (const juce::File& directory)
    {
        const auto lockFile = directory.getChildFile ("bridge-credential.lock");
        descriptor = ::open (lockFile.getFullPathName().toRawUTF8(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);

        // Another host holds the lock only while it checks or issues the credential.
        while (descriptor >= 0 && ::flock (descriptor, LOCK_EX) != 0)
        {
            if (errno != EINTR)
            {
                ::close (descriptor);
                descriptor = -1;
            }
        }

        if (descriptor < 0)
            throw Error (codes::internalError, "Cannot lock the bridge credential in " + directory.getFullPathName(), {});
    }

    // Closing the last descriptor of the open file releases the lock.
    ~LoadingLock() { ::close (descriptor); }

    LoadingLock (const LoadingLock&) = delete;
    LoadingLock& operator= (const LoadingLock&) = delete;

    int descriptor = -1;
};

HostCredentials::HostCredentials (const juce::File& directory, Access access, const juce::StringArray& folders)
    : store (directory),
      loadingLock (std::make_unique<LoadingLock> (store.directory)),
      credentials (store.directory.getChildFile ("host-credentials.json")),
      issued (ensureBridgeCredential (store, credentials, access, folders))
{
    loadingLock.reset();
}

HostCredentials::~HostCredentials() = default;

} // namespace varnock::assistant
