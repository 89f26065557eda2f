// The example host's watch over calls that run on their connections' own threads: one thread
// for the whole endpoint switches a call that runs long to an event stream and cancels a call
// whose client hung up, so that a call which finishes in time costs no other thread any work.

#pragma once

#include "HttpConnection.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace varnock::host
{
    class CallWatcher
    {
        struct Watched;   // one call as the watcher sees it

    public:
        /** Calls still running after `switchAfterMsIn` are switched to an event stream, which
            then gets a keep-alive comment every `keepAliveMsIn`. */
        CallWatcher (int switchAfterMsIn, int keepAliveMsIn, const std::atomic<bool>& stoppingIn);
        ~CallWatcher();

        CallWatcher (const CallWatcher&) = delete;
        CallWatcher& operator= (const CallWatcher&) = delete;

        /** The watch over one call, from its dispatch until its answer is written. While it
            lasts, the watcher sets `cancelled` when the client hangs up, when a write fails or
            when the host stops, and (when `mayStream`) writes the head of an event stream once
            the call has run long, then keep-alive comments. */
        class Watch
        {
        public:
            Watch (CallWatcher& watcherIn, Connection& connection, std::atomic<bool>& cancelled, bool mayStream);
            ~Watch();

            Watch (const Watch&) = delete;
            Watch& operator= (const Watch&) = delete;

            /** Takes the connection back from the watcher, waiting for a write under way to
                finish; the watcher leaves the connection alone from here on. True when the
                answer was switched to an event stream (its head is on the wire). */
            bool end();

        private:
            CallWatcher& watcher;
            std::shared_ptr<Watched> watched;   // shared with the watcher's round under way
        };

    private:
        void add (const std::shared_ptr<Watched>& watched);
        void remove (const std::shared_ptr<Watched>& watched);
        void watchWhileRunning();
        std::vector<std::shared_ptr<Watched>> awaitNextRound (std::unique_lock<std::mutex>& guard);
        void lookAfter (Watched& watched);

        const int switchAfterMs;
        const int keepAliveMs;
        const std::atomic<bool>& stopping;

        std::mutex lock;
        std::condition_variable wakeUp;
        std::vector<std::shared_ptr<Watched>> watching;   // guarded by lock
        bool asleep = false;                              // waiting for a first call; guarded by lock
        bool ending = false;                              // guarded by lock
        std::thread thread;                               // declared last: started once the rest exists
    };
}
