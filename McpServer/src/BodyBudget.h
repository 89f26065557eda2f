// The bytes of large request bodies that each credential has in the server at once, read or
// waiting for their calls to end: what bounds the memory one client's floods of large bodies
// take, however many connections it opens.

#pragma once

#include <juce_core/juce_core.h>

#include <unordered_map>
#include <utility>

namespace varnock::mcp
{
class BodyBudget
{
public:
    /** Bodies of this size or smaller are not counted: a head's worth, what a connection
        buffers anyway. */
    static constexpr size_t uncountedBytes = 64 * 1024 + 4;

    explicit BodyBudget (size_t bytesPerCredentialIn) : bytesPerCredential (bytesPerCredentialIn) {}

    /** Takes a whole body's bytes for the credential; false, taking nothing, when the
        credential's other bodies leave too little. A credential with no body in the server
        may always take one, whatever its size. */
    bool take (const juce::String& credential, size_t bytes)
    {
        auto& held = heldBy[credential];

        if (held != 0 && held + bytes > bytesPerCredential)
            return false;

        held += bytes;
        return true;
    }

    /** Gives back what take() took. */
    void give (const juce::String& credential, size_t bytes)
    {
        const auto found = heldBy.find (credential);

        if (found == heldBy.end())
            return;

        if ((found->second -= bytes) == 0)
            heldBy.erase (found);

        givenBack = true;
    }

    /** True once after bytes have been given back, however: a body that waits may fit now. */
    bool takeGivenBack() { return std::exchange (givenBack, false); }

private:
    const size_t bytesPerCredential;
    std::unordered_map<juce::String, size_t> heldBy;
    bool givenBack = false;
};
}
