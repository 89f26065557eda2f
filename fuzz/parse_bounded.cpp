// Fuzz target for parseBounded. Properties:
//   1. it returns a value or throws Error -32600 (payload or nesting limit) or -32700, nothing else;
//   2. a returned value (other than the void value of blank text) has compact text that parses
//      back to a value with the same compact text.

#include <McpCore.h>

#include <cstdlib>

using namespace varnock::mcp;

namespace
{
    bool isDocumentedError (const Error& e)
    {
        const juce::String message (e.what());
        return (e.code == -32600 && (message == "Payload limit exceeded" || message == "JSON nesting limit exceeded"))
            || (e.code == -32700 && message == "Parse error");
    }

    void checkRoundTrip (const juce::var& value)
    {
        if (value.isVoid())
            return;

        const auto text = toCompactJson (value);
        juce::var again;

        // Compact text may outgrow the payload limit (escapes), so the round trip parses unbounded;
        // its depth is already bounded by the first parse.
        if (juce::JSON::parse (text, again).failed() || toCompactJson (again) != text)
            std::abort();
    }
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const auto text = juce::String::fromUTF8 (reinterpret_cast<const char*> (data), (int) size);

    try
    {
        checkRoundTrip (parseBounded (text));
    }
    catch (const Error& e)
    {
        if (! isDocumentedError (e))
            std::abort();
    }

    return 0;
}
