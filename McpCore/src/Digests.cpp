// Digests of text: the SHA-256 fingerprints under which the credential store keeps tokens.
// A file of its own, so that a program that makes tokens but never digests them (the bridge)
// does not load OpenSSL.

#include "AccessInternal.h"
#include "ProtocolInternal.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <memory>

namespace varnock::mcp
{

namespace
{
    struct DigestRelease
    {
        void operator() (EVP_MD* digest) const { EVP_MD_free (digest); }
    };

    /** OpenSSL's SHA-256, fetched from its provider once: an implicit fetch on every digest
        costs more than the digest itself. */
    const EVP_MD* sha256()
    {
        static const std::unique_ptr<EVP_MD, DigestRelease> fetched (EVP_MD_fetch (nullptr, "SHA256", nullptr));
        return fetched.get();
    }

    struct ContextRelease
    {
        void operator() (EVP_MD_CTX* context) const { EVP_MD_CTX_free (context); }
    };

    /** This thread's SHA-256 context. EVP_Digest makes a context per call, which takes a
        reference to the shared EVP_MD and drops it again: one counter that every thread
        digesting a request's token writes. Initialised again for the same digest, a kept
        context counts nothing and allocates nothing. Null when no context can be made. */
    EVP_MD_CTX* threadsSha256Context()
    {
        thread_local const std::unique_ptr<EVP_MD_CTX, ContextRelease> context (EVP_MD_CTX_new());
        return context.get();
    }
}

// Every request's token is digested to find its credential, so the digest is OpenSSL's (which
// uses the processor's SHA instructions where it has them), several times faster than JUCE's.
detail::HexDigest detail::hexFingerprint (const juce::String& text)
{
    const auto* bytes = text.toRawUTF8();
    auto* context = threadsSha256Context();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;

    if (sha256() == nullptr || context == nullptr
        || EVP_DigestInit_ex2 (context, sha256(), nullptr) != 1
        || EVP_DigestUpdate (context, bytes, std::strlen (bytes)) != 1
        || EVP_DigestFinal_ex (context, digest, &length) != 1
        || length * 2 != std::tuple_size_v<HexDigest>)
        throw Error (codes::internalError, "SHA-256 is unavailable", {});

    static constexpr char hexDigits[] = "0123456789abcdef";
    HexDigest hex;

    for (unsigned int i = 0; i < length; ++i)
    {
        hex[2 * i] = hexDigits[digest[i] >> 4];
        hex[2 * i + 1] = hexDigits[digest[i] & 0xf];
    }

    return hex;
}

juce::String fingerprint (const juce::String& text)
{
    const auto hex = detail::hexFingerprint (text);
    return juce::String (hex.data(), hex.size());
}

juce::String detail::keyedDigest (const juce::String& key, const juce::String& text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const auto* keyBytes = key.toRawUTF8();
    const auto* textBytes = text.toRawUTF8();

    if (sha256() == nullptr || HMAC (sha256(), keyBytes, (int) std::strlen (keyBytes), reinterpret_cast<const unsigned char*> (textBytes),
                                     std::strlen (textBytes), digest, &length) == nullptr)
        throw Error (codes::internalError, "SHA-256 is unavailable", {});

    return juce::String::toHexString (digest, (int) length, 0);
}

} // namespace varnock::mcp
