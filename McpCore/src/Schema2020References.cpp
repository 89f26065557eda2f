// What the $id and $ref values of a JSON Schema 2020-12 document name: URIs resolved
// against the base around them, fragments percent-decoded, and JSON pointers followed into
// the document.

#include "Schema2020Internal.h"

#include <string_view>

namespace varnock::mcp::detail::schema2020
{

namespace
{
    bool hasScheme (const juce::String& uri)
    {
        const auto colon = uri.indexOfChar (':');
        return colon > 0 && uri.substring (0, colon).containsOnly ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.")
            && juce::CharacterFunctions::isLetter (uri[0]);
    }

    juce::String withoutDotSegments (const juce::String& path)
    {
        juce::StringArray kept;
        auto segments = juce::StringArray::fromTokens (path, "/", "");

        for (int i = 0; i < segments.size(); ++i)
        {
            const auto& segment = segments[i];
            const auto isLast = i == segments.size() - 1;

            if (segment == "..")
            {
                if (kept.size() > 1)
                    kept.remove (kept.size() - 1);

                if (isLast)
                    kept.add ({});
            }
            else if (segment == ".")
            {
                if (isLast)
                    kept.add ({});
            }
            else
            {
                kept.add (segment);
            }
        }

        return kept.joinIntoString ("/");
    }
}

juce::String resolveUri (const juce::String& reference, const juce::String& base)
{
    if (reference.isEmpty())
        return base;

    if (hasScheme (reference) || base.isEmpty())
        return reference;

    const auto scheme = base.upToFirstOccurrenceOf (":", true, false);

    if (reference.startsWith ("//"))
        return scheme + reference;

    const auto rest = base.fromFirstOccurrenceOf (":", false, false);
    const auto authority = rest.startsWith ("//") ? "//" + rest.substring (2).upToFirstOccurrenceOf ("/", false, false)
                                                  : juce::String();
    const auto path = rest.substring (authority.length()).upToFirstOccurrenceOf ("?", false, false);

    if (reference.startsWith ("?"))
        return scheme + authority + path + reference;

    if (reference.startsWith ("/"))
        return scheme + authority + withoutDotSegments (reference);

    const auto directory = path.containsChar ('/') ? path.upToLastOccurrenceOf ("/", true, false)
                                                   : juce::String (authority.isEmpty() ? "" : "/");
    return scheme + authority + withoutDotSegments (directory + reference);
}

std::optional<juce::String> percentDecoded (const juce::String& text)
{
    juce::MemoryOutputStream bytes;

    const auto length = text.length();

    for (int i = 0; i < length; ++i)
    {
        const auto high = i + 1 < length ? juce::CharacterFunctions::getHexDigitValue (text[i + 1]) : -1;
        const auto low = i + 2 < length ? juce::CharacterFunctions::getHexDigitValue (text[i + 2]) : -1;

        if (text[i] == '%' && high >= 0 && low >= 0)
        {
            bytes.writeByte ((char) (high * 16 + low));
            i += 2;
        }
        else
        {
            bytes << juce::String::charToString (text[i]);
        }
    }

    const std::string_view utf8 (static_cast<const char*> (bytes.getData()), bytes.getDataSize());

    if (! isWellFormedUtf8 (utf8))
        return std::nullopt;

    return juce::String::fromUTF8 (utf8.data(), (int) utf8.size());
}

const juce::var* pointedTo (const juce::var& document, const juce::String& pointer)
{
    const auto* here = &document;
    auto tokens = juce::StringArray::fromTokens (pointer.substring (1), "/", "");

    for (auto token : tokens)
    {
        token = token.replace ("~1", "/").replace ("~0", "~");

        if (const auto* elements = here->getArray())
        {
            const auto isIndex = token.isNotEmpty() && token.containsOnly ("0123456789")
                              && (token == "0" || ! token.startsWith ("0")) && token.length() < 10;

            if (! isIndex || token.getIntValue() >= elements->size())
                return nullptr;

            here = &elements->getReference (token.getIntValue());
        }
        else if (auto* members = objectOf (*here))
        {
            here = nullptr;

            for (const auto& member : members->getProperties())
                if (member.name.toString() == token)
                    here = &member.value;

            if (here == nullptr)
                return nullptr;
        }
        else
        {
            return nullptr;
        }
    }

    return here;
}

} // namespace varnock::mcp::detail::schema2020
