// The credential store: issues bearer tokens, keeps only their SHA-256 digests with each
// credential's grant, mirrors the set into one JSON file and authenticates presented tokens.

#include "AccessInternal.h"
#include "JsonInternal.h"

#include <algorithm>
#include <cstring>

namespace varnock::mcp
{

namespace
{
    constexpr int digestLength = 64;

    Error invalidStore()
    {
        return Error (codes::internalError, "Invalid MCP credential store; access is disabled", {});
    }

    Error authenticationRequired()
    {
        return Error (codes::authenticationRequired, "Authentication required", {});
    }

    Error unknownCredential()
    {
        return Error (codes::invalidParams, "Unknown credential", {});
    }

    juce::var parsedStoreText (const juce::String& text)
    {
        try
        {
            return detail::parseWithinNesting (text);
        }
        catch (const Error&)
        {
            throw invalidStore();
        }
    }

    bool isStoredAccess (const juce::var& value)
    {
        if (! (value.isInt() || value.isInt64()))
            return false;

        const auto level = static_cast<juce::int64> (value);
        return level >= static_cast<juce::int64> (Access::readOnly) && level <= static_cast<juce::int64> (Access::full);
    }

    /** The grant of one stored record, or throws when the record is invalid. The tests run in
        the order id, digest, access; label, advanced and folders take any value. */
    Grant grantFromRecord (const juce::var& record)
    {
        if (record.getDynamicObject() == nullptr
            || ! record["id"].isString()
            || record["digest"].toString().length() != digestLength
            || ! isStoredAccess (record["access"]))
            throw invalidStore();

        Grant grant;
        grant.id = record["id"].toString();
        grant.label = record["label"].toString();
        grant.digest = record["digest"].toString();
        grant.access = static_cast<Access> (static_cast<int> (record["access"]));
        grant.advanced = static_cast<bool> (record["advanced"]);

        if (const auto* folders = record["folders"].getArray())
            for (const auto& folder : *folders)
                grant.folders.add (folder.toString());

        return grant;
    }

    juce::var recordOf (const Grant& grant)
    {
        juce::Array<juce::var> folders;

        for (const auto& folder : grant.folders)
            folders.add (folder);

        return object ({ { "id", grant.id },
                         { "label", grant.label },
                         { "digest", grant.digest },
                         { "access", static_cast<int> (grant.access) },
                         { "advanced", grant.advanced },
                         { "folders", folders } });
    }

    /** A stored digest's UTF-8 bytes, when there are 64 of them: the presented digest is
        hexadecimal, so one that is not 64 bytes (with characters beyond ASCII) never matches. */
    struct StoredDigest
    {
        explicit StoredDigest (const juce::String& digest) noexcept
            : comparable (std::strlen (digest.toRawUTF8()) == (size_t) digestLength)
        {
            if (comparable)
                std::copy_n (digest.toRawUTF8(), digestLength, bytes.begin());
        }

        bool equals (const StoredDigest& other) const noexcept
        {
            return comparable && other.comparable && bytes == other.bytes;
        }

        bool comparable;
        detail::HexDigest bytes {};
    };

    /** Compares a stored digest with a presented one over all 64 positions without stopping
        at the first difference, so the time taken does not tell how much of a wrong digest
        matched. */
    bool digestsMatch (const StoredDigest& stored, const detail::HexDigest& presented) noexcept
    {
        if (! stored.comparable)
            return false;

        unsigned difference = 0;

        for (int i = 0; i < digestLength; ++i)
            difference |= static_cast<unsigned char> (stored.bytes[(size_t) i]) ^ static_cast<unsigned char> (presented[(size_t) i]);

        return difference == 0;
    }

    juce::String unsharedText (const juce::String& text)
    {
        return juce::String (text.getCharPointer());
    }

    Grant unsharedGrant (const Grant& grant)
    {
        auto copy = grant;
        copy.id = unsharedText (grant.id);
        copy.label = unsharedText (grant.label);
        copy.digest = unsharedText (grant.digest);
        copy.folders.clear();

        for (const auto& folder : grant.folders)
            copy.folders.add (unsharedText (folder));

        return copy;
    }

