// Fuzz target for parseBounded. Properties:
//   1. it returns a value or throws Error -32600 (payload or nesting limit) or -32700, nothing else;
//   2. a returned value (other than the void value of blank text) has compact text that parses
//      back to the same value: the same structure, member order, strings, integers and booleans,
//      and doubles within 1e-14 relative. JUCE's writer keeps only 16 significant digits in some
//      ranges (6e-4 is written 0.0005999999999999999) and writes infinities as null, so the text
//      of a double is not always stable across a second round.

#include "../McpCore/src/JsonInternal.h"

#include <algorithm>
#include <cmath>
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

    bool sameDouble (double written, const juce::var& readBack)
    {
        if (! std::isfinite (written))
            return readBack.isVoid();

        const auto back = (double) readBack;
        return readBack.isDouble() && std::abs (back - written) <= 1.0e-14 * std::max (std::abs (written), 1.0e-300);
    }

    bool sameValue (const juce::var& written, const juce::var& readBack)
    {
        if (written.isDouble())
            return sameDouble ((double) written, readBack);

        if (const auto* items = written.getArray())
        {
            const auto* itemsBack = readBack.getArray();

            if (itemsBack == nullptr || itemsBack->size() != items->size())
                return false;

            for (int i = 0; i < items->size(); ++i)
                if (! sameValue (items->getReference (i), itemsBack->getReference (i)))
                    return false;

            return true;
        }

        if (auto* object = written.getDynamicObject())
        {
            auto* objectBack = readBack.getDynamicObject();

            if (objectBack == nullptr)
                return false;

            const auto& members = object->getProperties();
            const auto& membersBack = objectBack->getProperties();

            if (membersBack.size() != members.size())
                return false;

            for (int i = 0; i < members.size(); ++i)
                if (members.getName (i) != membersBack.getName (i) || ! sameValue (members.getValueAt (i), membersBack.getValueAt (i)))
                    return false;

            return true;
        }

        return toCompactJson (written) == toCompactJson (readBack);
    }

    void checkRoundTrip (const juce::var& value)
    {
        if (value.isVoid())
            return;

        const auto text = toCompactJson (value);
        juce::var again;

        // Compact text may outgrow the payload limit (escapes), so the round trip skips that limit;
        // everything else parseBounded does to text applies.
        try
        {
            again = detail::parseWithinNesting (text);
        }
        catch (const Error&)
        {
            std::abort();
        }

        if (! sameValue (value, again))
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
