// Member names that recur in every message, made into Identifiers once. Making an Identifier
// from text takes the lock of JUCE's global string pool; copying one that exists takes none,
// so threads that read messages at once do not queue on that lock for these names.

#include "JsonInternal.h"

#include <array>
#include <cstdint>

namespace varnock::mcp::detail
{

namespace
{
    /** JSON-RPC envelopes, MCP messages and their results, schema keywords, credential and
        protected records, identity tokens and key sets, and the model service's events. */
    constexpr const char* recurringNames[] = {
        "jsonrpc", "id", "method", "params", "result", "error", "code", "message", "data",
        "_meta", "progressToken", "cursor", "nextCursor", "requestId", "reason",
        "protocolVersion", "capabilities", "clientInfo", "serverInfo", "instructions",
        "name", "title", "version", "description", "arguments", "tools", "resources",
        "resourceTemplates", "prompts", "contents", "content", "text", "type", "uri",
        "uriTemplate", "mimeType", "blob", "annotations", "structuredContent", "isError",
        "messages", "role", "subscribe", "listChanged", "logging", "level", "notifications",
        "readOnlyHint", "destructiveHint", "idempotentHint", "openWorldHint",
        "inputSchema", "outputSchema", "properties", "required", "additionalProperties",
        "items", "enum", "minimum", "maximum", "minLength", "maxLength", "minItems",
        "maxItems", "default",
        "token", "digest", "label", "access", "folders", "advanced", "operations",
        "alg", "kid", "kty", "use", "n", "e", "keys", "iss", "sub", "aud", "azp", "exp",
        "iat", "nbf", "nonce", "access_token", "refresh_token", "id_token", "token_type",
        "expires_in", "scope",
        "response", "delta", "item", "item_id", "output", "output_index", "content_index",
        "sequence_number", "call_id", "status", "usage", "errorCode", "retryable",
    };

    /** An open-addressing table from the names' bytes to their Identifiers, filled once and
        only read after that. */
    class RecurringNames
    {
    public:
        RecurringNames()
        {
            for (const auto* name : recurringNames)
                insert (name);
        }

        const juce::Identifier* find (std::string_view name) const noexcept
        {
            for (auto slot = hashOf (name) & (slotCount - 1); ! slots[slot].text.empty(); slot = (slot + 1) & (slotCount - 1))
                if (slots[slot].text == name)
                    return &slots[slot].identifier;

            return nullptr;
        }

    private:
        static constexpr size_t slotCount = 512;   // a power of two, well over twice the names
        static_assert (std::size (recurringNames) * 2 < slotCount);

        static std::uint32_t hashOf (std::string_view name) noexcept
        {
            std::uint32_t hash = 2166136261u;

            for (const auto c : name)
                hash = (hash ^ (unsigned char) c) * 16777619u;

            return hash;
        }

        void insert (std::string_view name)
        {
            auto slot = hashOf (name) & (slotCount - 1);

            while (! slots[slot].text.empty())
                slot = (slot + 1) & (slotCount - 1);

            slots[slot] = { name, juce::Identifier (juce::String (name.data(), name.size())) };
        }

        struct Slot
        {
            std::string_view text;
            juce::Identifier identifier;
        };

        std::array<Slot, slotCount> slots {};
    };
}

const juce::Identifier* wellKnownName (std::string_view name) noexcept
{
    static const RecurringNames names;   // made on first use; later uses take no lock
    return names.find (name);
}

} // namespace varnock::mcp::detail
