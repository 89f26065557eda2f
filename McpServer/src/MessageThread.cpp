// Running a tool handler's work on the JUCE message thread while the handler's call waits,
// cancellable until the message thread takes the work up; the credentials take turns.

#include "MessageThread.h"
#include "FairQueues.h"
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

        /** A message was deleted before it ran: work that has not run never runs. */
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

    /** The work that waits for the message thread, queued under its caller's credential. One
        message is posted for each work, and the message thread, whichever of them it handles,
        takes the next work in turn: a credential's work waits behind the work that runs and
        at most one work of each other credential, never behind another credential's whole
        queue. Never destroyed, as JUCE may delete queued messages after static objects are. */
    class PendingWork
    {
    public:
        static PendingWork& instance()
        {
            static auto* const pending = new PendingWork();
            return *pending;
        }

        void add (const juce::String& credential, std::shared_ptr<Handoff> handoff)
        {
            const std::lock_guard<std::mutex> guard (lock);
            queues.add (credential, std::move (handoff));
        }

        /** On the message thread, for one message: the next work in turn runs, unless its
            caller has given up on it. */
        void runNext()
        {
            auto [credential, handoff] = takeNext();

            if (handoff == nullptr)
                return;

            handoff->run();

            const std::lock_guard<std::mutex> guard (lock);
            queues.done (credential);
        }

        /** For a message deleted before it ran: the work that posted it, if it still waits,
            else the next in turn, never runs. Each message thus disposes of one work. */
        void discardOne (const juce::String& credential, const std::shared_ptr<Handoff>& own)
        {
            std::shared_ptr<Handoff> discarded;
            {
                const std::lock_guard<std::mutex> guard (lock);

                if (queues.remove (credential, own))
                {
                    discarded = own;
                }
                else if (queues.waiting() > 0)
                {
                    auto [itsCredential, next] = queues.take();
                    queues.done (itsCredential);
                    discarded = std::move (next);
                }
            }

            if (discarded != nullptr)
                discarded->discardIfQueued();
        }

        size_t waiting()
        {
            const std::lock_guard<std::mutex> guard (lock);
            return queues.waiting();
        }

    private:
        PendingWork() = default;

        std::pair<juce::String, std::shared_ptr<Handoff>> takeNext()
        {
            const std::lock_guard<std::mutex> guard (lock);
            return queues.waiting() > 0 ? queues.take() : std::pair<juce::String, std::shared_ptr<Handoff>>();
        }

        std::mutex lock;

        // One work of a credential runs at a time, so a credential that comes while another's
        // work runs goes before that one's next.
        FairQueues<std::shared_ptr<Handoff>> queues { 1 };   // guarded by lock
    };

    /** Asks the message thread for one work of PendingWork. JUCE deletes a message it cannot
        queue (no message manager, or one whose loop has been told to stop) and the messages
        still queued when the message manager is deleted: in every such case the message
        discards a work that has not run, and that work's caller is told so. */
    class Delivery : public juce::CallbackMessage
    {
    public:
        Delivery (juce::String credentialIn, std::shared_ptr<Handoff> ownIn)
            : credential (std::move (credentialIn)), own (std::move (ownIn))
        {
        }

        ~Delivery() override
        {
            if (! delivered)
                PendingWork::instance().discardOne (credential, own);
        }

        void messageCallback() override
        {
            delivered = true;
            PendingWork::instance().runNext();
        }

    private:
        const juce::String credential;
        const std::shared_ptr<Handoff> own;   // the work that posted this message
        bool delivered = false;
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
    auto* delivery = new Delivery (context.grant.digest, handoff);
    PendingWork::instance().add (context.grant.digest, handoff);

    // A refused post is reported through the message's destructor, like every other way in
    // which queued work can be lost.
    delivery->post();

    handoff->await (context);
}

size_t worksWaitingForMessageThread()
{
    return PendingWork::instance().waiting();
}
}
