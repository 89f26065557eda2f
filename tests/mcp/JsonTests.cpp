// The JSON floor: bounded parsing at its exact limits, value builders, compact text and
// JSON-RPC error objects.

#include <McpCore.h>
#include <ErrorOutcome.h>
#include <JsonText.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

using namespace varnock::mcp;
using varnock::test::jsonText;

namespace
{
    /** Runs parseBounded and reports the error it threw as "code message", or "ok". */
    std::string parseOutcome (const juce::String& text)
    {
        // The parsed value is dropped here and only the error text or "ok" is kept, so tests that
        // care about the value call parseBounded themselves.
        return varnock::test::outcomeOf ([&] { parseBounded (text); });
    }

    // repeatedString is a static member of juce::String, so the instance before the dot adds
    // nothing; the text to repeat is the argument.
    juce::String repeated (const juce::String& piece, int times)
    {
        return piece.repeatedString (piece, times);
    }

    /** A JSON array holding one string, padded so the whole text is exactly `bytes` long. */
    juce::String arrayOfBytes (int bytes)
    {
        // The four bytes taken off are the opening bracket, the two quotes and the closing
        // bracket. With bytes = 10 that leaves six "x", and since each is one byte in UTF-8 the
        // total is 10 again. Values below 4 have no meaning here.
        return "[\"" + repeated ("x", bytes - 4) + "\"]";
    }

    // These strings must match what outcomeOf builds, code first and then the message. The two
    // limits share code -32600, so only the message tells a payload refusal from a nesting
    // refusal.
    const std::string payloadError = "-32600 Payload limit exceeded";
    const std::string nestingError = "-32600 JSON nesting limit exceeded";
    const std::string parseError = "-32700 Parse error";
}

//==============================================================================
TEST (ParseBounded, PayloadLimitIsExactlyOneMebibyteOfUtf8)
{
    // The limit is inclusive: 1,048,576 bytes still parse and one more byte is refused. The text
    // is valid JSON both times, so size is the only thing that can change the outcome.
    EXPECT_EQ (parseOutcome (arrayOfBytes (limits::payloadBytes)), "ok");
    EXPECT_EQ (parseOutcome (arrayOfBytes (limits::payloadBytes + 1)), payloadError);
}

TEST (ParseBounded, PayloadLimitComesBeforeAnyParsing)
{
    // A run of "x" is not JSON and would be a parse error if it were read. Getting the payload
    // error instead proves that the size is checked first.
    EXPECT_EQ (parseOutcome (repeated ("x", limits::payloadBytes + 1)), payloadError);
}

TEST (ParseBounded, MultiByteCharactersCountByTheirBytes)
{
    // 349,526 euro signs are far fewer characters than the limit but 1,048,578 bytes.
    const auto euros = repeated (juce::String::fromUTF8 ("\xe2\x82\xac"), 349526);
    // This guards the test itself: a limit counted in characters would let 349,526 through, so the
    // refusal below can only come from counting bytes. Each euro sign takes three, which gives
    // 1,048,578, two over the limit before the brackets and quotes are added.
    ASSERT_LT (euros.length(), limits::payloadBytes);
    EXPECT_EQ (parseOutcome ("[\"" + euros + "\"]"), payloadError);
}

TEST (ParseBounded, OneMebibyteOfOpeningBracketsIsRefusedWithoutRecursion)
{
    // The text is exactly as long as the payload limit allows, so the nesting check has to catch
    // it. Code that recursed once per bracket would go about a million calls deep and could
    // exhaust the stack before it reported anything.
    EXPECT_EQ (parseOutcome (repeated ("[", limits::payloadBytes)), nestingError);
    // The repeated piece is five bytes long, so dividing by 5 gives 209,715 copies and 1,048,575
    // bytes, which stays within the payload limit and leaves the refusal to the nesting check.
    EXPECT_EQ (parseOutcome (repeated ("{\"a\":", limits::payloadBytes / 5)), nestingError);
}

TEST (ParseBounded, NestingPass)
{
    struct Case { const char* name; juce::String text; std::string outcome; };

    // Depth is counted over the whole text before the grammar is judged, which is why 33 unclosed
    // arrays report nesting and not a parse error. Sixteen copies of an object holding an array
    // make 32 levels, the most allowed, and the extra [1] makes 33. In the row with an escaped
    // backslash the string closes, so the outer array and 32 more give 33. Four closing brackets
    // first take the count to -4, so 32 openings reach only 28 and the grammar decides.
    const Case cases[] = {
        { "32 closed arrays parse", repeated ("[", 32) + repeated ("]", 32), "ok" },
        { "33 closed arrays are refused", repeated ("[", 33) + repeated ("]", 33), nestingError },
        { "33 unclosed arrays are too deep before they are malformed", repeated ("[", 33), nestingError },
        { "mixed objects and arrays count alike",
          repeated ("{\"a\":[", 16) + "1" + repeated ("]}", 16), "ok" },
        { "mixed objects and arrays, one level too many",
          repeated ("{\"a\":[", 16) + "[1]" + repeated ("]}", 16), nestingError },
        { "brackets inside strings never count", "[\"" + repeated ("[{", 40) + "\"]", "ok" },
        { "brackets after an escaped quote are still inside the string",
          "[\"a\\\"" + repeated ("[", 40) + "\"]", "ok" },
        { "a backslash before the closing quote keeps the string open",
          "[\"a\\\\\\\"" + repeated ("[", 40) + "\"]", "ok" },
        { "an escaped backslash lets the next quote close the string",
          "[\"a\\\\\"," + repeated ("[", 32) + repeated ("]", 32) + "]", nestingError },
        { "closing brackets may take the count below zero",
          "]]]]" + repeated ("[", 32) + repeated ("]", 32), parseError },
        { "brackets in trailing text still count",
          "{}" + repeated ("[", 33), nestingError },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (parseOutcome (c.text), c.outcome);
    }
}

