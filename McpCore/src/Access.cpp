// Access profiles, capability checks on a request's context, path approval against the
// approved folders, and the thread's executing context.

#include "AccessInternal.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <sys/stat.h>

namespace varnock::mcp
{

namespace
{
    thread_local Context* executing = nullptr;

    unsigned effectiveCapabilities (const Grant& grant) noexcept
    {
        const auto level = static_cast<juce::int32> (grant.access);
        const unsigned folderBit = grant.folders.isEmpty() ? 0u : Capability::files;

        unsigned set = 0;

        if (level <= static_cast<juce::int32> (Access::readOnly))
            set = Capability::read | folderBit;
        else if (level == static_cast<juce::int32> (Access::edit))
            set = Capability::read | Capability::edit | folderBit;
        else
            set = Capability::read | Capability::edit | Capability::extended | Capability::files;

        if (grant.advanced || grant.access == Access::full)
            set |= Capability::advanced;

        return set;
    }

    /** The real path of an existing entry, symbolic links resolved; empty when it cannot be
        resolved, or when the names it passes through are not UTF-8 (the kernel takes any bytes). */
    juce::String resolvedPath (const juce::String& path)
    {
        const std::unique_ptr<char, decltype (&std::free)> resolved (::realpath (path.toRawUTF8(), nullptr), &std::free);

        if (resolved == nullptr)
            return {};

        return strictUtf8Text (resolved.get()).value_or (juce::String());
    }

    /** Whether the canonical target is the canonical root or lies below it. */
    bool isAtOrBelow (const juce::String& target, const juce::String& root)
    {
        const auto separator = juce::File::getSeparatorString();
        const auto prefix = root.endsWith (separator) ? root : root + separator;
        return target == root || target.startsWith (prefix);
    }
}

//==============================================================================
namespace detail
{
    juce::String canonicalPath (juce::File file)
    {
        juce::StringArray missingNames;

        for (int budget = 256;;)
        {
            struct stat status;

            if (::lstat (file.getFullPathName().toRawUTF8(), &status) == 0)
                break;

            if (errno != ENOENT)
                return {};

            const auto parent = file.getParentDirectory();

            if (parent == file)
                return {};

            missingNames.add (file.getFileName());
            file = parent;

            if (--budget == 0)
                return {};
        }

        const auto resolved = resolvedPath (file.getFullPathName());

        if (resolved.isEmpty())
            return {};

        auto result = juce::File (resolved);

        // getChildFile takes a name that begins with ~ for the home folder (read from $HOME,
        // unchecked); after "./", which it drops, every name is a child.
        for (int i = missingNames.size(); --i >= 0;)
            result = result.getChildFile ("./" + missingNames[i]);

        return result.getFullPathName();
    }

    Context* activeContext() noexcept
    {
        return executing;
    }

    ActiveContextScope::ActiveContextScope (Context& context)
        : previous (executing)
    {
        if (previous == nullptr)
        {
            context.requestedCapabilities = 0;
            context.approvedFiles.clear();
        }

        executing = &context;
    }

    ActiveContextScope::~ActiveContextScope()
    {
        executing = previous;
    }
}

//==============================================================================
bool Grant::allows (unsigned capabilities) const noexcept
{
    return (capabilities & effectiveCapabilities (*this)) == capabilities;
}

bool Grant::allowsFile (const juce::File& file) const
{
    if (access == Access::full)
        return true;

    if ((effectiveCapabilities (*this) & Capability::files) == 0)
        return false;

    const auto target = detail::canonicalPath (file);

    if (target.isEmpty())
        return false;

    for (const auto& folder : folders)
    {
        const auto root = detail::canonicalPath (juce::File (folder));

        if (root.isNotEmpty() && isAtOrBelow (target, root))
            return true;
    }

    return false;
}

//==============================================================================
Context::Context (const std::atomic<bool>& cancelledIn, double deadlineIn) noexcept
    : cancelled (cancelledIn), deadline (deadlineIn)
{
}

void Context::check() const
{
    if (cancelled.load() || clientCancelled.load())
        throw Error (codes::requestCancelled, "Request cancelled", {});

    // Written so that a deadline that is not a number never expires.
    if (juce::Time::getMillisecondCounterHiRes() > deadline)
        throw Error (codes::deadlineExceeded, "Request deadline exceeded", {});
}

void Context::require (unsigned capabilities) const
{
    requestedCapabilities |= capabilities;
    check();

    if (! grant.allows (capabilities))
        throw Error (codes::notPermitted, "Access profile does not permit this operation", {});
}

void Context::requireFile (const juce::File& file) const
{
    check();

    if (! grant.allowsFile (file))
        throw Error (codes::notPermitted, "Path is outside the approved folders", {});

    approvedFiles.addIfNotAlreadyThere (file.getFullPathName());
}

} // namespace varnock::mcp
