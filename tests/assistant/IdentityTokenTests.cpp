// Identity token verification against tokens signed by real RSA keys through the openssl
// command line: 2048- and 4096-bit keys made once per build folder, tokens signed while the
// tests run, and checked-in edge cases (exponent 3, a 1024-bit key, a signature that starts
// with 0x00, a modulus written with a leading zero byte) made by fixtures/make-fixtures.sh.
// Every refusal is checked by its exact code and message, and so is the order of the checks.

#include <AssistantCore.h>
#include <JsonText.h>
#include <TempDirectory.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>

using namespace varnock;
using test::jsonText;
using test::normalisedJson;

namespace
{
    const juce::String clientId = "client-app";
    const juce::String nonce = "n-1";
    constexpr double now = 1700000000;

    const std::string invalidToken = "-32030 Invalid identity token";
    const std::string unsupported = "-32030 Unsupported identity signature";
    const std::string ambiguous = "-32030 Ambiguous signing key";
    const std::string unknownKey = "-32030 Unknown identity signing key";
    const std::string invalidRsa = "-32030 Invalid RSA identity signature";
    const std::string badSignature = "-32030 Identity signature verification failed";
    const std::string badIssuer = "-32030 Identity token issuer verification failed";
    const std::string badAudience = "-32030 Identity token audience verification failed";
    const std::string noSubject = "-32030 Identity token has no account subject";
    const std::string expired = "-32030 Identity token has expired";
    const std::string badClock = "-32030 Identity token clock verification failed";
    const std::string badNonce = "-32030 Identity token nonce verification failed";
    const std::string invalidEncoding = "-32030 Invalid base64url encoding";
    const std::string parseError = "-32700 Parse error";

    juce::String part (const juce::String& text)
    {
        return assistant::base64url (text.toRawUTF8(), text.getNumBytesAsUTF8());
    }

    juce::String part (const juce::MemoryBlock& bytes)
    {
        return assistant::base64url (bytes.getData(), bytes.getSize());
    }

    juce::String runOpenSsl (const juce::StringArray& arguments)
    {
        juce::StringArray command { VARNOCK_OPENSSL };
        command.addArray (arguments);

        juce::ChildProcess process;
        EXPECT_TRUE (process.start (command)) << command.joinIntoString (" ");
        const auto output = process.readAllProcessOutput();
        EXPECT_EQ (process.getExitCode(), 0u) << command.joinIntoString (" ") << "\n" << output;
        return output;
    }

    /** An RSA private key file made by openssl, signing with openssl, and the public key as a
        provider publishes it in its key set. */
    class SigningKey
    {
    public:
        SigningKey (const juce::String& fileName, juce::String kidIn)
            : pem (juce::File (VARNOCK_IDENTITY_KEYS).getChildFile (fileName)),
              kid (std::move (kidIn)),
              modulusHex (runOpenSsl ({ "rsa", "-in", pem.getFullPathName(), "-noout", "-modulus" })
                              .fromFirstOccurrenceOf ("Modulus=", false, false).trim())
        {
        }

        juce::MemoryBlock modulus() const
        {
            juce::MemoryBlock bytes;
            bytes.loadFromHexString (modulusHex);
            return bytes;
        }

        juce::var jwk (const juce::String& keyId) const
        {
            return mcp::object ({ { "kty", "RSA" }, { "kid", keyId }, { "use", "sig" }, { "alg", "RS256" },
                                  { "n", part (modulus()) }, { "e", "AQAB" } });
        }

        juce::var keySet() const { return mcp::object ({ { "keys", mcp::array ({ jwk (kid) }) } }); }

        juce::MemoryBlock sign (const juce::String& signingInput) const
        {
            const test::TempDirectory folder;
            const auto input = folder.child ("input"), signature = folder.child ("signature");
            input.replaceWithData (signingInput.toRawUTF8(), signingInput.getNumBytesAsUTF8());
            runOpenSsl ({ "dgst", "-sha256", "-sign", pem.getFullPathName(), "-out", signature.getFullPathName(),
                          input.getFullPathName() });

            juce::MemoryBlock bytes;
            signature.loadFileAsData (bytes);
            return bytes;
        }

        juce::String header() const { return R"({"alg":"RS256","typ":"JWT","kid":")" + kid + "\"}"; }