TEST (ParseBounded, OnlyObjectsAndArraysAtTheTopLevel)
{
    // The first six texts are valid JSON values on their own and are refused only because they are
    // neither an object nor an array. The last four are malformed.
    for (auto* text : { "42", "-1.5", "\"text\"", "true", "false", "null", "{", "[1 2]", "{\"a\" 1}", "x" })
    {
        SCOPED_TRACE (text);
        EXPECT_EQ (parseOutcome (text), parseError);
    }
}

TEST (ParseBounded, BlankTextIsVoidNotAnError)
{
    for (auto* text : { "", " ", "\t\r\n  " })
    {
        // jsonText writes tabs and line breaks as escapes, so a failure message shows which blank
        // text was being tried.
        SCOPED_TRACE (jsonText (text));
        EXPECT_TRUE (parseBounded (text).isVoid());
    }
}

TEST (ParseBounded, TrailingTextAfterTheFirstValueIsIgnored)
{
    // Reading stops at the bracket that closes the first value, so the second object is neither
    // parsed nor reported. The text behind the value still counts for nesting depth and must still
    // be well-formed UTF-8, as later tests show.
    EXPECT_EQ (jsonText (parseBounded ("{\"a\": 1} {\"b\": 2}")), R"({"a": 1})");
    EXPECT_EQ (jsonText (parseBounded ("  [1, 2] and some words")), "[1, 2]");
}

TEST (ParseBounded, ErrorsCarryNoData)
{
    // One text for each of the three errors: nesting, parse and payload. The middle one is wrapped
    // in juce::String because all items of a braced list in a range-for must have the same type.
    for (const auto& text : { repeated ("[", 33), juce::String ("nope"), repeated ("x", limits::payloadBytes + 1) })
    {
        try
        {
            parseBounded (text);
            // FAIL() returns from the test at once, so if one text is accepted the remaining ones
            // are not tried.
            FAIL() << "expected an Error";
        }
        catch (const Error& e)
        {
            EXPECT_TRUE (e.data.isVoid());
        }
    }
}

TEST (ParseBounded, NumbersKeepTheirKinds)
{
    // The spelling picks the type, not the value: 10000000000 does not fit in 32 bits and becomes
    // an int64, while 2.0 and 1e2 are whole numbers but turn into doubles because they have a
    // fraction or an exponent.
    const auto value = parseBounded ("[3, 10000000000, 2.0, 1e2]");
    EXPECT_TRUE (value[0].isInt());
    EXPECT_TRUE (value[1].isInt64());
    EXPECT_TRUE (value[2].isDouble());
    EXPECT_TRUE (value[3].isDouble());
}

TEST (ParseBounded, NumbersTheParserWouldMisreadAreRefused)
{
    struct Case { const char* text; std::string outcome; };

    // The integer digits must stay within 9223372036854775807 in magnitude, even when a fraction
    // or exponent makes the number a double: 9223372036854775807.5e3 passes,
    // 33333333333333333333333333333333.5 does not. The bound is symmetric, so -9223372036854775808
    // is refused although an int64 could hold it. Leading zeros in an exponent are harmless, but
    // an overlong exponent is refused even after a zero. Digits in strings or behind the first
    // value are not checked, and excessive depth wins over a bad number.
    const Case cases[] = {
        { "[9223372036854775807]", "ok" },
        { "[-9223372036854775807]", "ok" },
        { "[0000000000000000000000000009223372036854775807]", parseError },
        { "[9223372036854775808]", parseError },
        { "[-9223372036854775808]", parseError },
        { "[33333333333333333333333333333333]", parseError },
        { "{\"id\": 99999999999999999999, \"x\": 1}", parseError },
        { "[1.33333333333333333333333333333333]", "ok" },
        { "[9223372036854775807.5e3]", "ok" },
        { "[33333333333333333333333333333333.5]", parseError },
        { "[92233720368547758071e5]", parseError },
        { "[92233720368547758071", parseError },
        { "[-1, -0.5, -2e-3]", "ok" },
        { "[-x]", parseError },
        { "[- 5]", parseError },
        { "[-", parseError },
        { "{\"a\": -}", parseError },
        { "[1e999999999]", parseError },
        { "[1e-000000000000999999999]", "ok" },
        { "[1e9999999999]", parseError },
        { "[2.5E+33333333333333333333]", parseError },
        { "[0e-91111111111111111111111]", parseError },
        { "[\"99999999999999999999999999\"]", "ok" },
        { "{} 99999999999999999999999 is trailing text", "ok" },
        { "[99999999999999999999999, [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]", nestingError },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        EXPECT_EQ (parseOutcome (c.text), c.outcome);
    }

    // Both extremes must come back digit for digit. A detour through double would round
    // 9223372036854775807 up to 9223372036854775808.
    EXPECT_EQ (jsonText (parseBounded ("[9223372036854775807, -9223372036854775807]")),
               "[9223372036854775807, -9223372036854775807]");
}

