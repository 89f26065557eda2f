// The credential store: issues bearer tokens, keeps only their SHA-256 digests with each
// credential's grant, mirrors the set into one JSON file and authenticates presented tokens.

#include "JsonInternal.h"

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

    /** Compares a stored digest with a presented one over all 64 positions without stopping
        at the first difference, so the time taken does not tell how much of a wrong digest
        matched. Both are UTF-8 inside and the presented one is hexadecimal: a stored digest
        that is not 64 bytes (one with characters beyond ASCII) can never match. */
    bool digestsMatch (const juce::String& stored, const juce::String& presented) noexcept
    {
        if (stored.getCharPointer().sizeInBytes() != (size_t) digestLength + 1)
            return false;

        const auto* a = stored.toRawUTF8();
        const auto* b = presented.toRawUTF8();
        unsigned difference = 0;

        for (int i = 0; i < digestLength; ++i)
            difference |= static_cast<unsigned char> (a[i]) ^ static_cast<unsigned char> (b[i]);

        return difference == 0;
    }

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

    int indexOfId (const juce::Array<Grant>& grants, const juce::String& id)
    {
        for (int i = 0; i < grants.size(); ++i)
            if (grants.getReference (i).id == id)
                return i;

        throw unknownCredential();
    }
}

//==============================================================================
Permissions::Permissions (juce::File storeFileIn)
    : storeFile (std::move (storeFileIn))
{
    if (! storeFile.existsAsFile())
        return;

    // Outside bytes, made into text only when strictly UTF-8 (loadFileAsString checks nothing)
    // and bounded: a corrupt file nested deeply enough would otherwise exhaust the stack of
    // JUCE's recursive parser. A leading byte order mark is dropped, as loadFileAsString did.
    juce::MemoryBlock bytes;
    const auto text = storeFile.loadFileAsData (bytes) ? strictUtf8Text ({ static_cast<const char*> (bytes.getData()), bytes.getSize() })
                                                       : std::nullopt;

    if (! text.has_value())
        throw invalidStore();

    const auto parsed = parsedStoreText (text->startsWithChar (0xfeff) ? text->substring (1) : *text);

    if (! parsed.isArray())
        throw invalidStore();

    for (const auto& record : *parsed.getArray())
        grants.add (grantFromRecord (record));
}

Grant Permissions::authenticate (const juce::String& token) const
{
    if (token.length() != digestLength || std::strpbrk (token.toRawUTF8(), "\r\n") != nullptr)
        throw authenticationRequired();

    // Digested before the lock is taken: the lock guards the list, and requests on other
    // threads need not wait for this one's digest.
    const auto presented = fingerprint (token);
    const juce::ScopedLock scope (lock);

    for (const auto& grant : grants)
        if (digestsMatch (grant.digest, presented))
            return grant;

    throw authenticationRequired();
}

bool Permissions::accepts (const juce::String& digest) const noexcept
{
    const juce::ScopedLock scope (lock);

    for (const auto& grant : grants)
        if (grant.digest == digest)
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
    const juce::ScopedLock scope (lock);
    return grants;
}

void Permissions::save() const
{
    const juce::ScopedLock changing (changeLock);
    write (list());
}

void Permissions::change (const std::function<void (juce::Array<Grant>&)>& apply)
{
    // Changes are serialised, so each starts from the list the one before it left and none
    // is lost; the list's own lock is taken only to copy the list and to swap in the written
    // result, so readers never wait on the disk. The old list is freed once that lock is let go.
    const juce::ScopedLock changing (changeLock);
    auto next = list();
    apply (next);
    write (next);

    const juce::ScopedLock swapping (lock);
    grants.swapWith (next);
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
