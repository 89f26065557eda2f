/*
    AssistantCore: storage and protocol helpers for the host application's AI assistant.
    All of it lives in namespace varnock::assistant and builds on McpCore's JSON floor.

    Every failure of this library is thrown as varnock::mcp::Error with the code -32030.
*/

#pragma once

#include <McpCore.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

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

//==============================================================================
// The bridge's credential

/** A host's credential store and the token with which the bridge reaches the host, kept
    together in one owner-only directory: the store ("host-credentials.json", which holds
    digests only) and the protected record "bridge-credential" from which
    `quillmore-mcp-bridge --credential-store DIRECTORY` reads its token.

    The constructor opens the directory (a ProtectedStore, created owner-only when missing),
    loads the credential store and makes sure the record holds a token that the store accepts
    with the profile given: a valid token is kept and its grant updated to the profile,
    otherwise a new credential labelled "quillmore-mcp-bridge" is issued (revoking earlier ones
    of that label, whose tokens went with the record) and its token written to the record. The
    token is never shown: only the record holds it. Hosts that start at once on one directory
    agree on one token, for each loads and checks under an flock on "bridge-credential.lock"
    in the directory.

    @code
    HostCredentials credentials (juce::File ("~/.greeter"), mcp::Access::edit);
    mcp::Server server (registry, credentials.permissions(), {});
    // the bridge: quillmore-mcp-bridge --credential-store ~/.greeter --endpoint http://127.0.0.1:PORT/mcp
    @endcode
*/
class HostCredentials
{
public:
    /** Throws the Error of the directory, the store or the record (-32030 for a directory or
        record that is not owner-only), and -32603 "Cannot lock the bridge credential in " and
        the directory when the lock file cannot be opened or locked. */
    HostCredentials (const juce::File& directory, mcp::Access access, const juce::StringArray& folders = {});
    ~HostCredentials();

    HostCredentials (const HostCredentials&) = delete;
    HostCredentials& operator= (const HostCredentials&) = delete;

    /** The record's name in the directory. */
    static constexpr const char* bridgeRecord = "bridge-credential";

    /** The host's credential store, for its Server (and for more credentials of its own). */
    mcp::Permissions& permissions() noexcept { return credentials; }

    /** True when the constructor issued a new token, false when it kept a valid one. */
    bool issuedNewToken() const noexcept { return issued; }

private:
    struct LoadingLock;

    ProtectedStore store;
    std::unique_ptr<LoadingLock> loadingLock;   /**< taken once the directory is open, released at the constructor's end */
    mcp::Permissions credentials;
    bool issued;
};

//==============================================================================
// Sign-in tokens and account records

/** The exact `iss` of the sign-in provider's identity tokens: the origin of its authorization
    server, compared as a whole string by verifyIdentity. */
inline constexpr const char* identityIssuer = "https://auth.openai.com";

/** Encodes bytes as unpadded URL-safe Base64 (RFC 4648 section 5): '-' and '_' for the
    standard alphabet's '+' and '/', no '=' padding. Zero bytes give an empty string. */
juce::String base64url (const void* data, size_t size);

/** Decodes unpadded URL-safe Base64, strictly.

    Throws Error -32030 "Invalid base64url encoding" for an empty text, a text longer than
    131,072 characters, one with padding, whitespace, the standard alphabet's '+' or '/' or any
    other character outside A-Z, a-z, 0-9, '-' and '_', and one whose length leaves a
    remainder of 1 when divided by 4.
*/
juce::MemoryBlock decode64 (const juce::String& text);

/** The S256 code challenge of RFC 7636 for a code verifier: base64url of the SHA-256 of the
    verifier's UTF-8 bytes, always 43 characters. */
juce::String pkceChallenge (const juce::String& verifier);

/** A stable key for a signed-in account: 64 lowercase hexadecimal characters, the
    fingerprint of the claims' `iss` and `sub` and the caller's qualifier, joined by line
    feeds (absent claims count as empty text). Pass the claims that verifyIdentity returned. */
