// The bytes of large request bodies that each credential has in the server at once, read or
// waiting for their calls to end: what bounds the memory one client's floods of large bodies
// take, however many connections it opens, on whichever event loops they live.

#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <mutex>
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

    /** Who waits for the budget, as a bit of a mask: the event loop that runs on this thread
        sets its own, so that bytes given back on one loop reach bodies waiting on another. */
    static inline thread_local uint32_t waiterOfThisThread = 0;

    /** `givenBackTo` is told, without the lock, the waiters of bodies that did not fit
        before bytes were given back; it may be empty. */
    explicit BodyBudget (size_t bytesPerCredentialIn, std::function<void (uint32_t waiters)> givenBackToIn = {})
        : bytesPerCredential (bytesPerCredentialIn), givenBackTo (std::move (givenBackToIn))
    {
    }

    /** Takes a whole body's bytes for the credential; false, taking nothing, when the
        credential's other bodies leave too little. A credential with no body in the server
        may always take one, whatever its size. */
    bool take (const juce::String& credential, size_t bytes)
    {
        const std::lock_guard<std::mutex> guard (lock);
        auto& held = heldBy[credential];

        if (held != 0 && held + bytes > bytesPerCredential)
        {
            waiters |= waiterOfThisThread;
            return false;
        }

        held += bytes;
        return true;
    }

    /** Gives back what take() took. */
    void give (const juce::String& credential, size_t bytes)
    {
        uint32_t toTell = 0;
        {
            const std::lock_guard<std::mutex> guard (lock);
            const auto found = heldBy.find (credential);

            if (found == heldBy.end())
                return;

            if ((found->second -= bytes) == 0)
                heldBy.erase (found);

            toTell = std::exchange (waiters, 0);
        }

        if (toTell != 0 && givenBackTo)
            givenBackTo (toTell);
    }

private:
    const size_t bytesPerCredential;
    const std::function<void (uint32_t)> givenBackTo;
    std::mutex lock;                                   // guards the members below
    std::unordered_map<juce::String, size_t> heldBy;
    uint32_t waiters = 0;
};
}
