// Sign-in building blocks: base64url both ways against RFC 4648's vectors and its refusals,
// the PKCE challenge of RFC 7636 appendix B, account keys against independently computed
// SHA-256 digests, and the renewal of account records from token endpoint responses.

#include <AssistantCore.h>
#include <ErrorOutcome.h>
#include <JsonText.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace varnock;
using test::jsonText;
using test::normalisedJson;
using test::outcomeOf;

namespace
{
    // Each expected text is an error's code, a space and its message, so one string comparison
    // checks both. All four share the code -32030, which leaves the message alone to tell the
    // failures apart.
    const std::string invalidEncoding = "-32030 Invalid base64url encoding";
    const std::string incomplete = "-32030 Incomplete token response; sign in again";
    const std::string planMissing = "-32030 ChatGPT plan use is not enabled. Enable app plan access in ChatGPT and sign in again.";
    const std::string invalidRecord = "-32030 Invalid account record";

    // Passes the length along with the pointer, so zero bytes inside the input are encoded too
    // instead of ending it.
    juce::String encoded (const std::string& bytes)
    {
        return assistant::base64url (bytes.data(), bytes.size());
    }

    // Builds the string from pointer and size, because the decoded block may hold zero bytes and
    // has no terminator. A refusal leaves here as an exception, which decodeOutcome turns into
    // text.
    std::string decoded (const juce::String& text)
    {
        const auto block = assistant::decode64 (text);
        return std::string (static_cast<const char*> (block.getData()), block.getSize());
    }

    /** Decodes and reports the bytes, or the Error thrown, as one comparable text. */
    std::string decodeOutcome (const juce::String& text)
    {
        // Filled from inside the lambda, since outcomeOf hands back just the outcome text and not
        // the decoded bytes.
        std::string bytes;
        const auto outcome = outcomeOf ([&] { bytes = decoded (text); });
        // The prefix keeps decoded data apart from error texts: "Zg" gives "bytes f", while a
        // refused text gives its code and message.
        return outcome == "ok" ? "bytes " + bytes : outcome;
    }

    juce::String repeated (char c, int count)
    {
        return juce::String::repeatedString (juce::String::charToString (c), count);
    }
}

//==============================================================================
// RFC 4648 section 10, without padding as section 5 allows for the URL-safe alphabet.
struct VectorCase { std::string bytes; const char* text; };

// Without padding, one byte becomes two characters, two become three and three become four. The
// bytes fb ff split into the six-bit values 62, 63 and 60, written "-", "_" and "8", so that entry
// needs both symbols of the URL alphabet. The zero bytes need an explicit length, as a string
// built from the bare literal would stop at the first zero and be empty.
const VectorCase rfc4648Vectors[] = {
    { "", "" },           { "f", "Zg" },         { "fo", "Zm8" },          { "foo", "Zm9v" },
    { "foob", "Zm9vYg" }, { "fooba", "Zm9vYmE" }, { "foobar", "Zm9vYmFy" }, { "\xfb\xff", "-_8" },
    { std::string ("\x00\x00\x00", 3), "AAAA" }, { "\xff\xfe\xfd\xfc", "__79_A" },
};

TEST (Base64url, EncodesRfc4648VectorsWithUrlAlphabetAndNoPadding)
{
    for (const auto& c : rfc4648Vectors)
    {
        SCOPED_TRACE (c.text);
        EXPECT_EQ (encoded (c.bytes), c.text);
    }
}

TEST (Base64url, DecodesRfc4648VectorsBackToTheirBytes)
{
    for (const auto& c : rfc4648Vectors)
    {
        // The pair of empty texts holds for encoding alone: decode64 refuses an empty text, which
        // the "empty" case further down expects.
        if (c.bytes.empty())
            continue;

        SCOPED_TRACE (c.text);
        EXPECT_EQ (decodeOutcome (c.text), "bytes " + c.bytes);
    }
}

