// Reading an approved file safely: opened once, without following a symbolic link swapped in
// after the check, regular files only, and never more than the caller's limit.

#include "AccessInternal.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace varnock::mcp
{

namespace
{
    /** Owns one file descriptor. */
    class Descriptor
    {
    public:
        explicit Descriptor (int descriptorIn) noexcept : descriptor (descriptorIn) {}
        ~Descriptor() { if (descriptor >= 0) ::close (descriptor); }

        Descriptor (Descriptor&& other) noexcept : descriptor (std::exchange (other.descriptor, -1)) {}
        Descriptor& operator= (Descriptor&& other) noexcept
        {
            std::swap (descriptor, other.descriptor);
            return *this;
        }

        int get() const noexcept { return descriptor; }

    private:
        int descriptor;
    };

    Error outsideApprovedFolders()
    {
        return Error (codes::notPermitted, "Path is outside the approved folders", {});
    }

    Error notRegularFile (const juce::String& path)
    {
        return Error (codes::invalidParams, "Not a regular file: " + path, {});
    }

    Error cannotRead (const juce::String& path)
    {
        return Error (codes::internalError, "Cannot read file: " + path, {});
    }

    /** The refusal for an open that failed with `error`. */
    Error openFailure (int error, const juce::String& path)
    {
        switch (error)
        {
            case ENOENT:
            case ENOTDIR: return Error (codes::invalidParams, "File not found: " + path, {});
            case ENXIO:   return notRegularFile (path);   // a socket
            default:      return cannotRead (path);
        }
    }

    /** The canonical path holds no symbolic link and names folders above the file, so a link
        (ELOOP) or a non-folder (ENOTDIR) met on the way means that the path was changed
        after it was approved. */
    Error openWithoutLinksFailure (int error, const juce::String& path)
    {
        return error == ELOOP || error == ENOTDIR ? outsideApprovedFolders() : openFailure (error, path);
    }

    /** O_NONBLOCK: a FIFO is opened at once instead of waiting for a writer, and then refused
        as not a regular file; O_NOCTTY: a terminal never becomes the host's. */
    constexpr int fileFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

    /** Opens a canonical path from "/" one component at a time, never following a link. */
    Descriptor openWithoutLinks (const juce::String& canonical, const juce::String& shownPath)
    {
        // Only the empty names between doubled slashes go: a name of white space is a name.
        juce::StringArray names;
        names.addTokens (canonical, "/", {});
        names.removeEmptyStrings (false);

        Descriptor current (::open ("/", O_PATH | O_DIRECTORY | O_CLOEXEC));

        for (int i = 0; i < names.size(); ++i)
        {
            const auto isLast = i == names.size() - 1;
            const auto flags = (isLast ? fileFlags : O_PATH | O_DIRECTORY | O_CLOEXEC) | O_NOFOLLOW;
            Descriptor next (::openat (current.get(), names[i].toRawUTF8(), flags));

            if (next.get() < 0)
                throw openWithoutLinksFailure (errno, shownPath);

            current = std::move (next);
        }

        // The root folder itself: held as a path only, and refused below as not a regular file.
        return current;
    }

    /** Every path is approved under Access::full, so whatever a link names is too. */
    Descriptor openFollowingLinks (const juce::String& path)
    {
        Descriptor opened (::open (path.toRawUTF8(), fileFlags));

        if (opened.get() < 0)
            throw openFailure (errno, path);

        return opened;
    }

    Descriptor openApproved (const juce::File& file, const Context& context)
    {
        const auto path = file.getFullPathName();

        if (context.grant.access == Access::full)
            return openFollowingLinks (path);

        // requireFile approved the path as it was; this approves the exact canonical path
        // that is opened, so a change in between is either refused here or met as a link.
        const auto canonical = detail::canonicalPath (file);

        if (canonical.isEmpty() || ! context.grant.allowsFile (juce::File (canonical)))
            throw outsideApprovedFolders();

        return openWithoutLinks (canonical, path);
    }

    void requireRegularFile (const Descriptor& opened, const juce::String& path)
    {
        struct stat status {};

        if (::fstat (opened.get(), &status) != 0)
            throw cannotRead (path);

        if (! S_ISREG (status.st_mode))
            throw notRegularFile (path);
    }

    /** Reads at most maxBytes + 1 bytes, so that a file larger than the limit shows as such
        whatever size it reports. */
    juce::MemoryBlock readAtMost (const Descriptor& opened, size_t maxBytes, const juce::String& path)
    {
        juce::MemoryBlock bytes;
        char chunk[16384];

        while (bytes.getSize() <= maxBytes)
        {
            const auto wanted = std::min (sizeof (chunk) - 1, maxBytes - bytes.getSize()) + 1;
            const auto count = ::read (opened.get(), chunk, wanted);

            if (count == 0)
                return bytes;

            if (count < 0 && errno != EINTR)
                throw cannotRead (path);

            if (count > 0)
                bytes.append (chunk, static_cast<size_t> (count));
        }

        throw Error (codes::invalidParams, "File is larger than " + juce::String (static_cast<juce::uint64> (maxBytes)) + " bytes: " + path, {});
    }
}

//==============================================================================
juce::MemoryBlock readApprovedFile (const juce::File& file, size_t maxBytes, const Context& context)
{
    context.requireFile (file);

    const auto path = file.getFullPathName();
    const auto opened = openApproved (file, context);
    requireRegularFile (opened, path);
    return readAtMost (opened, maxBytes, path);
}

} // namespace varnock::mcp
