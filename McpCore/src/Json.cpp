// The JSON floor: value builders, bounded parsing of untrusted text and JSON-RPC error objects.

#include "JsonInternal.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>
#include <vector>

namespace varnock::mcp
{

namespace
{
    constexpr int compactDecimalPlaces = 15;

    /** What one lexical pass over untrusted text finds before the recursive parser sees it. */
    enum class Scan
    {
        fine,
        tooDeep,
        unreadableNumber
    };

    /** Follows one number literal. JUCE's parser accumulates the integer part of every number in a
        signed 64-bit value, and exponents in a 32-bit one, without overflow checks: a longer
        literal is undefined behaviour and, as an integer, comes back as a wrong number. It also
        takes whatever follows a minus sign as a digit (`-x` reads as -72, and a minus sign at
        the end makes it read past the text). Such text is refused as unparsable instead. */
    class NumberLiteral
    {
    public:
        /** Feeds one character outside strings; returns false when it ends a literal that the
            parser would read wrongly. */
        bool accept (juce::juce_wchar c)
        {
            const auto isDigit = c >= '0' && c <= '9';
            const auto inMantissa = state == State::integerPart || state == State::fraction;
            const auto isExponentSign = (c == '+' || c == '-') && state == State::exponent;

            if (isDigit && (state == State::none || state == State::minusSign))
                begin (State::integerPart);

            if (isDigit)
                addDigit (c);
            else if (c == '-' && state == State::none)
                begin (State::minusSign);
            else if (c == '.' && state == State::integerPart)
                begin (State::fraction);
            else if ((c == 'e' || c == 'E') && inMantissa)
                begin (State::exponent);
            else if (! isExponentSign)
                return finish();

            return true;
        }

    private:
        enum class State { none, minusSign, integerPart, fraction, exponent };

        static constexpr std::string_view largestInteger = "9223372036854775807";
        static constexpr size_t exponentDigits = 9;

        void begin (State stateIn)
        {
            wraps = wraps || ! currentPartFits();
            state = stateIn;
            count = 0;
        }

        void addDigit (juce::juce_wchar c)
        {
            // Leading zeros do not count; one digit beyond the longest that fits is enough to know.
            if (c >= '1' && c <= '9')
                significant[count++] = (char) c;
            else if (c == '0' && count > 0)
                significant[count++] = (char) c;

            count = std::min (count, largestInteger.size() + 1);
        }

        bool currentPartFits() const
        {
            const std::string_view digits (significant.data(), count);

            if (state == State::integerPart)
                return digits.size() < largestInteger.size()
                    || (digits.size() == largestInteger.size() && digits <= largestInteger);

            return state != State::exponent || digits.size() <= exponentDigits;
        }

        bool finish()
        {
            const auto fits = ! wraps && state != State::minusSign && currentPartFits();
            state = State::none;
            wraps = false;
            return fits;
        }

        State state = State::none;
        bool wraps = false;
        std::array<char, largestInteger.size() + 2> significant {};
        size_t count = 0;
    };

    /** One lexical pass that counts open arrays and objects outside strings, so that text too
        deep for the recursive parser is refused before it is parsed, and that finds numbers the
        parser would misread inside the first top-level value (the parser ignores what follows it).
        It decodes characters as the parser reads them; malformed UTF-8, which the parser
        does not read consistently, is refused after the scan. */
    Scan scanUntrustedText (juce::String::CharPointerType text)
    {
        auto inString = false;
        auto escaped = false;
        auto depth = 0;
        auto firstValueClosed = false;
        auto unreadableNumber = false;
        NumberLiteral number;

        // Only numbers inside the first top-level value count: the parser ignores what follows it.
        const auto feedNumber = [&] (juce::juce_wchar c)
        {
            if (! number.accept (c) && depth > 0 && ! firstValueClosed)
                unreadableNumber = true;
        };

        while (! text.isEmpty())
        {
            const auto c = text.getAndAdvance();

            if (inString)
            {
                if (escaped)
                    escaped = false;
                else if (c == '\\')
                    escaped = true;
                else if (c == '"')
                    inString = false;

                continue;
            }

            feedNumber (c);

            if (c == '"')
            {
                inString = true;
            }
            else if (c == '[' || c == '{')
            {
                if (++depth > limits::nestingDepth)
                    return Scan::tooDeep;
            }
            else if (c == ']' || c == '}')
            {
                if (--depth == 0)
                    firstValueClosed = true;
            }
        }

        // The end of the text ends a number as well (the parser reads on up to it).
        feedNumber (0);

        return unreadableNumber ? Scan::unreadableNumber : Scan::fine;
    }

    /** JUCE's parser steps over malformed UTF-8 in two ways that disagree (and one of them can
        step past the end of the text), so only well-formed text reaches it. */
    bool isWellFormedUtf8 (const juce::String& text)
    {
        return juce::CharPointer_UTF8::isValidString (text.toRawUTF8(), std::numeric_limits<int>::max());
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
    bool mayHoldSurrogateEscapes (const juce::String& text)
    {
        const std::string_view utf8 (text.toRawUTF8(), text.getNumBytesAsUTF8());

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

    bool isIntegerOrString (const juce::var& value)
    {
        return value.isString() || value.isInt() || value.isInt64();
    }
}

//==============================================================================
Error::Error (int codeIn, const juce::String& message, juce::var dataIn)
    : std::runtime_error (message.toStdString()), code (codeIn), data (std::move (dataIn))
{
}

//==============================================================================
juce::var object (std::initializer_list<std::pair<juce::Identifier, juce::var>> members)
{
    auto* result = new juce::DynamicObject();

    for (const auto& [name, value] : members)
        result->setProperty (name, value);

    return juce::var (result);
}

juce::var array (std::initializer_list<juce::var> items)
{
    juce::Array<juce::var> result;

    for (const auto& item : items)
        result.add (item);

    return juce::var (std::move (result));
}

juce::var detail::parseWithinNesting (const juce::String& text)
{
    const auto scan = scanUntrustedText (text.getCharPointer());

    if (scan == Scan::tooDeep)
        throw Error (-32600, "JSON nesting limit exceeded", {});

    juce::var result;

    if (scan == Scan::unreadableNumber || ! isWellFormedUtf8 (text) || juce::JSON::parse (text, result).failed())
        throw Error (-32700, "Parse error", {});

    if (mayHoldSurrogateEscapes (text))
        joinSurrogates (result);

    return result;
}

juce::var parseBounded (const juce::String& text)
{
    if (text.getNumBytesAsUTF8() > (size_t) limits::payloadBytes)
        throw Error (-32600, "Payload limit exceeded", {});

    return detail::parseWithinNesting (text);
}

juce::String toCompactJson (const juce::var& value)
{
    return juce::JSON::toString (value, true, compactDecimalPlaces);
}

//==============================================================================
juce::var Protocol::error (const juce::var& id, int code, const juce::String& message, juce::var data)
{
    auto errorObject = object ({ { "code", code }, { "message", message } });

    if (! data.isVoid())
        errorObject.getDynamicObject()->setProperty ("data", std::move (data));

    return object ({ { "jsonrpc", "2.0" },
                     { "id", isIntegerOrString (id) ? id : juce::var() },
                     { "error", errorObject } });
}

} // namespace varnock::mcp
