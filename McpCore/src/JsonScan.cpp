/*  The gate in front of JUCE's JSON parser: what untrusted text must be before the parser sees it.

    JUCE's parser (JSONParser in juce_JSON.cpp) reads more than JSON, and some JSON differently:
     1. strings may also be single-quoted ('…'), and inside either kind the other quote is plain;
     2. a backslash escapes any character (an unknown escape stands for the character itself),
        and \a and \' are escapes of their own;
     3. control characters may stand unescaped inside strings;
     4. whitespace is whatever iswspace() says (vertical tab, form feed and more), and a minus
        sign may be followed by whitespace before its digits;
     5. integers may have leading zeros, whatever follows a minus sign is taken as a digit, and
        a minus sign at the end of the text makes it read past the end;
     6. a comma may follow the last item of an array or the last member of an object;
     7. integer parts accumulate in a signed 64-bit value and exponents in an int, without
        overflow checks: a longer literal is undefined behaviour and comes back as a wrong number;
     8. doubles keep 18 digits counted from the decimal point when the integer part is zero
        (0.0000000000000000001 reads as 0), the range check looks at the written exponent,
        not the value (0.001e310 reads as infinity, 123e-310 as zero), and numbers beyond the
        range of doubles read as infinity, which JSON cannot express;
     9. malformed UTF-8 is stepped over in two ways that disagree, one of them past the end;
    10. each \uXXXX escape becomes one character, so a surrogate pair arrives as two lone
        surrogates (mended after parsing);
    11. an empty member name and the escape \u0000 are refused;
    12. nothing after the first top-level value is read at all.

    The parser recurses once per level, so depth is limited first, by a count of brackets
    outside double-quoted strings over the whole text (trailing text included). Then the text
    must be well-formed UTF-8, and its first value strict JSON (RFC 8259) whose integers fit
    in 64 bits and whose exponents in nine digits. That leaves 1 to 9 nothing to differ on.
    Doubles the parser would misplace (8) are handed to it rewritten in normalised scientific
    form, which it reads correctly. What remains: 10 is mended, 11 is refused by the parser
    itself, 12 is the documented behaviour, and numbers below 1e-308 (subnormal) read as zero.
*/

#include "JsonInternal.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace varnock::mcp::detail
{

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

} // namespace varnock::mcp::detail

//==============================================================================
namespace varnock::mcp
{

bool isWellFormedUtf8 (std::string_view text)
{
    const auto* bytes = reinterpret_cast<const unsigned char*> (text.data());

    for (size_t i = 0; i < text.size();)
    {
        if (bytes[i] < 0x80)
        {
            i += detail::asciiRunLength (bytes + i, text.size() - i);
            continue;
        }

        const auto length = detail::multiByteSequenceLength (bytes + i, text.size() - i);

        if (length == 0)
            return false;

        i += length;
    }

    return true;
}

} // namespace varnock::mcp
