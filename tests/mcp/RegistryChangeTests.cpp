// The registry changed while it is served: tool calls, paging walks and resource reads on
// several threads while another adds, replaces and removes entries. A call runs whole the entry
// it found or is refused as an unknown tool; once a removal or replacement has returned, the
// old handler begins no call; a walk through the pages repeats no key and skips none that stayed;
// each change reaches the listeners once, and none reaches a listener after removeListener has
// returned; an entry is freed once neither the registry nor a running call holds it.

#include <McpCore.h>
#include <ErrorOutcome.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace varnock::mcp;
using varnock::test::outcomeOf;

namespace
{
    /** Far longer than any wait here should take; a wait that runs out fails its test. */
    constexpr auto generousBound = std::chrono::seconds (30);

    /** A one-way gate that a thread waits at until another opens it. */
    class Gate
    {
    public:
        // The flag is set under the mutex, so a waiter cannot find it false and then miss the
        // wake-up before it sleeps. The gate never closes again; a test that needs a second wait
        // makes a second gate.
        void open()
        {
            const std::lock_guard<std::mutex> guard (lock);
            isOpen = true;
            opened.notify_all();
        }

        /** True once open; false when the generous bound passed first. */
        bool waitOpen()
        {
            std::unique_lock<std::mutex> guard (lock);
            // The predicate covers both a gate opened before anyone waited, which returns at once,
            // and a spurious wake-up, which goes back to waiting for what is left of the bound.
            return opened.wait_for (guard, generousBound, [this] { return isOpen; });
        }

    private:
        std::mutex lock;
        std::condition_variable opened;
        bool isOpen = false;     // guarded by lock
    };

    /** Waits, yielding, until the condition holds; false when the generous bound passed first. */
    template <typename Condition>
    bool eventually (Condition condition)
    {
        // The steady clock is used because a change to the wall clock during a run would shorten
        // or stretch the bound.
        const auto until = std::chrono::steady_clock::now() + generousBound;

        while (! condition())
        {
            // The deadline is looked at after the condition has failed, so a condition that
            // already holds succeeds whatever the time.
            if (std::chrono::steady_clock::now() > until)
                return false;

            std::this_thread::yield();
        }

        return true;
    }

    /** What threads found wrong, read once they have ended. */
    class Faults
    {
    public:
        // Callable from several threads at once. It keeps the first twenty faults and drops the
        // rest, so a fault that recurs on each pass of a loop cannot flood the report.
        void note (const std::string& fault)
        {
            const std::lock_guard<std::mutex> guard (lock);

            if (noted.size() < 20)
                noted.push_back (fault);
        }

        // Returns a copy made under the lock, which stays valid whatever is noted afterwards.
        std::vector<std::string> all()
        {
            const std::lock_guard<std::mutex> guard (lock);
            return noted;
        }

    private:
        std::mutex lock;
        std::vector<std::string> noted;     // guarded by lock
    };

    /** A context of its own for each calling thread: a context serves one call at a time. */
    struct Caller
    {
        Caller() { context.grant.access = Access::full; }

        // Declared before the context because members are initialised in declaration order and the
        // context's initialiser uses this one.
        std::atomic<bool> cancelled { false };
        Context context { cancelled, std::numeric_limits<double>::infinity() };
    };

    // Fills in what a test seldom cares about, with an open input schema and an output schema for
    // any value, so that a test overrides just the field it is about. The overload below adds a
    // handler that returns true, for tests where the tool's presence is what matters.
    Operation tool (const juce::String& name, std::function<juce::var (const juce::var&, Context&)> handler)
    {
        Operation operation;
        operation.name = name;
        operation.description = "about " + name;
        operation.inputSchema = openObjectSchema();
        operation.outputSchema = anySchema();
        operation.handler = std::move (handler);
        return operation;
    }

    Operation tool (const juce::String& name)
    {
        return tool (name, [] (const juce::var&, Context&) { return juce::var (true); });
    }

    Resource resource (const juce::String& uri, std::function<juce::var (Context&)> reader)
    {
        return { uri, "name of " + uri, "about " + uri, std::move (reader) };
    }

    // The reader captures `held`, so the pointer lives as long as some copy of the reader does. A
    // weak pointer to it then tells whether the entry has been freed. The default is an empty
    // pointer, which tracks nothing.
    ResourceTemplate resourceTemplate (const juce::String& uriTemplate, std::shared_ptr<void> held = {})
    {
        return { uriTemplate, "name", "about", [held] (const juce::String& value, Context&) { return juce::var (value); } };
    }

    // As with the template, `held` lives in the callback, here the getter, and goes when its last
    // copy goes.
    Prompt prompt (const juce::String& name, std::shared_ptr<void> held = {})
    {
        Prompt made { name, "about " + name, "text" };
        made.getter = [held] (const std::map<juce::String, juce::String>&, Context&) { return PromptResult { "made", {} }; };
        return made;
    }

