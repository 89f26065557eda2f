// The JSON writer against the text McpCore wrote through JUCE before: peers and the recorded
// transcripts hold those bytes, so every mode must give them exactly.

#include <JsonInternal.h>
#include "../../fuzz/JsonWriterOracle.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace varnock::mcp;
namespace oracle = varnock::fuzz::jsonWriterOracle;

namespace
{
    // Builds the String from a byte range, not through fromUTF8, so malformed sequences are still
    // in it when the writer meets them.
    juce::String ofUtf8Bytes (std::string_view bytes)
    {
        return juce::String (juce::CharPointer_UTF8 (bytes.data()), juce::CharPointer_UTF8 (bytes.data() + bytes.size()));
    }

    // Counts containers, starting from one empty one: nested (3, false) goes from [] to [[], 1] to
    // [[[], 1], 2]. The number after each inner container makes the writer go on in the outer one
    // once the inner has closed.
    juce::var nested (int depth, bool objects)
    {
        juce::var value = objects ? object ({}) : array ({});

        for (int i = 1; i < depth; ++i)
            value = objects ? object ({ { "a", value }, { "b", i } }) : array ({ value, i });

        return value;
    }

    // A var holding this is an object to JUCE, yet getDynamicObject() gives null for it, so a
    // writer cannot assume that every object has properties.
    struct OtherObject : juce::ReferenceCountedObject {};

    // Overrides the virtual writer that JUCE calls for a DynamicObject. A writer that walked the
    // properties itself would lose the prefix, and the comparison would show it.
    struct AnnotatedObject : juce::DynamicObject
    {
        void writeAsJSON (juce::OutputStream& out, int indent, bool allOnOneLine, int decimalPlaces) override
        {
            out << "/* annotated */ ";
            juce::DynamicObject::writeAsJSON (out, indent, allOnOneLine, decimalPlaces);
        }
    };

    juce::var annotated()
    {
        auto* result = new AnnotatedObject();
        // JUCE writes this bell character as \a, while the backslash and letter in the next
        // property come out as \\a. The two look alike in finished text and must be told apart.
        result->setProperty ("bell", juce::String::charToString (7));
        result->setProperty ("inner", object ({ { "x", array ({ 1, "\\a" }) } }));
        // The var takes the reference that keeps the new object alive and deletes it with the last
        // var that shares it.
        return juce::var (result);
    }

    /** Every mode callers use (compact, and the multi-line text of tool results, resources and
        stored files, all with 15 places), and others: JUCE ignores the places. */
    void expectWrittenAsJuceWroteIt (const juce::var& value)
    {
        for (const auto allOnOneLine : { true, false })
            for (const auto decimalPlaces : { 15, 0, 3 })
            {
                SCOPED_TRACE (std::string (allOnOneLine ? "one line, " : "multi-line, ") + std::to_string (decimalPlaces) + " places");
                // std::string compares bytes. String equality compares decoded characters, which
                // is too weak a check for the malformed cases.
                EXPECT_EQ (detail::writeJson (value, allOnOneLine, decimalPlaces).toStdString(),
                           oracle::writeThroughJuce (value, allOnOneLine, decimalPlaces).toStdString());
            }
    }
}

