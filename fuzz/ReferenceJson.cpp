// parseBounded as McpCore read JSON before its single-pass reader: a strict scanner, then
// JUCE's parser, then a pass that joins the surrogate pairs JUCE splits. Kept here, and used
// only by the parse_bounded fuzz target, as the behaviour the reader must reproduce.

#include "ReferenceJson.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace varnock::fuzz::threeLayerJson
{

using mcp::Error;
namespace limits = mcp::limits;

namespace
{
    struct ScannedText
    {
        enum class Verdict { blank, parse, tooDeep, notJson };

        Verdict verdict;
        std::string corrected;
    };

    bool isWellFormedUtf8 (std::string_view text);
    bool exceedsNestingLimit (std::string_view text);
}

namespace
{
    bool isDigit (char c)              { return c >= '0' && c <= '9'; }
    bool isJsonWhitespace (char c)     { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    bool isHexDigit (char c)           { return isDigit (c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

    std::string_view withoutLeadingZeros (std::string_view digits)
    {
        return digits.substr (std::min (digits.find_first_not_of ('0'), digits.size()));
    }

    /** How many bytes from `bytes` on are ASCII, looked at eight at a time: most text is
        ASCII throughout, and this is where a check of its encoding spends its time. */
    size_t asciiRunLength (const unsigned char* bytes, size_t available)
    {
        constexpr std::uint64_t highBits = 0x8080808080808080;
        std::uint64_t eight = 0;
        size_t length = 0;

        while (length + sizeof (eight) <= available)
        {
            std::memcpy (&eight, bytes + length, sizeof (eight));

            if ((eight & highBits) != 0)
                break;

            length += sizeof (eight);
        }

        while (length < available && bytes[length] < 0x80)
            ++length;

        return length;
    }

    /** The length of the well-formed UTF-8 sequence whose lead byte, beyond ASCII, starts
        `available` bytes from the end, or 0 when there is none: the range of the first
        continuation byte excludes overlong forms, surrogates and code points beyond U+10FFFF;
        later continuation bytes are 0x80-0xbf. */
    size_t multiByteSequenceLength (const unsigned char* bytes, size_t available)
    {
        const auto lead = bytes[0];
        unsigned char low = 0x80, high = 0xbf;
        size_t length = 0;

        if (lead >= 0xc2 && lead <= 0xdf)      length = 2;
        else if (lead == 0xe0)                 { length = 3; low = 0xa0; }
        else if (lead == 0xed)                 { length = 3; high = 0x9f; }
        else if (lead >= 0xe1 && lead <= 0xef) length = 3;
        else if (lead == 0xf0)                 { length = 4; low = 0x90; }
        else if (lead == 0xf4)                 { length = 4; high = 0x8f; }
        else if (lead >= 0xf1 && lead <= 0xf3) length = 4;
        else                                   return 0;

        if (available < length || bytes[1] < low || bytes[1] > high)
            return 0;

        for (size_t k = 2; k < length; ++k)
            if (bytes[k] < 0x80 || bytes[k] > 0xbf)
                return 0;

        return length;
    }

    //==============================================================================
    /** The parts of one number literal of strict JSON. */
    struct NumberLiteral
    {
        std::string_view whole, sign, integer, fraction, exponent;
        bool negativeExponent = false;

        /** The parser accumulates the integer part in a signed 64-bit value (also for doubles,
            before it sees the decimal point) and the exponent in an int. */
        bool fitsTheParsersAccumulators() const
        {
            static constexpr std::string_view largestInteger = "9223372036854775807";
            constexpr size_t exponentDigits = 9;

            const auto fitsInteger = integer.size() < largestInteger.size()
                                  || (integer.size() == largestInteger.size() && integer <= largestInteger);

            return fitsInteger && withoutLeadingZeros (exponent).size() <= exponentDigits;
        }

        /** True when the parser would read this double wrongly: it keeps 18 digits from the
            decimal point on when the integer part is zero, and it tests the written exponent
            (plus the integer digits beyond 18) against the range of doubles. */
        bool isMisreadByTheParser() const
        {
            constexpr size_t keptDigits = 18;

            if (integer == "0" && fraction.size() > keptDigits)
                return true;

            if (exponent.empty())
                return false;

            const auto writtenExponent = writtenExponentValue() + (std::int64_t) std::max (integer.size(), keptDigits) - (std::int64_t) keptDigits;
            return writtenExponent < -307 || writtenExponent > 308;
        }

        /** True for a number beyond the range of doubles, which the parser would read as
            infinity: there is no JSON for that value. */
        bool overflowsDoubles() const
        {
            // The first significant digit stands at most integer.size() - 1 powers of ten above
            // the written exponent: most numbers are settled without gathering their digits.
            if ((std::int64_t) integer.size() - 1 + writtenExponentValue() < 308)
                return false;

            if (significantDigits().empty() || exponentOfFirstDigit() < 308)
                return false;

            double value = 0;
            return std::from_chars (whole.data(), whole.data() + whole.size(), value).ec == std::errc::result_out_of_range;
        }

        /** The same number as the parser reads it correctly: the significant digits as
            d.ddd, and the exponent of the first one, clamped to where doubles are zero anyway. */
        std::string normalised() const
        {
            const auto digits = significantDigits();

            if (digits.empty())
                return std::string (sign) + "0.0";

            const auto exponentOfFirst = std::max (exponentOfFirstDigit(), (std::int64_t) -400);
            const auto rest = digits.substr (1);

            return std::string (sign) + digits[0] + "." + (rest.empty() ? "0" : rest) + "e" + std::to_string (exponentOfFirst);
        }

    private:
        /** The digits from the first one that is not zero, without the decimal point. */
        std::string significantDigits() const
        {
            const auto digits = std::string (integer) + std::string (fraction);
            return digits.substr (std::min (digits.find_first_not_of ('0'), digits.size()));
        }

        /** The power of ten of the first significant digit; the number must not be zero. */
        std::int64_t exponentOfFirstDigit() const
        {
            const auto leadingZeros = integer.size() + fraction.size() - significantDigits().size();
            return (std::int64_t) integer.size() - (std::int64_t) leadingZeros - 1 + writtenExponentValue();
        }

        /** At most nine significant digits, as fitsTheParsersAccumulators() requires. */
        std::int64_t writtenExponentValue() const
        {
            std::int64_t value = 0;

            for (const auto c : exponent)
                value = value * 10 + (c - '0');

            return negativeExponent ? -value : value;
        }
    };

    //==============================================================================
    /** A recogniser of strict JSON for the first top-level value; it builds nothing. It notes
        the doubles that the parser would misread so that they can be rewritten. */
    class StrictReader
    {
    public:
        explicit StrictReader (std::string_view textIn) : text (textIn) {}

        /** Reads whitespace and the first value, which must be an object or an array.
            Returns false at the first byte that is not strict JSON; blank text is fine. */
        bool readFirstValue()
        {
            skipWhitespace();

            if (peek() != '{' && peek() != '[')
                return atEnd();

            return readValue (0);
        }

        /** Where reading stopped: after the first value once readFirstValue() succeeded. */
        size_t position() const         { return at; }

        bool isBlank() const
        {
            return text.find_first_not_of (" \t\n\r") == std::string_view::npos;
        }

        /** The text with every double that the parser would misread rewritten, or empty when
            there was none. */
        std::string correctedText() const
        {
            if (misread.empty())
                return {};

            std::string corrected;
            size_t copied = 0;

            for (const auto& literal : misread)
            {
                const auto start = (size_t) (literal.whole.data() - text.data());
                corrected.append (text.substr (copied, start - copied));
                corrected.append (literal.normalised());
                copied = start + literal.whole.size();
            }

            corrected.append (text.substr (copied));
            return corrected;
        }

    private:
        char peek() const               { return atEnd() ? '\0' : text[at]; }
        bool atEnd() const              { return at >= text.size(); }

        bool take (char c)
        {
            if (peek() != c)
                return false;

            ++at;
            return true;
        }

        void skipWhitespace()
        {
            while (isJsonWhitespace (peek()))
                ++at;
        }

        bool readValue (int depth)
        {
            switch (peek())
            {
                case '{':  return readObject (depth + 1);
                case '[':  return readArray (depth + 1);
                case '"':  return readString();
                case 't':  return readWord ("true");
                case 'f':  return readWord ("false");
                case 'n':  return readWord ("null");
                default:   return readNumber();
            }
        }

        bool readArray (int depth)
        {
            ++at;
            skipWhitespace();

            if (depth > limits::nestingDepth)
                return false;

            if (take (']'))
                return true;

            for (;;)
            {
                if (! readValue (depth))
                    return false;

                skipWhitespace();

                if (take (']'))
                    return true;

                if (! take (','))
                    return false;

                skipWhitespace();
            }
        }

        bool readObject (int depth)
        {
            ++at;
            skipWhitespace();

            if (depth > limits::nestingDepth)
                return false;

            if (take ('}'))
                return true;

            for (;;)
            {
                if (peek() != '"' || ! readString())
                    return false;

                skipWhitespace();

                if (! take (':'))
                    return false;

                skipWhitespace();

                if (! readValue (depth))
                    return false;

                skipWhitespace();

                if (take ('}'))
                    return true;

                if (! take (','))
                    return false;

                skipWhitespace();
            }
        }

        /** A double-quoted string of well-formed UTF-8. Strings are the only place where strict
            JSON has bytes beyond ASCII, so this is the UTF-8 check of the whole value. */
        bool readString()
        {
            ++at;

            for (;;)
            {
                if (atEnd())
                    return false;

                const auto c = text[at];

                if ((unsigned char) c >= 0x80)
                {
                    if (! readUtf8Sequence())
                        return false;

                    continue;
                }

                ++at;

                if (c == '"')
                    return true;

                if ((unsigned char) c < 0x20)
                    return false;

                if (c == '\\' && ! readEscape())
                    return false;
            }
        }

        bool readUtf8Sequence()
        {
            const auto length = multiByteSequenceLength (reinterpret_cast<const unsigned char*> (text.data() + at), text.size() - at);
            at += length;
            return length > 0;
        }

        bool readEscape()
        {
            const auto c = peek();
            ++at;

            if (c != 'u')
                return std::string_view ("\"\\/bfnrt").find (c) != std::string_view::npos;

            for (int i = 0; i < 4; ++i, ++at)
                if (! isHexDigit (peek()))
                    return false;

            return true;
        }

        bool readWord (std::string_view word)
        {
            if (text.substr (at, word.size()) != word)
                return false;

            at += word.size();
            return true;
        }

        bool readDigits()
        {
            const auto start = at;

            while (isDigit (peek()))
                ++at;

            return at > start;
        }

        std::string_view since (size_t start) const    { return text.substr (start, at - start); }

        bool readNumber()
        {
            NumberLiteral literal;
            const auto start = at;

            take ('-');
            literal.sign = since (start);

            const auto integerStart = at;

            if (! take ('0') && ! (peek() >= '1' && peek() <= '9' && readDigits()))
                return false;

            literal.integer = since (integerStart);

            if (take ('.'))
            {
                const auto fractionStart = at;

                if (! readDigits())
                    return false;

                literal.fraction = since (fractionStart);
            }

            if (take ('e') || take ('E'))
            {
                literal.negativeExponent = take ('-');

                if (! literal.negativeExponent)
                    take ('+');

                const auto exponentStart = at;

                if (! readDigits())
                    return false;

                literal.exponent = since (exponentStart);
            }

            literal.whole = since (start);

            if (! literal.fitsTheParsersAccumulators() || literal.overflowsDoubles())
                return false;

            if (literal.isMisreadByTheParser())
                misread.push_back (literal);

            return true;
        }

        std::string_view text;
        size_t at = 0;
        std::vector<NumberLiteral> misread;
    };
}


namespace
{
//==============================================================================
// Within a first value that is strict JSON, this count is exactly the depth the parser reaches.
bool exceedsNestingLimit (std::string_view text)
{
    auto inString = false;
    auto escaped = false;
    auto depth = 0;

    for (const auto c : text)
    {
        if (inString)
        {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        }
        else if (c == '"')
        {
            inString = true;
        }
        else if (c == '[' || c == '{')
        {
            if (++depth > limits::nestingDepth)
                return true;
        }
        else if (c == ']' || c == '}')
        {
            --depth;
        }
    }

    return false;
}

ScannedText scanUntrustedText (std::string_view utf8)
{
    StrictReader reader (utf8);

    // A first value that reads as strict JSON is well-formed UTF-8 and nests no deeper than
    // the limit, with its brackets balanced, so the whole text takes one pass in the usual
    // case and only the text after the value needs the plain checks. When the value does not
    // read, the nesting count over the whole text still decides which refusal it is.
    if (! reader.readFirstValue())
        return { exceedsNestingLimit (utf8) ? ScannedText::Verdict::tooDeep : ScannedText::Verdict::notJson, {} };

    const auto afterValue = utf8.substr (reader.position());

    if (exceedsNestingLimit (afterValue))
        return { ScannedText::Verdict::tooDeep, {} };

    if (! isWellFormedUtf8 (afterValue))
        return { ScannedText::Verdict::notJson, {} };

    if (reader.isBlank())
        return { ScannedText::Verdict::blank, {} };

    return { ScannedText::Verdict::parse, reader.correctedText() };
}

bool isWellFormedUtf8 (std::string_view text)
{
    const auto* bytes = reinterpret_cast<const unsigned char*> (text.data());

    for (size_t i = 0; i < text.size();)
    {
        if (bytes[i] < 0x80)
        {
            i += asciiRunLength (bytes + i, text.size() - i);
            continue;
        }

        const auto length = multiByteSequenceLength (bytes + i, text.size() - i);

        if (length == 0)
            return false;

        i += length;
    }

    return true;
}


    //==============================================================================
    /* JUCE's parser turns each \uXXXX escape into one character, so the escaped surrogate pair
       of a character beyond U+FFFF (as in "\ud83d\ude00", which many JSON writers produce)
       becomes two lone surrogates: text that is not Unicode. Parsed values are mended where
       the text holds such escapes. */

    bool isSurrogate (juce::juce_wchar c)     { return c >= 0xd800 && c <= 0xdfff; }
    bool isHighSurrogate (juce::juce_wchar c) { return c >= 0xd800 && c <= 0xdbff; }
    bool isLowSurrogate (juce::juce_wchar c)  { return c >= 0xdc00 && c <= 0xdfff; }

    /** True when the text has an escape of a surrogate ("\ud800" to "\udfff"); an escaped
        backslash followed by such letters only costs an unneeded look at the value. */
    bool mayHoldSurrogateEscapes (std::string_view utf8)
    {
        for (auto at = utf8.find ("\\u"); at != std::string_view::npos && at + 3 < utf8.size(); at = utf8.find ("\\u", at + 2))
            if ((utf8[at + 2] == 'd' || utf8[at + 2] == 'D') && std::string_view ("89abcdefABCDEF").find (utf8[at + 3]) != std::string_view::npos)
                return true;

        return false;
    }

    bool holdsSurrogates (const juce::String& text)
    {
        for (auto c = text.getCharPointer(); ! c.isEmpty();)
            if (isSurrogate (c.getAndAdvance()))
                return true;

        return false;
    }

    /** Joins each high surrogate followed by a low one into the character they encode; any
        other surrogate becomes U+FFFD, the replacement character. */
    juce::String withSurrogatesJoined (const juce::String& text)
    {
        std::vector<juce::juce_wchar> characters;

        for (auto c = text.getCharPointer(); ! c.isEmpty();)
        {
            auto character = c.getAndAdvance();

            if (isHighSurrogate (character) && isLowSurrogate (*c))
                character = 0x10000 + ((character - 0xd800) << 10) + (c.getAndAdvance() - 0xdc00);
            else if (isSurrogate (character))
                character = 0xfffd;

            characters.push_back (character);
        }

        characters.push_back (0);
        return juce::String (juce::CharPointer_UTF32 (characters.data()));
    }

    void joinSurrogates (juce::var& value);

    void joinSurrogatesInObject (juce::var& value)
    {
        auto& members = value.getDynamicObject()->getProperties();

        for (int i = 0; i < members.size(); ++i)
            joinSurrogates (*members.getVarPointerAt (i));

        auto namesHoldSurrogates = false;

        for (int i = 0; i < members.size(); ++i)
            namesHoldSurrogates = namesHoldSurrogates || holdsSurrogates (members.getName (i).toString());

        if (! namesHoldSurrogates)
            return;

        auto* mended = new juce::DynamicObject();

        for (int i = 0; i < members.size(); ++i)
            mended->setProperty (withSurrogatesJoined (members.getName (i).toString()), members.getValueAt (i));

        value = juce::var (mended);
    }

    void joinSurrogates (juce::var& value)
    {
        if (value.isString() && holdsSurrogates (value.toString()))
            value = withSurrogatesJoined (value.toString());
        else if (auto* items = value.getArray())
            for (auto& item : *items)
                joinSurrogates (item);
        else if (value.getDynamicObject() != nullptr)
            joinSurrogatesInObject (value);
    }


    /** Checks, parses and mends `text`, whose bytes are `utf8`. */
    juce::var parseScanned (const juce::String& text, std::string_view utf8)
    {
        const auto scanned = scanUntrustedText (utf8);

        if (scanned.verdict == ScannedText::Verdict::tooDeep)
            throw Error (-32600, "JSON nesting limit exceeded", {});

        if (scanned.verdict == ScannedText::Verdict::notJson)
            throw Error (-32700, "Parse error", {});

        juce::var result;

        if (scanned.verdict == ScannedText::Verdict::blank)
            return result;

        const auto parsed = scanned.corrected.empty() ? juce::JSON::parse (text, result)
                                                      : juce::JSON::parse (juce::String::fromUTF8 (scanned.corrected.data(), (int) scanned.corrected.size()), result);

        // The parser refuses empty member names and \u0000 escapes, which strict JSON allows.
        if (parsed.failed())
            throw Error (-32700, "Parse error", {});

        if (mayHoldSurrogateEscapes (utf8))
            joinSurrogates (result);

        return result;
    }

    juce::var parseWithinPayload (const juce::String& text, std::string_view utf8)
    {
        if (utf8.size() > (size_t) limits::payloadBytes)
            throw Error (-32600, "Payload limit exceeded", {});

        return parseScanned (text, utf8);
    }
}

juce::var parseBounded (const juce::String& text)
{
    return parseWithinPayload (text, { text.toRawUTF8(), text.getNumBytesAsUTF8() });
}

} // namespace varnock::fuzz::threeLayerJson
