/*
    AssistantCore: storage and protocol helpers for the host application's AI assistant.
    All of it lives in namespace varnock::assistant and builds on McpCore's JSON floor.

    Every failure of this library is thrown as varnock::mcp::Error with the code -32030.
*/

#pragma once

#include <McpCore.h>

namespace varnock::assistant
{

//==============================================================================
// Protected record store

/** An owner-only directory of small JSON records, one file per record.

    A record named `name` lives in the file `name` + ".private" and holds its value as compact
    JSON text (UTF-8, no trailing line feed), at most 1 MiB. Names are one or more characters
    of "abcdefghijklmnopqrstuvwxyz0123456789-_", so a record can never reach outside the
    directory nor collide with the ".pending-" files that writes go through.

    The store holds its directory open from construction on and reaches every record relative
    to it, so replacing the directory's path later (by a symbolic link, say) never redirects
    the store: it goes on working in the directory it opened. Every call checks the real file
    system objects afresh: the held directory must still belong to the current user with no
    group or other permission bits, record files must be regular files owned by the user with
    no group or other permission bits, and symbolic links are refused. A write replaces its
    record atomically (temporary file, fsync, rename), so a reader sees either the old or the
    new record.

    The store keeps no state beyond its held directory and takes no lock: any thread may use it.
    Concurrent writes of one record are safe, the last rename wins; coordinating writers that
    must not lose each other's changes is the caller's business.

    @code
    ProtectedStore store (folder);
    store.write ("bridge-credential", mcp::object ({ { "token", token } }));
    auto token = store.read ("bridge-credential")["token"].toString();
    @endcode
*/
class ProtectedStore
{
public:
    /** Opens the store on a directory, creating it and any missing parents if needed, holds
        it open and sets its mode to 0700 (parents are left as they are).

        Throws Error -32030 "Cannot create assistant credential directory" when the directory
        cannot be created (a regular file in its place, for instance), and "Assistant storage
        must be an owned directory" when the path is a symbolic link, is owned by another
        user, cannot be opened for reading, or its mode cannot be set.
    */
    explicit ProtectedStore (juce::File directoryIn);

    /** Closes the held directory. */
    ~ProtectedStore();

    ProtectedStore (const ProtectedStore&) = delete;
    ProtectedStore& operator= (const ProtectedStore&) = delete;

    /** The file of a record under the directory's path; does no input or output. Should
        that path be replaced after construction, it no longer names the store's record.

        Throws Error -32030 "Invalid protected record name" for an empty name or one with a
        character outside the record alphabet.
    */
    juce::File file (const juce::String& name) const;

    /** Reads a record.

        Returns a void var when the record does not exist (a dangling symbolic link or a
        directory in its place count as absent) and when its file is empty. Throws Error -32030:
        "Invalid protected record name"; "Assistant storage must be an owned directory" when
        the held directory no longer belongs to the user alone; "Cannot open protected record"
        when the file cannot be opened (a symbolic link included); "Assistant record
        permissions must be owner-only" when it is not a regular file (a FIFO, for instance;
        reading never blocks), belongs to another user, has any group or other permission bit,
        or is larger than 1 MiB; "Cannot read protected record" when fewer bytes than its size
        could be read. Text that is not JSON passes on the errors of parseBounded (-32700,
        -32600).
    */
    juce::var read (const juce::String& name) const;

    /** Replaces a record atomically with the value's compact JSON text (file mode 0600, less
        what the process's file-creation mask removes).

        Throws Error -32030: "Assistant history is full. Delete history to continue." when the
        text is longer than 1 MiB (checked before the name); "Invalid protected record name";
        "Assistant storage must be an owned directory" as for read; "Cannot create protected
        record" when the temporary file cannot be created (the directory was removed, say);
        "Cannot save protected record" when writing, syncing, closing or renaming it fails.
        After a failure the previous record is unchanged and no temporary file is left.

        The value should be an object or an array: other values are written, but their text
        does not read back (read accepts only what parseBounded accepts).
    */
    void write (const juce::String& name, const juce::var& value) const;

    /** The store's directory, as given to the constructor. */
    const juce::File directory;

private:
    const int heldDirectory;
};

} // namespace varnock::assistant
