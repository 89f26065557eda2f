// Sign-in building blocks: unpadded URL-safe Base64, the PKCE challenge, account keys and the
// renewal of an account record from a token endpoint response. No network, no file system.

#include "JsonMember.h"

#include <AssistantCore.h>

namespace varnock::assistant
{

using mcp::Error;
using detail::hasMember;
using detail::textOf;

namespace
{
    // Counted in encoded characters, so decoded data tops out at 98304 bytes (131072 / 4 * 3).
    constexpr int longestEncodedText = 131072;

    bool isBase64urlCharacter (juce::juce_wchar c)
    {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    }

    // Refuses empty text and text that still carries "=" padding, as well as the standard
    // alphabet's "+" and "/".
    bool isStrictBase64url (const juce::String& text)
    {
        if (text.isEmpty() || text.length() > longestEncodedText)
            return false;

        for (auto c = text.getCharPointer(); ! c.isEmpty(); ++c)
            if (! isBase64urlCharacter (*c))
                return false;

        return true;
    }

    juce::String paddedStandardBase64 (const juce::String& text)
    {
        auto standard = text.replaceCharacter ('-', '+').replaceCharacter ('_', '/');

        // Restores the padding that base64url strips: 43 characters leave a remainder of 3 and
        // gain one "=", 42 gain two.
        while (standard.length() % 4 != 0)
            standard << "=";

        return standard;
    }

    //==============================================================================
    void requireCompleteTokens (const juce::var& response)
    {
        // A missing member reads as void, which becomes empty text or 0, so absent and blank
        // values fail alike.
        const auto complete = response["access_token"].toString().isNotEmpty()
                           && response["refresh_token"].toString().isNotEmpty()
                           && response["token_type"].toString().equalsIgnoreCase ("Bearer")
                           && static_cast<double> (response["expires_in"]) > 0;
        if (! complete)
            throw Error (mcp::codes::assistantFailure, "Incomplete token response; sign in again", {});
    }

    /** A response's `scope` member wins even when it is null; the record's scope stands only
        when the response has no such member at all. */
    juce::String grantedScope (const juce::var& account, const juce::var& response)
    {
        return hasMember (response, "scope") ? response["scope"].toString() : account["scope"].toString();
    }

    // Matches whole space-separated entries, so a longer scope that merely contains the name does
    // not count. A null scope in the response arrives here as empty text and is refused.
    void requirePlanScope (const juce::String& scope)
    {
        if (! juce::StringArray::fromTokens (scope, " ", "").contains ("chatgpt.tokens.use.direct"))
            throw Error (mcp::codes::assistantFailure, "ChatGPT plan use is not enabled. Enable app plan access in ChatGPT and sign in again.", {});
    }
}

//==============================================================================
juce::String base64url (const void* data, size_t size)
{
    return juce::Base64::toBase64 (data, size)
        .replaceCharacter ('+', '-')
        .replaceCharacter ('/', '_')
        .removeCharacters ("=");
}

// Empty input throws instead of giving an empty block. The strict check runs first because the
// conversion to the standard alphabet would let "+" and "/" pass unnoticed.
juce::MemoryBlock decode64 (const juce::String& text)
{
    juce::MemoryOutputStream decoded (256);

    if (! isStrictBase64url (text) || ! juce::Base64::convertFromBase64 (decoded, paddedStandardBase64 (text)))
        throw Error (mcp::codes::assistantFailure, "Invalid base64url encoding", {});

    return decoded.getMemoryBlock();
}

// Hashes the verifier's UTF-8 text, not any bytes it might encode; the 32-byte digest always gives
// 43 characters.
juce::String pkceChallenge (const juce::String& verifier)
{
    const auto digest = juce::SHA256 (verifier.toUTF8()).getRawData();
    return base64url (digest.getData(), digest.getSize());
}

// The line breaks keep neighbouring parts apart: "ab" with "c" and "a" with "bc" give different
// keys. Changing the order or separator changes the resulting keys.
juce::String accountKey (const juce::var& claims, const juce::String& qualifier)
{
    return mcp::fingerprint (textOf (claims["iss"]) + "\n" + textOf (claims["sub"]) + "\n" + qualifier);
}

// Every check throws before a result exists, so a failed renewal leaves the caller with the old
// record.
juce::var renewedAccount (const juce::var& account, const juce::var& response, double now)
{
    requireCompleteTokens (response);
    const auto scope = grantedScope (account, response);
    requirePlanScope (scope);

    // Works on a clone, so the account passed in stays as it was and members not set below carry
    // over.
    auto renewed = account.clone();
    auto* record = renewed.getDynamicObject();

    if (record == nullptr)
        throw Error (mcp::codes::assistantFailure, "Invalid account record", {});

    record->setProperty ("access_token", response["access_token"]);
    record->setProperty ("refresh_token", response["refresh_token"]);

    // Without a new id_token the earlier one stays in the record.
    if (hasMember (response, "id_token"))
        record->setProperty ("id_token", response["id_token"]);

    record->setProperty ("scope", scope);
    // Turns a lifetime into a point in time, so now must use the unit of expires_in: 3600 at 1000
    // gives 4600.
    record->setProperty ("expires_at", static_cast<double> (response["expires_in"]) + now);
    // Unlike id_token, this is set unconditionally: a response without it replaces the earlier
    // value with void.
    record->setProperty ("earliest_refresh_at", response["earliest_refresh_at"]);
    return renewed;
}

} // namespace varnock::assistant