    /** Distinguishes every listing of every store in the process, so that a thread's last
        listing is current exactly when its generation is the one its store published. */
    std::atomic<juce::uint64> lastGeneration { 0 };

    /** Writes the text as UTF-8 without header bytes (the multi-line JSON layout already ends
        its lines with CR LF) and reports whether every byte reached the disk. File::replaceWithText
        would report success for a write cut short by a full disk, and the partial file would
        then replace the store. */
    bool writeWhole (const juce::File& file, const juce::String& text)
    {
        const auto bytes = text.getNumBytesAsUTF8();

        {
            juce::FileOutputStream out (file);

            if (! out.openedOk() || ! out.write (text.toRawUTF8(), bytes))
                return false;

            out.flush();

            if (out.getStatus().failed())
                return false;
        }

        return file.getSize() == static_cast<juce::int64> (bytes);
    }

    /** The grants of the store file, which exists: outside bytes, made into text only when
        strictly UTF-8 (loadFileAsString checks nothing) and bounded, since a corrupt file nested
        deeply enough would otherwise exhaust the stack of JUCE's recursive parser. A leading byte
        order mark is dropped, as loadFileAsString did. */
    juce::Array<Grant> loadedGrants (const juce::File& storeFile)
    {
        juce::MemoryBlock bytes;
        const auto text = storeFile.loadFileAsData (bytes) ? strictUtf8Text ({ static_cast<const char*> (bytes.getData()), bytes.getSize() })
                                                           : std::nullopt;

        if (! text.has_value())
            throw invalidStore();

        const auto parsed = parsedStoreText (text->startsWithChar (0xfeff) ? text->substring (1) : *text);

        if (! parsed.isArray())
            throw invalidStore();

        juce::Array<Grant> grants;

        for (const auto& record : *parsed.getArray())
            grants.add (grantFromRecord (record));

        return grants;
    }

    int indexOfId (const juce::Array<Grant>& grants, const juce::String& id)
    {
        for (int i = 0; i < grants.size(); ++i)
            if (grants.getReference (i).id == id)
                return i;

        throw unknownCredential();
    }
}

//==============================================================================
struct Permissions::Listing
{
    /** Generation 0, which no store publishes. */
    Listing() = default;

    /** The grants under a new generation. */
    explicit Listing (juce::Array<Grant> grantsIn)
        : grants (std::move (grantsIn)), generation (++lastGeneration)
    {
        digests.reserve ((size_t) grants.size());

        for (const auto& grant : grants)
            digests.emplace_back (grant.digest);
    }

    /** A copy of the same generation that shares no text with this one: copying a Grant out
        of it then counts references in this thread's own strings, not in strings every
        reading thread counts in at once. */
    Listing unshared() const
    {
        Listing copy;
        copy.digests = digests;
        copy.generation = generation;

        for (const auto& grant : grants)
            copy.grants.add (unsharedGrant (grant));

        return copy;
    }

