/*
    McpCore: everything a host application needs to serve the Model Context Protocol over
    its loopback HTTP endpoint, and the JSON and error floor that the whole system shares.

    All of it lives in namespace varnock::mcp. Sections run bottom-up: the JSON floor first,
    then what is built on it.
*/

#pragma once

#include <juce_core/juce_core.h>
#include <juce_cryptography/juce_cryptography.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <variant>
#include <vector>
#include <string_view>
#include <utility>

namespace varnock::mcp
{

//==============================================================================
// Settings

/** The reverse-domain prefix that the MCP specification reserves for its own `_meta` keys,
    e.g. mcpMetaPrefix + "/protocolVersion". */
inline constexpr const char* mcpMetaPrefix = "io.modelcontextprotocol";

/** The size and depth limits for JSON text that comes from outside. */
namespace limits
{
    /** Untrusted JSON text longer than this many UTF-8 bytes is refused unparsed. */
    inline constexpr int payloadBytes = 1 << 20;

    /** Untrusted JSON text nested deeper than this many arrays or objects is refused unparsed. */
    inline constexpr int nestingDepth = 32;
}

//==============================================================================
// Wire words: what the host's endpoint and the bridge must spell alike

namespace wire
{
    /** The protocol version of the stateless mode, where every request states its version,
        method and name in headers as well as in its body. */
    inline constexpr const char* statelessVersion = "2026-07-28";

    /** The versions of the session mode: the one a handshake falls back to, and the older one. */
    inline constexpr const char* sessionVersion = "2025-11-25";
    inline constexpr const char* previousSessionVersion = "2025-06-18";

    /** Header names as the bridge writes them; HTTP matches them in any case. */
    inline constexpr const char* protocolVersionHeader = "MCP-Protocol-Version";
    inline constexpr const char* sessionIdHeader = "Mcp-Session-Id";
    inline constexpr const char* methodHeader = "Mcp-Method";
    inline constexpr const char* nameHeader = "Mcp-Name";

    /** An Mcp-Name value that carries its name encoded: this prefix, the standard Base64 (with
        = padding) of the name's UTF-8 bytes, then the suffix. */
    inline constexpr const char* encodedNamePrefix = "=?base64?";
    inline constexpr const char* encodedNameSuffix = "?=";

    /** The Mcp-Name value for a name. A name that a header line cannot carry as it stands -
        white space at either end, a character outside printable ASCII, or text that already
        begins with the prefix and ends with the suffix - is encoded; any other (the empty name
        included) is sent unchanged. */
    juce::String encodeName (const juce::String& name);

    /** The name an Mcp-Name value carries: a value wrapped in the prefix and the suffix (not
        overlapping) is decoded, any other is taken as it stands. Throws Error -32020 "Malformed
        request name header" when the wrapped text is not Base64, or its bytes are not strictly
        UTF-8 (strictUtf8Text) or hold a NUL (either would end the name early, so the header
        would match a shorter name than it spells). */
    juce::String decodeName (const juce::String& value);

    /** The params member whose value a stateless request of the method carries in Mcp-Name:
        "name" for tools/call and prompts/get, "uri" for resources/read, "taskId" for
        tasks/get, tasks/update and tasks/cancel, and nothing for any other method. */
    const char* namedBy (const juce::String& method);
}

//==============================================================================
// JSON values, bounded parsing and protocol errors

/** The JSON-RPC error codes that the system's libraries, the bridge and hosts throw and branch
    on, each named once here; what a layer means by one is said where it throws it. */
namespace codes
{
    inline constexpr int parseError              = -32700;   ///< text that is not JSON
    inline constexpr int invalidRequest          = -32600;   ///< limits, envelopes, sessions, ids in use
    inline constexpr int methodNotFound          = -32601;
    inline constexpr int invalidParams           = -32602;   ///< bad client input
    inline constexpr int internalError           = -32603;   ///< faults of the host's own definitions and stores
    inline constexpr int requestCancelled        = -32800;
    inline constexpr int transportFailure        = -32000;   ///< the bridge could not complete an exchange
    inline constexpr int authenticationRequired  = -32001;   ///< HTTP 401
    inline constexpr int deadlineExceeded        = -32002;
    inline constexpr int notPermitted            = -32003;   ///< HTTP 403
    inline constexpr int unknownResource         = -32004;
    inline constexpr int projectChanged          = -32005;   ///< thrown by host handlers only
    inline constexpr int projectChangedMeanwhile = -32006;   ///< thrown by host handlers only
    inline constexpr int requestNameMismatch     = -32020;
    inline constexpr int missingClientCapability = -32021;   ///< a call asked the client for what it did not declare
    inline constexpr int unsupportedVersion      = -32022;
    inline constexpr int assistantFailure        = -32030;   ///< AssistantCore, and the bridge's credential store
}

/** The one exception type of the system: an expected failure with its JSON-RPC error code.

    The message is what(); `data` is optional detail for the `data` member of a JSON-RPC
    error and is void when there is none. Catch sites usually hand all three to
    Protocol::error together with the request's id.
*/
class Error : public std::runtime_error
{
public:
    Error (int codeIn, const juce::String& message, juce::var dataIn);

    int code;
    juce::var data;
};

/** The name of a member that object() makes.

    Made from text, the Identifier is found without JUCE's global string pool where it can be:
    the names MCP messages hold come from a table made once, and other names from a small
    cache of the calling thread, which meets them again in every call. juce::Identifier
    ("text") takes the pool's one lock every time, which tool handlers on many threads at once
    would queue on.
*/
class MemberName
{
public:
    MemberName (const char* text);
    MemberName (const juce::String& text);
    MemberName (juce::Identifier identifierIn) : identifier (std::move (identifierIn)) {}

    juce::Identifier identifier;
};

/** Builds a JSON object in one expression; members keep the order given.

    An empty list gives {} (never a void var). A name given twice keeps its first position
    and takes the later value.
*/
juce::var object (std::initializer_list<std::pair<MemberName, juce::var>> members);

/** Builds a JSON array in one expression; an empty list gives [] (never a void var). */
juce::var array (std::initializer_list<juce::var> items);

/** Parses untrusted JSON text: the only way outside text becomes a value.

    Throws Error -32600 "Payload limit exceeded" beyond 1 MiB of UTF-8 (before reading),
    -32600 "JSON nesting limit exceeded" when the text opens more than 32 levels of arrays
    and objects (reading stops there, so no input can exhaust the stack), and -32700 "Parse
    error" when the text is not strict JSON in well-formed UTF-8 or its top level is not an
    object or an array. Empty or blank text gives a void var; after the first complete
    top-level value the text is only checked for its depth and its encoding. Integers come
    back as int below 2^31 in magnitude and as int64 beyond, other numbers as the nearest double.
*/
juce::var parseBounded (const juce::String& text);

/** True when the bytes are well-formed UTF-8 as RFC 3629 defines it: no overlong forms, no
    surrogates, nothing beyond U+10FFFF, no sequence cut short. NUL bytes are well-formed.
    JUCE strings trust their bytes to be such text (reading one that ends in a lead byte steps
    over its terminator), so check outside bytes with this before making a String of them. */
bool isWellFormedUtf8 (std::string_view text);

/** The text of bytes from outside the process (a socket, a file, a path the kernel handed
    back, an environment variable, a decoded header): a String of exactly these bytes, or
    nothing when they are not well-formed UTF-8 as isWellFormedUtf8 judges or hold a NUL byte,
    which would end a String's text early so that it reads as a shorter one. Throws only what
    allocation throws.

    JUCE's own check (CharPointer_UTF8::isValidString) lets overlong forms through, and a
    String made of one overruns its buffer; make outside bytes into text only through this.

    @code
    const auto text = strictUtf8Text ({ data, size });

    if (! text.has_value())
        throw Error (codes::parseError, "Parse error", {});
    @endcode
*/
std::optional<juce::String> strictUtf8Text (std::string_view bytes);

/** The text of JSON bytes from outside (a body, an event's data, a line of standard input, a
    stored record), to hand to parseBounded: what strictUtf8Text makes of them, or Error -32700
    "Parse error", as parseBounded throws for any text that is not JSON, when it makes nothing. */
juce::String jsonTextOf (std::string_view bytes);

/** The file that a path given from outside (a command line, say) names, as the system reads
    it: a path that begins with "/" as it stands, any other below the process's working
    directory (a leading ~ is the shell's to expand, so here it is a name like any other).
    Nothing when the path is relative and the working directory cannot be read or its path is
    not well-formed UTF-8: File::getCurrentWorkingDirectory, which File and getChildFile call
    for relative paths, makes a String of the kernel's bytes unchecked, and for a leading ~
    JUCE reads $HOME the same way. Throws only what allocation throws. */
std::optional<juce::File> absoluteFile (const juce::String& path);

/** Writes a value as compact JSON text: one line, ": " after member names, ", " between
    members and items, void as null, non-ASCII as \uXXXX. Doubles are written as JUCE writes
    them: whole ones with ".0", up to 17 significant digits (not always the shortest text that
    reads back exactly), non-finite ones as null. */
juce::String toCompactJson (const juce::var& value);

//==============================================================================
// Random tokens and digests

/** Returns 64 lowercase hexadecimal characters encoding 32 bytes from the platform's
    non-deterministic random device. Throws only what the device throws when it cannot be read. */
juce::String secureToken();

/** Returns the SHA-256 digest of the text's UTF-8 bytes as 64 lowercase hexadecimal characters.
    Throws Error -32603 "SHA-256 is unavailable" when OpenSSL has no provider of it. */
juce::String fingerprint (const juce::String& text);

//==============================================================================
// Access profiles, grants and request context

/** The capability bits that operations require and access profiles grant.

    Interfaces take and store the plain `unsigned` set, e.g. Capability::read | Capability::edit.
    No profile grants any other bit (32 and above), so requiring one is always refused; the
    empty set is always granted.
*/
enum Capability : unsigned
{
    read     = 1,   /**< every profile */
    edit     = 2,   /**< Access::edit and above */
    extended = 4,   /**< Access::extended and above */
    advanced = 8,   /**< the grant's advanced flag, or Access::full */
    files    = 16   /**< a non-empty list of approved folders, or Access::extended and above */
};

/** The access profile of a credential.

    A value below 0 behaves as readOnly; a value above 3 behaves as extended (without the
    privileges of full). Only full lifts the approved-folder restriction on individual paths.
*/
enum class Access : juce::int32
{
    readOnly = 0,   /**< read */
    edit     = 1,   /**< read, edit */
    extended = 2,   /**< read, edit, extended, files */
    full     = 3    /**< read, edit, extended, files, advanced; every path is allowed */
};

/** One credential's record: who it is, the digest of its bearer token and what it may do.

    A plain value; a default-constructed Grant has empty strings, Access::readOnly, no
    advanced flag and no folders.
*/
struct Grant
{
    /** True when every requested bit is in this grant's effective capability set:
        the profile's base set, plus files when folders are approved, plus advanced when
        the advanced flag is set or the profile is full. Never throws. */
    bool allows (unsigned capabilities) const noexcept;

    /** True when this grant may touch the file.

        Access::full allows every file without looking at the file system. Otherwise the
        grant needs Capability::files, and the file's canonical path (symbolic links and
        `..` resolved on the real file system, missing trailing names allowed) must equal
        the canonical path of an approved folder or lie below it. A path that cannot be
        resolved (dangling link, permission error, loop, or a real path whose names are not
        well-formed UTF-8) is never allowed. Folders are resolved afresh on every call. Reads
        the file system but never changes it and never throws.
    */
    bool allowsFile (const juce::File& file) const;

    juce::String id;                    /**< the credential's identifier */
    juce::String label;                 /**< the human-readable name given at creation */
    juce::String digest;                /**< SHA-256 of the bearer token, 64 lowercase hex characters */
    Access access = Access::readOnly;   /**< the profile */
    bool advanced = false;              /**< adds Capability::advanced to the profile's set */
    juce::StringArray folders;          /**< the approved folders, exactly as given */
};

/** The severity of a log message for the client, least severe first, as MCP names them
    ("debug" ... "emergency"). */
enum class LogLevel { debug, info, notice, warning, error, critical, alert, emergency };

/** What a call sends its client while it runs, as the listener tells them apart: progress
    (the latest may replace one not yet sent), a log message (may be dropped for a client that
    reads too little), a request (never dropped), and the end of its stream for now (see
    Context::endStreamForNow; the message is void). */
enum class Outgoing { progress, log, request, endStream };

/** A question a call puts to its client while it runs: elicitation (asking the user), sampling
    (asking the client's model) or the client's roots. Make one with the factories; `key` names
    it among the call's questions and must stay the same each time the call asks it. */
struct ClientRequest
{
    /** elicitation/create {message, requestedSchema}: a form of MCP's restricted schemas
        (flat object of strings, numbers, booleans and enums, with defaults). */
    static ClientRequest elicitation (const juce::String& key, const juce::String& message, const juce::var& requestedSchema);

