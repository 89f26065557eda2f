// Identity token verification: the form and header of an RS256 JSON Web Token, the choice of its
// key from the provider's key set, the RSASSA-PKCS1-v1_5 signature, and only then the claims.

#include "JsonMember.h"

#include <AssistantCore.h>

#include <algorithm>

namespace varnock::assistant
{

using mcp::Error;
using detail::hasMember;
using detail::textOf;

namespace
{
    constexpr int clockAllowanceSeconds = 60;

    [[noreturn]] void refuse (const char* message)
    {
        throw Error (mcp::codes::assistantFailure, message, {});
    }

    /** Decoded bytes are outside input: they become text only when strictly UTF-8. */
    juce::var parsedPart (const juce::String& part)
    {
        const auto bytes = decode64 (part);
        return mcp::parseBounded (mcp::jsonTextOf ({ static_cast<const char*> (bytes.getData()), bytes.getSize() }));
    }

    //==============================================================================
    juce::StringArray partsOf (const juce::String& token, const juce::String& clientId)
    {
        const auto parts = juce::StringArray::fromTokens (token, ".", "");

        if (parts.size() != 3 || clientId.isEmpty() || clientId == "dynamic_agent_client")
            refuse ("Invalid identity token");

        return parts;
    }

    juce::String signingKeyId (const juce::var& header)
    {
        const auto keyId = header["kid"].toString();

        if (header["alg"].toString() != "RS256" || keyId.isEmpty() || hasMember (header, "crit"))
            refuse ("Unsupported identity signature");

        return keyId;
    }

    /** The whole key set is scanned, so a second key with the same id fails wherever it stands. */
    juce::var selectedKey (const juce::var& keySet, const juce::String& keyId)
    {
        juce::var selected;

        if (const auto* keys = keySet["keys"].getArray())
        {
            for (const auto& key : *keys)
            {
                if (key["kid"].toString() != keyId)
                    continue;

                if (! selected.isVoid())
                    refuse ("Ambiguous signing key");

                selected = key;
            }
        }

        return selected;
    }

    void requireRsaSigningKey (const juce::var& key)
    {
        const auto usable = key["kty"].toString() == "RSA"
                         && (! hasMember (key, "use") || key["use"].toString() == "sig")
                         && (! hasMember (key, "alg") || key["alg"].toString() == "RS256");
        if (! usable)
            refuse ("Unknown identity signing key");
    }

    //==============================================================================
    /** The same value that parsing the bytes' hexadecimal text would give, in linear time:
        parsing shifts the whole number once per digit, which a long part would make costly. */
    juce::BigInteger unsignedBigEndian (const juce::MemoryBlock& bytes)
    {
        juce::MemoryBlock littleEndian (bytes.getSize());
        std::reverse_copy (bytes.begin(), bytes.end(), littleEndian.begin());

        juce::BigInteger result;
        result.loadFromMemoryBlock (littleEndian);
        return result;
    }

    struct RsaNumbers
    {
        juce::BigInteger modulus, exponent, signature;
        size_t modulusBytes, signatureBytes;
    };

    RsaNumbers numbersOf (const juce::var& key, const juce::String& signaturePart)
    {
        const auto modulus = decode64 (key["n"].toString());
        const auto exponent = decode64 (key["e"].toString());
        const auto signature = decode64 (signaturePart);

        return { unsignedBigEndian (modulus), unsignedBigEndian (exponent), unsignedBigEndian (signature),
                 modulus.getSize(), signature.getSize() };
    }

    void requireSoundParameters (const RsaNumbers& rsa)
    {
        const auto modulusBits = rsa.modulus.getHighestBit();
        const auto exponentBits = rsa.exponent.getHighestBit();

        const auto sound = modulusBits >= 2047 && modulusBits <= 8191
                        && exponentBits >= 1 && exponentBits <= 31 && rsa.exponent[0]
                        && rsa.signatureBytes == rsa.modulusBytes
                        && ! rsa.signature.isZero() && rsa.signature < rsa.modulus;
        if (! sound)
            refuse ("Invalid RSA identity signature");
    }