        /** header.claims.signature, the two texts encoded as they stand and signed by openssl. */
        juce::String token (const juce::String& claimsText, const juce::String& headerText = {}) const
        {
            const auto input = part (headerText.isEmpty() ? header() : headerText) + "." + part (claimsText);
            return input + "." + part (sign (input));
        }

        const juce::File pem;
        const juce::String kid;

    private:
        const juce::String modulusHex;
    };

    const SigningKey& key2048()
    {
        static const SigningKey key ("rsa2048.pem", "key-2048");
        return key;
    }

    const SigningKey& key4096()
    {
        static const SigningKey key ("rsa4096.pem", "key-4096");
        return key;
    }

    const char* const baseClaims = R"({"iss": "https://auth.openai.com", "aud": "client-app", "sub": "user-1", "iat": 1700000000,
                                       "exp": 1700003600, "nonce": "n-1", "email": "user@example.com", "extra": {"deep": [1, 2.5, null]}})";

    /** The base claims with the members of `changes` replaced or appended, and `removed` taken out. */
    juce::String claimsWith (const char* changes, std::initializer_list<const char*> removed = {})
    {
        auto claims = juce::JSON::parse (baseClaims);
        const auto changed = juce::JSON::parse (changes);

        for (const auto& member : changed.getDynamicObject()->getProperties())
            claims.getDynamicObject()->setProperty (member.name, member.value);

        for (const auto* name : removed)
            claims.getDynamicObject()->removeProperty (name);

        return mcp::toCompactJson (claims);
    }

    /** "ok", or the Error thrown as "code message", with a note when it carries data. */
    std::string verdict (const juce::String& token, const juce::var& keySet, const juce::String& client = clientId,
                         const juce::String& expectedNonce = nonce, double time = now)
    {
        try
        {
            assistant::verifyIdentity (token, keySet, client, expectedNonce, time);
            return "ok";
        }
        catch (const mcp::Error& e)
        {
            return std::to_string (e.code) + " " + e.what() + (e.data.isVoid() ? "" : " (with data)");
        }
    }

    juce::StringArray partsOf (const juce::String& token)
    {
        return juce::StringArray::fromTokens (token, ".", "");
    }

    juce::String withParts (const juce::String& header, const juce::String& claims, const juce::String& signature)
    {
        return header + "." + claims + "." + signature;
    }

    juce::String fixture (const juce::String& name)
    {
        return juce::File (VARNOCK_IDENTITY_FIXTURES).getChildFile (name).loadFileAsString().trim();
    }

    juce::var fixtureKeySet (const juce::String& name)
    {
        return juce::JSON::parse (fixture (name + ".jwks.json"));
    }

    juce::var keySetOf (std::initializer_list<juce::var> keys)
    {
        juce::Array<juce::var> list (keys);
        return mcp::object ({ { "keys", list } });
    }

    juce::var withMember (const juce::var& key, const juce::Identifier& name, const juce::var& value)
    {
        auto changed = key.clone();

        if (value.isUndefined())
            changed.getDynamicObject()->removeProperty (name);
        else
            changed.getDynamicObject()->setProperty (name, value);

        return changed;
    }

    juce::MemoryBlock filled (size_t size, juce::uint8 byte)
    {
        juce::MemoryBlock bytes (size);
        bytes.fillWith (byte);
        return bytes;
    }
}

//==============================================================================
TEST (VerifyIdentity, AcceptsTokensSignedByOpenSslAndReturnsTheWholeClaimsObject)
{
    for (const auto* key : { &key2048(), &key4096() })
    {
        SCOPED_TRACE (key->kid);
        const auto claims = assistant::verifyIdentity (key->token (baseClaims), key->keySet(), clientId, nonce, now);
        EXPECT_EQ (jsonText (claims), normalisedJson (baseClaims));
    }
}

