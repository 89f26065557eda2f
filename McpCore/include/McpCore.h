/*
    McpCore: everything a host application needs to serve the Model Context Protocol over
    its loopback HTTP endpoint, and the JSON and error floor that the whole system shares.

    All of it lives in namespace varnock::mcp. Sections run bottom-up: the JSON floor first,
    then what is built on it.
*/

#pragma once

#include <juce_core/juce_core.h>
#include <juce_cryptography/juce_cryptography.h>

#include <initializer_list>
#include <stdexcept>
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
// JSON values, bounded parsing and protocol errors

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

/** Builds a JSON object in one expression; members keep the order given.

    An empty list gives {} (never a void var). A name given twice keeps its first position
    and takes the later value.
*/
juce::var object (std::initializer_list<std::pair<juce::Identifier, juce::var>> members);

/** Builds a JSON array in one expression; an empty list gives [] (never a void var). */
juce::var array (std::initializer_list<juce::var> items);

/** Parses untrusted JSON text: the only way outside text becomes a value.

    Throws Error -32600 "Payload limit exceeded" beyond 1 MiB of UTF-8, -32600 "JSON nesting
    limit exceeded" beyond 32 levels of arrays and objects (both checked before any parsing,
    so no input can exhaust the stack), and -32700 "Parse error" when the text is not JSON
    or its top level is not an object or an array. Empty or blank text gives a void var;
    anything after the first complete top-level value is ignored.
*/
juce::var parseBounded (const juce::String& text);

/** Writes a value as compact JSON text: one line, ": " after member names, ", " between
    members and items, at most 15 decimal places, void as null, non-ASCII as \uXXXX. */
juce::String toCompactJson (const juce::var& value);

/** The MCP server side of the protocol. Its members arrive with the HTTP layer; the error
    builder is here because every part of the system needs it. */
class Protocol
{
public:
    /** Builds a JSON-RPC 2.0 error response: {"jsonrpc", "id", "error": {"code", "message"[, "data"]}}.

        The id is kept when it is a string or an integer (32 or 64 bits); any other id
        (void, null, fractional, boolean, object, array) becomes null. `data` is added only
        when it is not void, and is shared, not copied.
    */
    static juce::var error (const juce::var& id, int code, const juce::String& message, juce::var data);
};

//==============================================================================
// Random tokens and digests

/** Returns 64 lowercase hexadecimal characters encoding 32 bytes from the platform's
    non-deterministic random device. Throws only what the device throws when it cannot be read. */
juce::String secureToken();

/** Returns the SHA-256 digest of the text's UTF-8 bytes as 64 lowercase hexadecimal characters. */
juce::String fingerprint (const juce::String& text);

//==============================================================================
// Access profiles, grants and request context

//==============================================================================
// Credential store

//==============================================================================
// Tool schemas and argument validation

//==============================================================================
// Registry of operations, resources, templates and prompts

} // namespace varnock::mcp