    /** EMSA-PKCS1-v1_5 for SHA-256 (RFC 8017 section 9.2): 00 01, FF padding, 00, the DER
        prefix of a SHA-256 DigestInfo and the digest, `size` bytes in all. */
    juce::BigInteger expectedEncodedMessage (const juce::String& signingInput, size_t size)
    {
        static constexpr unsigned char digestInfoPrefix[] = { 0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                                              0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20 };
        const auto digest = juce::SHA256 (signingInput.toUTF8()).getRawData();

        juce::MemoryBlock message (size - sizeof (digestInfoPrefix) - digest.getSize(), false);
        message.fillWith (0xff);
        message[0] = 0x00;
        message[1] = 0x01;
        message[message.getSize() - 1] = 0x00;
        message.append (digestInfoPrefix, sizeof (digestInfoPrefix));
        message.append (digest.getData(), digest.getSize());
        return unsignedBigEndian (message);
    }

    void requireValidSignature (const RsaNumbers& rsa, const juce::String& signingInput)
    {
        auto recovered = rsa.signature;
        recovered.exponentModulo (rsa.exponent, rsa.modulus);

        if (recovered != expectedEncodedMessage (signingInput, rsa.modulusBytes))
            refuse ("Identity signature verification failed");
    }

    //==============================================================================
    bool audienceHolds (const juce::var& claims, const juce::String& clientId)
    {
        const auto& audience = claims["aud"];
        const auto authorizedParty = claims["azp"].toString();

        if (hasMember (claims, "azp") && authorizedParty != clientId)
            return false;

        if (audience.isString())
            return audience.toString() == clientId;

        if (const auto* audiences = audience.getArray())
        {
            const auto named = std::any_of (audiences->begin(), audiences->end(),
                                            [&] (const juce::var& a) { return a.toString() == clientId; });
            return named && (audiences->size() == 1 || authorizedParty == clientId);
        }

        return false;
    }

    void requireValidClaims (const juce::var& claims, const juce::String& clientId,
                             const juce::String& expectedNonce, double now)
    {
        const auto audienceOk = audienceHolds (claims, clientId);
        const auto latestIssueTime = now + clockAllowanceSeconds;

        if (claims["iss"].toString() != identityIssuer)
            refuse ("Identity token issuer verification failed");

        if (! audienceOk)
            refuse ("Identity token audience verification failed");

        if (textOf (claims["sub"]).isEmpty())
            refuse ("Identity token has no account subject");

        if (static_cast<double> (claims["exp"]) <= now)
            refuse ("Identity token has expired");

        if (static_cast<double> (claims["iat"]) > latestIssueTime
            || (hasMember (claims, "nbf") && static_cast<double> (claims["nbf"]) > latestIssueTime))
            refuse ("Identity token clock verification failed");

        if (expectedNonce.isNotEmpty() && claims["nonce"].toString() != expectedNonce)
            refuse ("Identity token nonce verification failed");
    }
}

//==============================================================================
juce::var verifyIdentity (const juce::String& token, const juce::var& keySet, const juce::String& clientId,
                          const juce::String& expectedNonce, double now)
{
    const auto parts = partsOf (token, clientId);
    const auto keyId = signingKeyId (parsedPart (parts[0]));
    const auto key = selectedKey (keySet, keyId);
    requireRsaSigningKey (key);

    const auto rsa = numbersOf (key, parts[2]);
    requireSoundParameters (rsa);
    requireValidSignature (rsa, parts[0] + "." + parts[1]);

    auto claims = parsedPart (parts[1]);
    requireValidClaims (claims, clientId, expectedNonce, now);
    return claims;
}

} // namespace varnock::assistant