    /** elicitation/create in URL mode {mode: "url", message, url, elicitationId}: the client
        opens the URL for the user (for what must not pass through it, such as a sign-in) and
        answers once the user has accepted or declined. Needs a client that declared
        elicitation.url. */
    static ClientRequest elicitationUrl (const juce::String& key, const juce::String& message, const juce::String& url,
                                         const juce::String& elicitationId);

    /** sampling/createMessage with the params as MCP spells them ({messages, maxTokens, ...}). */
    static ClientRequest sampling (const juce::String& key, const juce::var& params);

    /** roots/list. */
    static ClientRequest roots (const juce::String& key);

    /** The client capability the request needs: "elicitation", "sampling" or "roots". */
    juce::String capability() const;

    /** The client capabilities the request needs, as -32021 names them: {"elicitation": {}},
        or {"elicitation": {"url": {}}} for URL mode. */
    juce::var requiredCapabilities() const;

    juce::String key;
    juce::String method;
    juce::var params;
};

/** The execution context of one request, created and owned by the host application.

    The host hands over its cancellation flag (an atomic it owns, set from any thread when
    the request is cancelled; the core only reads it) and the deadline; the protocol layer
    assigns `grant` after authentication; the registry and the host's handlers check
    through it. Registry::call makes it the thread's executing context for the duration
    of an operation call and resets the two accumulators at the start of a top-level call
    (see Registry::executingContext).

    A context serves one call at a time: its accumulators are not locked. The flags are
    atomics because other threads touch them while the call runs: the host sets its own
    `cancelled`, dispatch sets `clientCancelled` from the thread that serves the client's
    cancellation, and the host reads `streamable`.
*/
struct Context
{
    /** Refers to the caller's cancellation flag, which must outlive the context; the
        deadline is in milliseconds on juce::Time::getMillisecondCounterHiRes(). */
    Context (const std::atomic<bool>& cancelledIn, double deadlineIn) noexcept;

    /** Throws Error -32800 "Request cancelled" when the host's flag or clientCancelled is set,
        else -32002 "Request deadline exceeded" when the current time is past the deadline (a
        time equal to it passes; a deadline that is not a number never expires). */
    void check() const;

    /** Records the bits in requestedCapabilities (refused ones too), then throws what
        check() throws, then Error -32003 "Access profile does not permit this operation"
        when the grant does not allow them. */
    void require (unsigned capabilities) const;

    /** Throws what check() throws, then Error -32003 "Path is outside the approved folders"
        when the grant does not allow the file; otherwise adds the file's full path name
        (as passed in, not canonicalised) to approvedFiles unless it is there already. */
    void requireFile (const juce::File& file) const;

    Grant grant;                                /**< the authenticated credential */
    const std::atomic<bool>& cancelled;         /**< the host's cancellation flag */
    double deadline;                            /**< milliseconds on the hi-res counter */
    mutable unsigned requestedCapabilities = 0; /**< every set passed to require in this top-level call */
    mutable juce::StringArray approvedFiles;    /**< paths approved by requireFile in this top-level call, first approval order */

    /** Set by Protocol::dispatch when the client cancels this request: a notifications/cancelled
        from the same credential and the same Mcp-Session-Id value whose requestId is this
        request's id. The host leaves it alone. */
    std::atomic<bool> clientCancelled { false };

    /** Set by Protocol::dispatch before the method runs, once the request has passed
        admission and the checks of its mode, carries an id and will be answered by the method
        layer: with a JSON-RPC response that the host may send as an event of an event stream
        when the call takes long. Never set for initialize, notifications, GET, DELETE or
        refused requests. Hosts read it from another thread while dispatch runs, so that they
        need not parse the body themselves. */
    std::atomic<bool> streamable { false };

    //==============================================================================
    /** Tells the client how far the call has come, as notifications/progress {progressToken,
        progress: done, total, message}, when the request asked for progress (a progressToken
        in its _meta) and `done` is above what was told before; otherwise does nothing.
        Safe to call from any thread while the call runs; the Server drops what its client
        leaves unread, keeping the latest progress, and ignores calls once the call has ended. */
    void progress (double done, std::optional<double> total = {}, const juce::String& message = {}) const;

    /** Sends the client a log message, notifications/message {level, logger, data}, when it
        takes messages of the level (see leastLogLevel); otherwise does nothing. Thread safety
        as for progress. */
    void log (LogLevel level, const juce::var& data, const juce::String& logger = {}) const;

    /** Set by Protocol::dispatch before the method runs: the request's progressToken (a string
        or an integer), void when it asked for no progress. */
    juce::var progressToken;

    /** Set by Protocol::dispatch before the method runs: the least severe level the client
        takes messages of, or nothing when it takes none (see Registry::setLogging). */
    std::optional<LogLevel> leastLogLevel;

    /** Set by the listener before dispatch: sends one message to the client on the call's own
        event stream. progress, log and ask call it on their caller's thread; without it the
        first two do nothing. */
    std::function<void (const juce::var& message, Outgoing kind)> toClient;

    //==============================================================================
    /** True when the client declared the capability ("elicitation", "sampling", "roots", ...)
        in its initialize (session mode) or in the request's _meta (stateless mode). */
    bool clientSupports (const juce::String& capability) const;

    /** Asks the client the questions and returns its results by key, the same way on every
        wire. In the session mode the requests go out on the call's event stream and the call
        waits for the client's answers (posted as JSON-RPC responses by the same credential in
        the same session), looking at its cancellation and deadline every 10 ms. In the
        stateless mode the call ends with an input_required result that carries the questions;
        the client asks again with the answers, and the handler, run again from its start,
        gets them here. So a handler asks the same questions, with the same keys, in the same
        order each time it runs, and does what cannot be done twice only after its last ask.

        Throws Error -32021 "Missing required client capability" with data
        {requiredCapabilities: {<capability>: {}}} when the client did not declare what a
        question needs (before anything is asked), what check() throws while it waits, an Error
        with the client's own code and message when it answers a question with an error, and
        -32603 "Too many requests await the client" beyond 16 questions waiting in a session,
        and -32603 for a request of no known method, without a key or with a key given twice. */
    std::map<juce::String, juce::var> ask (const std::vector<ClientRequest>& requests) const;

    /** ask() for one question: its result. */
    juce::var ask (const ClientRequest& request) const;

    /** Ends the call's event stream now while the call goes on, as a server may that would
        rather the client polled: the client resumes the stream with a GET that names its last
        event (Last-Event-ID) and gets what the call said meanwhile and its answer. Only a
        Server with resumable streams (ServerSettings::resumeWindowMs) in a "2025-11-25"
        session does so; anywhere else it does nothing. */
    void endStreamForNow() const;

    /** In a call of a task tool that runs as a task, begins the task: the client is answered
        with the task's handle now, the call's deadline becomes the task's time to live, and
        from here on the call's questions wait in the task for the client's tasks/update
        (Context::ask returns in place). The registry calls it just before the handler of a
        tool without asksBeforeTask runs; such a handler never needs to. Anywhere else, and
        once the task has begun, it does nothing. Call it on the handler's own thread. */
    void beginTask() const;

    /** Set by Protocol::dispatch before the method runs: the capabilities the client declared,
        an object (void when it declared none). */
    juce::var clientCapabilities;

    /** Set by Protocol::dispatch before the method runs: how ask() reaches the client in the
        request's mode. */
    std::function<std::map<juce::String, juce::var> (const std::vector<ClientRequest>&)> askClient;

    /** Set by Protocol::dispatch for a call that may become a task: what beginTask does. */
    std::function<void()> taskBegins;

private:
    mutable std::mutex progressLock;        /**< guards progressTold */
    mutable std::optional<double> progressTold;
};

/** Reads a whole regular file that the context's grant allows, refusing anything else
    without waiting on it.

    Checks the file as Context::requireFile does (and records it the same way), then opens it
    once and reads only from what it opened. Unless the grant is Access::full, the file's
    canonical path is approved again and opened one component at a time from "/" without
    following any symbolic link, so a link swapped into the path after the check (for the
    file or for a folder above it) is refused rather than followed. Under Access::full every
    path is approved, so links are followed. Only a regular file is read: a FIFO, a device, a
    socket or a folder is refused at once, without blocking on it. At most maxBytes + 1 bytes
    are read, so a file that grows while it is read, or reports a size of 0 but goes on, is
    refused like any larger one.

    Returns every byte of the file, NUL bytes included. Throws what requireFile throws
    (-32800, -32002, -32003 "Path is outside the approved folders", the last also when a part
    of the path turns out to be a symbolic link by the time it is opened, and when its real
    path is not well-formed UTF-8), then Error -32602 with "File not found: PATH", "Not a
    regular file: PATH" or "File is larger than N bytes: PATH", and -32603 "Cannot read file:
    PATH" when the system refuses to open or read it (permissions, I/O errors). PATH is the
    file's full path name as passed in.

    @code
    const auto bytes = readApprovedFile (juce::File (path), 64 * 1024, context);
    @endcode
*/
juce::MemoryBlock readApprovedFile (const juce::File& file, size_t maxBytes, const Context& context);

//==============================================================================
// Credential store

/** What Permissions::create returns: a copy of the stored record and its new bearer token,
    which is shown this once and never kept. */
struct IssuedCredential
{
    Grant grant;
    juce::String token;
};

/** The persistent store of the bearer credentials that admit MCP clients.

    Keeps for each credential only the SHA-256 digest of its token together with its Grant,
    and mirrors the whole set into one JSON file (UTF-8, CR LF line ends, one array of
    objects with the keys id, label, digest, access, advanced, folders). Every change
    rewrites the file through a temporary file and a rename; a change whose save fails
    leaves both the list and the file as they were.

    A change becomes visible only once its file is written: until then authenticate, list
    and every other reader see the list as it was, so none ever sees a credential the file
    may not keep, and a change whose save fails is never seen at all. A change (create,
    update, rotate, revoke) and save wait for each other, each holding one lock over its
    write, so that every change starts from the list the one before it left and none is
    lost; the readers take only the list's own lock, just to read it, which a change takes
    only to swap in its written list, so a slow disk never holds them up. Any thread may
    call any member. Store failures are Error -32603.

    @code
    Permissions store (storeFile);
    auto issued = store.create ("Editor", Access::edit, false, { "/home/me/project" });
    // show issued.token to the user once
    auto grant = store.authenticate (bearerToken);   // -32001 unless it matches
    @endcode
*/
class Permissions
{
public:
    /** Loads the store file if it exists as a regular file; otherwise the store starts
        empty. Throws Error -32603 "Invalid MCP credential store; access is disabled" when
        the file is not a JSON array of valid records (the whole store is refused). */
    explicit Permissions (juce::File storeFileIn);

    /** Returns a copy of the first grant whose digest matches the token's; digests are
        compared without early exit. Throws Error -32001 "Authentication required" for a
        token that is not 64 characters, holds a CR or LF, or matches nothing. */
    Grant authenticate (const juce::String& token) const;

    /** True while a credential with this digest is listed: what an open stream, admitted
        once, asks afterwards instead of digesting its token again. Never throws. */
    bool accepts (const juce::String& digest) const noexcept;

    /** Issues a new credential (random identifier and token), appends it and saves.
        Nothing is validated. Throws the save's Error, and then the credential is not added. */
    IssuedCredential create (const juce::String& label, Access access, bool advanced, juce::StringArray folders);

    /** Replaces the profile, flag and folders of the first credential with the identifier,
        and saves. Throws Error -32602 "Unknown credential", or the save's Error with the
        old values kept. */
    void update (const juce::String& id, Access access, bool advanced, juce::StringArray folders);

    /** Gives the first credential with the identifier a new token and returns it; the old
        token stops working as the new one is saved, before this returns. Throws Error -32602
        "Unknown credential", or the save's Error with the old digest kept. */
    juce::String rotate (const juce::String& id);

    /** Removes every credential with the identifier (an unknown one is not an error) and
        saves. Throws the save's Error with the old list kept. */
    void revoke (const juce::String& id);

