// The protected record store: owner-only JSON records, read with ownership checks on the open
// file and replaced atomically through a temporary file, fsync and rename.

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
        throw mcp::Error (-32030, message, {});
    }

    const char* pathOf (const juce::File& f)
    {
        return f.getFullPathName().toRawUTF8();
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

    /** lstat, so that a symbolic link to a directory is refused rather than followed. */
    bool makeOwnerOnlyDirectory (const juce::File& directory)
    {
        struct stat info {};

        return ::lstat (pathOf (directory), &info) == 0
            && S_ISDIR (info.st_mode)
            && info.st_uid == ::getuid()
            && ::chmod (pathOf (directory), 0700) == 0;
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
    : directory (std::move (directoryIn))
{
    if (directory.createDirectory().failed())
        fail ("Cannot create assistant credential directory");

    if (! makeOwnerOnlyDirectory (directory))
        fail ("Assistant storage must be an owned directory");
}

juce::File ProtectedStore::file (const juce::String& name) const
{
    if (name.isEmpty() || ! name.containsOnly (recordAlphabet))
        fail ("Invalid protected record name");

    return directory.getChildFile (name + ".private");
}

juce::var ProtectedStore::read (const juce::String& name) const
{
    const auto record = file (name);

    if (! record.existsAsFile())
        return {};

    // O_NONBLOCK: a FIFO in a record's place would otherwise block this open until a writer
    // came along; opened at once, it is refused by the checks below like any special file.
    ScopedDescriptor descriptor (::open (pathOf (record), O_RDONLY | O_NOFOLLOW | O_NONBLOCK));

    if (descriptor.get() < 0)
        fail ("Cannot open protected record");

    struct stat info {};

    if (::fstat (descriptor.get(), &info) != 0 || ! isOwnerOnlyRecord (info))
        fail ("Assistant record permissions must be owner-only");

    const auto bytes = readExactly (descriptor.get(), static_cast<size_t> (info.st_size));
    descriptor.close();

    return mcp::parseBounded (juce::String::fromUTF8 (static_cast<const char*> (bytes.getData()),
                                                      static_cast<int> (bytes.getSize())));
}

void ProtectedStore::write (const juce::String& name, const juce::var& value) const
{
    const auto text = mcp::toCompactJson (value);
    const auto size = text.getNumBytesAsUTF8();

    if (size > static_cast<size_t> (mcp::limits::payloadBytes))
        fail ("Assistant history is full. Delete history to continue.");

    const auto record = file (name);
    const auto pending = directory.getChildFile (".pending-" + mcp::secureToken());

    ScopedDescriptor descriptor (::open (pathOf (pending), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));

    if (descriptor.get() < 0)
        fail ("Cannot create protected record");

    const auto synced = writeAll (descriptor.get(), text.toRawUTF8(), size) && ::fsync (descriptor.get()) == 0;
    const auto closed = descriptor.close();

    if (! (synced && closed && ::rename (pathOf (pending), pathOf (record)) == 0))
    {
        ::unlink (pathOf (pending));
        fail ("Cannot save protected record");
    }
}

} // namespace varnock::assistant
