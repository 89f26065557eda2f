// Looking for an event for a few microseconds before sleeping until it comes.
//
// Under load the server's threads hand work to each other every few microseconds. A thread
// that sleeps must be woken for the next piece, which costs the waker a system call and the
// sleeper a switch back in (in a virtual machine, an interrupt between processors too): far
// more than the work of a small call. A thread that has just finished its part therefore looks
// for the next event for a moment first; an idle server loses at most that moment per event.

#pragma once

#include <chrono>
#include <thread>

namespace varnock::mcp
{
    /** Asks `happened` again and again until it says so, for at most 200 microseconds,
        giving up the processor between looks to any thread that needs it; true once it did. */
    template <typename Condition>
    bool lookBriefly (Condition happened)
    {
        constexpr auto lookingTime = std::chrono::microseconds (200);
        const auto until = std::chrono::steady_clock::now() + lookingTime;

        while (! happened())
        {
            if (std::chrono::steady_clock::now() >= until)
                return false;

            std::this_thread::yield();
        }

        return true;
    }
}