    /** A copy of all grants, digests included, in store order. */
    juce::Array<Grant> list() const;

    /** Writes the grants to the store file, creating its folder when needed, once any
        change under way has been written. Throws Error -32603 "Cannot create MCP credential
        store" when the folder cannot be made, and -32603 "Cannot persist MCP credentials"
        when the file cannot be written or replaced. */
    void save() const;

private:
    /** An immutable list of grants with their digests ready to compare (Permissions.cpp). */
    struct Listing;

    /** This thread's own copy of the listing it saw last, first refreshed when another has
        been published since; valid until this thread's next call. Takes no lock while
        nothing changes. */
    const Listing& currentListing() const;

    /** Makes the listing the one every thread reads from its next call on; the caller holds
        changeLock. Never throws. */
    void publish (std::shared_ptr<const Listing> next) noexcept;

    /** Applies the change to a copy of the list, writes the copy and only then makes it the
        list; when apply or the write throws, the list stays as it was. */
    void change (const std::function<void (juce::Array<Grant>&)>& apply);

    /** Writes these grants to the store file; the caller holds changeLock. */
    void write (const juce::Array<Grant>& toWrite) const;

    juce::File storeFile;
    juce::CriticalSection changeLock;            // serialises changes and saves, held over their writes
    mutable std::mutex publishing;               // guards published, held only to copy or swap it
    std::shared_ptr<const Listing> published;
    std::atomic<juce::uint64> publishedGeneration { 0 }; // published's generation, checked by every read

    /** For this class's own tests only (tests/mcp/PermissionsTests.cpp): when set, every
        write calls it first, holding changeLock and no other lock, so that a test can hold a
        write in progress. Set it before other threads use the store. */
    std::function<void()> beforeWriteForTesting;
    friend struct PermissionsTesting;

    JUCE_DECLARE_NON_COPYABLE (Permissions)
};

//==============================================================================
// Tool schemas and argument validation

/*  A schema is a JSON object in a small dialect of JSON Schema. The empty object accepts any
    value; every other schema declares a `type` ("object", "array", "string", "number",
    "integer", "boolean" or "null") and may carry only these keywords:

    - `properties`, `required`, `additionalProperties` (all three mandatory for objects),
    - `items` (mandatory for arrays),
    - `enum`, `minimum`, `maximum`, `minLength`, `maxLength`, `minItems`, `maxItems`,
    - `description`, `title`, `default` (ignored).

    Schemas nest through `properties` and `items` at most 24 levels below the top.
*/

/*  A schema whose top-level "$schema" is "https://json-schema.org/draft/2020-12/schema" (a
    trailing "#" allowed) is read as JSON Schema 2020-12 instead, with the core, applicator,
    unevaluated and validation vocabularies: type, enum, const, multipleOf, maximum,
    exclusiveMaximum, minimum, exclusiveMinimum, maxLength, minLength, pattern, maxItems,
    minItems, uniqueItems, maxContains, minContains, contains, prefixItems, items,
    maxProperties, minProperties, required, dependentRequired, properties, patternProperties,
    additionalProperties, propertyNames, dependentSchemas, allOf, anyOf, oneOf, not,
    if/then/else, unevaluatedItems, unevaluatedProperties, $ref, $defs, $anchor and $id.
    Boolean schemas go anywhere a subschema goes. $comment, title, description, default,
    examples, deprecated, readOnly, writeOnly, format, contentEncoding, contentMediaType and
    contentSchema are annotations: never asserted. Keywords 2020-12 does not know are ignored,
    as 2020-12 requires. A "$schema" naming any other dialect is refused as today.

    - $ref reaches "#", JSON pointers ("#/$defs/x", with ~0, ~1 and percent-decoding, also
      into members of unknown keywords), "#anchor", and URIs relative to the $id of the
      document or of a schema within it; nothing outside the document. A $ref beside other
      keywords applies together with them.
    - Numbers compare exactly, as int, int64 or double: 9007199254740993 is above
      9007199254740992.0. "integer" accepts whole doubles (1.0). multipleOf is exact for
      integers; with a fractional divisor a double is a multiple when its quotient is whole
      in binary floating point (0.3 is not a multiple of 0.1). Infinities and NaN are
      outside every numeric range. const and enum use JSON equality: 1 equals 1.0, true is
      not 1, objects compare whatever their member order.
    - Lengths count characters (code points). A pattern is an ECMA-262 regular expression
      without back-references, found anywhere in the text; its time grows linearly with the
      text, and text longer than 4096 characters is not matched (see validate).
    - Subschemas nest at most 64 levels, and a chain of schemas applied to one value in
      place (through $ref, allOf, anyOf, oneOf, not, if/then/else, dependentSchemas) is at
      most 64 long and never a loop.
*/

/** Returns the closed object schema {"type": "object", "properties", "required",
    "additionalProperties": false}. The given values are shared, not copied. */
juce::var schema (const juce::var& properties, const juce::var& required);

/** Returns {"type": "string", "maxLength": 16384}: text longer than 16,384 characters is
    refused with "string length outside permitted range". Kept as it was for the tools that
    rely on the cap; schemas::string() states its bounds, or has none. */
juce::var stringSchema();

/** Returns {"type": "integer", "minimum", "maximum"}. */
juce::var integerSchema (int minimum, int maximum);

/** Returns {}, the schema that accepts every value, void included. */
juce::var anySchema();

/** Returns an object schema with no declared properties that accepts any members. */
juce::var openObjectSchema();

/** Builders for every type and keyword of the dialect, each returning a schema that
    checkSchema accepts (given finite bounds). Bounds are inclusive and come lower first;
    one left empty is not emitted, and nothing is capped that the caller did not cap.

    @code
    const auto resize = schemas::object()
                            .required ("width", schemas::integer (16, 4096), "Width in pixels")
                            .optional ("fit", schemas::oneOf ({ "contain", "cover" }));
    @endcode
*/
namespace schemas
{
    /** {"type": "string", "minLength", "maxLength"}; lengths count characters (code points). */
    juce::var string (std::optional<int> minLength = {}, std::optional<int> maxLength = {});

    /** {"type": "integer", "minimum", "maximum"}. Validation compares numbers as doubles, so
        a bound beyond 2^53 in magnitude is only as exact as a double. */
    juce::var integer (std::optional<juce::int64> minimum = {}, std::optional<juce::int64> maximum = {});

    /** {"type": "number", "minimum", "maximum"}; infinities and NaN are never valid values. */
    juce::var number (std::optional<double> minimum = {}, std::optional<double> maximum = {});

    /** {"type": "boolean"}. */
    juce::var boolean();

    /** {"type": "null"}: only null (a void var). */
    juce::var null();

    /** {"type": "array", "items", "minItems", "maxItems"}; the items schema is shared. */
    juce::var arrayOf (const juce::var& items, std::optional<int> minItems = {}, std::optional<int> maxItems = {});

    /** {"type": "string", "enum": values}: one of the given texts. */
    juce::var oneOf (const juce::StringArray& values);

    /** A copy of the schema with "enum": values, e.g. oneOf (integer(), { 1, 2, 4 }). */
    juce::var oneOf (const juce::var& schema, const juce::Array<juce::var>& values);

    /** Copies of the schema with "description", "title" or "default" set; validation ignores
        all three, clients read them. */
    juce::var described (const juce::var& schema, const juce::String& description);
    juce::var titled (const juce::var& schema, const juce::String& title);
    juce::var withDefault (const juce::var& schema, const juce::var& value);

    /** A closed object schema built member by member: "properties" in the order given,
        "required" listing the required ones, "additionalProperties": false unless
        allowingOtherMembers() says true. A name given again takes the later schema and
        requiredness in its first place. Each conversion makes a new schema of its own. */
    class ObjectSchema
    {
    public:
        ObjectSchema();

        ObjectSchema& required (const juce::String& name, const juce::var& schema, const juce::String& description = {});
        ObjectSchema& optional (const juce::String& name, const juce::var& schema, const juce::String& description = {});
        ObjectSchema& allowingOtherMembers();

        juce::var toVar() const;
        operator juce::var() const { return toVar(); }

    private:
        ObjectSchema& member (const juce::String& name, const juce::var& schema, const juce::String& description, bool isRequired);

        juce::var properties;
        juce::StringArray requiredNames;
        bool open = false;
    };

    /** An ObjectSchema without members yet. */
    ObjectSchema object();
}

/** Checks that a schema stays inside the dialect, or is a 2020-12 schema that validate can
    check completely; callers pass depth 0.

    Dialect schemas throw Error -32603 with the first problem found: "Invalid operation schema" (not an
    object, or nested deeper than 24 levels, which includes a missing `items`),
    "Unsupported schema keyword: " + keyword, "A schema must declare a supported type",
    "Invalid schema keyword value: " + keyword (a bound of the declared type that validation
    cannot read: `minimum` or `maximum` not a finite number, a length or size bound not a
    number within int), "Object schemas must declare properties, required, and
    additionalProperties" or "Invalid required property". A 2020-12 schema is read whole and
    throws Error -32603 with its first problem: "Unsupported schema keyword: " + keyword
    ($dynamicRef, $dynamicAnchor, $recursiveRef, $recursiveAnchor, $vocabulary, the earlier
    drafts' additionalItems and dependencies, a nested $schema of another dialect), "Invalid
    schema keyword value: " + keyword (e.g. a bound that is not a number, a count that is not
    a non-negative integer, multipleOf not above 0, an unknown type name, a pattern that does
    not compile, a subschema that is neither an object nor a boolean, an $id with a fragment,
    an $anchor that is not a name or is repeated, an annotation of the wrong type),
    "Unresolvable schema reference: " + $ref, "Schema reference loop: " + $ref, or "Schema
    exceeds nesting limit". Safe to call from several threads at once.
*/
void checkSchema (const juce::var& schema, int depth);

/** Checks a value against a schema that checkSchema accepted; callers pass path "$" and depth 0.

    Stops at the first violation and throws Error -32602 "<path>: <problem>", where path
    names the offending value («$.items[2].count») and problem is one of "expected <type>",
    "number outside permitted range" (also for NaN and infinities), "unsupported value",
    "string length outside permitted range" (counted in characters), "array size outside
    permitted range", "missing <name>" or "unknown property <name>". Required members are
    all looked for before any member is checked. Throws -32602 "Arguments exceed nesting
    limit" below 24 levels and -32603 "Invalid operation schema" when a schema is not an
    object. Recursion follows the schema, so a value of any depth is safe to check.

    Each call first reads the whole schema (to 24 levels) into the form that the check walks,
    which costs a few allocations. Registry::add reads each tool's schemas that way once, and
    its calls are checked against what it read, with no allocation for a valid value.

    For a 2020-12 schema, problems are checked in this order: type; enum and const
    ("unsupported value"); the numeric range ("number outside permitted range"), then
    multipleOf ("not a multiple of <n>"); length ("string length outside permitted range"),
    then pattern ("does not match pattern"); the array's size ("array size outside permitted
    range"), uniqueItems ("duplicate items"), prefixItems and items (an element refused by
    false: "<path>[i]: unexpected item"), contains ("too few items match contains", "too
    many items match contains"); the object's size ("object size outside permitted range"),
    required and dependentRequired ("missing <name>"), propertyNames ("invalid property name
    <name>"), each member in the value's order through properties, patternProperties and
    additionalProperties (false: "unknown property <name>"), dependentSchemas; then $ref,
    allOf, anyOf ("does not match any of anyOf"), oneOf ("matches none of oneOf", "matches N
    of oneOf"), not ("matches a schema it must not"), if/then/else; last unevaluatedItems and
    unevaluatedProperties ("unexpected item", "unknown property <name>"). A false schema
    elsewhere gives "value not permitted"; allOf, $ref, then, else and dependentSchemas
    report their subschema's own problem. Text longer than 4096 characters that a pattern
    would match gives "<path>: text too long to match a pattern (over 4096 characters)".
    Schemas applied within one another beyond 512 levels (recursion through $ref into a
    deep value) give -32602 "Arguments exceed nesting limit", and a value that would take
    more than 1,000,000 schema applications plus 256 per member or element it holds gives
    "<path>: value too costly to check against the schema". A 2020-12 schema that
    checkSchema refuses is refused by validate with the same error.
*/
void validate (const juce::var& schema, const juce::var& value, const juce::String& path, int depth);

//==============================================================================
// Registry of operations, resources, templates and prompts

/** The reverse-domain prefix of the product's own `_meta` keys, e.g. vendorPrefix + "/reversible". */
inline constexpr const char* vendorPrefix = "com.quillmore";

/** An icon that a client may show beside a tool, resource, template or prompt. Listed as
    {src, mimeType, sizes, theme}, each member only when set. */
struct Icon
{
    juce::String src;           /**< an https: or data: URI of the image */
    juce::String mimeType;      /**< e.g. "image/png" */
    juce::StringArray sizes;    /**< e.g. "48x48", "any" */
    juce::String theme;         /**< "light" or "dark", or empty for either */
};

/** What a resource read gives back: one item of text or of bytes (sent as base64 `blob`),
    with its MIME type. A plain value; make one with text() or blob(). */
struct ResourceContents
{
    static ResourceContents text (juce::String text, juce::String mimeType = "text/plain");
    static ResourceContents blob (juce::MemoryBlock bytes, juce::String mimeType);

