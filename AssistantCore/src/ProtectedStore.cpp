// The protected record store: owner-only JSON records in a directory held open since the store
// was made, read with ownership checks on the open file and replaced atomically through a
// temporary file, fsync and rename, all relative to the held directory.

#include <AssistantCore.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace varnock::assistant
{

namespace
{
    constexpr const char* recordAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789-_";

    [[noreturn]] void fail (const char* message)
    {
        throw mcp::Error (mcp::codes::assistantFailure, message, {});
    }

    /** The file name of a record; the alphabet keeps every name inside the directory and
        apart from the ".pending-" files. */
    juce::String recordFileName (const juce::String& name)
    {
        if (name.isEmpty() || ! name.containsOnly (recordAlphabet))
            fail ("Invalid protected record name");

        return name + ".private";
    }

    /** Owns a file descriptor and closes it when it goes out of scope. */
    class ScopedDescriptor
    {
    public:
        explicit ScopedDescriptor (int descriptorIn) : descriptor (descriptorIn) {}
        ~ScopedDescriptor() { close(); }

        ScopedDescriptor (const ScopedDescriptor&) = delete;
        ScopedDescriptor& operator= (const ScopedDescriptor&) = delete;

        int get() const noexcept { return descriptor; }

        /** Hands the descriptor over to the caller, who closes it from then on. */
        int release() noexcept
        {
            const auto released = descriptor;
            descriptor = -1;
            return released;
        }

        /** Closes the descriptor now; false when there was none or close reported an error. */
        bool close()
        {
            const auto closed = descriptor >= 0 && ::close (descriptor) == 0;
            descriptor = -1;
            return closed;
        }

    private:
        int descriptor;
    };

    /** Examines the held directory itself, so that nothing can be swapped in after the check. */
    bool isUsersDirectory (int directory, struct stat& info)
    {
        return ::fstat (directory, &info) == 0 && S_ISDIR (info.st_mode) && info.st_uid == ::getuid();
    }

    /** Creates the directory if needed and opens it. O_NOFOLLOW with O_DIRECTORY refuses a
        symbolic link to a directory rather than following it; the mode is set on the open
        directory, never on whatever the path names by then. */
    int openOwnedDirectory (const juce::File& directory)
    {
        // Another process may create it at the same moment, which fails this creation.
        if (directory.createDirectory().failed() && ! directory.isDirectory())
            fail ("Cannot create assistant credential directory");

        ScopedDescriptor held (::open (directory.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat info {};

        if (held.get() < 0 || ! isUsersDirectory (held.get(), info) || ::fchmod (held.get(), 0700) != 0)
            fail ("Assistant storage must be an owned directory");

        return held.release();
    }

    /** Every call re-checks the held directory: its owner or mode may have changed since. */
    void requireOwnerOnlyDirectory (int directory)
    {
        struct stat info {};

        if (! isUsersDirectory (directory, info) || (info.st_mode & 077) != 0)
            fail ("Assistant storage must be an owned directory");
    }

    /** What JUCE's File::existsAsFile answers, asked relative to the held directory: the name
        leads (following symbolic links) to something without the directory type bit, which a
        socket's type shares, so a socket counts as absent too. */
    bool existsAsFile (int directory, const char* name)
    {
        struct stat info {};
        return ::fstatat (directory, name, &info, 0) == 0 && (info.st_mode & S_IFDIR) == 0;
    }

    /** Checks the open file itself, so that nothing can be swapped in after the check. */
    bool isOwnerOnlyRecord (const struct stat& info)
    {
        return S_ISREG (info.st_mode)
            && info.st_uid == ::getuid()
            && (info.st_mode & 077) == 0
            && info.st_size <= mcp::limits::payloadBytes;
    }

    juce::MemoryBlock readExactly (int descriptor, size_t size)
    {
        juce::MemoryBlock bytes (size);
        size_t done = 0;

        while (done < size)
        {
            const auto n = ::read (descriptor, static_cast<char*> (bytes.getData()) + done, size - done);

            if (n <= 0)
                fail ("Cannot read protected record");

            done += static_cast<size_t> (n);
        }

        return bytes;
    }

    bool writeAll (int descriptor, const char* data, size_t size)
    {
        size_t done = 0;

        while (done < size)
        {
            const auto n = ::write (descriptor, data + done, size - done);

            if (n <= 0)
                return false;

            done += static_cast<size_t> (n);
        }

        return true;
    }
}

//==============================================================================
ProtectedStore::ProtectedStore (juce::File directoryIn)
    : directory (std::move (directoryIn)),
      heldDirectory (openOwnedDirectory (directory))
{
}

ProtectedStore::~ProtectedStore()
{
    ::close (heldDirectory);
}

juce::File ProtectedStore::file (const juce::String& name) const
{
    return directory.getChildFile (recordFileName (name));
}

juce::var ProtectedStore::read (const juce::String& name) const
{
    const auto record = recordFileName (name);
    requireOwnerOnlyDirectory (heldDirectory);

    if (! existsAsFile (heldDirectory, record.toRawUTF8()))
        return {};

    // O_NONBLOCK: a FIFO in a record's place would otherwise block this open until a writer
    // came along; opened at once, it is refused by the checks below like any special file.
    ScopedDescriptor descriptor (::openat (heldDirectory, record.toRawUTF8(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));

    if (descriptor.get() < 0)
        fail ("Cannot open protected record");

    struct stat info {};

    if (::fstat (descriptor.get(), &info) != 0 || ! isOwnerOnlyRecord (info))
        fail ("Assistant record permissions must be owner-only");

    const auto bytes = readExactly (descriptor.get(), static_cast<size_t> (info.st_size));
    descriptor.close();

    return mcp::parseBounded (mcp::jsonTextOf ({ static_cast<const char*> (bytes.getData()), bytes.getSize() }));
}

void ProtectedStore::write (const juce::String& name, const juce::var& value) const
{
    const auto text = mcp::toCompactJson (value);
    const auto size = text.getNumBytesAsUTF8();

    if (size > static_cast<size_t> (mcp::limits::payloadBytes))
        fail ("Assistant history is full. Delete history to continue.");

    const auto record = recordFileName (name);
    requireOwnerOnlyDirectory (heldDirectory);

    const auto pending = ".pending-" + mcp::secureToken();
    ScopedDescriptor descriptor (::openat (heldDirectory, pending.toRawUTF8(),
                                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));

    if (descriptor.get() < 0)
        fail ("Cannot create protected record");

    const auto synced = writeAll (descriptor.get(), text.toRawUTF8(), size) && ::fsync (descriptor.get()) == 0;
    const auto closed = descriptor.close();

    if (! (synced && closed && ::renameat (heldDirectory, pending.toRawUTF8(), heldDirectory, record.toRawUTF8()) == 0))
    {
        ::unlinkat (heldDirectory, pending.toRawUTF8(), 0);
        fail ("Cannot save protected record");
    }
}

} // namespace varnock::assistant