    // An object with no use but its lifetime: a test puts it inside an entry and watches it
    // through a weak pointer. The shared pointer to void still deletes it as an int, since the
    // deleter is fixed when it is made.
    std::shared_ptr<void> sentinel()
    {
        return std::make_shared<int> (0);
    }
}

//==============================================================================
// Calls, walks and reads on many threads while one thread churns tools and resources

namespace
{
    constexpr int keyCount = 240;           // even keys are never touched; odd ones churn
    constexpr int changeCount = 1200;       // tools and resources in turn
    // An upper bound for the arrays in Incarnations: one number for each tool and each resource at
    // the start, at most one for each change, and one for the unused number 0. That is 2 * 240 +
    // 1200 + 1 = 1681. A removal takes no number, so a run stays below it.
    constexpr int incarnationCount = 2 * keyCount + changeCount + 1;
    constexpr int pageBound = 10;           // far more pages than the keys can fill

    bool isStable (int key)             { return key % 2 == 0; }
    // Padding to three digits makes string order agree with key order: "tool-009" sorts before
    // "tool-010", while unpadded "tool-10" would sort before "tool-9". It suffices while keyCount
    // is at most 1000.
    juce::String toolName (int key)     { return "tool-" + juce::String (key).paddedLeft ('0', 3); }
    juce::String resourceUri (int key)  { return "res://items/" + juce::String (key).paddedLeft ('0', 3); }

    /** What a call's validator saw, for the handler that runs next on the same thread. */
    thread_local int validatedIncarnation = -1;
    // Taken in the validator, not in the handler: a removal that returns after the validator
    // looked may still be overtaken by a handler that had properly begun, so it must not count as
    // a fault.
    thread_local bool retiredBeforeValidation = false;

    /** Each version of an entry is an incarnation, numbered once and never reused: its key,
        whether its removal or replacement has returned, and what its handler or reader holds. */
    class Incarnations
    {
    public:
        // The elements get explicit values before any thread reads them. The key -1 matches no
        // real key, so a number not yet handed out belongs to nothing.
        Incarnations()
        {
            for (int i = 0; i < incarnationCount; ++i)
            {
                keys[i].store (-1);
                retired[i].store (false);
            }
        }

        /** Called only by the churning thread (and before the others start). */
        int begin (int key, std::shared_ptr<void> held)
        {
            // A plain int suffices because one thread hands out the numbers. The keys are atomic,
            // since callers look them up in belongsTo while new numbers are being handed out.
            const auto incarnation = next++;
            keys[incarnation].store (key);
            // Stored as a weak pointer, so this bookkeeping does not itself keep an entry alive
            // and spoil the count in stillHeld.
            freed[incarnation] = held;
            return incarnation;
        }

        // To be called after the registry's removal or replacement has returned, never before. A
        // true flag therefore proves that the change was complete, while a false one proves
        // nothing.
        void retire (int incarnation)               { retired[incarnation].store (true); }
        bool hasRetired (int incarnation) const     { return retired[incarnation].load(); }
        bool belongsTo (int incarnation, int key) const
        {
            // The range check comes first because the number is read from a result and may be
            // anything. A result without the property converts to 0, which is refused here instead
            // of being used as an index.
            return incarnation > 0 && incarnation < incarnationCount && keys[incarnation].load() == key;
        }

        /** Only once the threads have ended. */
        int stillHeld() const
        {
            // Reads the weak pointers and `next` without a lock, which is why the threads that
            // could still run or release an entry must have been joined.
            int held = 0;

            for (int i = 1; i < next; ++i)
                held += freed[i].expired() ? 0 : 1;

            return held;
        }

        Faults faults;
        std::atomic<long> handlerEntries { 0 };

    private:
        std::atomic<int> keys[incarnationCount];
        std::atomic<bool> retired[incarnationCount];
        std::weak_ptr<void> freed[incarnationCount];
        int next = 1;
    };

    /** A tool whose validator, handler and output schema all name its incarnation, so a call
        that mixed two versions would show it. Its validator runs after the call found it and
        before the registry's last look: if the incarnation's removal had returned by then, the
        handler must never begin. */
    Operation churnedTool (int key, int incarnation, Incarnations& incarnations, std::shared_ptr<void> held)
    {
        // The handler owns `held`, so the sentinel's life follows the handler's. The bookkeeping
        // is captured by reference and has to outlive every call.
        auto operation = tool (toolName (key), [&incarnations, incarnation, held] (const juce::var&, Context&)
        {
            if (retiredBeforeValidation)
                incarnations.faults.note ("incarnation " + std::to_string (incarnation) + " began after its removal had returned");

            // Catches a validator from one version paired with a handler from another. The
            // thread-local value works because both run on the calling thread, one after the
            // other.
            if (validatedIncarnation != incarnation)
                incarnations.faults.note ("incarnation " + std::to_string (incarnation) + " ran after the validator of "
                                          + std::to_string (validatedIncarnation));

            // Counted so that the test can show that handlers really ran; with every call refused,
            // the other checks on them would pass without testing anything.
            ++incarnations.handlerEntries;
            return object ({ { "incarnation", incarnation } });
        });

        operation.description = "incarnation " + juce::String (incarnation);
        // The enum admits this incarnation's number alone. A result of 7 fits the schema of
        // incarnation 7, but would not fit that of incarnation 9, whose enum is [9], so a result
        // checked against another version's schema shows up as a failed call.
        operation.outputSchema = schema (object ({ { "incarnation", object ({ { "type", "integer" }, { "enum", array ({ incarnation }) } }) } }),
                                         array ({ "incarnation" }));
        operation.validator = [&incarnations, incarnation] (const juce::var&, const Context&)
        {
            // Yielding between the find and the look widens the window in which a change lands.
            std::this_thread::yield();
            validatedIncarnation = incarnation;
            // Read after the yield, so a removal that returned during the yield is seen as well.
            // Reading it before would let that case go by unnoticed.
            retiredBeforeValidation = incarnations.hasRetired (incarnation);
        };
        return operation;
    }