    juce::String uri;           /**< the item's URI; empty means the URI that was read */
    juce::String mimeType;      /**< required for bytes */
    std::variant<juce::String, juce::MemoryBlock> data;
    juce::var meta;             /**< its `_meta` object, or void for none */
};

/** One MCP content block of a tool result or a prompt message: text, an image or audio
    (bytes that the library sends base64-encoded), a link to a resource, or a resource's
    contents embedded. Make one with the factories; `annotations` ({audience, priority,
    lastModified}) and `_meta` are optional on every kind.

    A block is checked when it is answered, not when it is made: a handler that builds one
    wrongly (bytes without a MIME type, a link without a URI or name, an embedded resource
    without a URI, a raw block of an unknown type) gets Error -32603 "Invalid content block: "
    and what is wrong, never a malformed answer.
*/
class Content
{
public:
    static Content text (const juce::String& text);
    static Content image (const juce::MemoryBlock& bytes, const juce::String& mimeType);
    static Content audio (const juce::MemoryBlock& bytes, const juce::String& mimeType);
    static Content resourceLink (const juce::String& uri, const juce::String& name, const juce::String& mimeType = {});
    static Content embedded (const ResourceContents& contents);

    /** A block written as MCP spells it, e.g. a kind this library has no factory for. */
    static Content raw (juce::var block);

    /** This block with its `annotations` (or `_meta`) member set to the object given. */
    Content withAnnotations (const juce::var& annotations) const;
    Content withMeta (const juce::var& meta) const;

    /** The block as it is sent. */
    const juce::var& toVar() const noexcept { return block; }

private:
    explicit Content (juce::var blockIn) : block (std::move (blockIn)) {}
    juce::var block;
};

/** What a tool's contentHandler returns: content blocks beside or instead of the structured
    result, and whether the tool failed.

    tools/call answers {content, structuredContent, isError}: `content` is the blocks, or when
    there are none the JSON text of `structured` ("null" when it is void), as a handler's
    result is sent; `structuredContent` is `structured` when it is not void. A result with isError is the
    tool's own failure, which the model reads (an input it can correct, say), as opposed to
    a protocol error; its structured part is not checked against the output schema.
*/
struct ToolResult
{
    /** A failed result whose one text block the model reads. */
    static ToolResult error (const juce::String& text);

    std::vector<Content> content;
    juce::var structured;       /**< checked against the tool's outputSchema unless isError */
    bool isError = false;
    juce::var meta;             /**< the result's `_meta` object, or void for none */
};

/** The MCP annotations of a tool. A value the host sets wins over the one derived from the
    operation's fields; one left unset stays derived (readOnly, destructive, openWorld) or
    unsaid (idempotent, title). */
struct ToolAnnotations
{
    juce::String title;
    std::optional<bool> readOnly, destructive, idempotent, openWorld;
};

/** Whether a tool may run as a task that its client polls, as the "2026-07-28" wire's tasks
    extension (io.modelcontextprotocol/tasks) has it: the call is answered at once with the
    task's handle, and the client gets the result, answers the task's questions and cancels it
    with tasks/get, tasks/update and tasks/cancel. Only a client that declares the extension in
    the request's _meta can take a task; the session wires have no tasks. */
enum class TaskSupport
{
    none,       /**< the tool always runs in its request, as every tool did */
    optional,   /**< a task for a client that takes tasks, in its request for any other */
    required    /**< a task, or Error -32021 naming the extension for a client that takes none */
};

/** A tool's own failure, told to the model: what a handler throws to end its call with the
    result {content: [{type: "text", text: message}], isError: true} (see Operation::handler).
    Say what went wrong and, where the model can do something about it, what: "Layer 7 is
    locked; unlock it or pick another layer". An Error of code -32603 without data, so code
    that catches Error catches it too; outside a tool call (a resource reader, say) it is the
    JSON-RPC error -32603 with its message. */
class ToolError : public Error
{
public:
    explicit ToolError (const juce::String& message);
};

/** One tool that the host offers: its schemas, what it needs and the function that does the work.

    A plain value. Fields the host leaves unset keep these defaults: no capabilities required,
    not reversible, not open-world, no extra validator, no title, icons or annotations of its own.
*/
struct Operation
{
    /** The tool's entry in a tools/list page, members in this order: name, title (when set),
        description, inputSchema, outputSchema (shared, not copied; left out when void),
        annotations {title (when set), readOnlyHint: the required set is exactly
        Capability::read; destructiveHint: not reversible and not read-only; idempotentHint
        (when set); openWorldHint}, each hint as `annotations` sets it where it does, icons
        (when there are any) and _meta {vendorPrefix + "/requiredCapabilities",
        vendorPrefix + "/reversible"}. */
    juce::var descriptor() const;

    juce::String name;                  /**< the tool name and registry key; any characters */
    juce::String description;           /**< text for clients */

    /** Schema of the arguments object: the dialect above, or a JSON Schema 2020-12 schema
        that names its dialect in `$schema`, listed exactly as given. */
    juce::var inputSchema;

    /** Schema of the handler's result. tools/list sends it as the tool's outputSchema, which MCP
        clients accept only with "type": "object" (the official SDK refuses the whole listing
        otherwise), so a tool result without structure is best declared openObjectSchema();
        anySchema() lists as {}. A tool with a contentHandler may leave it void: it declares
        none, and its results carry no structured content. */
    juce::var outputSchema;
    unsigned requiredCapabilities = 0;  /**< Capability bits the caller's grant must allow */
    bool reversible = false;            /**< the tool's effect can be undone */
    bool openWorld = false;             /**< the tool reaches beyond the host's own data */

    /** Optional check run after schema validation; reports a problem by throwing Error. */
    std::function<void (const juce::var& arguments, const Context&)> validator;

    /** Does the work and returns the structured result. Exactly one of handler and
        contentHandler must be set.

        How a call ends for the client of tools/call, whichever of the two runs:
        - with its result: {content, structuredContent, isError: false};
        - with a failure the model should read (a locked layer, a name already taken, an input
          it can correct): throw ToolError (text), or return ToolResult::error (text) from a
          contentHandler. Either answers {content: [{type: "text", text}], isError: true},
          the text as given. So does any other Error, thrown here or by the validator, with
          its message but not its code or data: what Context::check throws (-32800 "Request
          cancelled", -32002 "Request deadline exceeded"), -32003 from Context::require, and
          -32603 "Provider returned an invalid result" for a result that breaks the output
          schema among them;
        - but Error -32602 (arguments the tool refuses) and -32021 (a question the client
          cannot take) are the request's fault, answered as JSON-RPC errors with their code,
          message and data;
        - and any other exception (std::runtime_error, std::bad_alloc...) is the host's
          fault: the answer is the JSON-RPC error -32603 "Internal error" (HTTP 500), and its
          what() never reaches the client, so it may name paths and internals.
        A call that runs as a task ends the same way, as the task's result or error. */
    std::function<juce::var (const juce::var& arguments, Context&)> handler;

    juce::String title;                 /**< a display name for clients */
    ToolAnnotations annotations;        /**< explicit MCP annotations */
    juce::Array<Icon> icons;

    /** Does the work and returns content blocks, structure or both, or a failed result;
        what it throws ends the call as a handler's does. */
    std::function<ToolResult (const juce::var& arguments, Context&)> contentHandler;

    /** Whether the tool may run as a task (see TaskSupport). A task tool's handler runs on a
        thread of its own; the task begins (and its client gets the handle) once the arguments
        have passed their checks, just before the handler runs. */
    TaskSupport taskSupport = TaskSupport::none;

    /** For a task tool that asks its client before it commits to the long part of its work:
        the handler runs as any call's (its questions answered by input_required rounds) until
        it calls Context::beginTask, and the task begins only then. A handler that returns
        without calling it answers its request as any tool does. */
    bool asksBeforeTask = false;

    /** The tool's own time limit in milliseconds, in place of the request's (the Server's
        ServerSettings::deadlineMs, 30 s unless the host says otherwise), for a tool that needs
        longer or should give up sooner: callTool sets the context's deadline to now +
        deadlineMs just before the handler runs (after the arguments and the validator have
        passed, under the request's own deadline), and puts back the deadline it replaced when
        the call returns. Infinity sets no limit; add() refuses zero, negative values and NaN.
        Unset, the request's deadline stands. A task's time to live replaces either once the
        task begins. The handler sees the deadline as Context::deadline and Context::check. */
    std::optional<double> deadlineMs {};

    /** Whether a structured result also goes to the client as its JSON text: tools/call
        sends a result that has a structure and no blocks of its own as structuredContent
        beside one text block, which is the structure's JSON text (for clients that read only
        `content`, as MCP asks of tools that return structure) or, when this is false, the
        text "The result is in structuredContent." so that a big structure is not sent, and
        read by the model, twice. Results with blocks of their own, and results without a
        structure, are sent as they are either way. A choice of each tool rather than of the
        registry: only the host knows which of its tools answer with big structures, and it
        gives up the text copy for those alone. */
    bool structuredAsText = true;
};

/** What a completer is asked: the argument (a prompt's argument or a template's variable)
    whose value the user is typing, what they have typed so far, and the values already
    chosen for the others (the request's context.arguments). */
struct CompletionRequest
{
    juce::String argument;
    juce::String value;
    std::map<juce::String, juce::String> chosen;
};

/** What a completer suggests. Clients are sent the first 100 values, with `total` (the
    completer's, else the number of values) and `hasMore` (the completer's, or true when
    values were left out). */
struct Completion
{
    juce::StringArray values;
    std::optional<int> total;
    bool hasMore = false;
};

/** Suggests values for completion/complete; may throw Error like any handler. */
using Completer = std::function<Completion (const CompletionRequest&, Context&)>;

/** One readable item with a fixed URI.

    Either `reader` gives its content as a JSON value, which a read sends as the JSON text
    of one item of mimeType "application/json" (or `mimeType`, when set), or
    `contentsReader` gives one or more items of text or bytes as they are. Exactly one of the
    two must be set.
*/
struct Resource
{
    juce::String uri;           /**< the registry key, matched exactly */
    juce::String name;          /**< text for clients */
    juce::String description;   /**< text for clients */

    /** Produces the resource's current content as a JSON value. */
    std::function<juce::var (Context&)> reader;

    juce::String title {};         /**< a display name for clients */
    juce::String mimeType {};      /**< listed, and each item's unless it says its own */
    std::optional<juce::int64> size {};    /**< listed: the size in bytes, when known beforehand */
    juce::var annotations {};      /**< listed: {audience, priority, lastModified}, or void */
    juce::Array<Icon> icons {};

    /** Produces the resource's current contents. */
    std::function<std::vector<ResourceContents> (Context&)> contentsReader {};
};

/** A family of resources whose URIs one template describes.

    With `reader`, the template is a prefix ending in "/" and one {variable} of letters,
    digits and underscores that closes it, e.g. "res://items/{id}", and the reader receives
    the variable's one percent-decoded value. With `contentsReader`, it is any RFC 6570
    template of levels 1 to 3 (several variables anywhere: "project://layers/{id}/thumbnail",
    "file:///{+path}", "search://{?q,page}"), and the reader receives every variable's
    percent-decoded value. A value matches only when it stays in its place: no "/", "?" or
    "#" in a variable of one segment (before decoding, or a "/" after), and no "." or ".."
    as a whole segment, unless the template says {+var} or {#var}. Exactly one reader must
    be set.
*/
struct ResourceTemplate
{
    juce::String uriTemplate;   /**< the registry key */
    juce::String name;          /**< text for clients */
    juce::String description;   /**< text for clients */

    /** Produces the content for one percent-decoded variable value. It receives whatever the
        client encoded (a%2Fb arrives as a/b) and judges such values itself. */
    std::function<juce::var (const juce::String& value, Context&)> reader;

