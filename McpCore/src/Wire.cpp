// The Mcp-Name wrapper, which the bridge writes and the stateless mode reads.

#include <McpCore.h>

#include <cstring>
#include <utility>

namespace varnock::mcp::wire
{

namespace
{
    bool isWrapped (const juce::String& value)
    {
        return value.startsWith (encodedNamePrefix) && value.endsWith (encodedNameSuffix);
    }

    // Accepts 0x20 to 0x7e, so a tab, DEL or é fails; empty text passes.
    bool isPrintableAscii (const juce::String& text)
    {
        for (auto c = text.getCharPointer(); ! c.isEmpty(); ++c)
            if (*c < 0x20 || *c > 0x7e)
                return false;

        return true;
    }

    /** The text of the Base64 between the prefix and the suffix. */
    juce::String unwrapped (const juce::String& encoded)
    {
        juce::MemoryOutputStream decoded;

        // Bad Base64 and decoded bytes that hold a NUL or malformed UTF-8 both fall through to the
        // one throw below.
        if (juce::Base64::convertFromBase64 (decoded, encoded))
            if (auto text = strictUtf8Text ({ static_cast<const char*> (decoded.getData()), decoded.getDataSize() }))
                return std::move (*text);

        throw Error (codes::requestNameMismatch, "Malformed request name header", {});
    }
}

juce::String encodeName (const juce::String& name)
{
    // A plain name that already looks wrapped is wrapped once more, so that decodeName gives back
    // the name itself and not what its middle decodes to.
    if (name == name.trim() && ! isWrapped (name) && isPrintableAscii (name))
        return name;

    // The byte count leaves out the terminating NUL, which strictUtf8Text would refuse on
    // decoding.
    return encodedNamePrefix + juce::Base64::toBase64 (name.toRawUTF8(), name.getNumBytesAsUTF8()) + encodedNameSuffix;
}

// Matches methods exactly, case included; the result is a string literal, or null for every other
// method, so test it before use.
const char* namedBy (const juce::String& method)
{
    if (method == "tools/call" || method == "prompts/get")
        return "name";

    if (method == "resources/read")
        return "uri";

    if (method == "tasks/get" || method == "tasks/update" || method == "tasks/cancel")
        return "taskId";

    return nullptr;
}

juce::String decodeName (const juce::String& value)
{
    const auto prefixLength = (int) std::strlen (encodedNamePrefix);
    const auto suffixLength = (int) std::strlen (encodedNameSuffix);

    // In a value shorter than both markers together they would overlap, leaving no Base64 between
    // them, so it counts as a plain name.
    if (! isWrapped (value) || value.length() < prefixLength + suffixLength)
        return value;

    return unwrapped (value.substring (prefixLength, value.length() - suffixLength));
}

} // namespace varnock::mcp::wire
