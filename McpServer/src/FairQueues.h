// Work queued under keys (the credentials of the server's clients) and taken one key after
// another, so that one client's backlog never holds up another client's work.

#pragma once

#include <juce_core/juce_core.h>

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <utility>

namespace varnock::mcp
{
    /** Items queued under keys. Each key's items are taken in the order given; the keys take
        turns, one item each, in the order in which they came to have an item that may be
        taken. A key may have at most `maxTakenPerKey` items taken and not yet given back
        with done(): a key that has reached it stays out of turn until one comes back, so a
        key that arrives meanwhile goes first. A key is forgotten once it has no item left.

        Not locked: its owner guards it.
    */
    template <typename Item>
    class FairQueues
    {
    public:
        explicit FairQueues (size_t maxTakenPerKeyIn) : maxTakenPerKey (std::max<size_t> (1, maxTakenPerKeyIn)) {}

        /** How many items may be taken now, over all keys. */
        size_t takeable() const noexcept { return takeableCount; }

        /** How many items wait to be taken, over all keys. */
        size_t waiting() const noexcept { return waitingCount; }

        /** How many of the key's items wait beyond its share: for one of its taken items to
            come back, not merely for a taker. */
        size_t waitingBeyondShare (const juce::String& key) const
        {
            const auto found = queues.find (key);
            return found == queues.end() ? 0 : found->second.waiting.size() - takeableIn (found->second);
        }

        void add (const juce::String& key, Item item)
        {
            auto& entry = *queues.try_emplace (key).first;
            const auto before = takeableIn (entry.second);
            entry.second.waiting.push_back (std::move (item));
            ++waitingCount;
            settle (entry, before);
        }

        /** Takes the next key's first item, the key's turn going to the back. Needs waiting() > 0.
            When no item may be taken (every key with items has its share out), it takes the
            first item of some key beyond its share: for a taker that must take one. */
        std::pair<juce::String, Item> take()
        {
            auto& entry = turns.empty() ? anyWithItems() : *turns.front();
            auto& queue = entry.second;
            const auto before = takeableIn (queue);

            if (before > 0)
                turns.pop_front();

            auto item = std::move (queue.waiting.front());
            queue.waiting.pop_front();
            --waitingCount;
            ++queue.taken;

            const auto now = takeableIn (queue);
            takeableCount = takeableCount - before + now;

            if (now > 0)
                turns.push_back (&entry);

            return { entry.first, std::move (item) };
        }

        /** Gives back an item of the key that take() gave out. */
        void done (const juce::String& key)
        {
            auto& entry = *queues.find (key);
            const auto before = takeableIn (entry.second);
            --entry.second.taken;
            settle (entry, before);
        }

        /** Removes the key's item that equals `item` while it waits; false when none does. */
        bool remove (const juce::String& key, const Item& item)
        {
            const auto found = queues.find (key);

            if (found == queues.end())
                return false;

            auto& waitingItems = found->second.waiting;
            const auto position = std::find (waitingItems.begin(), waitingItems.end(), item);

            if (position == waitingItems.end())
                return false;

            const auto before = takeableIn (found->second);
            waitingItems.erase (position);
            --waitingCount;
            settle (*found, before);
            return true;
        }

    private:
        struct Queue
        {
            std::deque<Item> waiting;
            size_t taken = 0;
        };

        using Queues = std::unordered_map<juce::String, Queue>;
        using Entry = typename Queues::value_type;

        size_t takeableIn (const Queue& queue) const
        {
            return queue.taken >= maxTakenPerKey ? 0 : std::min (queue.waiting.size(), maxTakenPerKey - queue.taken);
        }

        /** After a change to the entry's queue: keeps the count and the turns in step with it,
            and forgets a key left without items. */
        void settle (Entry& entry, size_t takeableBefore)
        {
            const auto now = takeableIn (entry.second);
            takeableCount = takeableCount - takeableBefore + now;

            if (takeableBefore == 0 && now > 0)
                turns.push_back (&entry);
            else if (takeableBefore > 0 && now == 0)
                turns.erase (std::find (turns.begin(), turns.end(), &entry));

            if (entry.second.waiting.empty() && entry.second.taken == 0)
                queues.erase (queues.find (entry.first));
        }

        Entry& anyWithItems()
        {
            return *std::find_if (queues.begin(), queues.end(), [] (const Entry& entry) { return ! entry.second.waiting.empty(); });
        }

        const size_t maxTakenPerKey;
        Queues queues;
        std::deque<Entry*> turns;   // the keys with an item that may be taken, in turn order; elements of an unordered_map keep their address
        size_t takeableCount = 0;
        size_t waitingCount = 0;
    };
}