    juce::String title {};         /**< a display name for clients */
    juce::String mimeType {};      /**< listed, and each item's unless it says its own */
    juce::var annotations {};      /**< listed, or void */
    juce::Array<Icon> icons {};

    /** Produces the contents for the template's percent-decoded variable values, by name. */
    std::function<std::vector<ResourceContents> (const std::map<juce::String, juce::String>& values, Context&)> contentsReader {};

    /** Suggests values of the template's variables; optional. */
    Completer completer {};
};

/** One argument that a prompt takes; clients build a form of them. */
struct PromptArgument
{
    juce::String name;
    juce::String title;
    juce::String description;
    bool required = false;
};

/** One message of a prompt: its role, "user" or "assistant", and its content. */
struct PromptMessage
{
    juce::String role;
    Content content;
};

/** What a prompt's getter returns. An empty description leaves the prompt's own. */
struct PromptResult
{
    juce::String description;
    std::vector<PromptMessage> messages;
};

/** A prompt: one fixed user message (`text`), or messages that `getter` makes of the
    arguments the client gives. Before the getter runs, the library checks that every required
    argument is there and that each argument given is a string; those not declared are left out. */
struct Prompt
{
    juce::String name;          /**< the registry key */
    juce::String description;   /**< text for clients */
    juce::String text;          /**< the text of the single user message, returned as stored (without a getter) */
    juce::String title {};         /**< a display name for clients */
    std::vector<PromptArgument> arguments {};
    juce::Array<Icon> icons {};

    /** Makes the messages; when set, `text` is not used. */
    std::function<PromptResult (const std::map<juce::String, juce::String>& arguments, Context&)> getter {};

    /** Suggests values of the prompt's arguments; optional. */
    Completer completer {};
};

namespace detail { struct RegisteredTool; struct RegistryEntries; }

/** Everything the host offers to MCP clients, and the checks around using it.

    The host fills it with add() at start-up, and may add, replace and remove entries at any
    time afterwards, from any thread, while it is served. Each member sees the registry as it
    was at one moment: a change is seen whole or not at all, and an operation or reader that
    has begun goes on with the entry it began with. After removeTool (or a replace) has
    returned, no call begins the removed handler. Entries are kept in ascending order of
    their keys (JUCE String comparison), which listings page through, so a listing that
    spans a change shows no entry twice and skips none that was there throughout.

    Every change calls the registered listeners (see onListChanged) with the list that
    changed, after it is seen; the Server tells clients on their event streams.
*/
class Registry
{
public:
    /** The three lists that clients may be told have changed. */
    enum List : unsigned
    {
        toolList     = 1,
        resourceList = 2,   /**< resources and resource templates */
        promptList   = 4
    };

    Registry();
    ~Registry();

    /** Adds a tool. A refused operation leaves the registry unchanged.

        Every refusal of an entry is Error -32603 "<Kind> \"<key>\": <rule>", naming the entry
        by its key (a tool's or prompt's name, a resource's URI, a template's text) and the
        rule it breaks. For a tool (checked in this order):
        - "has both handler and contentHandler; set exactly one" (or "has neither ... nor")
        - "a tool of this name is already registered" (found before the schemas are read)
        - "inputSchema is missing", "inputSchema must be a schema object" (not a JSON object),
          and "inputSchema: " + what checkSchema throws for it, e.g.
          Tool "export": inputSchema: Unsupported schema keyword: format
        - the same for outputSchema, and "outputSchema is missing (only a tool with a
          contentHandler may leave it void)"
        - "deadlineMs must be above 0 (infinity for no limit)".

        The tool's descriptor and the form of its schemas that validation walks are made here,
        once: a host that changes a schema's objects after adding the tool changes what
        tools/list shows (the descriptor shares them) but not what calls are checked against. */
    void add (Operation operation);

    /** Adds a resource. Throws Error -32603 Resource "<uri>": "has both reader and
        contentsReader; set exactly one" (or "has neither ... nor"), or "a resource of this URI
        is already registered". */
    void add (Resource resource);

    /** Adds a resource template. Throws Error -32603 Resource template "<text>": with the
        readers' rule as for a resource, "a template of this text is already registered", or
        why the text does not suit its reader (see ResourceTemplate): for a `reader`, "a
        reader's template needs one {variable}", "... takes one {variable}; a contentsReader
        takes several", "the {variable} is not closed", "a reader's template must end with its
        {variable}; a contentsReader takes variables anywhere", "the {variable} has no name",
        "the variable name \"<name>\" may hold only letters, digits and underscores" or "the
        {variable} must follow a prefix ending in \"/\""; for a `contentsReader`, "not a URI
        template of RFC 6570 levels 1 to 3 that a contentsReader can match". */
    void add (ResourceTemplate resourceTemplate);

    /** Adds a prompt. Throws Error -32603 Prompt "<name>": "an argument has no name",
        "argument \"<argument>\" is declared twice", or "a prompt of this name is already
        registered". */
    void add (Prompt prompt);

    /** Adds the entry, or puts it in place of the one with the same key; checked as add()
        checks it, but a taken key is no refusal. */
    void replace (Operation operation);
    void replace (Resource resource);
    void replace (ResourceTemplate resourceTemplate);
    void replace (Prompt prompt);

    /** Removes the entry with the key; false when there was none, which is no change. */
    bool removeTool (const juce::String& name);
    bool removeResource (const juce::String& uri);
    bool removeResourceTemplate (const juce::String& uriTemplate);
    bool removePrompt (const juce::String& name);

    /** Says which lists may change while they are served (a set of List bits): clients are
        told `listChanged: true` for those, as the capabilities the Protocol reports. Set it
        before serving; changes to other lists are still announced on event streams. */
    void setChangeable (unsigned lists);
    unsigned changeable() const noexcept;

    /** Calls `listener` with the List that changed after every change from now on, on the
        thread that made it; keep it short (queue and return), and never change the registry
        from it. Returns the number that stops it with removeListener, which returns only
        once no call to it is running. */
    int onListChanged (std::function<void (List)> listener);
    void removeListener (int listener);

    /** Tells whoever serves this registry that a resource changed (its contents, not the
        list): each Server serving it has the open streams that watch the URI send
        notifications/resources/updated, as Server::resourceChanged does. A handler reaches it
        through the registry it is registered in, so it needs no Server, nor one built first.
        Any thread; never waits for a client. */
    void resourceChanged (const juce::String& uri) const;

    /** Calls `listener` with the URI each time resourceChanged is called from now on, on that
        thread; keep it short. Stopped with removeListener, as onListChanged's listeners are. */
    int onResourceChanged (std::function<void (const juce::String& uri)> listener);

    /** True when some prompt or template has a completer: the Protocol then offers
        completion/complete and reports the completions capability. */
    bool offersCompletions() const;

    /** Says whether handlers send log messages (Context::log): the Protocol then reports the
        logging capability and, in the session mode, offers logging/setLevel. Set it before
        serving. Without it no message reaches a client. */
    void setLogging (bool offered);
    bool offersLogging() const noexcept;

    /** True when some tool may run as a task: the Protocol then offers the tasks extension
        and its methods on the "2026-07-28" wire. */
    bool offersTasks() const;

    /** The task support of the tool of this name, TaskSupport::none when there is none. */
    TaskSupport taskSupport (const juce::String& toolName) const;

    /** The tool of this name as it is now; throws Error -32602 "Unknown tool: " + name when
        there is none. */
    Operation find (const juce::String& name) const;

    /** Runs the checks that call() runs before the handler, and only those: find, the
        context's require for the tool's capabilities, validation of the arguments (path "$")
        and the tool's validator. Leaves the executing context alone; never runs the handler. */
    void prevalidate (const juce::String& name, const juce::var& arguments, const Context& context) const;

    /** Runs a tool and returns its structured result, already checked against its output
        schema (a contentHandler's `structured`).

        For the duration of the call the context is the thread's executing context; a
        top-level call first resets its requestedCapabilities and approvedFiles, a nested one
        keeps adding to them. Every way out restores the previous executing context, and the
        deadline that a tool's deadlineMs replaced while its handler ran (see Operation).
        Throws what prevalidate throws; the validator's and handler's exceptions pass through
        unchanged; a result that breaks the output schema throws Error -32603 "Provider
        returned an invalid result" with data {operation: name, mayHaveExecuted: true}.
    */
    juce::var call (const juce::String& name, const juce::var& arguments, Context& context) const;

    /** Runs a tool as call() does and returns its whole result: a handler's value as
        `structured`, or what the contentHandler returned, with the one text block that stands
        for the structure when the tool sends no text copy of it (see
        Operation::structuredAsText). */
    ToolResult callTool (const juce::String& name, const juce::var& arguments, Context& context) const;

    /** Reads a resource: {contents: [...]}, each item {uri, mimeType, text | blob, _meta}.
        A `reader`'s value is one item {uri (as requested), mimeType: "application/json" or
        the resource's, text: the content as multi-line JSON}.

        Requires Capability::read of the context. A resource with exactly this URI wins;
        otherwise the templates are tried in ascending order, and the first that matches the
        URI (see ResourceTemplate) reads it. Throws Error -32004 "Unknown resource" when
        nothing matches, -32603 "Invalid resource contents: " and what is wrong for contents
        read wrongly (none, bytes without a MIME type), and -32603 "Resource contents exceed
        the 1 MiB answer limit" when their text and base64 would not fit one answer; reader
        exceptions pass through. Leaves the executing context alone.
    */
    juce::var read (const juce::String& uri, Context& context) const;

    /** The prompts/get result {description, messages: [{role, content}]}: the stored text as
        one user message, or what the getter makes of the arguments (a JSON object of strings,
        or void for none). Throws Error -32602 "Unknown prompt" when there is no such prompt,
        -32602 "Missing required argument: " + name, -32602 "Prompt argument must be a
        string: " + name, -32603 "Invalid prompt message: role must be user or assistant,
        not " and the role, the errors of a content block built wrongly (see Content), and
        -32603 "Prompt messages exceed the 1 MiB answer limit". */
    juce::var prompt (const juce::String& name, const juce::var& arguments, Context& context) const;

    /** The completion/complete result {completion: {values, total, hasMore}} for the
        request's params {ref, argument: {name, value}, context: {arguments}}. Requires
        Capability::read. Throws Error -32602 "Invalid completion request" when the params do
        not have that shape or hold more than 64 arguments or strings over 4096 characters,
        "Unknown prompt" or "Unknown resource template" for a ref to nothing (a template is
        named by its text), and "Unknown argument: " + name for an argument the prompt does
        not declare or the template does not have. A prompt or template without a completer
        suggests nothing. */
    juce::var complete (const juce::var& params, Context& context) const;

    /** One page of a listing: at most 100 entries after the cursor (the first page for an
        empty cursor, otherwise the entries whose keys sort strictly after it), as
        {tools | resources | resourceTemplates | prompts: [...]}, plus nextCursor (the last
        key on the page) when more entries follow. Any cursor is accepted.

        The page object and its array are new on every call, so a caller may add to them; the
        tools' entries in it are the descriptors made by add(), shared by every page, and must
        be left as they are. */
    juce::var tools (const juce::String& cursor) const;
    juce::var resources (const juce::String& cursor) const;
    juce::var resourceTemplates (const juce::String& cursor) const;
    juce::var prompts (const juce::String& cursor) const;

    /** The context of the operation call running on the calling thread, or nullptr: how a
        handler that was not handed its context reaches it. */
    static Context* executingContext();

private:
    struct Listeners;

    void put (Operation operation, bool mayReplace);
    void put (Resource resource, bool mayReplace);
    void put (ResourceTemplate resourceTemplate, bool mayReplace);
    void put (Prompt prompt, bool mayReplace);
    std::shared_ptr<const detail::RegistryEntries> entries() const;
    std::shared_ptr<const detail::RegisteredTool> admitted (const juce::String& name, const juce::var& arguments, const Context& context) const;
    /** Applies a change to a copy of the entries and swaps it in, then tells the listeners;
        neither when `apply` says it changed nothing. Returns what `apply` said. */
    bool change (List list, const std::function<bool (detail::RegistryEntries&)>& apply);

    mutable std::mutex entriesLock;     /**< guards `current`, held only to read or swap it */
    std::mutex changeLock;              /**< serialises changes, held over one change */
    std::shared_ptr<const detail::RegistryEntries> current;
    std::atomic<unsigned> changeableLists { 0 };
    std::atomic<bool> logging { false };
    std::unique_ptr<Listeners> listeners;

