// The JSON floor: value builders, bounded parsing of untrusted text and JSON-RPC error objects.

#include "JsonInternal.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace varnock::mcp
{

namespace
{
    constexpr int compactDecimalPlaces = 15;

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

namespace
{
    /** The bytes of the text as JUCE counts them, character by character. For a String that
        holds malformed UTF-8 the count can differ from the bytes before its terminator, and it
        is this count that the limits and the checks have always applied to. */
    std::string_view countedBytesOf (const juce::String& text)
    {
        return { text.toRawUTF8(), text.getNumBytesAsUTF8() };
    }

    /** Checks, parses and mends `text`, whose bytes are `utf8`. */
    juce::var parseScanned (const juce::String& text, std::string_view utf8)
    {
        const auto scanned = detail::scanUntrustedText (utf8);

        if (scanned.verdict == detail::ScannedText::Verdict::tooDeep)
            throw Error (-32600, "JSON nesting limit exceeded", {});

        if (scanned.verdict == detail::ScannedText::Verdict::notJson)
            throw Error (-32700, "Parse error", {});

        juce::var result;

        if (scanned.verdict == detail::ScannedText::Verdict::blank)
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

juce::var detail::parseWithinNesting (const juce::String& text)
{
    return parseScanned (text, countedBytesOf (text));
}

juce::var detail::parseWellFormedBounded (const juce::String& text)
{
    return parseWithinPayload (text, text.toRawUTF8());
}

juce::var parseBounded (const juce::String& text)
{
    return parseWithinPayload (text, countedBytesOf (text));
}

juce::String detail::writeJson (const juce::var& value, bool allOnOneLine, int decimalPlaces)
{
    const auto written = juce::JSON::toString (value, allOnOneLine, decimalPlaces);

    if (! written.contains ("\\a"))
        return written;

    // A backslash in the writer's text always starts a two-character escape (a backslash of
    // the value is written doubled), so the escapes can be read in pairs from the left.
    const std::string_view text (written.toRawUTF8());
    std::string repaired;
    repaired.reserve (text.size() + 16);

    for (size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] == '\\' && i + 1 < text.size())
        {
            ++i;
            repaired += text[i] == 'a' ? std::string_view ("\\u0007") : std::string_view (text.data() + i - 1, 2);
        }
        else
        {
            repaired += text[i];
        }
    }

    return juce::String::fromUTF8 (repaired.data(), (int) repaired.size());
}

juce::String toCompactJson (const juce::var& value)
{
    return detail::writeJson (value, true, compactDecimalPlaces);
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