//==============================================================================
TEST (JsonWriter, AwkwardValuesAreWrittenAsJuceWroteThem)
{
    struct Case { const char* name; juce::var value; };

    // Several values sit on both sides of an edge: 1.0e-5 between 9.99999e-6 and 1.00001e-5,
    // 999999.0 beside 1000000.0, and 2147483648, one more than the largest int. The control
    // characters start at 1 because a zero would end the String. Nesting also goes one level past
    // limits::nestingDepth, where the text must still match.
    const Case cases[] = {
        { "void, undefined and booleans", array ({ juce::var(), juce::var::undefined(), true, false }) },
        { "each alone at the top", juce::var::undefined() },
        { "a string alone at the top", "top" },
        { "every control character and DEL",
          [] { juce::String s; for (juce::juce_wchar c = 1; c < 32; ++c) s += juce::String::charToString (c); return juce::var (s + "\x7f"); }() },
        { "quotes, backslashes and an escape's letters", "\"q\" \\ \\a \\u0007 / \\\\\"" },
        { "non-ASCII in the basic plane", juce::String::fromUTF8 ("caf\xc3\xa9 \xe2\x82\xac \xef\xbb\xbf \xef\xbf\xbf \xc2\x80") },
        { "beyond the basic plane", juce::String::fromUTF8 ("\xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf \xf0\x90\x80\x80") },
        { "lone surrogates as JUCE holds them", juce::String::charToString (0xd800) + "x" + juce::String::charToString (0xdfff) },
        { "malformed UTF-8 in a String", ofUtf8Bytes ("a\x80 b\xc3 c\xe2\x82 d\xf0\x9f\x98 e\xff f\xc0\x80g") },
        { "malformed UTF-8 at the very end", ofUtf8Bytes ("end\xf0") },
        { "awkward member names",
          object ({ { juce::String::charToString (7) + "k", 1 }, { "\"\\", 2 }, { juce::String::fromUTF8 ("\xf0\x9f\x98\x80"), 3 },
                    { ofUtf8Bytes ("\xe2\x82"), 4 } }) },
        { "int extremes", array ({ 0, -1, std::numeric_limits<int>::min(), std::numeric_limits<int>::max() }) },
        { "int64 extremes", array ({ (juce::int64) 0, std::numeric_limits<juce::int64>::min(), std::numeric_limits<juce::int64>::max(),
                                     (juce::int64) 2147483648LL }) },
        { "whole and negative-zero doubles", array ({ 0.0, -0.0, 2.0, -7.0, 999999.0, 1000000.0, 2147483648.0 }) },
        { "doubles at JUCE's form boundaries", array ({ 1.0e-5, 1.00001e-5, 9.99999e-6, 999999.99, 1.0e6, 0.1, 0.001, 1.5e-4 }) },
        { "big and small doubles", array ({ 1.0e21, 1.0e300, std::numeric_limits<double>::max(), std::numeric_limits<double>::min(),
                                            std::numeric_limits<double>::denorm_min(), -1.0e-300, 0.1 + 0.2, 123456789.123456789 }) },
        { "non-finite doubles", array ({ std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                                         -std::numeric_limits<double>::infinity() }) },
        { "empty containers", array ({ array ({}), object ({}), array ({ array ({}) }), object ({ { "e", object ({}) } }) }) },
        { "an empty object alone", object ({}) },
        { "an empty array alone", array ({}) },
        { "arrays 32 deep", nested (limits::nestingDepth, false) },
        { "objects 32 deep", nested (limits::nestingDepth, true) },
        { "objects 33 deep", nested (limits::nestingDepth + 1, true) },
        { "a method, a binary block and another kind of object",
          array ({ juce::var (juce::var::NativeFunction ([] (const juce::var::NativeFunctionArgs&) { return juce::var(); })),
                   juce::var (juce::MemoryBlock ("\x01\x02\x03", 3)), juce::var (new OtherObject()) }) },
        { "another kind of object alone", juce::var (new OtherObject()) },
        { "an object var that holds no object", array ({ juce::var ((juce::ReferenceCountedObject*) nullptr), 1 }) },
        { "a DynamicObject that writes itself", array ({ annotated(), object ({ { "in", annotated() } }) }) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        expectWrittenAsJuceWroteIt (c.value);
    }
}

// The layout itself, written out, so that a change to both writers cannot pass unseen.
TEST (JsonWriter, MultiLineLayoutEndsLinesWithCrLfAndIndentsByTwo)
{
    // Empty containers appear both inside an array and as a member because the multi-line form
    // treats them differently: an empty object takes two lines, an empty array stays [].
    const auto value = object ({ { "a", 1 }, { "b", array ({ 1, object ({}), array ({}) }) }, { "c", object ({}) } });
    EXPECT_EQ (detail::writeJson (value, false, 15).toStdString(),
               "{\r\n  \"a\": 1,\r\n  \"b\": [\r\n    1,\r\n    {\r\n    },\r\n    []\r\n  ],\r\n  \"c\": {\r\n  }\r\n}");
    // The compact form keeps one space after each colon and comma, and here an empty object has
    // nothing between its braces.
    EXPECT_EQ (toCompactJson (value).toStdString(), R"({"a": 1, "b": [1, {}, []], "c": {}})");
}

TEST (JsonWriter, RandomValuesAreWrittenAsJuceWroteThem)
{
    // The fixed seed gives the same values on every run, so the round number in a failure is
    // enough to reproduce it.
    std::mt19937 random (20270104);
    std::vector<std::uint8_t> recipe (512);

    for (int round = 0; round < 4000; ++round)
    {
        for (auto& byte : recipe)
            byte = (std::uint8_t) random();

        // Points into recipe without copying it and starts at its first byte again each round, so
        // the refill above has to come first.
        oracle::ByteSource bytes { recipe.data(), recipe.size() };
        const auto value = oracle::valueFromBytes (bytes, limits::nestingDepth + 1);

        SCOPED_TRACE ("round " + std::to_string (round));
        // ASSERT ends the test at the first difference, where EXPECT could report up to 8000 of
        // them (4000 rounds in two modes).
        for (const auto allOnOneLine : { true, false })
            ASSERT_EQ (detail::writeJson (value, allOnOneLine, 15).toStdString(),
                       oracle::writeThroughJuce (value, allOnOneLine, 15).toStdString());
    }
}

TEST (JsonWriter, ATextLargerThanTheLastIsWholeOnTheSameThread)
{
    // Written before the large text and compared again after it, so anything the writer carries
    // over between calls on one thread would show in either direction.
    const auto small = toCompactJson (array ({ 1 }));
    juce::Array<juce::var> items;

    // Lengths run from 0 to 39, 500 strings of each, which makes 390000 letters and, with quotes,
    // separators and brackets, a text of 470000 bytes.
    for (int i = 0; i < 20000; ++i)
        items.add (juce::String::repeatedString ("x", i % 40));

    const juce::var large (items);
    EXPECT_EQ (toCompactJson (large), oracle::writeThroughJuce (large, true, 15));
    EXPECT_EQ (toCompactJson (array ({ 1 })), small);
}
