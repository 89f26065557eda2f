// Random tokens (bearer credentials, session identifiers, temporary file names) and text digests.

#include <McpCore.h>

#include <random>

namespace varnock::mcp
{

juce::String secureToken()
{
    constexpr int tokenBytes = 32;

    // Opened per call and closed on return: nothing is kept between tokens.
    std::random_device device ("default");
    juce::uint8 bytes[tokenBytes];

    for (auto& byte : bytes)
        byte = (juce::uint8) (device() & 0xff);

    return juce::String::toHexString (bytes, tokenBytes, 0);
}

juce::String fingerprint (const juce::String& text)
{
    return juce::SHA256 (text.toUTF8()).toHexString();
}

} // namespace varnock::mcp
