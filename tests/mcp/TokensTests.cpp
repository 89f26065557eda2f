// Random tokens and SHA-256 digests.

#include <McpCore.h>

#include <gtest/gtest.h>

using namespace varnock::mcp;

TEST (Fingerprint, KnownSha256Vectors)
{
    struct Case { const char* name; juce::String text; const char* digest; };

    const Case cases[] = {
        { "empty text", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" },
        { "abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" },
        { "448 bits, padding in a second block", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
          "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1" },
        { "non-ASCII text hashes its UTF-8 bytes", juce::String::fromUTF8 ("caf\xc3\xa9 \xe2\x82\xac"),
          "e66baa599b628bfeacdf904db6d22eb50d9feaadb2947a689b1ef83707a1d4f2" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (fingerprint (c.text), c.digest);
    }
}

TEST (Fingerprint, AgreesWithJuceAcrossBlockBoundaries)
{
    // Stored digests were made with JUCE's SHA-256, so every length must still digest alike,
    // a 64-character bearer token among them.
    juce::String text;

    for (int length = 0; length <= 200; ++length, text << juce::String::charToString ((juce::juce_wchar) ('a' + length % 26)))
        EXPECT_EQ (fingerprint (text), juce::SHA256 (text.toUTF8()).toHexString()) << "length " << length;
}

TEST (SecureToken, SixtyFourLowercaseHexCharacters)
{
    const auto token = secureToken();
    EXPECT_EQ (token.length(), 64);
    EXPECT_TRUE (token.containsOnly ("0123456789abcdef")) << token;
}

TEST (SecureToken, CallsGiveDifferentTokens)
{
    EXPECT_NE (secureToken(), secureToken());
}
