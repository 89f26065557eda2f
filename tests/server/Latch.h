// A one-way gate for tests that hold threads of the server library at a known point.

#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace varnock::test
{
    /** Long enough for anything that must happen to have happened, even under a sanitizer. */
    constexpr std::chrono::milliseconds generously { 30000 };

    /** Once opened it stays open. */
    class Latch
    {
    public:
        /** Notifies under the lock, so a waiter that owns the latch cannot destroy it first. */
        void open()
        {
            const std::lock_guard<std::mutex> lock (mutex);
            isOpen = true;
            opened.notify_all();
        }

        /** True once open; false when `limit` passed first. */
        bool waitFor (std::chrono::milliseconds limit = generously)
        {
            std::unique_lock<std::mutex> lock (mutex);
            return opened.wait_for (lock, limit, [this] { return isOpen; });
        }

    private:
        std::mutex mutex;
        std::condition_variable opened;
        bool isOpen = false;
    };
}