TEST (Base64url, EveryByteValueSurvivesTheRoundTrip)
{
    // 256 bytes are 85 groups of three and one byte over, so the encoded text has 342 characters
    // and ends in a short group.
    std::string all;

    // The counter is an int because an 8-bit one could not reach 256 and the loop would not end.
    for (int i = 0; i < 256; ++i)
        all += static_cast<char> (i);

    EXPECT_EQ (decoded (encoded (all)), all);
}

TEST (Decode64, RefusesPaddingStandardSymbolsWhitespaceAndImpossibleLengths)
{
    struct Case { const char* name; juce::String text; };

    // "Z" and "Zm9vY" leave one character after the groups of four; it carries six bits, too few
    // for a byte. "+/8", the dot and the percent sign sit in texts of a possible length, so there
    // the symbol itself must be what is refused. "-_8=" is four characters long, so a check for
    // multiples of four would not catch its padding.
    const Case cases[] = {
        { "empty", "" },
        { "standard alphabet", "+/8" },
        { "padding", "-_8=" },
        { "full padding of one byte", "Zg==" },
        { "embedded line feed", "Zm9v\nYmFy" },
        { "carriage return", "Zm9v\rYmFy" },
        { "space", "Zm9v YmFy" },
        { "tab", "Zm9v\tYmFy" },
        { "single character", "Z" },
        { "five characters", "Zm9vY" },
        { "dot", "Zm9v.mFy" },
        { "non-ASCII letter", juce::String::fromUTF8 ("Zm9v\xc3\xa9") },
        { "percent sign", "Zm9v%mFy" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (decodeOutcome (c.text), invalidEncoding);
    }
}

TEST (Decode64, AcceptsTheLongestTextAndRefusesOneCharacterMore)
{
    // 131072 characters are 32768 groups of four, each giving three bytes, hence the 98304 bytes
    // expected below.
    const auto longest = repeated ('A', 131072);
    EXPECT_EQ (assistant::decode64 (longest).getSize(), 98304u);
    // One character more also makes an impossible length, so this refusal alone would not prove
    // that there is a limit.
    EXPECT_EQ (decodeOutcome (longest + "A"), invalidEncoding);
    // 131076 is a multiple of four and every symbol is valid, so here the size is the sole ground
    // for refusing.
    EXPECT_EQ (decodeOutcome (repeated ('A', 131076)), invalidEncoding);
}

TEST (Decode64, ErrorsCarryNoData)
{
    // Catches the Error itself instead of using outcomeOf, because the outcome texts compared in
    // these tests show just code and message, not the data member.
    try
    {
        assistant::decode64 ("+");
        // Reached if decode64 returns normally; without it the test would pass although nothing
        // was thrown.
        FAIL() << "no Error thrown";
    }
    catch (const mcp::Error& e)
    {
        EXPECT_TRUE (e.data.isVoid());
    }
}

//==============================================================================
TEST (PkceChallenge, GivesTheChallengeOfRfc7636AppendixB)
{
    EXPECT_EQ (assistant::pkceChallenge ("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
               "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST (PkceChallenge, IsAlways43UrlSafeCharacters)
{
    // The verifiers run from empty to 128 characters and include a non-ASCII one; a digest has the
    // same size for each of them.
    for (const auto& verifier : { juce::String(), juce::String ("x"), repeated ('v', 128), juce::String (juce::CharPointer_UTF8 ("caf\xc3\xa9")) })
    {
        const auto challenge = assistant::pkceChallenge (verifier);
        // A SHA-256 digest has 32 bytes: ten groups of three give 40 characters and the last two
        // bytes give three more, 43 in all.
        EXPECT_EQ (challenge.length(), 43) << verifier;
        // The list leaves out "+", "/" and "=", so the standard alphabet or padding would fail
        // here.
        EXPECT_TRUE (challenge.containsOnly ("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_")) << challenge;
    }
}

//==============================================================================
// Expected keys are sha256sum of the joined texts, computed outside this code.
TEST (AccountKey, IsTheDigestOfIssuerSubjectAndQualifierJoinedByLineFeeds)
{
    struct Case { const char* name; juce::var claims; juce::String qualifier; const char* key; };

    // The first three cases expect one and the same key: void claims, missing members, and members
    // holding an object or array all count as empty texts, leaving just the line feeds to hash.
    // The "email" claim in the fourth case is there to be ignored, since the digest covers issuer,
    // subject and qualifier.
    const Case cases[] = {
        { "no claims, no qualifier", mcp::object ({}), "", "75a11da44c802486bc6f65640aa48a730f0f684c5c07a42ba3cd1735eb3fb070" },
        { "void claims", juce::var(), "", "75a11da44c802486bc6f65640aa48a730f0f684c5c07a42ba3cd1735eb3fb070" },
        // JUCE writes an object as "Object 0x" and its address, which would make the key change from run to run.
        { "issuer and subject objects and arrays count as absent",
          mcp::object ({ { "iss", mcp::object ({ { "a", 1 } }) }, { "sub", mcp::array ({ 1 }) } }), "",
          "75a11da44c802486bc6f65640aa48a730f0f684c5c07a42ba3cd1735eb3fb070" },
        { "issuer, subject, qualifier",
          mcp::object ({ { "iss", "https://auth.openai.com" }, { "sub", "user-42" }, { "email", "a@b.c" } }), "desktop",
          "8d60a94eb3561569018a96005de8ba45ff6adba2b77e92a1a5fdff571b723db2" },
        { "non-ASCII hashed as UTF-8",
          mcp::object ({ { "iss", juce::String (juce::CharPointer_UTF8 ("caf\xc3\xa9")) }, { "sub", juce::String (juce::CharPointer_UTF8 ("\xe2\x82\xac")) } }),
          "q", "86b203589a7e7a081594218a7dd8eaeb97510d34a7263a4c52ec6a118a4c6bfd" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (assistant::accountKey (c.claims, c.qualifier), c.key);
    }
}

TEST (AccountKey, QualifierAndSubjectCannotTradeTheirLineFeed)
{
    // Joined, this gives i, s, q and a final line feed before the empty qualifier; the second
    // key's text is the same without that last line feed. Dropping the separator of an empty
    // qualifier would make both texts, and so both keys, equal.
    const auto a = assistant::accountKey (mcp::object ({ { "iss", "i" }, { "sub", "s\nq" } }), "");
    const auto b = assistant::accountKey (mcp::object ({ { "iss", "i" }, { "sub", "s" } }), "q");
    EXPECT_NE (a, b);
}

//==============================================================================
namespace
{
    // A fixed time in seconds makes the expiry predictable: an expires_in of 3600 must give
    // 1700003600.
    constexpr double now = 1700000000;

    // juce::JSON::parse returns a void var for text it cannot parse, so a typing slip in a test's
    // JSON reaches renewedAccount as a value that is not an object, not as a parse failure.
    juce::var parsed (const char* json)
    {
        return juce::JSON::parse (juce::String (json));
    }

    // Has what a renewal needs, with the plan scope as the second of two names, but neither
    // "id_token" nor "earliest_refresh_at".
    const char* const goodResponse = R"({"access_token": "at-2", "refresh_token": "rt-2", "token_type": "Bearer",
                                         "expires_in": 3600, "scope": "openid chatgpt.tokens.use.direct"})";

    // Gives the renewed record as JSON text, or the error's text. Comparing whole texts makes
    // member order and number form count as well as the values.
    std::string renewalOutcome (const juce::var& account, const char* response)
    {
        juce::var result;
        const auto outcome = outcomeOf ([&] { result = assistant::renewedAccount (account, parsed (response), now); });
        return outcome == "ok" ? jsonText (result) : outcome;
    }
}

TEST (RenewedAccount, FirstSignInHoldsExactlyTheWrittenMembersInOrder)
{
    // The account is an empty object and not a void value, which would be refused as an invalid
    // record. Token type and expires_in are checked but not stored, and the expiry is a double
    // because the current time is one.
    EXPECT_EQ (renewalOutcome (mcp::object ({}), goodResponse),
               normalisedJson (R"({"access_token": "at-2", "refresh_token": "rt-2", "scope": "openid chatgpt.tokens.use.direct",
                                   "expires_at": 1700003600.0, "earliest_refresh_at": null})"));
}

TEST (RenewedAccount, KeepsOtherMembersAndPositionsAndLeavesTheInputUntouched)
{
    // Members already in the record are replaced where they stand, while "expires_at", which it
    // lacks, goes to the end. The response below also shows that "bearer" in lower case and an
    // expires_in given as text are accepted, and that an old "earliest_refresh_at" of 5 becomes
    // null when the response has none.
    const auto account = parsed (R"({"email": "a@b.c", "id_token": "old-id", "access_token": "at-1", "nested": {"x": [1]},
                                     "refresh_token": "rt-1", "scope": "chatgpt.tokens.use.direct", "earliest_refresh_at": 5})");
    // The state is kept as text because copying a juce::var that holds an object copies a
    // reference; such a copy would change along with the account and prove nothing.
    const auto before = jsonText (account);

    EXPECT_EQ (renewalOutcome (account, R"({"access_token": "at-2", "refresh_token": "rt-2", "token_type": "bearer", "expires_in": "3600"})"),
               normalisedJson (R"({"email": "a@b.c", "id_token": "old-id", "access_token": "at-2", "nested": {"x": [1]},
                                   "refresh_token": "rt-2", "scope": "chatgpt.tokens.use.direct", "earliest_refresh_at": null,
                                   "expires_at": 1700003600.0})"));
    EXPECT_EQ (jsonText (account), before);
}

TEST (RenewedAccount, CopyIsDeepSoChangingItLeavesTheRecordAlone)
{
    const auto account = parsed (R"({"nested": {"x": 1}})");
    auto renewed = assistant::renewedAccount (account, parsed (goodResponse), now);
    // Changes the nested object in place. Had renewedAccount copied just the top level, both
    // records would share this object and the account would now show 2.
    renewed["nested"].getDynamicObject()->setProperty ("x", 2);
    EXPECT_EQ (jsonText (account), normalisedJson (R"({"nested": {"x": 1}})"));
}

TEST (RenewedAccount, WritesIdTokenAndEarliestRefreshOnlyFromTheResponse)
{
    const auto account = parsed (R"({"id_token": "old-id"})");
    // The "id_token" is an object here to show that it is stored without conversion, in the old
    // one's position. "earliest_refresh_at" likewise stays the integer it was, whereas the
    // computed "expires_at" is written as a double.
    EXPECT_EQ (renewalOutcome (account, R"({"access_token": "a", "refresh_token": "r", "token_type": "Bearer", "expires_in": 60,
                                            "scope": "chatgpt.tokens.use.direct", "id_token": {"kept": "as it came"},
                                            "earliest_refresh_at": 1700000030})"),
               normalisedJson (R"({"id_token": {"kept": "as it came"}, "access_token": "a", "refresh_token": "r",
                                   "scope": "chatgpt.tokens.use.direct", "expires_at": 1700000060.0,
                                   "earliest_refresh_at": 1700000030})"));
}

TEST (RenewedAccount, RefusesIncompleteResponsesBeforeLookingAtScopeOrRecord)
{
    struct Case { const char* name; const char* response; };

    // None of these responses has a scope. Together with the void record passed below, each could
    // also fail the later checks, so getting the incomplete error shows that the token checks come
    // first.
    const Case cases[] = {
        { "no access token", R"({"refresh_token": "r", "token_type": "Bearer", "expires_in": 60})" },
        { "empty access token", R"({"access_token": "", "refresh_token": "r", "token_type": "Bearer", "expires_in": 60})" },
        { "empty refresh token", R"({"access_token": "a", "refresh_token": "", "token_type": "Bearer", "expires_in": 60})" },
        { "other token type", R"({"access_token": "a", "refresh_token": "r", "token_type": "MAC", "expires_in": 60})" },
        { "no token type", R"({"access_token": "a", "refresh_token": "r", "expires_in": 60})" },
        { "expires_in 0", R"({"access_token": "a", "refresh_token": "r", "token_type": "Bearer", "expires_in": 0})" },
        { "expires_in \"0\"", R"({"access_token": "a", "refresh_token": "r", "token_type": "Bearer", "expires_in": "0"})" },
        { "expires_in negative", R"({"access_token": "a", "refresh_token": "r", "token_type": "Bearer", "expires_in": -5})" },
        { "no expires_in", R"({"access_token": "a", "refresh_token": "r", "token_type": "Bearer"})" },
        { "not an object", R"([1, 2])" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (renewalOutcome (juce::var(), c.response), incomplete);
    }
}

TEST (RenewedAccount, NeedsThePlanScopeAsOneSpaceSeparatedName)
{
    // A null scopeMember leaves "scope" out of the response, which differs from a member whose
    // JSON value is null.
    struct Case { const char* name; juce::var account; const char* scopeMember; std::string outcome; };

    // This record's own scope would be good enough, so a refusal in the cases using it shows that
    // a scope in the response wins, even a useless one.
    const auto withScope = mcp::object ({ { "scope", "openid chatgpt.tokens.use.direct" } });

    // The texts are raw literals, so the \t in the tab case is a JSON escape that becomes a real
    // tab when the response is parsed.
    const Case cases[] = {
        { "listed after another name", mcp::object ({}), R"("scope": "openid chatgpt.tokens.use.direct")", "ok" },
        { "joined by a comma", withScope, R"("scope": "openid,chatgpt.tokens.use.direct")", planMissing },
        { "joined by a tab", withScope, R"("scope": "openid\tchatgpt.tokens.use.direct")", planMissing },
        { "upper case", withScope, R"("scope": "CHATGPT.TOKENS.USE.DIRECT")", planMissing },
        { "a longer name", withScope, R"("scope": "chatgpt.tokens.use.direct.more")", planMissing },
        { "null does not fall back to the record", withScope, R"("scope": null)", planMissing },
        { "absent falls back to the record", withScope, nullptr, "ok" },
        { "absent with no record scope", mcp::object ({}), nullptr, planMissing },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The first literal leaves its object open, so the scope member can be added before the
        // closing brace. A null scopeMember gives the same object ending after expires_in.
        const auto response = juce::String (R"({"access_token": "a", "refresh_token": "r", "token_type": "Bearer", "expires_in": 1)")
                            + (c.scopeMember != nullptr ? juce::String (", ") + c.scopeMember : juce::String()) + "}";
        EXPECT_EQ (outcomeOf ([&] { assistant::renewedAccount (c.account, parsed (response.toRawUTF8()), now); }), c.outcome);
    }
}

TEST (RenewedAccount, AbsentScopeKeepsTheRecordsScopeText)
{
    // The extra name "offline" shows that the record's text is kept whole and not cut down to the
    // plan scope.
    const auto account = mcp::object ({ { "scope", "chatgpt.tokens.use.direct offline" } });
    EXPECT_EQ (assistant::renewedAccount (account, parsed (R"({"access_token": "a", "refresh_token": "r", "token_type": "Bearer",
                                                                "expires_in": 1})"), now)["scope"].toString(),
               "chatgpt.tokens.use.direct offline");
}

TEST (RenewedAccount, RecordThatIsNotAnObjectIsRefusedAfterTokensAndScope)
{
    for (const auto& account : { juce::var(), parsed ("[1]"), juce::var ("text"), juce::var (3) })
    {
        SCOPED_TRACE (jsonText (account));
        EXPECT_EQ (renewalOutcome (account, goodResponse), invalidRecord);
        // The same record with a response lacking a scope reports the missing plan, as a value
        // that is not an object has no scope to fall back on. So the record's own type is checked
        // last.
        EXPECT_EQ (renewalOutcome (account, R"({"access_token": "a", "refresh_token": "r", "token_type": "Bearer", "expires_in": 1})"),
                   planMissing);
    }
}
