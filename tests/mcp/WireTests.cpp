// The Mcp-Name wrapper as both ends of the wire use it: which names are encoded, and that every
// encoded value reads back as the name it was made from.

#include <ErrorOutcome.h>
#include <McpCore.h>

#include <gtest/gtest.h>

using namespace varnock::mcp;

TEST (Wire, NamesAHeaderCannotCarryAreEncodedAndReadBack)
{
    struct Case
    {
        const char* name;
        juce::String text;
        juce::String value; // the Mcp-Name value
    };

    const Case cases[] = {
        { "plain ASCII", "echo", "echo" },
        { "empty", "", "" },
        { "a URI", "project://objects/note", "project://objects/note" },
        { "trailing space", "echo ", "=?base64?ZWNobyA=?=" },
        { "leading space", " x", "=?base64?IHg=?=" },
        { "a tab", "tab\t", "=?base64?dGFiCQ==?=" },
        { "a line feed", "a\nb", "=?base64?YQpi?=" },
        { "non-ASCII", juce::String::fromUTF8 ("caf\xc3\xa9"), "=?base64?Y2Fmw6k=?=" },
        { "already looks encoded", "=?base64?eA==?=", "=?base64?PT9iYXNlNjQ/ZUE9PT89?=" },
        { "prefix and suffix overlapping", "=?base64?=", "=?base64?PT9iYXNlNjQ/PQ==?=" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (wire::encodeName (c.text), c.value);
        EXPECT_EQ (wire::decodeName (c.value), c.text);
    }
}

TEST (Wire, MalformedWrappedValuesAreRefused)
{
    for (const auto* value : { "=?base64?ZWNobw?=", "=?base64?//4=?=", "=?base64?ZWNobwB4?=" })
    {
        SCOPED_TRACE (value);
        EXPECT_EQ (varnock::test::outcomeOf ([value] { wire::decodeName (value); }), "-32020 Malformed request name header");
    }
}

TEST (Wire, WrappedBytesThatAreNotStrictUtf8AreRefused)
{
    // JUCE's own UTF-8 check passes overlong forms, and C0 80 decodes as the end of the text, so
    // "read_file" C0 80 "junk" would read as read_file: a header naming one tool and a body another.
    struct Case { const char* name; std::string bytes; };
    const Case cases[] = {
        { "an overlong NUL", "read_file\xc0\x80junk" },
        { "an overlong 3-byte NUL", "read_file\xe0\x80\x80junk" },
        { "an overlong 4-byte NUL", "read_file\xf0\x80\x80\x80junk" },
        { "an overlong letter", "read_fil\xc1\xa5" },
        { "a lone continuation byte", "read_file\x80junk" },
        { "a surrogate", "read_file\xed\xa0\x80junk" },
        { "beyond U+10FFFF", "read_file\xf4\x90\x80\x80" },
        { "a lead byte cut short at the end", "read_file\xe2\x82" },
        { "a lone lead byte at the end", "read_file\xf0" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto value = wire::encodedNamePrefix + juce::Base64::toBase64 (c.bytes.data(), c.bytes.size()) + wire::encodedNameSuffix;
        EXPECT_EQ (varnock::test::outcomeOf ([&value] { wire::decodeName (value); }), "-32020 Malformed request name header");
    }
}