TEST (ParseBounded, OnlyStrictJsonReachesTheParser)
{
    // Each row is text that JUCE's parser reads although JSON does not, or reads differently.
    struct Case { const char* name; std::string text; std::string outcome; };

    // Gives only opening brackets; rows that need them closed append their own.
    const auto deep = [] (int levels) { return std::string ((size_t) levels, '['); };

    // The depth count knows double quotes only. In the rows that put a double quote between single
    // quotes, that quote opens a string as far as the count can tell, so the brackets behind it,
    // 200,000 in one row, go uncounted. The strict check must therefore refuse the single quote
    // before a recursive parser sees those brackets. In the mirrored row the double-quoted string
    // closes properly, the 33 brackets count, and the nesting error appears. An escaped NUL is
    // legal JSON but is refused as well.
    const Case cases[] = {
        { "a single-quoted string", "['a']", parseError },
        { "a single-quoted string deep inside", R"({"a": [{"b": [['x']]}]})", parseError },
        { "a single-quoted member name", "{'a': 1}", parseError },
        { "a double quote inside single quotes, then deep nesting", "['\"'," + deep (200000), parseError },
        { "a double quote inside single quotes hides a number", "['\"',99999999999999999999,'\"']", parseError },
        { "a single quote inside double quotes is plain", R"(["'"])", "ok" },
        { "a double quote inside single quotes, then 33 levels closed", "['\"'," + deep (33) + std::string (33, ']') + "]", parseError },
        { "a single quote inside a string, then 33 levels", "[\"'\"," + deep (33), nestingError },
        { "an escaped single quote", R"(["\'"])", parseError },
        { "an escaped double quote", R"(["\""])", "ok" },
        { "the escape \\a", R"(["\a"])", parseError },
        { "an unknown escape", R"(["\x41"])", parseError },
        { "a short unicode escape", R"(["\u12"])", parseError },
        { "a raw control character in a string", "[\"a\tb\"]", parseError },
        { "a trailing comma in an array", "[1,]", parseError },
        { "a trailing comma in an object", R"({"a": 1,})", parseError },
        { "a leading zero", "[01]", parseError },
        { "whitespace after a minus sign", "[- 1]", parseError },
        { "a plus sign", "[+1]", parseError },
        { "a fraction without digits", "[1.]", parseError },
        { "a fraction without an integer part", "[.5]", parseError },
        { "an exponent without digits", "[1e+]", parseError },
        { "NaN", "[NaN]", parseError },
        { "Infinity", "[-Infinity]", parseError },
        { "a literal in another case", "[True]", parseError },
        { "a vertical tab between items", "[1,\v2]", parseError },
        { "a form feed before the first value", "\f[1]", parseError },
        { "a form feed alone is not blank", "\f", parseError },
        { "an overlong encoding of a slash", "[\"\xc0\xaf\"]", parseError },
        { "an encoded surrogate", "[\"\xed\xa0\x80\"]", parseError },
        { "a code point beyond U+10FFFF", "[\"\xf4\x90\x80\x80\"]", parseError },
        { "JSON whitespace everywhere", " \t\r\n[ 1 ,\t2 ,\n{ \"a\" : [ ] } ]\r\n", "ok" },
        { "every escape of JSON", R"(["\"\\\/\b\f\n\r\t\u00e9"])", "ok" },
        { "an empty member name, which the parser refuses", R"({"": 1})", parseError },
        { "an escaped NUL, which the parser refuses", R"(["a\u0000b"])", parseError },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (parseOutcome (juce::String::fromUTF8 (c.text.data(), (int) c.text.size())), c.outcome);
    }
}