    JUCE_DECLARE_NON_COPYABLE (Registry)
};

//==============================================================================
// Typed tools: schemas and conversions that follow from C++ types

/*  A typed tool takes a struct and returns a struct (or a juce::var, a ToolResult or
    nothing); its input and output schemas follow from the structs, the arguments arrive
    parsed, and the result is written back as JSON and checked against its schema.

    A struct says once how it maps to a JSON object, in a static fields() function that names
    each member, optionally with a description and a refinement (a schema of the same type
    whose bounds, enum, title and default narrow the member's own):

    @code
    VARNOCK_ENUM (Fit, contain, cover, stretch)

    struct Resize
    {
        int width = 0;
        std::optional<Fit> fit;

        static void fields (Fields<Resize>& f)
        {
            f ("width", &Resize::width, "Width in pixels", schemas::integer (16, 4096));
            f ("fit", &Resize::fit, "How the picture fills the frame");
        }
    };

    // Resized: another struct with fields(), of width and height.
    registry.add (typedTool ("resize", "Resizes the picture", [] (const Resize& r, Context&)
                             { return Resized { r.width, r.width * 3 / 4 }; }));
    @endcode

    A member may be bool, int, juce::int64, double, juce::String, juce::var (any JSON value,
    as it came), an enum with names (VARNOCK_ENUM, or an enumNames function found by
    argument-dependent lookup), another struct with fields(), or a std::vector of any of
    these; std::optional of one of them is a member that may be absent (not listed in
    "required"; left out of results when empty). JSON null is not an empty optional, since
    the dialect has no "T or null". Anything else fails to compile with a message that says
    so.

    The schemas (members in the order fields() names them):
    - bool: {"type": "boolean"}; double: {"type": "number"}; juce::String: {"type":
      "string"}, uncapped (the payload limit bounds it); juce::var: {}.
    - int: {"type": "integer", "minimum": -2147483648, "maximum": 2147483647}.
    - juce::int64: {"type": "integer", "minimum": -9223372036854775808, "maximum":
      9223372036854774784}, the largest double below 2^63: validation compares numbers as
      doubles, and 2^63 itself would pass a maximum of 2^63 - 1 and not fit.
    - an enum: {"type": "string", "enum": [its names]}.
    - std::vector<T>: {"type": "array", "items": T's}.
    - a struct: {"type": "object", "properties", "required", "additionalProperties": false}.

    What validation lets through converts exactly: integers keep all their bits (a whole
    double such as 3.0 is the integer 3), strings their characters, members their order.
    A double member given an integer beyond 2^53 gets the nearest double, as C++ would.

    Making the tool (typedTool, or schemaOf) refuses a field list that the dialect cannot
    express, before any registry sees it, with Error -32603 "Invalid typed field <path>:
    <problem>", the path naming the member as validation paths do, from "$" ("$.frame.width",
    "$.layers[].name"): "a field needs a name", "name given twice",
    "refinement is not a schema", "refinement of type <t> for a field of type <t>",
    "a struct's members come from its fields, not a refinement", "minimum below what the
    field's type holds", "maximum above what the field's type holds", "enum value outside
    the field's type: <json>", "default outside the field's schema: <json>", "an enum needs
    at least one name", "enum name given twice: <name>", "enum value named twice: <name>",
    or "nests deeper than the 24 levels a schema may" (a struct that holds itself).
*/

/** The text of a field's name or description, from UTF-8 literals or Strings; never from a
    juce::var, so that a refinement cannot stand in for a description unnoticed. */
class FieldText
{
public:
    FieldText() = default;
    FieldText (const char* utf8) : text (utf8 != nullptr ? juce::String (juce::CharPointer_UTF8 (utf8)) : juce::String()) {}
    FieldText (juce::String textIn) : text (std::move (textIn)) {}

    const juce::String& toString() const noexcept { return text; }

private:
    juce::String text;
};

/** An enum's values and their JSON names, as an enumNames (Enum) function returns them. */
template <typename Enum>
using EnumNames = std::vector<std::pair<Enum, juce::String>>;

template <typename Struct> class Fields;

namespace detail
{
    /** What a field list says of one field, apart from how to reach the member. */
    struct TypedField
    {
        juce::String name;
        juce::String description;
        juce::var refinement;
        bool isOptional = false;
        juce::var (*schema) (const juce::String& path, int depth) = nullptr;
    };

    juce::String fieldPath (const juce::String& parent, const juce::String& name);
    void checkTypedDepth (const juce::String& path, int depth);
    juce::var structSchema (const std::vector<TypedField>& fields, const juce::String& path, int depth);
    juce::var enumSchema (const juce::StringArray& names, const juce::StringArray& namesOfRepeatedValues,
                          const juce::String& path);
    juce::StringArray enumeratorNames (const char* list);

    /** True when an enumerator list (VARNOCK_ENUM's) gives none of them a value. */
    constexpr bool listsPlainEnumerators (const char* list)
    {
        for (; *list != 0; ++list)
            if (*list == '=')
                return false;

        return true;
    }

    template <typename> inline constexpr bool unsupportedType = false;

    template <typename T> struct OptionalOf { static constexpr bool isOptional = false; using Value = T; };
    template <typename T> struct OptionalOf<std::optional<T>> { static constexpr bool isOptional = true; using Value = T; };

    template <typename T, typename = void> struct HasFields : std::false_type {};
    template <typename T> struct HasFields<T, std::void_t<decltype (T::fields (std::declval<Fields<T>&>()))>> : std::true_type {};

    template <typename T, typename = void> struct HasEnumNames : std::false_type {};
    template <typename T> struct HasEnumNames<T, std::void_t<decltype (enumNames (std::declval<T>()))>> : std::true_type {};

    /** How values of one C++ type are described, read and written; read is given only
        values that passed validation against the schema. */
    template <typename T, typename = void>
    struct TypedValue
    {
        static_assert (unsupportedType<T>,
                       "A typed field must be bool, int, juce::int64, double, juce::String, juce::var, an enum with "
                       "VARNOCK_ENUM or enumNames, a struct with a static fields (Fields<T>&) function, or a "
                       "std::vector of one of them; std::optional only as a struct's member");
    };

    template <> struct TypedValue<bool>
    {
        static juce::var schema (const juce::String&, int) { return schemas::boolean(); }
        static bool read (const juce::var& value) { return (bool) value; }
        static juce::var write (bool value) { return value; }
    };

    /** Whole doubles are integers too ("integer" accepts 3.0); var reads them exactly. */
    template <typename Integer>
    Integer readInteger (const juce::var& value)
    {
        return static_cast<Integer> ((juce::int64) value);
    }

    template <> struct TypedValue<int>
    {
        static juce::var schema (const juce::String&, int)
        {
            return schemas::integer (std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
        }

        static int read (const juce::var& value) { return readInteger<int> (value); }
        static juce::var write (int value) { return value; }
    };

    template <> struct TypedValue<juce::int64>
    {
        /** 2^63 - 1024, the largest double below 2^63. */
        static constexpr juce::int64 largestReadable = 9223372036854774784LL;

        static juce::var schema (const juce::String&, int)
        {
            return schemas::integer (std::numeric_limits<juce::int64>::min(), largestReadable);
        }

        static juce::int64 read (const juce::var& value) { return readInteger<juce::int64> (value); }
        static juce::var write (juce::int64 value) { return value; }
    };

    template <> struct TypedValue<double>
    {
        static juce::var schema (const juce::String&, int) { return schemas::number(); }
        static double read (const juce::var& value) { return (double) value; }
        static juce::var write (double value) { return value; }
    };

    template <> struct TypedValue<juce::String>
    {
        static juce::var schema (const juce::String&, int) { return schemas::string(); }
        static juce::String read (const juce::var& value) { return value.toString(); }
        static juce::var write (const juce::String& value) { return value; }
    };

    template <> struct TypedValue<juce::var>
    {
        static juce::var schema (const juce::String&, int) { return anySchema(); }
        static juce::var read (const juce::var& value) { return value; }
        static juce::var write (const juce::var& value) { return value; }
    };

    template <typename Element>
    struct TypedValue<std::vector<Element>>
    {
        static_assert (! OptionalOf<Element>::isOptional,
                       "A std::vector's elements cannot be std::optional: a JSON array has no absent elements");

        static juce::var schema (const juce::String& path, int depth)
        {
            checkTypedDepth (path, depth);
            return schemas::arrayOf (TypedValue<Element>::schema (path + "[]", depth + 1));
        }

        static std::vector<Element> read (const juce::var& value)
        {
            std::vector<Element> result;
            const auto* elements = value.getArray();
            result.reserve ((size_t) elements->size());

            for (const auto& element : *elements)
                result.push_back (TypedValue<Element>::read (element));

            return result;
        }

        static juce::var write (const std::vector<Element>& value)
        {
            juce::Array<juce::var> elements;
            elements.ensureStorageAllocated ((int) value.size());

            for (const auto& element : value)
                elements.add (TypedValue<Element>::write (element));

            return elements;
        }
    };

    /** An enum whose names enumNames (Enum) lists, as a string of one of them. A value
        without a name writes as void, which the output schema refuses. */
    template <typename Enum>
    struct TypedValue<Enum, std::enable_if_t<std::is_enum_v<Enum>>>
    {
        static_assert (HasEnumNames<Enum>::value,
                       "An enum field needs its names: declare it with VARNOCK_ENUM, or give an "
                       "enumNames (Enum) function beside it that returns EnumNames<Enum>");

        static const EnumNames<Enum>& names()
        {
            static const EnumNames<Enum> listed = enumNames (Enum {});
            return listed;
        }

        static juce::var schema (const juce::String& path, int)
        {
            juce::StringArray texts, repeated;

            for (auto named = names().begin(); named != names().end(); ++named)
            {
                texts.add (named->second);

                for (auto earlier = names().begin(); earlier != named; ++earlier)
                    if (earlier->first == named->first)
                        repeated.add (named->second);
            }

            return enumSchema (texts, repeated, path);
        }

        static Enum read (const juce::var& value)
        {
            const auto text = value.toString();

            for (const auto& [candidate, name] : names())
                if (name == text)
                    return candidate;

            return Enum {};
        }

        static juce::var write (Enum value)
        {
            for (const auto& [candidate, name] : names())
                if (candidate == value)
                    return name;

            return {};
        }
    };

    template <typename Struct>
    struct TypedValue<Struct, std::enable_if_t<HasFields<Struct>::value>>
    {
        static juce::var schema (const juce::String& path, int depth)
        {
            return structSchema (Fields<Struct>::list().described, path, depth);
        }

        static Struct read (const juce::var& value)
        {
            Struct result {};
            const auto& members = value.getDynamicObject()->getProperties();

            for (const auto& readMember : Fields<Struct>::list().readers)
                readMember (result, members);

            return result;
        }

        static juce::var write (const Struct& value)
        {
            auto result = object ({});
            auto& members = *result.getDynamicObject();

            for (const auto& writeMember : Fields<Struct>::list().writers)
                writeMember (value, members);

            return result;
        }
    };

    template <typename Member>
    Member readMember (const juce::var& value)
    {
        if constexpr (OptionalOf<Member>::isOptional)
            return TypedValue<typename OptionalOf<Member>::Value>::read (value);
        else
            return TypedValue<Member>::read (value);
    }

    template <typename Member>
    void writeMember (const Member& value, const juce::Identifier& name, juce::DynamicObject& members)
    {
        if constexpr (OptionalOf<Member>::isOptional)
        {
            if (value.has_value())
                members.setProperty (name, TypedValue<typename OptionalOf<Member>::Value>::write (*value));
        }
        else
        {
            members.setProperty (name, TypedValue<Member>::write (value));
        }
    }

    template <typename Enum>
    EnumNames<Enum> consecutiveEnumNames (const char* list)
    {
        EnumNames<Enum> result;
        int index = 0;

        for (const auto& name : enumeratorNames (list))
            result.push_back ({ static_cast<Enum> (index++), name });

        return result;
    }

    /** A handler's argument and result types, read from its call operator. */
    template <typename Signature>
    struct HandlerSignature
    {
        static_assert (unsupportedType<Signature>,
                       "A typed tool's handler is a function or a lambda taking (const In&) or (const In&, Context&), "
                       "In a struct named in its parameter (not auto)");
    };

    template <typename Result, typename Argument, typename... Rest>
    struct HandlerSignature<Result (Argument, Rest...)>
    {
        static_assert (sizeof... (Rest) <= 1, "A typed tool's handler takes (const In&) or (const In&, Context&)");

        using Input = std::decay_t<Argument>;
        using Output = Result;
    };

    template <typename Result, typename... Arguments>
    struct HandlerSignature<Result (*) (Arguments...)> : HandlerSignature<Result (Arguments...)> {};

    template <typename Class, typename Result, typename... Arguments>
    struct HandlerSignature<Result (Class::*) (Arguments...)> : HandlerSignature<Result (Arguments...)> {};

    template <typename Class, typename Result, typename... Arguments>
    struct HandlerSignature<Result (Class::*) (Arguments...) const> : HandlerSignature<Result (Arguments...)> {};

    template <typename Class, typename Result, typename... Arguments>
    struct HandlerSignature<Result (Class::*) (Arguments...) const noexcept> : HandlerSignature<Result (Arguments...)> {};

    template <typename Handler, typename = void>
    struct SignatureOf : HandlerSignature<std::decay_t<Handler>> {};

    template <typename Handler>
    struct SignatureOf<Handler, std::void_t<decltype (&std::decay_t<Handler>::operator())>>
        : HandlerSignature<decltype (&std::decay_t<Handler>::operator())> {};

    template <typename Handler, typename Input>
    decltype (auto) invokeTyped (const Handler& handler, const Input& input, Context& context)
    {
        if constexpr (std::is_invocable_v<const Handler&, const Input&, Context&>)
            return handler (input, context);
        else
            return handler (input);
    }
}

/** A struct's field list, which its static fields() function fills: each call names one
    member, as f (name, &S::member), with a description after it, a refinement (see Typed
    tools above), or both in that order. Made once per struct, on first use. */
template <typename Struct>
class Fields
{
public:
    template <typename Member>
    void operator() (const FieldText& name, Member Struct::* member, const FieldText& description = {},
                     const juce::var& refinement = {})
    {
        using Value = typename detail::OptionalOf<Member>::Value;
        static_assert (! detail::OptionalOf<Value>::isOptional, "A field cannot be std::optional of std::optional");

        described.push_back ({ name.toString(), description.toString(), refinement,
                               detail::OptionalOf<Member>::isOptional, &detail::TypedValue<Value>::schema });

        // The empty name is refused when the schema is made; it never reaches JSON.
        const auto identifier = name.toString().isEmpty() ? juce::Identifier() : MemberName (name.toString()).identifier;

        readers.push_back ([member, identifier] (Struct& value, const juce::NamedValueSet& members)
        {
            if (const auto* given = members.getVarPointer (identifier))
                value.*member = detail::readMember<Member> (*given);
        });

        writers.push_back ([member, identifier] (const Struct& value, juce::DynamicObject& members)
        {
            detail::writeMember (value.*member, identifier, members);
        });
    }