juce::String accountKey (const juce::var& claims, const juce::String& qualifier);

/** Folds a token endpoint response into a deep copy of an account record; the record passed
    in is never changed.

    On the copy it sets access_token, refresh_token, id_token (only when the response has
    one), scope (the response's, or the record's own when the response has no `scope`
    member), expires_at (now plus expires_in, a number) and earliest_refresh_at (the
    response's, null when it has none); every other member stays as it was. For a first
    sign-in pass an empty object. `now` is in seconds since the Unix epoch.

    Throws Error -32030, checked in this order: "Incomplete token response; sign in again"
    when access_token or refresh_token is empty, token_type is not "Bearer" (in any case) or
    expires_in is not above 0; "ChatGPT plan use is not enabled. Enable app plan access in
    ChatGPT and sign in again." when no space-separated scope name is exactly
    "chatgpt.tokens.use.direct"; "Invalid account record" when the record is not an object.
*/
juce::var renewedAccount (const juce::var& account, const juce::var& response, double now);

//==============================================================================
// Identity token verification

/** Verifies an RS256-signed OpenID Connect identity token and returns its claims object.

    Checks, in this order, each failure being Error -32030 with void data: the token has three
    '.'-separated parts and the client identifier is neither empty nor "dynamic_agent_client"
    ("Invalid identity token"); the header's alg is "RS256", its kid is not empty and it has
    no crit ("Unsupported identity signature"); exactly one key of the key set's `keys` has
    that kid ("Ambiguous signing key" when several do) and it is an RSA key whose use and alg,
    when present, are "sig" and "RS256" ("Unknown identity signing key"); the modulus has
    2048 to 8192 bits, the exponent is odd, at least 3 and below 2^32, the signature has as
    many bytes as the modulus's encoding and is not zero nor at least the modulus ("Invalid
    RSA identity signature"); the RSASSA-PKCS1-v1_5 SHA-256 signature over the token's first
    two parts, as received, holds ("Identity signature verification failed"). Only then are
    the claims read: iss must equal identityIssuer ("Identity token issuer verification
    failed"); aud must name the client identifier, as a string or as an array that either has
    that one element or comes with an azp equal to it, and any azp must equal it ("Identity
    token audience verification failed"); sub must not be empty ("Identity token has no
    account subject"); exp must be after now ("Identity token has expired"); iat and any nbf
    may be at most 60 seconds after now ("Identity token clock verification failed"); with a
    non-empty expected nonce, the nonce claim must equal it ("Identity token nonce
    verification failed").

    A part, n, e or signature that is not strict base64url fails with decode64's error; a
    header or claims text that is not JSON (malformed UTF-8 included) with parseBounded's
    -32700 or -32600. Times are seconds since the Unix epoch.
*/
juce::var verifyIdentity (const juce::String& token, const juce::var& keySet, const juce::String& clientId,
                          const juce::String& expectedNonce, double now);

//==============================================================================
// User-facing assistant messages

/** The sentence shown to the user for an error code of the hosted model service; an unknown
    code is named in brackets, an empty one gives "ChatGPT couldn't complete the request." */
juce::String usageError (const juce::String& code);

/** The message followed by a blank line and a "What to try: " paragraph, the advice chosen
    from the message's words (case ignored) and the JSON-RPC error code. A message that already
    holds "What to try:", or a cancellation (-32800), is returned unchanged. */
juce::String actionableError (const juce::String& message, int code);

/** The message with its first paragraph (everything before the first blank line, or all of
    it) wrapped in <error> tags; the rest follows the closing tag unchanged. */
juce::String errorFragment (const juce::String& message);

/** One run of a displayed message in one style. */
struct MessageSpan
{
    juce::String text;
    int style = 0;      /**< 0 plain, 1 attention, 2 error */
};

