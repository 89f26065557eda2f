// The JSON floor: value builders, bounded parsing of untrusted text and JSON-RPC error objects.

#include <McpCore.h>

namespace varnock::mcp
{

namespace
{
    constexpr int compactDecimalPlaces = 15;

    /** One lexical pass that counts open arrays and objects outside strings, so that text
        too deep for the recursive parser is refused before it is parsed. Multi-byte UTF-8
        sequences never contain ASCII bytes, so walking bytes sees the same brackets and
        quotes as walking code points. */
    bool exceedsNestingLimit (const char* utf8)
    {
        auto inString = false;
        auto escaped = false;
        auto depth = 0;

        for (auto* c = utf8; *c != 0; ++c)
        {
            if (inString)
            {
                if (escaped)
                    escaped = false;
                else if (*c == '\\')
                    escaped = true;
                else if (*c == '"')
                    inString = false;
            }
            else if (*c == '"')
            {
                inString = true;
            }
            else if (*c == '[' || *c == '{')
            {
                if (++depth > limits::nestingDepth)
                    return true;
            }
            else if (*c == ']' || *c == '}')
            {
                --depth;
            }
        }

        return false;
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

juce::var parseBounded (const juce::String& text)
{
    if (text.getNumBytesAsUTF8() > (size_t) limits::payloadBytes)
        throw Error (-32600, "Payload limit exceeded", {});

    if (exceedsNestingLimit (text.toRawUTF8()))
        throw Error (-32600, "JSON nesting limit exceeded", {});

    juce::var result;

    if (juce::JSON::parse (text, result).failed())
        throw Error (-32700, "Parse error", {});

    return result;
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