TEST (ParseBounded, DoublesThatTheParserWouldMisplaceArriveExactly)
{
    struct Case { const char* text; double expected; };

    // These split the size of a number between leading zeros, digits and exponent, so no part can
    // be judged alone. In 0.001e310 the exponent is beyond the range of a double, but the number
    // is 1e307 and fits. In 123e-310 the digits lift the value to 1.23e-308. A number too small
    // for any double, such as 0.1e-400, becomes 0.0 and is not an error.
    const Case cases[] = {
        { "[0.0000000000000000001]", 1.0e-19 },
        { "[0.0033333333333333335]", 0.0033333333333333335 },
        { "[-0.0000012345678901234567]", -0.0000012345678901234567 },
        { "[0.0000000000000000000000000000000000000000000000000001e30]", 1.0e-22 },
        { "[0.001e310]", 1.0e307 },
        { "[123e-310]", 1.23e-308 },
        { "[1234567890123456789e-320]", 1.234567890123456789e-302 },
        { "[1.5e308]", 1.5e308 },
        { "[0.000000000000000000000]", 0.0 },
        { "[0.1e-400]", 0.0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        const auto value = parseBounded (c.text)[0];
        EXPECT_TRUE (value.isDouble());
        // The comparison is exact, with no tolerance, so a result one unit off in the last place
        // fails.
        EXPECT_EQ ((double) value, c.expected);
    }

    // 0.0 and -0.0 compare equal, so EXPECT_EQ could not notice a lost minus sign; signbit can.
    EXPECT_TRUE (std::signbit ((double) parseBounded ("[-0.0000000000000000000]")[0]));

    // Overflow is an error, while underflow gives zero. The third text comes to
    // 1.79769313486232e308, only just above the largest double, although its digits alone look
    // small.
    for (auto* beyondDoubles : { "[1e400]", "[-1.8e308]", "[0.00179769313486232e311]" })
        EXPECT_EQ (parseOutcome (beyondDoubles), parseError) << beyondDoubles;

    // The largest finite double itself is still accepted, which pins the bound from the other
    // side.
    EXPECT_EQ ((double) parseBounded ("[1.7976931348623157e308]")[0], 1.7976931348623157e308);
    // The number is written back in its shorter form, but the same digits inside a string stay
    // untouched, and the members around them keep their places.
    EXPECT_EQ (jsonText (parseBounded (R"({"a": 0.00000000000000000025, "b": "0.00000000000000000025", "c": [1]})")),
               R"({"a": 2.5e-19, "b": "0.00000000000000000025", "c": [1]})");
}

TEST (ParseBounded, DoublesAreTheNearestToTheirDigits)
{
    // Each of these came back a unit or two in the last place off, or as zero below the
    // normal range, when the digits were cut to 18 before conversion.
    struct Case { const char* text; double expected; };

    // Values below about 2.2e-308 are subnormal and have fewer bits, so rounding twice shows up
    // there most easily. The smallest double above zero is about 4.94e-324: 5e-324 rounds to it,
    // while 2e-324 is less than half of it and rounds to 0.0.
    const Case cases[] = {
        { "[2.95462211849344556914e-33]", 2.95462211849344556914e-33 },
        { "[0.000000102661842391429898993]", 0.000000102661842391429898993 },
        { "[0.000000000000000000095132692680509112746]", 0.000000000000000000095132692680509112746 },
        { "[1.383209879227572104470e-172]", 1.383209879227572104470e-172 },
        { "[4.70648910e-311]", 4.70648910e-311 },
        { "[7.10346e-312]", 7.10346e-312 },
        { "[5e-324]", 5e-324 },
        { "[-2.202803879250467693e-309]", -2.202803879250467693e-309 },
        { "[2e-324]", 0.0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        const auto value = parseBounded (c.text)[0];
        EXPECT_TRUE (value.isDouble());
        EXPECT_EQ ((double) value, c.expected);
    }

    // A negative number that rounds to zero keeps its sign.
    EXPECT_TRUE (std::signbit ((double) parseBounded ("[-2e-324]")[0]));
}

TEST (ParseBounded, IntegersAreIntBelowTwoToThe31AndInt64FromThereOn)
{
    struct Case { const char* text; bool isInt; juce::int64 expected; };

    // The switch to int64 goes by magnitude, not by what fits: -2147483648 would fit in 32 bits
    // but arrives as an int64, just like 2147483648. A bare -0 is an integer and becomes plain 0,
    // while -0.0 stays a double with its sign.
    const Case cases[] = {
        { "[2147483647]", true, 2147483647 },
        { "[-2147483647]", true, -2147483647 },
        { "[2147483648]", false, 2147483648 },
        { "[-2147483648]", false, -2147483648LL },
        { "[9223372036854775807]", false, 9223372036854775807LL },
        { "[-9223372036854775807]", false, -9223372036854775807LL },
        { "[-0]", true, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        const auto value = parseBounded (c.text)[0];
        EXPECT_EQ (value.isInt(), c.isInt);
        EXPECT_EQ (value.isInt64(), ! c.isInt);
        // Both kinds are widened to int64 for the comparison, so the type has to be checked
        // separately by the two lines above.
        EXPECT_EQ ((juce::int64) value, c.expected);
    }
}

TEST (ParseBounded, EscapesStandForTheCharactersTheyName)
{
    struct Case { const char* text; juce::String expected; };

    // The hex digits of an escape may be in either case, and the three escapes in one row become
    // one, two and three bytes of UTF-8. Writing U+0001 as an escape is allowed, although raw
    // control characters in a string are refused.
    const Case cases[] = {
        { R"(["\"\\\/"])", "\"\\/" },
        { R"(["a\bb\fc\nd\re\tf"])", "a\bb\fc\nd\re\tf" },
        { R"(["\u0041\u00e9\u20AC"])", juce::String::fromUTF8 ("A\xc3\xa9\xe2\x82\xac") },
        { R"(["\uffff"])", juce::String::fromUTF8 ("\xef\xbf\xbf") },
        { R"(["plain \u0001 after"])", juce::String::fromUTF8 ("plain \x01 after") },
        { "[\"caf\xc3\xa9 \\n \xf0\x9f\x98\x80\"]", juce::String::fromUTF8 ("caf\xc3\xa9 \n \xf0\x9f\x98\x80") },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        EXPECT_EQ (parseBounded (juce::String::fromUTF8 (c.text))[0].toString(), c.expected);
    }
}

TEST (ParseBounded, RepeatedMemberNamesKeepTheFirstPositionAndTheLastValue)
{
    struct Case { const char* name; const char* text; const char* expected; };

    // Names that differ only in how they escape surrogates were apart until their surrogates
    // were mended, member by member; such objects still read as they did.
    const Case cases[] = {
        { "plain names", R"({"a": 1, "b": 2, "a": 3})", R"({"a": 3, "b": 2})" },
        { "an escaped name repeats a plain one", R"({"\u0061": 1, "b": 2, "a": 3})", R"({"a": 3, "b": 2})" },
        { "two lone surrogates mend to the same name", R"({"\ud800": 1, "\ud801": 2, "\ud800": 3})", R"({"\ufffd": 2})" },
        { "a pair escaped and written out",
          "{\"x\": 0, \"\\ud83d\\ude00\": 1, \"\xf0\x9f\x98\x80\": 2, \"\\ud83d\\ude00\": 3}", R"({"x": 0, "\ud83d\ude00": 2})" },
        { "a later value equalsWithSameType to the kept one leaves it, as set() does",
          R"({"a": [1], "b": 2, "a": ["1"], "c": 0.0, "c": -0.0})", R"({"a": [1], "b": 2, "c": 0.0})" },
        { "after a name that escapes a surrogate, a repeat replaces even an equal value",
          R"({"a": [1], "\ud800": 1, "a": ["1"], "c": 0.0, "c": -0.0})", R"({"a": ["1"], "\ufffd": 1, "c": -0.0})" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (jsonText (parseBounded (juce::String::fromUTF8 (c.text))), c.expected);
    }
}

TEST (ParseBounded, RecurringMemberNamesAreTheSameIdentifiersAsAnyOther)
{
    const auto value = parseBounded (R"({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "someToolArgument": true})");
    const auto& members = value.getDynamicObject()->getProperties();

    // The count is a fatal check because the lines below index the members by position.
    ASSERT_EQ (members.size(), 4);
    EXPECT_EQ (members.getName (0), juce::Identifier ("jsonrpc"));
    EXPECT_EQ (members.getName (1), juce::Identifier ("id"));
    EXPECT_EQ (members.getName (2), juce::Identifier ("method"));
    EXPECT_EQ (members.getName (3), juce::Identifier ("someToolArgument"));
    EXPECT_EQ (value["method"].toString(), "tools/call");
}

namespace
{
    /** The names of an object's members, in order, each checked to be the Identifier that
        JUCE's pool gives that text (the one every lookup by name compares with). */
    std::vector<std::string> memberNamesOf (const juce::var& value)
    {
        std::vector<std::string> names;

        // The value must hold an object, because the pointer from getDynamicObject is used as it
        // comes.
        for (const auto& member : value.getDynamicObject()->getProperties())
        {
            EXPECT_EQ (member.name, juce::Identifier (member.name.toString()));
            names.push_back (member.name.toString().toStdString());
        }

        return names;
    }

    // Each value is the position of its name, so the names p and q give {"p": 0, "q": 1}. Names go
    // in as they are and must not need escaping.
    std::string objectText (const std::vector<std::string>& names)
    {
        std::string text = "{";

        for (size_t i = 0; i < names.size(); ++i)
            text += (i > 0 ? ", \"" : "\"") + names[i] + "\": " + std::to_string (i);

        return text + "}";
    }

    juce::var parseUtf8 (const std::string& text)
    {
        return parseBounded (juce::String::fromUTF8 (text.data(), (int) text.size()));
    }

    /** Names no earlier call has made, for texts whose names must be new to the thread. */
    std::string unmetName (const std::string& stem)
    {
        // The counter lives as long as the process, so a repeated test still gets fresh names,
        // such as "a-unmet-1" and later "a-unmet-4". It is a plain int without a lock, so calls
        // must stay on one thread; the threaded test makes its names before it starts any thread.
        static int calls = 0;
        return stem + "-unmet-" + std::to_string (++calls);
    }
}

// Names met again are found in the reading thread's small cache, one name per slot. A lookup
// that matched a cached name's first bytes only would find "colourbb" for "colour": with
// more names than the cache has slots, some two of them share one, whatever the hash.
TEST (ParseBounded, NamesThatArePrefixesOfOneAnotherStayApart)
{
    std::vector<std::string> names;

    // The names run from "colour" to "colour" with 1,023 letters b, each a prefix of all that
    // follow. Together in one object they take roughly 540,000 bytes, which fits the payload
    // limit.
    for (size_t extra = 0; extra < 1024; ++extra)
        names.push_back ("colour" + std::string (extra, 'b'));

    const auto rising = names;
    const std::vector<std::string> falling (names.rbegin(), names.rend());

    // Both directions matter: a longer name may be looked up while a shorter one is cached, and
    // the reverse. The last round goes through the falling order again after the rising one has
    // refilled the cache.
    for (const auto* order : { &falling, &rising, &falling })
    {
        SCOPED_TRACE (order == &rising ? "shortest first" : "longest first");

        // Each name is first read in an object of its own, directly after its neighbour in the
        // order, so a mix-up points at one name. The check after the loop then reads all of them
        // as members of a single object.
        for (const auto& name : *order)
            ASSERT_EQ (memberNamesOf (parseUtf8 (objectText (std::vector<std::string> (1, name)))), std::vector<std::string> (1, name));

        EXPECT_EQ (memberNamesOf (parseUtf8 (objectText (*order))), *order);
    }
}

TEST (ParseBounded, ObjectsOfManyNamesKeepEveryMemberInPlace)
{
    // {"r00000":0,"r00001":1,...}: 87,000 names in 957 kB, rising and falling alike.
    for (const auto falling : { false, true })
    {
        SCOPED_TRACE (falling ? "falling" : "rising");
        std::vector<std::string> names;
        std::string text = "{";

        for (int i = 0; i < 87000; ++i)
        {
            // Adding 100000 and cutting the first digit pads the number to five places: 7 becomes
            // 100007 and then "00007". The falling names run from f87000 down to f00001. The
            // different first letter keeps the two rounds from sharing names.
            names.push_back ((falling ? "f" : "r") + std::to_string (100000 + (falling ? 87000 - i : i)).substr (1));
            // Taking i % 10 keeps each value to one byte, so a member costs 11 bytes and 87,000 of
            // them stay below the payload limit.
            text += (i > 0 ? ",\"" : "\"") + names.back() + "\":" + std::to_string (i % 10);
        }

        const auto value = parseUtf8 (text + "}");
        EXPECT_EQ (memberNamesOf (value), names);

        // A step of 997 samples 88 members across the whole object, and their expected last digits
        // vary (0, 7, 4, 1 and so on), so a shifted value would show.
        for (int i = 0; i < 87000; i += 997)
            EXPECT_EQ ((int) value[juce::Identifier (names[(size_t) i])], i % 10);
    }
}

TEST (ParseBounded, ObjectsWhoseNamesAreNewToTheThreadAreCompleteWherever)
{
    const auto a = unmetName ("a"), b = unmetName ("b"), d = unmetName ("d");

    struct Case { const char* name; std::string text, expected; };

    // The first row nests new names at several depths and expects its own text back. In the
    // second, the repeat of "x" throws away the inner object together with the new name in it, and
    // the members that remain must not suffer from that.
    const Case cases[] = {
        { "nested in objects and arrays",
          "{\"" + a + "\": {\"" + b + "\": [{\"" + d + "\": 1}, {\"id\": 2}]}, \"id\": 3}",
          "{\"" + a + "\": {\"" + b + "\": [{\"" + d + "\": 1}, {\"id\": 2}]}, \"id\": 3}" },
        { "an object dropped by a repeat of its name", "{\"x\": {\"" + unmetName ("e") + "\": 1}, \"x\": 2}", R"({"x": 2})" },
        { "a new name beside recurring ones, repeated", "{\"id\": 1, \"" + a + "\": 2, \"" + a + "\": 3, \"id\": 4}",
          "{\"id\": 4, \"" + a + "\": 3}" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (jsonText (parseUtf8 (c.text)), c.expected);
    }
}

TEST (ParseBounded, RepeatedNamesInLargeObjectsFollowTheRulesOfSmallOnes)
{
    // Small objects are looked through member by member, large ones through a table; both
    // keep a name's first position, and replace its value as NamedValueSet::set does, unless
    // the new value equalsWithSameType the kept one (JUCE's loose equality of doubles and arrays).
    const std::vector<std::string> values = { "0.0", "-0.0", "1e-20", "2e-20", "[1]", "[\"1\"]", "1", "10000000000", "\"1\"", "true" };

    // One size on each side of the switch from the member-by-member search to the table.
    for (const auto members : { 12, 3000 })
    {
        SCOPED_TRACE (members);
        std::string text = "{";
        auto expected = object ({});

        for (int i = 0; i < members; ++i)
        {
            // Dividing by three makes each name occur three times. With 12 members there are four
            // names, and n0 comes up at i = 0, 4 and 8, where the next line picks 0.0, 1e-20 and
            // [1].
            const auto name = "n" + std::to_string ((i * 7) % (members / 3));
            const auto& valueText = values[(size_t) (i * 3) % values.size()];
            text += (i > 0 ? ", \"" : "\"") + name + "\": " + valueText;
            // The expected object is built by JUCE's own setProperty, one member at a time, so the
            // parser is measured against that and not against a second copy of its rules. Each
            // value is wrapped in an array because parseBounded refuses a bare scalar.
            expected.getDynamicObject()->setProperty (juce::Identifier (name), parseUtf8 ("[" + valueText + "]")[0]);
        }

        EXPECT_EQ (jsonText (parseUtf8 (text + "}")), jsonText (expected));
    }

    // Names escaping surrogates: apart by how they escape them, then one per mended name.
    std::string text = "{", expected = "{";

    for (int i = 0; i < 1000; ++i)
    {
        // Each round adds the same name twice, once with the emoji as an escaped pair and once as
        // raw UTF-8. For i = 5 the values are 5 and then -5.
        text += (i > 0 ? ", " : "") + std::string ("\"\\ud83d\\ude00k") + std::to_string (i) + "\": " + std::to_string (i)
              + ", \"\xf0\x9f\x98\x80k" + std::to_string (i) + "\": " + std::to_string (-i);
        // After mending the two names are one, which keeps the first place and the later value, so
        // only -i is expected. The writer turns the emoji back into an escaped pair.
        expected += (i > 0 ? ", " : "") + std::string ("\"\\ud83d\\ude00k") + std::to_string (i) + "\": " + std::to_string (-i);
    }

    EXPECT_EQ (jsonText (parseUtf8 (text + "}")), expected + "}");
}

// Each thread pools the names it has not met, and every 1,024 names pooled the pool's
// unreferenced strings are collected, while other threads hold theirs: no thread may lose a
// name, or find another's.
TEST (ParseBounded, ThreadsReadingNewNamesAtOnceKeepTheirOwn)
{
    // 4 threads with 8 documents of 200 names make 6,400 new names, more than six times the 1,024
    // after which the pool is collected, so collections fall while other threads are still
    // reading.
    constexpr int threadCount = 4, documents = 8, namesPerDocument = 200;
    std::vector<std::vector<std::string>> names ((size_t) threadCount * documents);

    for (auto& document : names)
    {
        const auto prefix = unmetName ("t");

        for (int i = 0; i < namesPerDocument; ++i)
            document.push_back (prefix + "-" + std::to_string (i));
    }

    // The outer vector gets its full size before the threads start and each thread appends only to
    // its own entry, so no lock is needed. Growing it while they run would break that.
    std::vector<std::vector<std::vector<std::string>>> read ((size_t) threadCount);
    std::vector<std::thread> threads;

    for (int t = 0; t < threadCount; ++t)
        threads.emplace_back ([&, t]
        {
            for (int d = 0; d < documents; ++d)
            {
                // Thread t owns the documents from t * 8 to t * 8 + 7; thread 2 with d = 3 reads
                // document 19. No document is read by two threads.
                const auto value = parseUtf8 (objectText (names[(size_t) (t * documents + d)]));
                std::vector<std::string> memberNames;

                // The names are only copied here and compared after the threads have ended, so no
                // expectation runs on a worker thread.
                for (const auto& member : value.getDynamicObject()->getProperties())
                    memberNames.push_back (member.name.toString().toStdString());

                read[(size_t) t].push_back (memberNames);
            }
        });

    // The threads hold references to the local vectors, so they must all have ended before the
    // results are read or the test returns.
    for (auto& thread : threads)
        thread.join();

    for (int t = 0; t < threadCount; ++t)
        for (int d = 0; d < documents; ++d)
            EXPECT_EQ (read[(size_t) t][(size_t) d], names[(size_t) (t * documents + d)]);
}

TEST (ParseBounded, MalformedUtf8IsAParseError)
{
    struct Case { const char* name; std::string bytes; std::string outcome; };

    // The byte b8 without its top bit is 38, the code of the digit 8, so a reader that ignored the
    // encoding could take 24 of them for a number. The last row puts the bad byte behind 33
    // brackets, and depth is reported first.
    const Case cases[] = {
        { "well-formed multi-byte text", "[\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"]", "ok" },
        { "a stray continuation byte, which reads as the digit 8", "[" + std::string (24, '\xb8') + "]", parseError },
        { "a lead byte without its continuation", "[\"\xe2\x82\"]", parseError },
        { "a sequence cut by the end of the text", "[1, \xf0\x9f", parseError },
        { "bytes that never start a character", "[\xfb\xfb\xfb 3]", parseError },
        { "a sequence cut by the end of a string", "[\"\xf0\"]", parseError },
        { "too deep wins over malformed", std::string (33, '[') + "\xb8", nestingError },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (parseOutcome (juce::String::fromUTF8 (c.bytes.data(), (int) c.bytes.size())), c.outcome);
    }
}

TEST (ParseBounded, StringsHoldOnlyWellFormedUtf8)
{
    struct Case { const char* name; std::string bytes; std::string outcome; };

    // After the lead bytes e0, ed and f4 the second byte decides. ed 9f bf is U+D7FF and passes,
    // ed a0 80 would be the surrogate U+D800; f4 8f bf bf is U+10FFFF, f4 90 80 80 lies beyond it;
    // e0 a0 80 is U+0800, anything lower after e0 is overlong. The last two rows are well-formed
    // UTF-8 that the grammar refuses.
    const Case cases[] = {
        { "the largest code point", "[\"\xf4\x8f\xbf\xbf\"]", "ok" },
        { "beyond U+10FFFF", "[\"\xf4\x90\x80\x80\"]", parseError },
        { "the last character before the surrogates", "[\"\xed\x9f\xbf\"]", "ok" },
        { "an encoded surrogate", "[\"\xed\xa0\x80\"]", parseError },
        { "an overlong two-byte slash", "[\"\xc0\xaf\"]", parseError },
        { "an overlong three-byte slash", "[\"\xe0\x80\xaf\"]", parseError },
        { "the smallest three-byte form", "[\"\xe0\xa0\x80\"]", "ok" },
        { "a continuation byte missing in a member name", "{\"\xe2\x82\": 1}", parseError },
        { "a byte that never starts a character, in a member name", "{\"\xff\": 1}", parseError },
        { "a well-formed character outside any string", "[1, \xc3\xa9]", parseError },
        { "a well-formed character after an escaping backslash", "[\"\\\xc3\xa9\"]", parseError },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (parseOutcome (juce::String::fromUTF8 (c.bytes.data(), (int) c.bytes.size())), c.outcome);
    }
}

TEST (ParseBounded, TextAfterTheFirstValueIsCheckedForDepthThenEncoding)
{
    struct Case { const char* name; std::string bytes; std::string outcome; };
    const std::string tooDeep (33, '[');

    // The depth count covers the whole text, including what follows the value, and wins over
    // encoding and grammar errors wherever they stand. It is not held at zero: four closing
    // brackets take it to -4, so 33 openings reach only 29 and pass. Quotes keep their meaning
    // after the value too, so an unclosed string hides all brackets behind it.
    const Case cases[] = {
        { "well-formed characters after the value", "{\"a\": \"\xc3\xa9\"} \xe2\x82\xac", "ok" },
        { "malformed UTF-8 after the value", "{\"a\": 1} \xe2\x82", parseError },
        { "malformed UTF-8, then too deep, after the value", "{} \xff" + tooDeep, nestingError },
        { "malformed UTF-8 in the value, too deep after it", "[\"\xe2\x82\"]" + tooDeep, nestingError },
        { "not JSON in the value, too deep after it", "[1 2]" + tooDeep, nestingError },
        { "closing brackets after the value lower the count for those after them", "{} ]]]]" + tooDeep, "ok" },
        { "brackets in a string after the value never count", "{} \"" + tooDeep + "\"", "ok" },
        { "an unclosed string after the value hides the brackets in it", "[] \"" + tooDeep, "ok" },
        { "an escaped quote after the value keeps its string open", "[] \"\\\"" + tooDeep, "ok" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (parseOutcome (juce::String::fromUTF8 (c.bytes.data(), (int) c.bytes.size())), c.outcome);
    }
}

TEST (ParseBounded, EscapedSurrogatePairsBecomeOneCharacter)
{
    const auto grinning = juce::String::fromUTF8 ("\xf0\x9f\x98\x80");
    const auto replacement = juce::String::fromUTF8 ("\xef\xbf\xbd");

    struct Case { const char* name; const char* text; juce::String expected; };

    // A pair is joined by the UTF-16 rule: d83d gives 3d * 400 and de00 gives 200, in hex, and
    // with 10000 added that makes U+1F600. Each half without its partner becomes one U+FFFD, so a
    // reversed pair gives two. This leniency is for escapes only; surrogates encoded as raw bytes
    // are refused.
    const Case cases[] = {
        { "a pair", R"(["\ud83d\ude00"])", grinning },
        { "a pair in upper case, between other text", R"(["a\uD83D\uDE00b"])", "a" + grinning + "b" },
        { "a lone high surrogate", R"(["x\ud83d"])", "x" + replacement },
        { "a lone low surrogate", R"(["\ude00x"])", replacement + "x" },
        { "a pair in the wrong order", R"(["\ude00\ud83d"])", replacement + replacement },
        { "an escaped backslash before u is no escape", R"(["\\ud83d"])", "\\ud83d" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (parseBounded (c.text)[0].toString(), c.expected);
    }
}

TEST (ParseBounded, SurrogatePairsAreJoinedInMemberNamesAndNestedValues)
{
    const auto grinning = juce::String::fromUTF8 ("\xf0\x9f\x98\x80");
    const auto value = parseBounded (R"({"first": 1, "k\ud83d\ude00": {"list": ["\ud83d\ude00"]}, "last": 2})");

    const auto& members = value.getDynamicObject()->getProperties();
    ASSERT_EQ (members.size(), 3);
    // The mended name must stay in the middle, between "first" and "last", and not move to the end
    // when it is replaced.
    EXPECT_EQ (members.getName (1).toString(), "k" + grinning);
    EXPECT_EQ (members.getValueAt (1)["list"][0].toString(), grinning);
    // The writer escapes characters outside ASCII, so the joined emoji comes out as the same pair
    // of escapes that was read.
    EXPECT_EQ (jsonText (value), R"({"first": 1, "k\ud83d\ude00": {"list": ["\ud83d\ude00"]}, "last": 2})");
}

//==============================================================================
TEST (Builders, EmptyListsGiveEmptyContainersNotVoid)
{
    // A void value would be written as null, so the text tells an empty container from no value at
    // all.
    EXPECT_EQ (jsonText (object ({})), "{}");
    EXPECT_EQ (jsonText (array ({})), "[]");
}

TEST (Builders, MembersKeepTheirOrderAndARepeatedNameItsFirstPosition)
{
    const auto value = object ({ { "b", 1 }, { "a", array ({ 1, "x", juce::var() }) }, { "b", 2 } });
    EXPECT_EQ (jsonText (value), R"({"b": 2, "a": [1, "x", null]})");
}

//==============================================================================
TEST (CompactJson, LayoutIsOneLineWithSpacesAfterColonsAndCommas)
{
    // The input has no spaces, so every space in the expected text comes from the writer. 2.0
    // keeps its fraction, which lets it be read back as a double and not as an integer.
    const auto value = parseBounded (R"({"a":1,"b":[true,false,null],"c":{"d":"e"},"f":2.0,"g":0.1})");
    EXPECT_EQ (jsonText (value), R"({"a": 1, "b": [true, false, null], "c": {"d": "e"}, "f": 2.0, "g": 0.1})");
}

TEST (CompactJson, NonAsciiIsEscapedSoTheTextIsPureAscii)
{
    const auto value = array ({ juce::String::fromUTF8 ("caf\xc3\xa9 \xe2\x82\xac") });
    EXPECT_EQ (jsonText (value), R"(["caf\u00e9 \u20ac"])");
}

// JUCE's writer escapes U+0007 as "\a", which is not JSON: our own reader, like every strict
// one, refuses it, so such text would make an answer or a stored file unreadable.
TEST (CompactJson, EveryControlCharacterIsWrittenAsAJsonEscape)
{
    EXPECT_EQ (jsonText (array ({ juce::String::charToString (7) })), R"(["\u0007"])");
    EXPECT_EQ (jsonText (object ({ { juce::Identifier (juce::String::charToString (7) + "k"), "\\a \a" } })),
               R"({"\u0007k": "\\a \u0007"})");

    // The loop starts at 1 because a juce::String ends at its first NUL. The backslash and letter
    // a behind each control character repeat the trap from above in each round.
    for (juce::juce_wchar c = 1; c < 32; ++c)
    {
        SCOPED_TRACE (c);
        const auto value = array ({ "x" + juce::String::charToString (c) + "\\a" });
        const auto written = toCompactJson (value);
        // Reading and writing again must give the same text, and the next line checks that the
        // value survived too; two equal texts alone could share the same mistake.
        EXPECT_EQ (jsonText (parseBounded (written)), written.toStdString());
        EXPECT_EQ (parseBounded (written)[0].toString(), value[0].toString());
    }
}

TEST (CompactJson, VoidIsWrittenAsNull)
{
    EXPECT_EQ (jsonText (object ({ { "x", juce::var() } })), R"({"x": null})");
}

//==============================================================================
TEST (ProtocolError, WorkedExample)
{
    EXPECT_EQ (jsonText (Protocol::error (7, -32601, "Method not found", {})),
               R"({"jsonrpc": "2.0", "id": 7, "error": {"code": -32601, "message": "Method not found"}})");
}

TEST (ProtocolError, KeepsOnlyStringAndIntegerIds)
{
    struct Case { const char* name; juce::var id; std::string idText; };

    // The type of the id decides, not its value: 2.0 is a whole number but still a double, so it
    // becomes null just like 1.5. The string "7" keeps its quotes and stays distinct from the
    // number 7.
    const Case cases[] = {
        { "string", "7", "\"7\"" },
        { "32-bit integer", -3, "-3" },
        { "64-bit integer", (juce::int64) 10000000000, "10000000000" },
        { "void", juce::var(), "null" },
        { "boolean", true, "null" },
        { "fractional number", 1.5, "null" },
        { "whole double", 2.0, "null" },
        { "object", object ({ { "a", 1 } }), "null" },
        { "array", array ({ 1 }), "null" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (jsonText (Protocol::error (c.id, -32600, "m", {})),
                   R"({"jsonrpc": "2.0", "id": )" + c.idText + R"(, "error": {"code": -32600, "message": "m"}})");
    }
}

TEST (ProtocolError, DataMemberOnlyWhenDataIsNotVoid)
{
    EXPECT_EQ (jsonText (Protocol::error ({}, -32603, "m", {})),
               R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32603, "message": "m"}})");
    // An empty object is not void, so the data member is written as {}. Only a void value leaves
    // it out.
    EXPECT_EQ (jsonText (Protocol::error ({}, -32603, "m", object ({}))),
               R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32603, "message": "m", "data": {}}})");
}

TEST (ProtocolError, DataObjectIsSharedNotCopied)
{
    const auto data = object ({ { "retryable", true } });
    const auto response = Protocol::error (1, -32030, "m", data);
    // This compares pointers, not contents: the response refers to the caller's own object, so a
    // later change to data would also show in the response.
    EXPECT_EQ (response["error"]["data"].getDynamicObject(), data.getDynamicObject());
}

TEST (ErrorType, CarriesCodeMessageAndData)
{
    const Error e (-32602, juce::String::fromUTF8 ("caf\xc3\xa9"), object ({ { "k", 1 } }));
    EXPECT_EQ (e.code, -32602);
    // what() gives the message as UTF-8 bytes, and EXPECT_STREQ compares the characters, not the
    // two pointers.
    EXPECT_STREQ (e.what(), "caf\xc3\xa9");
    EXPECT_EQ (jsonText (e.data), R"({"k": 1})");
}