TEST (VerifyIdentity, FormAndClientIdentifierAreCheckedFirst)
{
    const auto good = key2048().token (baseClaims);
    const auto parts = partsOf (good);

    struct Case { const char* name; juce::String token; juce::String client; std::string outcome; };

    const Case cases[] = {
        { "two parts", parts[0] + "." + parts[1], clientId, invalidToken },
        { "four parts", good + "." + parts[2], clientId, invalidToken },
        { "empty token", "", clientId, invalidToken },
        { "signature joined by a slash", parts[0] + "." + parts[1] + "/" + parts[2], clientId, invalidToken },
        { "empty client identifier", good, "", invalidToken },
        { "reserved client identifier", good, "dynamic_agent_client", invalidToken },
        { "reserved client identifier, garbage token", "x", "dynamic_agent_client", invalidToken },
        { "empty signature part", parts[0] + "." + parts[1] + ".", clientId, invalidEncoding },
        { "padded signature", good + "==", clientId, invalidEncoding },
        { "good", good, clientId, "ok" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (verdict (c.token, key2048().keySet(), c.client), c.outcome);
    }
}

TEST (VerifyIdentity, HeaderMustAskForRs256WithAKeyIdAndNoCrit)
{
    struct Case { const char* name; juce::String header; std::string outcome; };

    const Case cases[] = {
        { "alg none", R"({"alg":"none","kid":"key-2048"})", unsupported },
        { "alg HS256", R"({"alg":"HS256","kid":"key-2048"})", unsupported },
        { "alg in lower case", R"({"alg":"rs256","kid":"key-2048"})", unsupported },
        { "no alg", R"({"kid":"key-2048"})", unsupported },
        { "no kid", R"({"alg":"RS256"})", unsupported },
        { "empty kid", R"({"alg":"RS256","kid":""})", unsupported },
        { "empty crit", R"({"alg":"RS256","kid":"key-2048","crit":[]})", unsupported },
        { "null crit", R"({"alg":"RS256","kid":"key-2048","crit":null})", unsupported },
        { "crit naming exp", R"({"alg":"RS256","kid":"key-2048","crit":["exp"]})", unsupported },
        { "array", R"([{"alg":"RS256","kid":"key-2048"}])", unsupported },
        { "blank", " ", unsupported },
        { "not JSON", "RS256", parseError },
        { "too deep", juce::String::repeatedString ("[", 33), "-32600 JSON nesting limit exceeded" },
        { "extra members ignored", R"({"alg":"RS256","kid":"key-2048","typ":"at+jwt","x5u":"https://example.com"})", "ok" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        EXPECT_EQ (verdict (key2048().token (baseClaims, c.header), key2048().keySet()), c.outcome);
    }
}

TEST (VerifyIdentity, HeaderBytesThatAreNotUtf8AreAParseError)
{
    const std::string bytes = "{\"alg\":\"RS256\",\"kid\":\"key-2048\",\"x\":\"\xc3\"}";
    const auto header = assistant::base64url (bytes.data(), bytes.size());
    const auto parts = partsOf (key2048().token (baseClaims));
    EXPECT_EQ (verdict (withParts (header, parts[1], parts[2]), key2048().keySet()), parseError);

    const std::string truncated = "{\"alg\":\"RS256\",\"kid\":\"\xf0\x9f";
    EXPECT_EQ (verdict (withParts (assistant::base64url (truncated.data(), truncated.size()), parts[1], parts[2]),
                        key2048().keySet()),
               parseError);
}

TEST (VerifyIdentity, PartsMustBeStrictBase64url)
{
    const auto parts = partsOf (key2048().token (baseClaims));
    const auto huge = juce::String::repeatedString ("A", 131073);

    struct Case { const char* name; juce::String token; };

    const Case cases[] = {
        { "padded header", withParts (parts[0] + "=", parts[1], parts[2]) },
        { "standard symbols in the header", withParts (parts[0].replaceCharacter ('J', '+'), parts[1], parts[2]) },
        { "empty header", withParts ("", parts[1], parts[2]) },
        { "huge header", withParts (huge, parts[1], parts[2]) },
        { "huge signature", withParts (parts[0], parts[1], huge) },
        { "signature with a slash", withParts (parts[0], parts[1], parts[2].replaceSection (5, 1, "/")) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (verdict (c.token, key2048().keySet()), invalidEncoding);
    }
}

//==============================================================================
TEST (VerifyIdentity, SelectsExactlyOneUsableRsaKeyByKid)
{
    const auto token = key2048().token (baseClaims);
    const auto right = key2048().jwk ("key-2048");
    const auto other = key4096().jwk ("key-4096");

    struct Case { const char* name; juce::var keySet; std::string outcome; };

    const Case cases[] = {
        { "only the right key", keySetOf ({ right }), "ok" },
        { "among others and non-objects", keySetOf ({ 7, other, "key-2048", right, juce::var() }), "ok" },
        { "the same key twice", keySetOf ({ right, right }), ambiguous },
        { "a second key of that kid after others", keySetOf ({ right, other, key4096().jwk ("key-2048") }), ambiguous },
        { "no key of that kid", keySetOf ({ other }), unknownKey },
        { "kid differing in case", keySetOf ({ key2048().jwk ("KEY-2048") }), unknownKey },
        { "keys not an array", mcp::object ({ { "keys", right } }), unknownKey },
        { "void key set", juce::var(), unknownKey },
        { "use enc", keySetOf ({ withMember (right, "use", "enc") }), unknownKey },
        { "use null", keySetOf ({ withMember (right, "use", juce::var()) }), unknownKey },
        { "alg RS512", keySetOf ({ withMember (right, "alg", "RS512") }), unknownKey },
        { "kty EC", keySetOf ({ withMember (right, "kty", "EC") }), unknownKey },
        { "no kty", keySetOf ({ withMember (right, "kty", juce::var::undefined()) }), unknownKey },
        { "no use and no alg", keySetOf ({ withMember (withMember (right, "use", juce::var::undefined()), "alg", juce::var::undefined()) }), "ok" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (verdict (token, c.keySet), c.outcome);
    }
}

//==============================================================================
TEST (VerifyIdentity, RefusesWeakKeysAndSignaturesOfTheWrongSizeOrRange)
{
    const auto parts = partsOf (key2048().token (baseClaims));
    const auto right = key2048().jwk ("key-2048");
    const auto modulus = key2048().modulus();
    const auto withSignature = [&] (const juce::MemoryBlock& signature) { return withParts (parts[0], parts[1], part (signature)); };

    auto signature = assistant::decode64 (parts[2]);
    auto oneShorter = signature;
    oneShorter.removeSection (0, 1);
    auto oneLonger = signature;
    oneLonger.append ("", 1);

    struct Case { const char* name; juce::String token; juce::var key; std::string outcome; };

    const Case cases[] = {
        { "exponent 1", withSignature (signature), withMember (right, "e", "AQ"), invalidRsa },
        { "exponent 2", withSignature (signature), withMember (right, "e", "Ag"), invalidRsa },
        { "exponent 65536", withSignature (signature), withMember (right, "e", "AQAA"), invalidRsa },
        { "exponent 2^32 + 1", withSignature (signature), withMember (right, "e", "AQAAAAE"), invalidRsa },
        { "exponent 0", withSignature (signature), withMember (right, "e", "AA"), invalidRsa },
        { "exponent 2^32 - 1 is allowed", withSignature (signature), withMember (right, "e", "_____w"), badSignature },
        { "empty exponent", withSignature (signature), withMember (right, "e", ""), invalidEncoding },
        { "no modulus", withSignature (signature), withMember (right, "n", juce::var::undefined()), invalidEncoding },
        { "signature one byte shorter", withSignature (oneShorter), right, invalidRsa },
        { "signature one byte longer", withSignature (oneLonger), right, invalidRsa },
        { "signature equal to the modulus", withSignature (modulus), right, invalidRsa },
        { "signature above the modulus", withSignature (filled (modulus.getSize(), 0xff)), right, invalidRsa },
        { "all-zero signature", withSignature (filled (modulus.getSize(), 0)), right, invalidRsa },
        { "good", withSignature (signature), right, "ok" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (verdict (c.token, keySetOf ({ c.key })), c.outcome);
    }
}

TEST (VerifyIdentity, SmallestSignatureAboveZeroIsNotAValidOne)
{
    const auto parts = partsOf (key2048().token (baseClaims));
    auto one = filled (key2048().modulus().getSize(), 0);
    one[one.getSize() - 1] = 1;
    EXPECT_EQ (verdict (withParts (parts[0], parts[1], part (one)), key2048().keySet()), badSignature);
}

TEST (VerifyIdentity, EdgeCaseKeysMadeByOpenSsl)
{
    struct Case { const char* name; juce::String token; const char* keySet; std::string outcome; };

    const auto zeroFirst = fixture ("zero-first.jwt");
    const auto leadingZero = fixture ("leading-zero.jwt");
    const auto stripFirstSignatureByte = [] (const juce::String& token)
    {
        const auto parts = partsOf (token);
        auto signature = assistant::decode64 (parts[2]);
        signature.removeSection (0, 1);
        return withParts (parts[0], parts[1], part (signature));
    };

    const Case cases[] = {
        { "exponent 3", fixture ("e3.jwt"), "e3", "ok" },
        { "exponent 65537", fixture ("standard.jwt"), "standard", "ok" },
        { "signature starting with 0x00", zeroFirst, "zero-first", "ok" },
        { "signature starting with 0x00, that byte left out", stripFirstSignatureByte (zeroFirst), "zero-first", invalidRsa },
        { "1024-bit key", fixture ("rsa1024.jwt"), "rsa1024", invalidRsa },
        // The padding is sized by the modulus as written, one byte longer than the signer's.
        { "modulus with a leading zero byte", leadingZero, "leading-zero", badSignature },
        { "modulus with a leading zero byte, signature of the key's size", stripFirstSignatureByte (leadingZero), "leading-zero", invalidRsa },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (verdict (c.token, fixtureKeySet (c.keySet)), c.outcome);
    }
}

//==============================================================================
TEST (VerifyIdentity, SignatureCoversTheTokenExactlyAsReceived)
{
    const auto& key = key2048();
    const auto parts = partsOf (key.token (baseClaims));
    const auto otherParts = partsOf (key.token (claimsWith (R"({"sub": "user-2"})")));

    // The claims part is not a multiple of 4 characters long: its last character's lowest bit
    // carries nothing, so changing it re-encodes the same bytes.
    ASSERT_NE (parts[1].length() % 4, 0);
    const juce::String alphabet ("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_");
    const auto last = alphabet.indexOfChar (parts[1].getLastCharacter());
    const auto reencodedClaims = parts[1].dropLastCharacters (1) + juce::String::charToString (alphabet[last ^ 1]);
    ASSERT_EQ (assistant::decode64 (reencodedClaims), assistant::decode64 (parts[1]));

    struct Case { const char* name; juce::String token; std::string outcome; };

    const Case cases[] = {
        { "claims of another token", withParts (parts[0], otherParts[1], parts[2]), badSignature },
        { "signature of another token", withParts (parts[0], parts[1], otherParts[2]), badSignature },
        { "header re-encoded with a space", withParts (part (key.header() + " "), parts[1], parts[2]), badSignature },
        { "claims re-encoded", withParts (parts[0], reencodedClaims, parts[2]), badSignature },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (verdict (c.token, key.keySet()), c.outcome);
    }
}

TEST (VerifyIdentity, AnotherOwnersTokenUnderOurKidFailsTheSignature)
{
    const auto parts = partsOf (fixture ("standard.jwt"));
    const auto header = part (key2048().header());
    EXPECT_EQ (verdict (withParts (header, parts[1], parts[2]), key2048().keySet()), badSignature);
}

TEST (VerifyIdentity, SignatureIsVerifiedBeforeTheClaimsAreRead)
{
    const auto& key = key2048();
    const auto header = part (key.header());
    const auto foreignSignature = partsOf (key.token (baseClaims))[2];

    struct Case { const char* name; juce::String claimsPart; };

    const Case cases[] = {
        { "claims not base64url", "e30+" },
        { "claims not JSON", part ("not json") },
        { "claims too deep", part (juce::String::repeatedString ("[", 40)) },
        { "expired claims from another issuer", part (claimsWith (R"({"iss": "https://evil.example", "exp": 1})")) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (verdict (withParts (header, c.claimsPart, foreignSignature), key.keySet()), badSignature);
    }
}

//==============================================================================
TEST (VerifyIdentity, ChecksTheClaimsInOrderWithTheClockAllowance)
{
    struct Case { const char* name; juce::String claims; juce::String expectedNonce; double time; std::string outcome; };

    const Case cases[] = {
        { "other issuer", claimsWith (R"({"iss": "https://auth.openai.com/"})"), nonce, now, badIssuer },
        { "issuer in another case", claimsWith (R"({"iss": "https://AUTH.openai.com"})"), nonce, now, badIssuer },
        { "no issuer", claimsWith ("{}", { "iss" }), nonce, now, badIssuer },
        { "other issuer and wrong audience", claimsWith (R"({"iss": "https://evil.example", "aud": "other"})"), nonce, now, badIssuer },
        { "wrong audience and no subject", claimsWith (R"({"aud": "other"})", { "sub" }), nonce, now, badAudience },
        { "audience array of only the client", claimsWith (R"({"aud": ["client-app"]})"), nonce, now, "ok" },
        { "audience array with another, no azp", claimsWith (R"({"aud": ["client-app", "other"]})"), nonce, now, badAudience },
        { "audience array with another, azp the client", claimsWith (R"({"aud": ["other", "client-app"], "azp": "client-app"})"), nonce, now, "ok" },
        { "audience array with another, other azp", claimsWith (R"({"aud": ["client-app", "other"], "azp": "other"})"), nonce, now, badAudience },
        { "audience array without the client", claimsWith (R"({"aud": ["other"]})"), nonce, now, badAudience },
        { "empty audience array", claimsWith (R"({"aud": []})"), nonce, now, badAudience },
        { "matching audience string, other azp", claimsWith (R"({"azp": "other"})"), nonce, now, badAudience },
        { "matching audience string, null azp", claimsWith (R"({"azp": null})"), nonce, now, badAudience },
        { "matching audience string and azp", claimsWith (R"({"azp": "client-app"})"), nonce, now, "ok" },
        { "audience a number", claimsWith (R"({"aud": 7})"), nonce, now, badAudience },
        { "audience an object", claimsWith (R"({"aud": {"client-app": true}})"), nonce, now, badAudience },
        { "no audience", claimsWith ("{}", { "aud" }), nonce, now, badAudience },
        { "no subject", claimsWith ("{}", { "sub" }), nonce, now, noSubject },
        { "empty subject", claimsWith (R"({"sub": ""})"), nonce, now, noSubject },
        { "subject an object", claimsWith (R"({"sub": {"id": "user-42"}})"), nonce, now, noSubject },
        { "subject an array", claimsWith (R"({"sub": ["user-42"]})"), nonce, now, noSubject },
        { "subject a number", claimsWith (R"({"sub": 42})"), nonce, now, "ok" },
        { "now equal to exp", claimsWith ("{}"), nonce, 1700003600, expired },
        { "now one second before exp", claimsWith ("{}"), nonce, 1700003599, "ok" },
        { "no exp", claimsWith ("{}", { "exp" }), nonce, now, expired },
        { "exp as text", claimsWith (R"({"exp": "1700003600"})"), nonce, now, "ok" },
        { "iat 60 seconds ahead", claimsWith (R"({"iat": 1700000060})"), nonce, now, "ok" },
        { "iat 61 seconds ahead", claimsWith (R"({"iat": 1700000061})"), nonce, now, badClock },
        { "no iat", claimsWith ("{}", { "iat" }), nonce, now, "ok" },
        { "nbf 60 seconds ahead", claimsWith (R"({"nbf": 1700000060})"), nonce, now, "ok" },
        { "nbf 61 seconds ahead", claimsWith (R"({"nbf": 1700000061})"), nonce, now, badClock },
        { "expired and issued in the future", claimsWith (R"({"exp": 1, "iat": 1800000000})"), nonce, now, expired },
        { "other nonce", claimsWith (R"({"nonce": "n-2"})"), nonce, now, badNonce },
        { "no nonce but one expected", claimsWith ("{}", { "nonce" }), nonce, now, badNonce },
        { "nonce in the token, none expected", claimsWith (R"({"nonce": "anything"})"), "", now, "ok" },
        { "issued in the future and wrong nonce", claimsWith (R"({"iat": 1800000000, "nonce": "x"})"), nonce, now, badClock },
        { "claims blank", " ", nonce, now, badIssuer },
        { "claims an array", "[1]", nonce, now, badIssuer },
        { "claims not JSON", "not json", nonce, now, parseError },
        { "claims too deep", juce::String::repeatedString ("[", 33), nonce, now, "-32600 JSON nesting limit exceeded" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (verdict (key2048().token (c.claims), key2048().keySet(), clientId, c.expectedNonce, c.time), c.outcome);
    }
}

TEST (VerifyIdentity, SignedClaimsBytesThatAreNotUtf8AreAParseError)
{
    const auto& key = key2048();
    const std::string bytes = "{\"iss\": \"https://auth.openai.com\", \"sub\": \"\xe2\x82\"}";
    const auto input = part (key.header()) + "." + assistant::base64url (bytes.data(), bytes.size());
    EXPECT_EQ (verdict (input + "." + part (key.sign (input)), key.keySet()), parseError);
}