    juce::Array<Grant> grants;
    std::vector<StoredDigest> digests; // grants[i].digest is digests[i]
    juce::uint64 generation = 0;
};

//==============================================================================
Permissions::Permissions (juce::File storeFileIn)
    : storeFile (std::move (storeFileIn))
{
    publish (std::make_shared<const Listing> (storeFile.existsAsFile() ? loadedGrants (storeFile) : juce::Array<Grant>()));
}

Grant Permissions::authenticate (const juce::String& token) const
{
    if (token.length() != digestLength || std::strpbrk (token.toRawUTF8(), "\r\n") != nullptr)
        throw authenticationRequired();

    const auto presented = detail::hexFingerprint (token);
    const auto& listing = currentListing();

    for (size_t i = 0; i < listing.digests.size(); ++i)
        if (digestsMatch (listing.digests[i], presented))
            return listing.grants.getReference ((int) i);

    throw authenticationRequired();
}

bool Permissions::accepts (const juce::String& digest) const noexcept
{
    // Digests of 64 bytes, all that fingerprint makes, are compared as bytes; any other
    // length can only equal a stored digest of the same, and is compared as text.
    const auto& listing = currentListing();
    const StoredDigest asked (digest);

    for (size_t i = 0; i < listing.digests.size(); ++i)
        if (asked.comparable ? listing.digests[i].equals (asked) : listing.grants.getReference ((int) i).digest == digest)
            return true;

    return false;
}

IssuedCredential Permissions::create (const juce::String& label, Access access, bool advanced, juce::StringArray folders)
{
    IssuedCredential issued;
    issued.token = secureToken();
    issued.grant.id = juce::Uuid().toString();
    issued.grant.label = label;
    issued.grant.digest = fingerprint (issued.token);
    issued.grant.access = access;
    issued.grant.advanced = advanced;
    issued.grant.folders = std::move (folders);

    change ([&] (juce::Array<Grant>& next) { next.add (issued.grant); });
    return issued;
}

void Permissions::update (const juce::String& id, Access access, bool advanced, juce::StringArray folders)
{
    change ([&] (juce::Array<Grant>& next)
    {
        auto& grant = next.getReference (indexOfId (next, id));
        grant.access = access;
        grant.advanced = advanced;
        grant.folders = std::move (folders);
    });
}

juce::String Permissions::rotate (const juce::String& id)
{
    const auto token = secureToken();
    change ([&] (juce::Array<Grant>& next) { next.getReference (indexOfId (next, id)).digest = fingerprint (token); });
    return token;
}

void Permissions::revoke (const juce::String& id)
{
    change ([&] (juce::Array<Grant>& next) { next.removeIf ([&] (const Grant& grant) { return grant.id == id; }); });
}

juce::Array<Grant> Permissions::list() const
{
    return currentListing().grants;
}

void Permissions::save() const
{
    const juce::ScopedLock changing (changeLock);
    write (list());
}

const Permissions::Listing& Permissions::currentListing() const
{
    // Every request reads the list, from every event loop at once, and changes are rare: a
    // thread keeps its own copy of the listing it saw last and only compares generations,
    // which writes to nothing that other readers touch. The lock is taken after a change,
    // to copy the pointer, and the copy of the listing is made outside it.
    thread_local Listing seen;

    if (seen.generation != publishedGeneration.load (std::memory_order_acquire))
    {
        std::shared_ptr<const Listing> latest;

        {
            const std::lock_guard<std::mutex> copying (publishing);
            latest = published;
        }

        seen = latest->unshared();
    }

    return seen;
}

void Permissions::publish (std::shared_ptr<const Listing> next) noexcept
{
    {
        const std::lock_guard<std::mutex> swapping (publishing);
        published.swap (next);
        publishedGeneration.store (published->generation, std::memory_order_release);
    }

    // next, the listing replaced, is freed here outside the lock (or by a reader still
    // copying it, once that copy is made).
}

void Permissions::change (const std::function<void (juce::Array<Grant>&)>& apply)
{
    // Changes are serialised, so each starts from the list the one before it left and none
    // is lost. The listing is built before the write and published after it, so readers
    // never wait on the disk and nothing can fail once the file has been replaced.
    const juce::ScopedLock changing (changeLock);
    auto next = list();
    apply (next);
    const auto listing = std::make_shared<const Listing> (std::move (next));
    write (listing->grants);
    publish (listing);
}

void Permissions::write (const juce::Array<Grant>& toWrite) const
{
    if (beforeWriteForTesting != nullptr)
        beforeWriteForTesting();

    juce::Array<juce::var> records;

    for (const auto& grant : toWrite)
        records.add (recordOf (grant));

    if (storeFile.getParentDirectory().createDirectory().failed())
        throw Error (codes::internalError, "Cannot create MCP credential store", {});

    const juce::TemporaryFile temporary (storeFile);

    if (! writeWhole (temporary.getFile(), detail::writeJson (records, false, 15))
        || ! temporary.overwriteTargetFileWithTemporary())
        throw Error (codes::internalError, "Cannot persist MCP credentials", {});
}

} // namespace varnock::mcp