    Resource churnedResource (int key, int incarnation, std::shared_ptr<void> held)
    {
        // The incarnation number goes out in the contents, where readEveryKey parses it back from
        // the text and compares it with the key it asked for.
        return resource (resourceUri (key), [incarnation, held] (Context&) { return object ({ { "incarnation", incarnation } }); });
    }

    /** Adds every key, then changes odd keys at random: adds the absent, and replaces or
        removes the present. Marks an incarnation retired once its removal or replacement has
        returned, and counts the changes of each list. */
    class Churner
    {
    public:
        // Runs before the other threads start, so that stable keys are present from their first
        // call. These adds are not in toolChanges or resourceChanges, although listeners already
        // registered do hear them.
        Churner (Registry& registryIn, Incarnations& incarnationsIn) : registry (registryIn), incarnations (incarnationsIn)
        {
            for (int key = 0; key < keyCount; ++key)
            {
                putTool (key, false);
                putResource (key, false);
            }
        }

        void run()
        {
            // A fixed seed gives the same sequence of changes on each run; what differs between
            // runs is how the threads interleave with it.
            std::minstd_rand random (20240611);

            for (int change = 0; change < changeCount; ++change)
            {
                // Picks an odd key: the remainder is 0 to 119, so 2 * 0 + 1 = 1 is the lowest and
                // 2 * 119 + 1 = 239 the highest. Stable keys cannot be hit.
                const auto key = 2 * (int) (random() % (keyCount / 2)) + 1;
                const auto removes = random() % 2 == 0;
                auto& current = change % 2 == 0 ? toolIncarnations : resourceIncarnations;
                // Copied before the change, because changeTool and changeResource overwrite the
                // table entry and the old number is still needed for retiring.
                const auto was = current[key];

                if (change % 2 == 0)
                    changeTool (key, was, removes);
                else
                    changeResource (key, was, removes);

                // Follows the change so that the mark is set once the registry call has returned.
                // Set any earlier, it would blame handlers that were still entitled to begin. A
                // zero means that the key was absent and nothing was retired.
                if (was != 0)
                    incarnations.retire (was);
            }
        }

        int toolChanges = 0, resourceChanges = 0;

    private:
        void changeTool (int key, int was, bool removes)
        {
            // A removal drawn for an absent key turns into an add. Each step is thus a real change
            // that listeners should hear, and the counter can go up by one without looking at what
            // was done.
            if (was != 0 && removes)
            {
                registry.removeTool (toolName (key));
                toolIncarnations[key] = 0;
            }
            else
            {
                putTool (key, was != 0);
            }

            ++toolChanges;
        }

        void changeResource (int key, int was, bool removes)
        {
            if (was != 0 && removes)
            {
                registry.removeResource (resourceUri (key));
                resourceIncarnations[key] = 0;
            }
            else
            {
                putResource (key, was != 0);
            }

            ++resourceChanges;
        }

        // The sentinel is moved on into the handler, which leaves the registry's entry as its
        // owner once this returns. A copy kept here would make stillHeld count entries that the
        // registry had freed.
        void putTool (int key, bool replaces)
        {
            auto held = sentinel();
            // The number is recorded before the registry sees the tool. Another thread may call
            // the tool before add or replace has even returned, and belongsTo must know the key by
            // then.
            const auto incarnation = incarnations.begin (key, held);
            auto operation = churnedTool (key, incarnation, incarnations, std::move (held));
            // The choice matters: adding a name that is already present is refused.
            replaces ? registry.replace (std::move (operation)) : registry.add (std::move (operation));
            toolIncarnations[key] = incarnation;
        }

        void putResource (int key, bool replaces)
        {
            auto held = sentinel();
            const auto incarnation = incarnations.begin (key, held);
            auto made = churnedResource (key, incarnation, std::move (held));
            replaces ? registry.replace (std::move (made)) : registry.add (std::move (made));
            resourceIncarnations[key] = incarnation;
        }

