// Digests of text: the SHA-256 fingerprints under which the credential store keeps tokens.
// A file of its own, so that a program that makes tokens but never digests them (the bridge)
// does not load OpenSSL.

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
}

// Every request's token is digested to find its credential, so the digest is OpenSSL's (which
// uses the processor's SHA instructions where it has them), several times faster than JUCE's.
juce::String fingerprint (const juce::String& text)
{
    const auto* bytes = text.toRawUTF8();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;

    if (sha256() == nullptr || EVP_Digest (bytes, std::strlen (bytes), digest, &length, sha256(), nullptr) != 1)
        throw Error (codes::internalError, "SHA-256 is unavailable", {});

    return juce::String::toHexString (digest, (int) length, 0);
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
