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