        Registry& registry;
        Incarnations& incarnations;
        // Touched by the churning thread alone, so plain ints do. The tables mirror what the
        // registry holds for each key and decide between add, replace and remove.
        int toolIncarnations[keyCount] {};        // 0 while the key is absent
        int resourceIncarnations[keyCount] {};
    };

    /** Calls every key in turn: each call runs the incarnation of that key it found, or is
        refused as an unknown tool, which a stable key never is. */
    void callEveryKey (const Registry& registry, Incarnations& incarnations, int firstKey)
    {
        Caller caller;

        for (int i = 0; i < keyCount; ++i)
        {
            // The start is an offset and the index wraps, so each pass covers every key once. From
            // 161, the key after 239 is 240 % 240 = 0, and the pass ends at 160.
            const auto key = (firstKey + i) % keyCount;
            const auto name = toolName (key);
            juce::var result;
            const auto outcome = outcomeOf ([&] { result = registry.callTool (name, object ({}), caller.context).structured; });

            // The conditional binds last: a successful call must name an incarnation of this key,
            // and a failed one must be for an odd key and be refused with exactly this text. A
            // stable key that is refused, or any other error, falls through to the note.
            if (outcome == "ok" ? incarnations.belongsTo (result["incarnation"], key)
                                : ! isStable (key) && outcome == "-32602 Unknown tool: " + name.toStdString())
                continue;

            incarnations.faults.note ("call of " + name.toStdString() + ": " + outcome);
        }
    }

    /** Reads every resource in turn: its own incarnation's contents under the URI read, or
        unknown, which a stable resource never is. */
    void readEveryKey (const Registry& registry, Incarnations& incarnations)
    {
        Caller caller;

        for (int key = 0; key < keyCount; ++key)
        {
            const auto uri = resourceUri (key);
            juce::var contents;
            const auto outcome = outcomeOf ([&] { contents = registry.read (uri, caller.context)["contents"]; });

            // The size is tested before the first element is used. The text is parsed as JSON to
            // reach the incarnation, which must belong to the key whose URI was read.
            if (outcome == "ok" ? contents.size() == 1 && contents[0]["uri"] == uri
                                      && incarnations.belongsTo (juce::JSON::parse (contents[0]["text"].toString())["incarnation"], key)
                                : ! isStable (key) && outcome == "-32004 Unknown resource")
                continue;

            incarnations.faults.note ("read of " + uri.toStdString() + ": " + outcome);
        }
    }

    /** Walks every page of a listing: the keys come in ascending order, so none twice, and
        every stable key is among them. */
    void walkEveryPage (const std::function<juce::var (const juce::String&)>& listPage, const char* listName,
                        const char* keyName, const std::function<juce::String (int)>& keyOf, Faults& faults)
    {
        juce::StringArray listed;
        juce::String cursor;

        // The first page is asked for with an empty cursor. The bound keeps a listing that always
        // offers another cursor from holding up the thread for ever; stable keys not reached by
        // then are reported below as skipped.
        for (int page = 0; page < pageBound; ++page)
        {
            const auto result = listPage (cursor);

            for (const auto& entry : *result[listName].getArray())
                listed.add (entry[keyName].toString());

            if (! result.hasProperty ("nextCursor"))
                break;

            cursor = result["nextCursor"].toString();
        }

        // Comparing neighbours is enough: if each is strictly less than the next, no two keys
        // anywhere in the walk are equal. A key repeated across a page boundary makes an equal
        // pair and is noted.
        for (int i = 1; i < listed.size(); ++i)
            if (! (listed[i - 1] < listed[i]))
                faults.note (std::string (listName) + " out of order or twice: " + listed[i - 1].toStdString() + ", " + listed[i].toStdString());

        // Odd keys are left out because they come and go during the walk, so neither finding nor
        // missing one is wrong.
        for (int key = 0; key < keyCount; key += 2)
            if (! listed.contains (keyOf (key)))
                faults.note (std::string (listName) + " skipped " + keyOf (key).toStdString());
    }

    /** Runs the work on its own thread again and again until the churn has ended, at least once. */
    std::thread repeatUntil (const std::atomic<bool>& ended, std::function<void()> work)
    {
        return std::thread ([&ended, work = std::move (work)]
        {
            // The flag is read between passes, so a pass that has started is finished even after
            // the churn ends. The flag is held by reference and must outlive the thread.
            do
                work();
            while (! ended.load());
        });
    }
}

