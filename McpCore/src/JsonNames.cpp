// Member names as Identifiers, without JUCE's global string-pool lock for names that recur.
// Making an Identifier from text takes that lock (and a search of every pooled string);
// copying one that exists takes neither. Names every message holds are made once, in a shared
// table; any other name is kept in a small cache of the thread that reads it, so that a
// tool's own argument names, met again in every call, take the lock only the first time.
//
// There is no way around the pool for a name met for the first time: Identifiers compare by
// the address of their text, and only the pool's copy is the one every other Identifier of
// that name points to. What can be bounded is what the pool costs. It keeps its strings in one
// sorted array, so each new string moves those after it, and it keeps strings nobody holds
// until it collects them, at most every 30 seconds. The reader therefore pools a document's new
// names together, once each and in ascending order, so that none of them moves another, and
// has the pool collect its unreferenced strings whenever it has pooled many names since.

#include "JsonInternal.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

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
        const juce::Identifier* find (std::string_view name, std::uint32_t hash) const noexcept
        {
            const auto& slot = slots[hash & (slotCount - 1)];
            return holds (slot, name) ? &slot : nullptr;
        }

        const juce::Identifier& remember (juce::Identifier identifier, std::uint32_t hash)
        {
            auto& slot = slots[hash & (slotCount - 1)];
            slot = std::move (identifier);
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

    const RecurringNames& sharedRecurringNames()
    {
        static const RecurringNames recurring;   // made on first use; later uses take no lock
        return recurring;
    }

    RecentNames& recentNames()
    {
        thread_local RecentNames recent;   // each thread its own, so reading it takes no lock
        return recent;
    }

    const juce::Identifier* findMemberName (std::string_view name, std::uint32_t hash)
    {
        if (const auto* known = sharedRecurringNames().find (name, hash))
            return known;

        return recentNames().find (name, hash);
    }

    juce::Identifier pooledName (std::string_view name)
    {
        return juce::Identifier (juce::CharPointer_UTF8 (name.data()), juce::CharPointer_UTF8 (name.data() + name.size()));
    }

    //==============================================================================
    /** How many names may be pooled between two collections of the pool's unreferenced
        strings: the dead names a peer can leave in the pool's array for later ones to move. */
    constexpr size_t namesPooledBetweenCollections = 1024;

    /** Counted by every thread that pools a document's names, and only ever roughly: a race
        moves the next collection a little, nothing else. */
    std::atomic<size_t> namesPooledSinceCollection { 0 };

    /** Before a batch of `count` names: collects if the batches since the last collection
        brought enough names to have left many dead ones. A collection looks at every pooled
        string and moves the living ones past each dead one, which costs about what pooling
        the dead ones did. */
    void collectThePoolAfterManyNames (size_t count)
    {
        if (namesPooledSinceCollection.fetch_add (count) < namesPooledBetweenCollections)
            return;

        namesPooledSinceCollection = count;
        juce::StringPool::getGlobalPool().garbageCollect();
    }
}

const juce::Identifier* findMemberName (std::string_view name)
{
    return findMemberName (name, hashOf (name));
}

const juce::Identifier& memberName (std::string_view name)
{
    const auto hash = hashOf (name);

    if (const auto* found = findMemberName (name, hash))
        return *found;

    return recentNames().remember (pooledName (name), hash);
}

void poolMemberNames (NewMemberNames& names)
{
    std::vector<NewMemberNames::value_type*> ascending;
    ascending.reserve (names.size());

    for (auto& name : names)
        ascending.push_back (&name);

    // Bytes in unsigned order are code points in order, as the pool sorts its well-formed UTF-8.
    std::sort (ascending.begin(), ascending.end(), [] (const auto* a, const auto* b) { return a->first < b->first; });
    collectThePoolAfterManyNames (ascending.size());

    for (auto* name : ascending)
        name->second = pooledName (name->first);
}

void rememberMemberNames (const NewMemberNames& names)
{
    for (const auto& [text, identifier] : names)
        recentNames().remember (identifier, hashOf (text));
}

} // namespace varnock::mcp::detail
