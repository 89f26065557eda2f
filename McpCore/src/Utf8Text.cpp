// The one way that bytes from outside the process become a String.

#include <McpCore.h>

#include <cstdlib>
#include <memory>
#include <unistd.h>
#include <utility>

namespace varnock::mcp
{

std::optional<juce::String> strictUtf8Text (std::string_view bytes)
{
    if (bytes.find ('\0') != std::string_view::npos || ! isWellFormedUtf8 (bytes))
        return std::nullopt;

    // Not from an empty range: JUCE reads the first byte to see whether the text is empty.
    if (bytes.empty())
        return juce::String();

    return juce::String (juce::CharPointer_UTF8 (bytes.data()), juce::CharPointer_UTF8 (bytes.data() + bytes.size()));
}

juce::String jsonTextOf (std::string_view bytes)
{
    auto text = strictUtf8Text (bytes);

    if (! text.has_value())
        throw Error (codes::parseError, "Parse error", {});

    return std::move (*text);
}

std::optional<juce::File> absoluteFile (const juce::String& path)
{
    if (path.startsWithChar ('/'))
        return juce::File (path);

    // getcwd allocates a buffer of the size needed when given none.
    const std::unique_ptr<char, decltype (&std::free)> directory (::getcwd (nullptr, 0), &std::free);

    if (directory == nullptr)
        return std::nullopt;

    const auto text = strictUtf8Text (directory.get());

    if (! text.has_value())
        return std::nullopt;

    // After "./", which it drops, getChildFile no longer takes a leading ~ for the home directory.
    return juce::File (*text).getChildFile ("./" + path);
}

} // namespace varnock::mcp