TEST (RegistryChange, CallsWalksAndReadsHoldTheirInvariantsWhileEntriesChurn)
{
    Registry registry;
    Incarnations incarnations;
    std::atomic<int> heard[3] { { 0 }, { 0 }, { 0 } };

    // Registered before the Churner is made, so its first adds are heard too. That is why the
    // expected counts below start from keyCount.
    registry.onListChanged ([&] (Registry::List list)
    {
        if (list == Registry::toolList || list == Registry::resourceList || list == Registry::promptList)
            ++heard[list == Registry::toolList ? 0 : list == Registry::resourceList ? 1 : 2];
        else
            incarnations.faults.note ("a listener heard of list " + std::to_string (list));
    });

    Churner churner (registry, incarnations);
    std::atomic<bool> ended { false };
    std::vector<std::thread> threads;

    // The starts 0, 1 and 2 * 240 / 3 + 1 = 161 set the callers on different keys, so the same
    // change can meet calls at different stages.
    for (int first : { 0, 1, 2 * keyCount / 3 + 1 })
        threads.push_back (repeatUntil (ended, [&, first] { callEveryKey (registry, incarnations, first); }));

    for (int walker = 0; walker < 2; ++walker)
        threads.push_back (repeatUntil (ended, [&]
        {
            walkEveryPage ([&] (const juce::String& cursor) { return registry.tools (cursor); }, "tools", "name", toolName, incarnations.faults);
        }));

    threads.push_back (repeatUntil (ended, [&]
    {
        readEveryKey (registry, incarnations);
        walkEveryPage ([&] (const juce::String& cursor) { return registry.resources (cursor); }, "resources", "uri", resourceUri, incarnations.faults);
    }));

    // The churn runs on this thread, which also sets the flag that lets the others finish. Its
    // counters can then be read without a lock.
    churner.run();
    ended = true;

    // Everything below depends on this join: the faults are complete, no call holds an entry, and
    // the weak pointers may be read.
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ (incarnations.faults.all(), std::vector<std::string> {});
    EXPECT_GT (incarnations.handlerEntries.load(), 0);
    // The changes alternate and the first is to a tool, so 600 of the 1200 are to tools, and 240 +
    // 600 = 840 calls are expected. A lost or doubled notification changes the number.
    EXPECT_EQ (heard[0].load(), keyCount + churner.toolChanges);
    EXPECT_EQ (heard[1].load(), keyCount + churner.resourceChanges);
    EXPECT_EQ (heard[2].load(), 0);

    // Entries are removed one by one while the registry lives, so the check that follows is about
    // removal and not about the registry's destruction. Odd keys that are already absent just find
    // nothing.
    for (int key = 0; key < keyCount; ++key)
    {
        registry.removeTool (toolName (key));
        registry.removeResource (resourceUri (key));
    }

    EXPECT_EQ (incarnations.stillHeld(), 0);
}

//==============================================================================
// Retiring: a call that found a tool and has not begun its handler when the tool goes

