// Library-private parts of access checking: token digests for the credential store, path
// canonicalisation and the thread's executing context. Included only by McpCore's own
// sources (and its white-box tests).

#pragma once

#include <McpCore.h>

#include <array>

namespace varnock::mcp::detail
{

/** A SHA-256 digest as 64 lowercase hexadecimal characters, without a terminator. */
using HexDigest = std::array<char, 64>;

/** What fingerprint returns, without building a String: every request's token is digested.
    Throws as fingerprint does. */
HexDigest hexFingerprint (const juce::String& text);

/** The canonical absolute path of a file that may not exist yet, or an empty string when
    none can be formed.

    The path is walked upwards from its last component with lstat until an existing entry
    is found (at most 255 trailing names may be missing; any error but "no such file or
    directory" gives up), that entry is resolved with realpath, and the missing names are
    applied to the result nearest first, `..` as a step to the parent. So `..` after a
    missing name cannot climb through a symbolic link, and a dangling link is unresolvable.
    So is an entry whose real path is not well-formed UTF-8 (a link to a folder whose name
    holds an overlong form, say): it cannot be compared as text.
    Pass files made with File::createFileWithoutCheckingPath to keep raw `..` components.
*/
juce::String canonicalPath (juce::File file);

/** The context of the operation call running on this thread, or nullptr. */
Context* activeContext() noexcept;

/** Makes a context the thread's executing context for one operation call.

    On construction it remembers the current one; when there is none (a top-level call)
    it resets the context's requestedCapabilities and approvedFiles. The destructor puts
    the remembered context back, so every way out of the call (return or exception)
    restores it, and a nested call keeps accumulating into the outer call's context.
*/
class ActiveContextScope
{
public:
    explicit ActiveContextScope (Context& context);
    ~ActiveContextScope();

    ActiveContextScope (const ActiveContextScope&) = delete;
    ActiveContextScope& operator= (const ActiveContextScope&) = delete;

private:
    Context* const previous;
};

} // namespace varnock::mcp::detail
