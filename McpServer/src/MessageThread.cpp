// Running a tool handler's work on the JUCE message thread while the handler's call waits,
// cancellable until the message thread takes the work up.

#include "LookBriefly.h"

#include <McpServer.h>

#include <juce_events/juce_events.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

namespace varnock::mcp
{
namespace
{
    /** How long the caller sleeps between looks at its context. The cancellation flag is set
        without a notification, so this bounds how late a cancellation is noticed. */
    constexpr std::chrono::milliseconds contextCheckInterval { 10 };

    /** What the waiting caller and the message thread know of one piece of work. The lock
        guards `stage` and `failure` only; work runs without it. */
    class Handoff
    {
    public:
        /** Refers to the caller's work, which is touched only while the caller waits. */
        explicit Handoff (std::function<void()>& workIn) : work (workIn) {}

        /** On the message thread: runs the work unless the caller has given up on it. */
        void run()
        {
            if (! begin())
                return;

            std::exception_ptr thrown;

            try
            {
                work();
            }
            catch (...)
            {
                thrown = std::current_exception();
            }

            finish (std::move (thrown));
        }

        /** The message that carried the work is being deleted: work it has not run never runs. */
        void discardIfQueued()
        {
            {
                const std::lock_guard<std::mutex> lock (mutex);

                if (stage != Stage::queued)
                    return;

                settle (Stage::discarded);
            }

            changed.notify_all();
        }

        /** On the caller's thread: waits for the work's outcome and reports it, or gives up
            with what Context::check throws while the work is still queued. */
        void await (const Context& context)
        {
            // The message thread takes up most work at once: a look spares a sleep and a wake-up.
            lookBriefly ([this] { return settled.load (std::memory_order_acquire); });
            std::unique_lock<std::mutex> lock (mutex);

            while (stage == Stage::queued || stage == Stage::running)
            {
                if (stage == Stage::queued)
                    abandonIfGivenUp (context);

                changed.wait_for (lock, contextCheckInterval);
            }

            if (stage == Stage::discarded)
                throw Error (codes::internalError, "Message thread unavailable", {});

            // Taken out, so that the exception is destroyed on this thread, which catches it.
            if (auto thrown = std::exchange (failure, nullptr))
                std::rethrow_exception (thrown);
        }

    private:
        enum class Stage { queued, running, finished, abandoned, discarded };

        /** Called with the lock held, as the stage becomes finished or discarded. */
        void settle (Stage outcome)
        {
            stage = outcome;
            settled.store (true, std::memory_order_release);
        }

        bool begin()
        {
            const std::lock_guard<std::mutex> lock (mutex);

            if (stage != Stage::queued)
                return false;

            stage = Stage::running;
            return true;
        }

        void finish (std::exception_ptr thrown)
        {
            {
                const std::lock_guard<std::mutex> lock (mutex);
                failure = std::move (thrown);
                settle (Stage::finished);
            }

            changed.notify_all();
        }

        /** Called with the lock held; once abandoned, begin() refuses the work. */
        void abandonIfGivenUp (const Context& context)
        {
            try
            {
                context.check();
            }
            catch (...)
            {
                stage = Stage::abandoned;
                throw;
            }
        }

        std::function<void()>& work;
        std::mutex mutex;
        std::condition_variable changed;
        Stage stage = Stage::queued;
        std::exception_ptr failure;
        std::atomic<bool> settled { false };   // the stage is finished or discarded: lets the caller look without the lock
    };

    /** Carries a handoff to the message thread. JUCE deletes a message it cannot queue (no
        message manager, or one whose loop has been told to stop) and the messages still
        queued when the message manager is deleted: in every such case the work has not run,
        and the destructor tells the caller so. */
    class Delivery : public juce::CallbackMessage
    {
    public:
        explicit Delivery (std::shared_ptr<Handoff> handoffIn) : handoff (std::move (handoffIn)) {}

        ~Delivery() override
        {
            handoff->discardIfQueued();
        }

        void messageCallback() override
        {
            handoff->run();
        }

    private:
        std::shared_ptr<Handoff> handoff;
    };
}

void runOnMessageThread (Context& context, std::function<void()> work)
{
    context.check();

    if (juce::MessageManager::existsAndIsCurrentThread())
    {
        work();
        return;
    }

    auto handoff = std::make_shared<Handoff> (work);

    // A refused post is reported through the message's destructor, like every other way in
    // which queued work can be lost.
    (new Delivery (handoff))->post();

    handoff->await (context);
}
}