    /** A member with a refinement and no description. Only a juce::var takes this way, so
        that a description's text can never be read as a refinement. */
    template <typename Member, typename Refinement,
              std::enable_if_t<std::is_same_v<std::decay_t<Refinement>, juce::var>, int> = 0>
    void operator() (const FieldText& name, Member Struct::* member, Refinement&& refinement)
    {
        (*this) (name, member, FieldText(), refinement);
    }

private:
    Fields() = default;

    static const Fields& list()
    {
        static const Fields fields = []
        {
            Fields made;
            Struct::fields (made);
            return made;
        }();

        return fields;
    }

    std::vector<detail::TypedField> described;
    std::vector<std::function<void (Struct&, const juce::NamedValueSet&)>> readers;
    std::vector<std::function<void (const Struct&, juce::DynamicObject&)>> writers;

    friend struct detail::TypedValue<Struct>;
};

/** Defines `enum class Enum { names... }` and its enumNames, each name written once and
    sent as written. The enumerators take no values (they count from 0); use at namespace
    scope. */
#define VARNOCK_ENUM(Enum, ...)                                                                                   \
    enum class Enum { __VA_ARGS__ };                                                                              \
    static_assert (::varnock::mcp::detail::listsPlainEnumerators (#__VA_ARGS__),                                  \
                   "VARNOCK_ENUM enumerators take no values; write an enumNames function for an enum with them"); \
    inline ::varnock::mcp::EnumNames<Enum> enumNames (Enum)                                                       \
    {                                                                                                             \
        return ::varnock::mcp::detail::consecutiveEnumNames<Enum> (#__VA_ARGS__);                                \
    }

/** The schema of a typed value; throws the "Invalid typed field" errors above. */
template <typename T>
juce::var schemaOf()
{
    return detail::TypedValue<T>::schema ("$", 0);
}

/** The JSON value of a typed value. */
template <typename T>
juce::var toVar (const T& value)
{
    return detail::TypedValue<T>::write (value);
}

/** Reads a JSON value as a typed value, after validating it against schemaOf<T>() as the
    registry validates arguments (Error -32602 "<path>: <problem>", path from "$"). */
template <typename T>
T fromVar (const juce::var& value)
{
    validate (schemaOf<T>(), value, "$", 0);
    return detail::TypedValue<T>::read (value);
}

/** A tool whose input schema follows from the handler's argument, a struct with fields(),
    and whose output follows from what it returns: a struct with fields() (its schema the
    output schema), a juce::var (any object: openObjectSchema()), a ToolResult (content
    blocks; no output schema, as a contentHandler) or void (an empty closed object, {}).

    The handler takes (const In&) or (const In&, Context&) and runs only on arguments that
    passed validation. The result is an ordinary Operation: set its other fields (capabilities,
    annotations, task support) before adding it. Throws the "Invalid typed field" errors. */
template <typename Handler>
Operation typedTool (const juce::String& name, const juce::String& description, Handler handler)
{
    using Signature = detail::SignatureOf<Handler>;
    using In = typename Signature::Input;
    using Out = std::decay_t<typename Signature::Output>;
    static_assert (detail::HasFields<In>::value,
                   "A typed tool's handler takes a struct with a static fields (Fields<T>&) function: its arguments are a JSON object");

    Operation operation;
    operation.name = name;
    operation.description = description;
    operation.inputSchema = schemaOf<In>();

    const auto run = [handler] (const juce::var& arguments, Context& context) -> decltype (auto)
    {
        return detail::invokeTyped (handler, detail::TypedValue<In>::read (arguments), context);
    };

    if constexpr (std::is_same_v<Out, ToolResult>)
    {
        operation.contentHandler = run;
    }
    else if constexpr (std::is_same_v<Out, juce::var>)
    {
        operation.outputSchema = openObjectSchema();
        operation.handler = run;
    }
    else if constexpr (std::is_void_v<Out>)
    {
        operation.outputSchema = schemas::object();
        operation.handler = [run] (const juce::var& arguments, Context& context)
        {
            run (arguments, context);
            return object ({});
        };
    }
    else
    {
        static_assert (detail::HasFields<Out>::value,
                       "A typed tool's handler returns a struct with a static fields (Fields<T>&) function, "
                       "a juce::var, a ToolResult or nothing");
        operation.outputSchema = schemaOf<Out>();
        operation.handler = [run] (const juce::var& arguments, Context& context)
        {
            return detail::TypedValue<Out>::write (run (arguments, context));
        };
    }

    return operation;
}

//==============================================================================
// The MCP server over HTTP

class EventStream;

/** The host's view of one HTTP request to its loopback /mcp endpoint.

    The host's listener fills it from the request line, the headers (names matched without
    regard to case, as HTTP defines) and the body; a header that is absent gives an empty
    string. Values are taken exactly as received: the protocol layer compares them itself.
    A request with a field that is not well-formed UTF-8 is refused first, with 400 and
    -32600 "Invalid request", before anything reads it: JUCE's string functions cannot read
    such text safely.
*/
struct HttpRequest
{
    juce::String method;            /**< the HTTP method, e.g. "POST" */
    juce::String host;              /**< the Host header, e.g. "127.0.0.1:42002" */
    juce::String origin;            /**< the Origin header; empty when the client sent none */
    juce::String authorization;     /**< the Authorization header, "Bearer " and the token */
    juce::String protocolVersion;   /**< the MCP-Protocol-Version header */
    juce::String sessionId;         /**< the Mcp-Session-Id header */
    juce::String methodHeader;      /**< the Mcp-Method header (stateless requests) */
    juce::String nameHeader;        /**< the Mcp-Name header (stateless requests) */
    juce::String contentType;       /**< the Content-Type header */
    juce::String accept;            /**< the Accept header */
    juce::String body;              /**< the request body as text */
    juce::String lastEventId {};    /**< the Last-Event-ID header (a GET resuming an event stream) */
};

/** The answer Protocol::dispatch gives to one HttpRequest, for the host to write back.

    The status line carries `status`; a non-void `body` is written as JSON text with the
    Content-Type "application/json"; a non-empty `sessionId` adds the Mcp-Session-Id header;
    `stream` makes the answer a "text/event-stream" that the host keeps open and feeds with
    server-sent events, each carrying one JSON-RPC message. Answers without a body (202, 204,
    404, 405, 406, 413, 415, 429) are plain HTTP answers.
*/
struct HttpResponse
{
    int status = 200;           /**< the HTTP status code */
    juce::var body;             /**< the JSON body; void when the answer has none */
    juce::String sessionId;     /**< set only by a successful initialize: the new session's id */
    bool stream = false;        /**< the answer is an event stream rather than a body */
    bool listen = false;        /**< that stream answers a subscriptions/listen request */
    /** For a stream: {"resourceSubscriptions": [uri, ...]}, and for a listen stream each of
        "toolsListChanged", "resourcesListChanged" and "promptsListChanged" that its request
        set to true, as true, and "taskIds": the tasks of its credential it asked to be told of. */
    juce::var filters;
    juce::var requestId;        /**< for a listen stream: the JSON-RPC id of its request */

    /** For a stream: what the listener asks of it while it is open (see EventStream). */
    std::shared_ptr<const EventStream> eventStream;
};

namespace detail { struct Exchange; struct InputRequired; class TaskTable; }

/** A request head that has passed admission's first checks (see Protocol::admitHead), with
    the grant its bearer token carries. Only a Protocol makes one. */
class AdmittedHead
{
public:
    /** The grant of the request's credential. */
    const Grant& grant() const noexcept { return admittedGrant; }

private:
    friend class Protocol;
    explicit AdmittedHead (Grant grantIn) : admittedGrant (std::move (grantIn)) {}

    Grant admittedGrant;
};

/** The MCP server that a host application serves over HTTP on its loopback /mcp endpoint.

    It speaks three protocol versions: "2026-07-28" in a stateless mode (every request
    carries its version, method and client identity in headers and in `_meta`), and
    "2025-11-25" and "2025-06-18" in a session mode, where `initialize` opens a session that
    the client names in Mcp-Session-Id. dispatch checks who may come in (Host and Origin
    against DNS rebinding, then the bearer token), picks the mode, and answers every method
    from the Registry.

    Any thread may call any member at any time, several at once: one private lock guards the
    session table (subscriptions included) and the table of running requests, and is held
    only while those are read or changed, never while a handler, a registry reader or the
    credential store runs. So a long tool call holds up nothing else, and a session may end
    (DELETE, clearSessions, the idle purge) while one of its requests runs. A host that
    serialises its calls keeps working as before. The public `sessions` member is the
    exception; see there. The registry and the credential store must outlive the Protocol.

    @code
    Protocol protocol (registry, permissions, "Quillmore", "1.4.0");
    protocol.port = listenerPort;

    // for each HTTP request to /mcp:
    Context context (cancelledFlag, juce::Time::getMillisecondCounterHiRes() + 30000.0);
    const auto response = protocol.dispatch (request, context);
    // write response.status, response.body (if any), response.sessionId (if any), or open a stream
    @endcode
*/
class Protocol
{
public:
    /** One session of the session mode. */
    struct Session
    {
        juce::String digest;            /**< the digest of the credential that opened it; only that credential may use it */
        juce::String protocolVersion;   /**< the negotiated version, "2025-11-25" or "2025-06-18" */
        bool initialized = false;       /**< set by the client's notifications/initialized */
        double lastSeen = 0.0;          /**< creation or last accepted POST, on Time::getMillisecondCounterHiRes() */
        juce::StringArray subscriptions;/**< subscribed resource URIs in first-subscription order, at most 32, no repeats */
        LogLevel leastLogLevel = LogLevel::debug;   /**< set by logging/setLevel: the least severe level sent */
        juce::var clientCapabilities;   /**< what the client declared in its initialize */
    };

    /** Keeps the two references and copies the server's name and version (reported in
        serverInfo); the session table starts empty and `port` at 42002. */
    Protocol (Registry& registryIn, Permissions& permissionsIn, juce::String nameIn, juce::String versionIn);

    /** Ends the tasks, as endTasks() does. */
    ~Protocol();

    /** Answers one HTTP request to /mcp.

        Admission comes first, in this order: Host must be "127.0.0.1:" or "localhost:" with
        `port` (else 403, -32003 "Host is not permitted"); an Origin, when present, must be
        "http://" and one of those (else 403, -32003 "Origin is not permitted"); the
        Authorization must be "Bearer " and a token the credential store accepts (else 401,
        -32001 "Authentication required"), whose grant is then moved into the context. Then
        405 for methods other than POST, GET and DELETE, 413 for a body over 1 MiB, and for
        POST 415 unless the media type is application/json, 406 unless Accept names both
        application/json and text/event-stream, and 400 for a body that is not a JSON-RPC
        2.0 request or notification. The version and mode checks, the session table and the
        methods follow.

        Every Error becomes an answer with a JSON-RPC error body carrying the request's id
        when it is a string or an integer: status 401 for code -32001, 403 for -32003 and 400
        for any other code; any other std::exception becomes 500 with -32603 "Internal
        error". Only exceptions of other types (thrown by the host's own handlers) leave.
        The context's cancellation flags and deadline are checked before each method runs.

        While a request with an id runs its method it is listed as running, under its
        credential (the grant's digest), its Mcp-Session-Id value and its id. A
        notifications/cancelled that passes the same admission and mode checks as any
        request sets clientCancelled on every running request listed under the same three,
        its params' requestId compared with the id as exact JSON; it is answered 202 as any
        notification, whether it found something or not. Just before a method runs for such
        a request, the context's streamable is set.
    */
    HttpResponse dispatch (const HttpRequest& request, Context& context);

    /** Runs the first admission checks on a request's head alone, in dispatch's order and
        with its statuses and error bodies: a field that is not well-formed UTF-8, the Host,
        the Origin and the bearer token. Returns the answer when the head is refused, else
        the admission that the other dispatch takes, so that a listener refuses a request
        before reading its body and digests each token once. The head's body is not read. */
    std::variant<HttpResponse, AdmittedHead> admitHead (const HttpRequest& head) const;

    /** Answers a request whose head admitHead admitted, as dispatch does but without its
        first admission checks: the context takes the admission's grant. The request must
        carry the head that was admitted, and its body must be well-formed UTF-8 (a listener
        checks the bytes before it makes the body's String, as it must), for neither is
        checked again. */
    HttpResponse dispatch (const HttpRequest& request, const AdmittedHead& admitted, Context& context);

    /** The admission of a peer that carries no token because the host trusts it already:
        the client that launched the process and speaks on its standard input and output.
        The other dispatch serves it with `grant`; its requests' Host, Origin and
        Authorization are never looked at, and their bodies must be well-formed UTF-8. */
    static AdmittedHead admitLocalPeer (Grant grant);

    /** Builds a JSON-RPC 2.0 error response: {"jsonrpc", "id", "error": {"code", "message"[, "data"]}}.

        The id is kept when it is a string or an integer (32 or 64 bits); any other id
        (void, null, fractional, boolean, object, array) becomes null. `data` is added only
        when it is not void, and is shared, not copied.
    */
    static juce::var error (const juce::var& id, int code, const juce::String& message, juce::var data);

    /** True exactly for "2026-07-28", "2025-11-25" and "2025-06-18" (case-sensitive). */
    static bool supported (const juce::String& version);

    /** A new {"tools": {}, "resources": {"subscribe": true}, "prompts": {}} on every call. */
    juce::var capabilities() const;

    /** Cancels every task and waits for the handlers of those still running to return (each
        sees its cancellation at its next check); the tasks are gone, and a later call that
        would become a task is refused with Error -32603 "Tasks have ended". The Server calls it
        when it stops, so that no task's thread outlives it. */
    void endTasks();

    /** Ends every session at once: later requests naming one are answered 404, and
        streamGrant fails for their streams. Requests of those sessions that are running
        meanwhile finish; a resources/subscribe or unsubscribe among them is answered 500. */
    void clearSessions();

    /** Checks that an open event stream still stands, given the request that opened it.

        Returns the grant of the request's credential. Throws Error -32001 "Authentication
        required" when the token is no longer accepted (revoked or rotated), and for a
        session stream (any version but "2026-07-28") -32001 "Session expired" when the
        session is gone, belongs to another credential or is not initialized. Neither looks
        at nor changes the session's idle time.
    */
    Grant streamGrant (const HttpRequest& request) const;

    /** The current filter of the session that the request's Mcp-Session-Id names:
        {"resourceSubscriptions": [uri, ...]} in subscription order, with an empty array when
        there is no such session (a listen stream has none). Throws only allocation failures. */
    juce::var streamFilters (const HttpRequest& request) const;

    /** The TCP port of the host's loopback listener, which the Host and Origin checks name;
        assign the real one before the first dispatch. */
    int port = 42002;

    /** The session table, by session id (64 lowercase hex characters). Holds at most 128
        sessions; one idle for over an hour is removed at the next initialize. Open to the
        host for inspection: read or change it only while no other member of this Protocol
        runs, on any thread (it is read without the lock that the members take). */
    std::map<juce::String, Session> sessions;

    /** The "notifications/resources/updated" message for one resource, to send on an open
        event stream: {"jsonrpc": "2.0", "method", "params": {"uri"}}, where on a listen stream
        the params also carry "_meta" with mcpMetaPrefix + "/subscriptionId" set to the
        stream's requestId, so the client knows which listen request it belongs to. */
    static juce::var resourceUpdated (const juce::String& uri, const HttpResponse& stream);

    /** The "notifications/subscriptions/acknowledged" message that opens a listen stream, with
        params holding the "_meta" of resourceUpdated, and for a stream that asked for task
        statuses "notifications": {"taskIds": [...]}, the tasks it will be told of. */
    static juce::var listenAcknowledged (const HttpResponse& stream);

    /** Calls `listener` with a task's id each time its status changes (it begins, waits for
        input, goes on, ends), on the thread that changed it; keep it short (queue and return).
        Set it before serving and change it only while no request runs and no task does: the
        Server sets it, so that listen streams that asked for a task are told of it. */
    void setTaskListener (std::function<void (const juce::String& taskId)> listener);

private:
    friend class EventStream;

    /** What a client's cancellation names a running request by: the credential's digest, the
        Mcp-Session-Id value and the id as compact JSON text. */
    struct CallKey
    {
        CallKey (juce::String digestIn, juce::String sessionIdIn, juce::String requestIdIn);

        juce::String digest, sessionId, requestId;
        size_t hash;    /**< of the three, made before the running table's lock is taken */
        bool operator< (const CallKey& other) const;
    };

    /** Lists a request as running for as long as its method runs. */
    class RunningCall;

    bool admitToSession (detail::Exchange& exchange);
    void cancelRunning (const detail::Exchange& exchange);
    HttpResponse serve (detail::Exchange& exchange, bool admitted);
    bool admit (detail::Exchange& exchange) const;
    bool admitTransport (detail::Exchange& exchange) const;
    void admitHeaders (detail::Exchange& exchange) const;
    void attachEventStream (const detail::Exchange& exchange) const;
    bool sessionStands (const juce::String& sessionId, const juce::String& digest) const;
    juce::var sessionFilters (const juce::String& sessionId) const;
    void serveInMode (detail::Exchange& exchange);
    void serveStateless (detail::Exchange& exchange);
    void serveSession (detail::Exchange& exchange);
    void handshake (detail::Exchange& exchange);
    void serveMethod (detail::Exchange& exchange);
    std::optional<juce::var> resultOrQuestions (detail::Exchange& exchange);
    std::optional<juce::var> methodResult (detail::Exchange& exchange);
    juce::var discovery() const;
    juce::var changeSubscription (detail::Exchange& exchange);
    juce::var changeLogLevel (detail::Exchange& exchange);
    void prepareAsking (detail::Exchange& exchange);
    std::map<juce::String, juce::var> askInSession (const std::vector<ClientRequest>& requests, const juce::String& digest,
                                                    const juce::String& sessionId, const Context& context);
    std::map<juce::String, juce::var> awaitResponses (const std::map<juce::String, juce::String>& idsByKey,
                                                      const juce::String& sessionId, const Context& context);
    void deliverResponse (detail::Exchange& exchange);
    juce::var inputRequired (const detail::Exchange& exchange, const detail::InputRequired& asked) const;
    juce::var answersOfState (const detail::Exchange& exchange) const;
    juce::String stateBinding (const detail::Exchange& exchange) const;
    bool awaitsResponses() const;
    void prepareNotifications (detail::Exchange& exchange) const;
    juce::var toolResult (detail::Exchange& exchange);
    juce::var toolCallResult (const juce::String& toolName, const juce::var& arguments, Context& context) const;
    bool takesTasks (const detail::Exchange& exchange) const;
    juce::var toolCallAsTask (detail::Exchange& exchange, const juce::String& toolName, const juce::var& arguments);
    std::optional<juce::var> taskMethod (detail::Exchange& exchange);
    void openListenStream (detail::Exchange& exchange) const;
    juce::var listenedTasks (const detail::Exchange& exchange, const juce::var& taskIds) const;

    Registry& registry;
    Permissions& permissions;
    juce::String name;
    juce::String version;

    mutable std::mutex lock;                    /**< guards the sessions (through the members) and awaiting */

    /** One part of the table of requests whose method runs, chosen by the key's hash, with a
        lock of its own: listing a call waits neither on the sessions nor on most other calls. */
    struct alignas (64) RunningCalls
    {
        std::mutex lock;
        std::multimap<CallKey, Context*> calls;   /**< ids may repeat */
    };

    static constexpr size_t runningParts = 16;
    RunningCalls running[runningParts];

    RunningCalls& runningPart (const CallKey& key) { return running[key.hash % runningParts]; }

    /** A request of the server's that a session's client has not answered yet. */
    struct Awaited
    {
        juce::String digest, sessionId;
        juce::var response;     /**< the client's JSON-RPC response once it came */
    };

    std::map<juce::String, Awaited> awaiting;   /**< by the request's id */
    std::condition_variable answered;           /**< told when a response arrives; waited on with lock */
    int64_t askedCount = 0;                     /**< numbers the server's requests; guarded by lock */
    const juce::String stateKey;                /**< signs the request state of stateless rounds */
    const std::unique_ptr<detail::TaskTable> tasks;

    JUCE_DECLARE_NON_COPYABLE (Protocol)
};

/** An event stream that dispatch opened (a session's GET stream or a subscriptions/listen
    stream), as the listener that keeps it open sees it: under which credential it counts,
    whether it still stands, and what it carries. It refers to the Protocol that made it,
    which must outlive it. Any thread may call its members at once. */
class EventStream
{
public:
    EventStream (const Protocol& protocolIn, HttpResponse openedIn, juce::String credentialIn, juce::String sessionIdIn);

    /** The digest of the credential that opened the stream; streams are counted under it. */
    const juce::String& credential() const noexcept { return digest; }

    /** True while the credential is still accepted (not revoked, not rotated) and, for a
        session's stream, while its session lasts, still this credential's and initialized.
        Digests no token and leaves the session's idle time alone. */
    bool stands() const;

    /** The message that opens the stream: Protocol::listenAcknowledged for a listen stream,
        void for a session's stream. */
    juce::var opening() const;

    /** Protocol::resourceUpdated for each of the changed resources that the stream watches,
        in the order given: a listen stream watches what it was opened with, a session's
        stream what the session is subscribed to now. */
    juce::Array<juce::var> updates (const juce::StringArray& changed) const;

    /** The notifications/<list>/list_changed message for each of the lists changed (a set
        of Registry::List bits), tools, resources, prompts in that order: a session's stream
        is told of every one, a listen stream of those its request asked for with
        toolsListChanged, resourcesListChanged or promptsListChanged. */
    juce::Array<juce::var> listChanges (unsigned lists) const;

    /** notifications/tasks {<the task as tasks/get has it>, _meta} for each of the changed
        tasks that a listen stream asked for (its taskIds) and that is still its credential's. */
    juce::Array<juce::var> taskStatuses (const juce::StringArray& changedTasks) const;

private:
    const Protocol& protocol;
    const HttpResponse opened;
    const juce::String digest;
    const juce::String sessionId;
};

} // namespace varnock::mcp
