// The JSON floor: value builders, bounded parsing of untrusted text and JSON-RPC error objects.

#include "JsonInternal.h"

#include <string_view>

namespace varnock::mcp
{

namespace
{
    constexpr int compactDecimalPlaces = 15;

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
MemberName::MemberName (const char* text) : identifier (detail::memberName (text)) {}

MemberName::MemberName (const juce::String& text) : identifier (detail::memberName (text.toRawUTF8())) {}

juce::var object (std::initializer_list<std::pair<MemberName, juce::var>> members)
{
    auto* result = new juce::DynamicObject();

    for (const auto& [name, value] : members)
        result->setProperty (name.identifier, value);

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
        is this count that the limits and the reader have always applied to. Counting walks
        the characters one by one; for well-formed text, almost all of it, the count is just
        the bytes before the terminator, which the check finds several times faster. */
    std::string_view countedBytesOf (const juce::String& text)
    {
        const std::string_view bytes (text.toRawUTF8());

        if (isWellFormedUtf8 (bytes))
            return bytes;

        return { text.toRawUTF8(), text.getNumBytesAsUTF8() };
    }

    juce::var readWithinPayload (std::string_view utf8)
    {
        if (utf8.size() > (size_t) limits::payloadBytes)
            throw Error (codes::invalidRequest, "Payload limit exceeded", {});

        return detail::readJson (utf8);
    }
}

juce::var detail::parseWithinNesting (const juce::String& text)
{
    return detail::readJson (countedBytesOf (text));
}

juce::var detail::parseWellFormedBounded (const juce::String& text)
{
    return readWithinPayload (text.toRawUTF8());
}

juce::var parseBounded (const juce::String& text)
{
    return readWithinPayload (countedBytesOf (text));
}

juce::String toCompactJson (const juce::var& value)
{
    return detail::writeJson (value, true, compactDecimalPlaces);
}

//==============================================================================
juce::var Protocol::error (const juce::var& id, int code, const juce::String& message, juce::var data)
{
    auto errorObject = object ({ { "code"_member, code }, { "message"_member, message } });

    if (! data.isVoid())
        errorObject.getDynamicObject()->setProperty ("data"_member, std::move (data));

    return object ({ { "jsonrpc"_member, "2.0" },
                     { "id"_member, isIntegerOrString (id) ? id : juce::var() },
                     { "error"_member, errorObject } });
}

} // namespace varnock::mcp