TEST (RegistryChange, ACallThatFoundAToolRemovedOrReplacedBeforeItsHandlerBeganIsRefused)
{
    struct Case
    {
        const char* name;
        std::function<void (Registry&)> change;
    };

    const Case cases[] = {
        { "removed",  [] (Registry& registry) { EXPECT_TRUE (registry.removeTool ("gated")); } },
        { "replaced", [] (Registry& registry) { registry.replace (tool ("gated")); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Registry registry;
        Gate validating, changed;
        std::atomic<int> handlerRuns { 0 };

        auto gated = tool ("gated", [&] (const juce::var&, Context&) { ++handlerRuns; return juce::var (true); });
        // Holds the call at the point the test is about: the tool has been found and its validator
        // is running, but its handler has not begun.
        gated.validator = [&] (const juce::var&, const Context&)
        {
            validating.open();
            changed.waitOpen();
        };
        registry.add (gated);

        std::string outcome;
        std::thread call ([&]
        {
            Caller caller;
            outcome = outcomeOf ([&] { registry.call ("gated", object ({}), caller.context); });
        });

        ASSERT_TRUE (validating.waitOpen());
        // Made while the call waits in the validator. Opening `changed` after it guarantees that
        // the change has returned before the call goes on.
        c.change (registry);
        changed.open();
        call.join();

        // The replaced case expects the same refusal: the call is not passed on to the new
        // handler, although a tool of that name exists by then.
        EXPECT_EQ (outcome, "-32602 Unknown tool: gated");
        EXPECT_EQ (handlerRuns.load(), 0);
    }
}

TEST (RegistryChange, AHandlerThatRemovesOrReplacesItsOwnToolFinishesWhatItBegan)
{
    struct Case
    {
        const char* name;
        std::function<void (Registry&)> change;
        std::string nextCall;
    };

    const Case cases[] = {
        { "removes",  [] (Registry& registry) { EXPECT_TRUE (registry.removeTool ("self")); }, "-32602 Unknown tool: self" },
        { "replaces", [] (Registry& registry) { registry.replace (tool ("self", [] (const juce::var&, Context&) { return juce::var (2); })); },
          "ok 2" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Registry registry;
        auto self = tool ("self", [&] (const juce::var&, Context&)
        {
            // The handler changes the registry from inside its own call. This would hang if a
            // change waited for running calls of that tool to end.
            c.change (registry);
            return juce::var (1);
        });
        // This schema admits 1 and nothing else. After a replacement the next call returns 2,
        // which passes under the new tool's own schema but would fail under this one.
        self.outputSchema = object ({ { "type", "integer" }, { "enum", array ({ 1 }) } });
        registry.add (self);

        Caller caller;
        const auto callOutcome = [&]
        {
            juce::var result;
            const auto outcome = outcomeOf ([&] { result = registry.call ("self", object ({}), caller.context); });
            // The value is appended so that the two handlers can be told apart: "ok 1" comes from
            // the old one and "ok 2" from its replacement. A refusal is returned unchanged.
            return outcome == "ok" ? "ok " + result.toString().toStdString() : outcome;
        };

        EXPECT_EQ (callOutcome(), "ok 1");
        EXPECT_EQ (callOutcome(), c.nextCall);
    }
}

//==============================================================================
// Listeners

namespace
{
    /** The keys on the first page of every listing. */
    std::string keysListed (const Registry& registry)
    {
        std::string keys;
        const std::pair<juce::var, const char*> listings[] = {
            { registry.tools ("")["tools"], "name" },                    { registry.resources ("")["resources"], "uri" },
            { registry.resourceTemplates ("")["resourceTemplates"], "uriTemplate" }, { registry.prompts ("")["prompts"], "name" },
        };

        for (const auto& [entries, keyName] : listings)
        {
            for (const auto& entry : *entries.getArray())
                keys += entry[keyName].toString().toStdString() + " ";

            keys += "| ";
        }

        return keys;
    }

    /** The lists that a listener heard of, in order, and what the registry listed when it did:
        a listener is called once the change is seen. */
    struct Heard
    {
        explicit Heard (Registry& registry)
        {
            // The listener keeps the address of this object, so it must stay where it is while
            // changes are made. It also lists the registry from inside the notification, which the
            // registry has to allow. The vectors have no lock, which suits changes made on one
            // thread.
            registry.onListChanged ([this, &registry] (Registry::List list)
            {
                lists.push_back (list);
                seen.push_back (keysListed (registry));
            });
        }

        std::vector<unsigned> lists;
        std::vector<std::string> seen;
    };

    /** One entry of each kind: tool "t", resource "res://r", template "res://t/{id}", prompt "p". */
    void addOneOfEach (Registry& registry)
    {
        registry.add (tool ("t"));
        registry.add (resource ("res://r", [] (Context&) { return juce::var (1); }));
        registry.add (resourceTemplate ("res://t/{id}"));
        registry.add (prompt ("p"));
    }
}

TEST (RegistryChange, EachChangeCallsTheListenersOnceWithItsList)
{
    struct Case
    {
        const char* name;
        std::function<void (Registry&)> change;
        std::vector<unsigned> heard;
    };

    // Searching backwards from position 0 can match at the start alone, so this tests that the
    // outcome begins with the code and leaves the rest of the message open.
    const auto refused = [] (std::function<void()> change) { EXPECT_EQ (outcomeOf (change).rfind ("-32603 ", 0), 0u); };

    const Case cases[] = {
        { "add tool",          [] (Registry& r) { r.add (tool ("u")); },                                   { Registry::toolList } },
        { "replace tool",      [] (Registry& r) { r.replace (tool ("t")); },                               { Registry::toolList } },
        { "remove tool",       [] (Registry& r) { r.removeTool ("t"); },                                   { Registry::toolList } },
        { "add resource",      [] (Registry& r) { r.add (resource ("res://s", [] (Context&) { return juce::var(); })); }, { Registry::resourceList } },
        { "replace resource",  [] (Registry& r) { r.replace (resource ("res://r", [] (Context&) { return juce::var(); })); }, { Registry::resourceList } },
        { "remove resource",   [] (Registry& r) { r.removeResource ("res://r"); },                         { Registry::resourceList } },
        { "add template",      [] (Registry& r) { r.add (resourceTemplate ("res://u/{id}")); },            { Registry::resourceList } },
        { "replace template",  [] (Registry& r) { r.replace (resourceTemplate ("res://t/{id}")); },        { Registry::resourceList } },
        { "remove template",   [] (Registry& r) { r.removeResourceTemplate ("res://t/{id}"); },            { Registry::resourceList } },
        { "add prompt",        [] (Registry& r) { r.add (prompt ("q")); },                                 { Registry::promptList } },
        { "replace prompt",    [] (Registry& r) { r.replace (prompt ("p")); },                             { Registry::promptList } },
        { "remove prompt",     [] (Registry& r) { r.removePrompt ("p"); },                                 { Registry::promptList } },
        { "refused tool",      [&] (Registry& r) { refused ([&] { r.add (tool ("t")); }); },               {} },
        { "refused resource",  [&] (Registry& r) { refused ([&] { r.add (resource ("res://r", [] (Context&) { return juce::var(); })); }); }, {} },
        { "refused template",  [&] (Registry& r) { refused ([&] { r.add (resourceTemplate ("res://t/{id}")); }); }, {} },
        { "refused prompt",    [&] (Registry& r) { refused ([&] { r.add (prompt ("p")); }); },             {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Registry registry;
        addOneOfEach (registry);
        // Made after the four entries are added, so that the setup is not among the changes heard.
        Heard heard (registry);

        c.change (registry);
        EXPECT_EQ (heard.lists, c.heard);
        // Expects one copy of the final listing for each expected call, and none for a refused
        // change. A listener called before an add or removal took effect would have seen the old
        // keys and differ here.
        EXPECT_EQ (heard.seen, std::vector<std::string> (c.heard.size(), keysListed (registry)));
    }
}

TEST (RegistryChange, AResourceChangeReachesItsListenersAndNoListOnes)
{
    Registry registry;
    addOneOfEach (registry);
    Heard lists (registry);
    std::vector<std::string> first, second;
    const auto one = registry.onResourceChanged ([&] (const juce::String& uri) { first.push_back (uri.toStdString()); });
    registry.onResourceChanged ([&] (const juce::String& uri) { second.push_back (uri.toStdString()); });

    registry.resourceChanged ("res://r");
    registry.removeListener (one);
    // The first listener is gone by now and must miss this one. No resource has this URI, yet the
    // second listener still gets it as given.
    registry.resourceChanged ("res://other");

    EXPECT_EQ (first, std::vector<std::string> ({ "res://r" }));
    EXPECT_EQ (second, std::vector<std::string> ({ "res://r", "res://other" }));
    EXPECT_TRUE (lists.lists.empty()) << "the contents changed, not the list";
}

TEST (RegistryChange, ARemovalThatFindsNothingIsNoChange)
{
    Registry registry;
    addOneOfEach (registry);
    Heard heard (registry);

    EXPECT_FALSE (registry.removeTool ("missing"));
    EXPECT_FALSE (registry.removeResource ("res://missing"));
    EXPECT_FALSE (registry.removeResourceTemplate ("res://missing/{id}"));
    EXPECT_FALSE (registry.removePrompt ("missing"));
    EXPECT_EQ (heard.lists, std::vector<unsigned> {});
}

TEST (RegistryChange, ChangesFromManyThreadsEachReachTheListenersOnce)
{
    constexpr int threadCount = 4, rounds = 200;
    Registry registry;
    std::atomic<int> heard[3] { { 0 }, { 0 }, { 0 } };
    registry.onListChanged ([&] (Registry::List list) { ++heard[list == Registry::toolList ? 0 : list == Registry::resourceList ? 1 : 2]; });

    std::vector<std::thread> changers;

    for (int t = 0; t < threadCount; ++t)
        changers.emplace_back ([&registry, t]
        {
            // Each thread has a name of its own, so its add never meets another thread's tool and
            // all four steps of a round are real changes.
            const auto name = "mine-" + juce::String (t);

            for (int round = 0; round < rounds; ++round)
            {
                registry.add (tool (name));
                // The prompt is absent at this point, so the replacement puts it in, and it counts
                // as one change like any other.
                registry.replace (prompt (name));
                registry.removeTool (name);
                registry.removePrompt (name);
            }
        });

    for (auto& changer : changers)
        changer.join();

    // An add and a removal in each round make 2 * 4 * 200 = 1600 tool notifications; the
    // replacement and removal of the prompt make as many for prompts.
    EXPECT_EQ (heard[0].load(), 2 * threadCount * rounds);
    EXPECT_EQ (heard[1].load(), 0);
    EXPECT_EQ (heard[2].load(), 2 * threadCount * rounds);
    EXPECT_EQ (registry.tools ("")["tools"].size(), 0);
    EXPECT_EQ (registry.prompts ("")["prompts"].size(), 0);
}

TEST (RegistryChange, RemoveListenerReturnsOnlyOnceNoCallToItRunsAndNoneBeginsAfter)
{
    constexpr int rounds = 100;
    Registry registry;
    Faults faults;
    std::atomic<bool> ended { false };

    std::thread changer ([&]
    {
        // Cycles through eight names, so the registry stays small while each pass still gives the
        // listeners something to hear.
        for (int change = 0; ! ended.load(); ++change)
            registry.replace (tool ("t" + juce::String (change % 8)));
    });

    for (int round = 0; round < rounds; ++round)
    {
        // Freed as soon as removeListener returns: a call still running, or one begun after,
        // would touch freed memory (which AddressSanitizer reports) or see `removed`.
        auto calls = std::make_unique<std::atomic<int>> (0);
        std::atomic<bool> removed { false };

        // The counter is captured as a reference to the heap object, not through the unique
        // pointer, so a late call would touch the freed memory itself.
        const auto listener = registry.onListChanged ([&faults, &removed, &count = *calls] (Registry::List)
        {
            if (removed.load())
                faults.note ("a call began after removeListener returned");

            ++count;
            std::this_thread::yield();

            // The second look, after the yield, catches a call that began in time but was still
            // running when removeListener returned; the first look catches one that began too
            // late.
            if (removed.load())
                faults.note ("a call ran on after removeListener returned");
        });

        // Waits until the listener has been called, so that the removal happens while
        // notifications are arriving and not before the first.
        ASSERT_TRUE (eventually ([&] { return calls->load() > 0; }));
        registry.removeListener (listener);
        // Set after removeListener has returned, because calls up to that moment are allowed. The
        // counter is freed last.
        removed = true;
        calls.reset();
    }

    ended = true;
    changer.join();
    EXPECT_EQ (faults.all(), std::vector<std::string> {});
}

//==============================================================================
// Freeing: an entry lives while the registry or a call that began with it holds it

TEST (RegistryChange, RemovedAndReplacedEntriesAreFreed)
{
    struct Case
    {
        const char* name;
        std::function<void (Registry&, std::shared_ptr<void>)> add;
        std::function<void (Registry&)> replace;
        std::function<bool (Registry&)> remove;
    };

    const auto holdingTool = [] (std::shared_ptr<void> held) { return tool ("t", [held] (const juce::var&, Context&) { return juce::var(); }); };
    const auto holdingResource = [] (std::shared_ptr<void> held) { return resource ("res://r", [held] (Context&) { return juce::var(); }); };

    const Case cases[] = {
        { "tool",     [&] (Registry& r, std::shared_ptr<void> held) { r.add (holdingTool (held)); },
                      [&] (Registry& r) { r.replace (holdingTool ({})); },               [] (Registry& r) { return r.removeTool ("t"); } },
        { "resource", [&] (Registry& r, std::shared_ptr<void> held) { r.add (holdingResource (held)); },
                      [&] (Registry& r) { r.replace (holdingResource ({})); },           [] (Registry& r) { return r.removeResource ("res://r"); } },
        { "template", [] (Registry& r, std::shared_ptr<void> held) { r.add (resourceTemplate ("res://t/{id}", held)); },
                      [] (Registry& r) { r.replace (resourceTemplate ("res://t/{id}")); }, [] (Registry& r) { return r.removeResourceTemplate ("res://t/{id}"); } },
        { "prompt",   [] (Registry& r, std::shared_ptr<void> held) { r.add (prompt ("p", held)); },
                      [] (Registry& r) { r.replace (prompt ("p")); },                    [] (Registry& r) { return r.removePrompt ("p"); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Registry registry;
        auto held = sentinel();
        const std::weak_ptr<void> removedOne = held;

        // Moving the pointer leaves the entry as the sentinel's owner once the add returns. A
        // reference kept here would stop the weak pointer from expiring.
        c.add (registry, std::move (held));
        EXPECT_TRUE (c.remove (registry));
        EXPECT_TRUE (removedOne.expired());

        // The removal above freed the key, so the same add works again, this time to be followed
        // by a replacement. The new entry is built without a sentinel, so expiry speaks for the
        // old one.
        held = sentinel();
        const std::weak_ptr<void> replaced = held;
        c.add (registry, std::move (held));
        c.replace (registry);
        EXPECT_TRUE (replaced.expired());
    }
}

TEST (RegistryChange, ACallOrReadThatBeganKeepsItsEntryUntilItEnds)
{
    struct Case
    {
        const char* name;
        std::function<void (Registry&, std::function<void()> body)> add;
        std::function<void (Registry&, Context&)> use;
        std::function<bool (Registry&)> remove;
    };

    const Case cases[] = {
        { "tool call",
          [] (Registry& r, std::function<void()> body) { r.add (tool ("t", [body] (const juce::var&, Context&) { body(); return juce::var(); })); },
          [] (Registry& r, Context& context) { r.call ("t", object ({}), context); },
          [] (Registry& r) { return r.removeTool ("t"); } },
        { "resource read",
          [] (Registry& r, std::function<void()> body) { r.add (resource ("res://r", [body] (Context&) { body(); return juce::var(); })); },
          [] (Registry& r, Context& context) { r.read ("res://r", context); },
          [] (Registry& r) { return r.removeResource ("res://r"); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Registry registry;
        Gate running, release;
        auto held = sentinel();
        const std::weak_ptr<void> entry = held;

        // The body holds the sentinel and is itself captured by the handler or reader, so the
        // sentinel lives exactly as long as that callback.
        c.add (registry, [&running, &release, held]
        {
            running.open();
            release.waitOpen();
        });
        // Drops the test's own reference; with it kept, the entry would seem alive even after the
        // call had ended.
        held.reset();

        std::string outcome;
        std::thread user ([&]
        {
            Caller caller;
            outcome = outcomeOf ([&] { c.use (registry, caller.context); });
        });

        ASSERT_TRUE (running.waitOpen());
        // Returns while the body is still waiting at `release`, which shows that a removal does
        // not wait for a running call or read. The check after it shows that the running one keeps
        // its entry alive.
        EXPECT_TRUE (c.remove (registry));
        EXPECT_FALSE (entry.expired());

        release.open();
        user.join();
        // A call or read that has begun ends normally although its entry is gone from the
        // registry, unlike a tool call still in its validator, which is refused.
        EXPECT_EQ (outcome, "ok");
        // Read after the join, when the user thread has let go of its last reference. Before that,
        // the answer would depend on timing.
        EXPECT_TRUE (entry.expired());
    }
}
