#include "JsonText.h"

namespace varnock::test
{
    std::string jsonText (const juce::var& value)
    {
        return mcp::toCompactJson (value).toStdString();
    }

    std::string normalisedJson (const juce::String& text)
    {
        return jsonText (juce::JSON::parse (text));
    }
}
