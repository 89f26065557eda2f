// Random tokens: bearer credentials, session identifiers, temporary file names.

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

} // namespace varnock::mcp
