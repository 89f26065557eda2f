// Member names as Identifiers, without JUCE's global string-pool lock for names that recur.
// Making an Identifier from text takes that lock (and a search of every pooled string);
// copying one that exists takes neither. Names every message holds are made once, in a shared
// table; any other name is kept in a small cache of the thread that reads it, so that a
// tool's own argument names, met again in every call, take the lock only the first time.

#include "JsonInternal.h"

#include <array>
#include <cstdint>
#include <cstring>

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
        "supportedVersions", "supported", "requested", "resultType", "ttlMs", "cacheScope",
        "resourceSubscriptions",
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

    std::uint32_t hashOf (std::string_view name) noexcept
    {
        std::uint32_t hash = 2166136261u;

        for (const auto c : name)
            hash = (hash ^ (unsigned char) c) * 16777619u;

        return hash;
    }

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

        const juce::Identifier* find (std::string_view name, std::uint32_t hash) const noexcept
        {
            for (auto slot = hash & (slotCount - 1); ! slots[slot].text.empty(); slot = (slot + 1) & (slotCount - 1))
                if (slots[slot].text == name)
                    return &slots[slot].identifier;

            return nullptr;
        }

    private:
        static constexpr size_t slotCount = 512;   // a power of two, well over twice the names
        static_assert (std::size (recurringNames) * 2 < slotCount);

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

namespace
{
    /** The names one thread met most recently, one per slot of their hash: a name that
        recurs is found again here, another one that shares its slot replaces it. */
    class RecentNames
    {
    public:
        const juce::Identifier& find (std::string_view name, std::uint32_t hash)
        {
            auto& slot = slots[hash & (slotCount - 1)];

            if (! holds (slot, name))
                slot = juce::Identifier (juce::CharPointer_UTF8 (name.data()), juce::CharPointer_UTF8 (name.data() + name.size()));

            return slot;
        }

    private:
        static constexpr size_t slotCount = 256;

        /** Names hold no NUL, so the comparison stops within the shorter of the two. */
        static bool holds (const juce::Identifier& slot, std::string_view name) noexcept
        {
            const auto* text = slot.getCharPointer().getAddress();
            return std::strncmp (text, name.data(), name.size()) == 0 && text[name.size()] == '\0';
        }

        std::array<juce::Identifier, slotCount> slots;
    };
}

const juce::Identifier& memberName (std::string_view name)
{
    static const RecurringNames recurring;   // made on first use; later uses take no lock
    const auto hash = hashOf (name);

    if (const auto* known = recurring.find (name, hash))
        return *known;

    thread_local RecentNames recent;   // each thread its own, so reading it takes no lock
    return recent.find (name, hash);
}

} // namespace varnock::mcp::detail