/** Cuts a message into styled runs, dropping the tags it recognises.

    <error> and <warning> tags style what follows until their closing tag; at the start of the
    message or after white space, and outside tags, "Error:" and "Failed:" (style 2) or
    "Attention:" and "Warning:" (style 1) style their sentence up to and including its ".",
    "!" or "?" (a line feed ends it too and stays plain), and the labels "What to try:",
    "Next step:", "Needs your input:" and "Remaining:" are styled 1 (all four prefixes and
    labels with case ignored, keeping the message's own letters). Between backticks nothing
    is recognised; the backticks stay in the text. Adjacent runs never share a style; an
    empty message gives no runs. Linear in the message length.
*/
std::vector<MessageSpan> messageSpans (const juce::String& message);

/** A short progress line ("Exploring the project...") for a call of the host's MCP tool of
    this name with these arguments; never empty. A "varnock_batch" call is described by the
    most telling of its operations. */
juce::String activityForTool (const juce::String& name, const juce::var& arguments);

/** The reasoning-effort levels the model accepts, lowest first; empty when it takes no
    effort setting. */
juce::StringArray reasoningEfforts (const juce::String& model);

//==============================================================================
// Responses event stream

/** Reads the server-sent events of one streamed response of the hosted model service, in
    chunks of any size split anywhere, and delivers its answer text as it arrives, every parsed
    event to the optional observer and, once the response has completed, its output items.

    Limits: 4 MiB for the whole stream, 1 MiB for one pending event and the bytes of an
    unfinished line. Every failure is an Error: -32030 with a user-facing message ("ChatGPT
    couldn't complete the request (code). detail" and the like, data {errorCode, retryable})
    for a failure reported by the service, -32030 with data {retryable: true} for an
    incomplete or interrupted response, -32030 with void data for exceeded limits, events
    after completion and malformed items, and -32700 or -32600 (parseBounded's) for event data
    that is not JSON. Exceptions of the callbacks pass through. A stream serves one response
    and is abandoned after any exception; it is used by one thread at a time.

    @code
    ResponseStream stream;
    while (auto chunk = transport.read())
        stream.push (chunk.data(), chunk.size(), [&] (const juce::String& text) { panel.append (text); });
    stream.finish();
    handleItems (stream.output);
    @endcode
*/
class ResponseStream
{
public:
    /** Frames the bytes into lines and events and handles every event that a blank line
        completes. `data` lines are joined with a line feed; other fields and comments are
        ignored. Throws -32030 "Response exceeds the assistant stream limit" beyond 4 MiB in
        all, "Response event exceeds payload limit" when, after a line, pending event data and
        unfinished bytes exceed 1 MiB, and whatever event() throws. */
    void push (const void* data, size_t size, const std::function<void (const juce::String&)>& onText);

    /** Handles the pending event, if any: "[DONE]" is ignored; text deltas go to onText;
        completed items are kept; response.completed fills `output` (the response's items plus
        those completed on the way and missing from them), and sends the answer text to onText
        when no delta came; failures are thrown. Event data that is not well-formed UTF-8 is
        refused as -32700 "Parse error", like any other text that is not JSON. */
    void event (const std::function<void (const juce::String&)>& onText);

    /** Throws -32030 "ChatGPT stream interrupted before completion. Review activity before
        retrying." ({retryable: true}) unless the response has completed. */
    void finish() const;

    juce::var output;                                   /**< the output items, once completed */
    bool completed = false;                             /**< response.completed was handled */
    std::function<void (const juce::var&)> observer;    /**< optional: sees every parsed event */
    std::string lineBuffer;                             /**< bytes after the last line feed */
    std::string eventData;                              /**< data lines of the pending event */
    uint64_t received = 0;                              /**< bytes pushed in all */
    bool streamedText = false;                          /**< a text delta was delivered */
    std::map<int, juce::var> items;                     /**< items completed on the way, by output index */
};

} // namespace varnock::assistant
