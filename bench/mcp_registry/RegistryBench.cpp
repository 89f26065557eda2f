// Speed of argument validation (on its own and as the registry checks a call's arguments), of a
// tool call through the registry and of a tools/list page of 100 tools, and the allocations
// they make. The registry reads schemas once, when a tool is added, so its checks of valid
// arguments make none, whose paths are never written out; validate on its own pays for reading
// the schema on every call, and a violation for its one message.

#include <McpCore.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>

namespace
{
    // Measures time and heap allocations per operation by replacing the global operator new with
    // one that bumps a shared counter. Each benchmark builds its inputs first, snapshots the
    // counter, runs its loop and publishes the average growth as "allocations". The snapshot must
    // come after the setup, or the setup's allocations would be charged to the loop. The counter
    // is process-wide, so an operator new call on another thread during the loop is counted too,
    // while direct malloc calls are not.
    std::atomic<long> allocations { 0 };
}

// The standard library's default array and nothrow forms forward to this one, so they are counted
// as well; over-aligned allocations use a separate overload and are not.
void* operator new (std::size_t size)
{
    // Relaxed order is enough because only the total matters; no other data is published through
    // this counter.
    allocations.fetch_add (1, std::memory_order_relaxed);

    // malloc (0) may return null, which would be mistaken for exhausted memory below, so an empty
    // request asks for one byte.
    if (auto* block = std::malloc (size == 0 ? 1 : size))
        return block;

    throw std::bad_alloc();
}

// The replacement new above takes its blocks from malloc, so free is the matching release;
// GCC cannot see that pairing through a replaced operator new.
#if defined (__GNUC__) && ! defined (__clang__)
 #pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void operator delete (void* block) noexcept                 { std::free (block); }
void operator delete (void* block, std::size_t) noexcept    { std::free (block); }

namespace
{
    using namespace varnock::mcp;

    // Call this after the loop, when the iteration count is known. For example, a counter going
    // from 500 to 2500 over 1000 iterations gives 2.0.
    double allocationsPerIteration (long before, const benchmark::State& state)
    {
        return double (allocations.load() - before) / double (state.iterations());
    }

    /** A typical tool's arguments: ten members, one of them an array of 20 objects. */
    juce::var typicalSchema()
    {
        const auto entry = schema (object ({ { "id", integerSchema (0, 1000000) },
                                             { "label", stringSchema() },
                                             { "enabled", object ({ { "type", "boolean" } }) } }),
                                   array ({ "id", "label" }));

        return schema (object ({ { "project", stringSchema() },
                                 { "track", integerSchema (0, 1024) },
                                 { "mode", object ({ { "type", "string" }, { "enum", array ({ "read", "write", "append" }) } }) },
                                 { "gain", object ({ { "type", "number" }, { "minimum", -96.0 }, { "maximum", 12.0 } }) },
                                 { "muted", object ({ { "type", "boolean" } }) },
                                 { "name", stringSchema() },
                                 { "comment", stringSchema() },
                                 { "position", integerSchema (0, 1 << 30) },
                                 { "options", openObjectSchema() },
                                 { "entries", object ({ { "type", "array" }, { "items", entry }, { "maxItems", 100 } }) } }),
                       array ({ "project", "track", "mode", "entries" }));
    }

    juce::var typicalArguments()
    {
        juce::String entries;

        // The separator is left out for i = 0, so the list has no leading comma; the ids run from
        // 0 to 19, within the schema's range.
        for (int i = 0; i < 20; ++i)
            entries << (i > 0 ? ", " : "") << "{\"id\": " << i << ", \"label\": \"entry " << i << "\", \"enabled\": true}";

        return parseBounded ("{\"project\": \"Song\", \"track\": 3, \"mode\": \"write\", \"gain\": -6.5, \"muted\": false, "
                             "\"name\": \"Lead vocal\", \"comment\": \"second take\", \"position\": 48000, "
                             "\"options\": {\"fade\": 10}, \"entries\": [" + entries + "]}");
    }

    void validateTypicalArguments (benchmark::State& state)
    {
        const auto argumentsSchema = typicalSchema();
        const auto arguments = typicalArguments();
        checkSchema (argumentsSchema, 0);

        // Made before the snapshot, so that building the string from its literal is not charged to
        // each iteration.
        const juce::String root ("$");
        const auto before = allocations.load();

        for (auto _ : state)
            validate (argumentsSchema, arguments, root, 0);

        state.counters["allocations"] = allocationsPerIteration (before, state);
    }

    /** The typical arguments with their last value wrong, so the whole object is walked before
        the one violation is reported as "$.entries[19].enabled: expected boolean". */
    void rejectTypicalArguments (benchmark::State& state)
    {
        const auto argumentsSchema = typicalSchema();
        const auto arguments = typicalArguments();
        // The object is shared by reference, so this changes the entry inside arguments although
        // the var is const. Index 19 is the last of the 20 entries, and a string stands where the
        // schema wants a boolean.
        arguments["entries"][19].getDynamicObject()->setProperty ("enabled", "yes");
        checkSchema (argumentsSchema, 0);

        const juce::String root ("$");
        const auto before = allocations.load();

        for (auto _ : state)
        {
            try
            {
                validate (argumentsSchema, arguments, root, 0);
                // Reached only if validate returns normally; the run is then marked as failed
                // instead of publishing the time of an accepted call.
                state.SkipWithError ("the violation was not reported");
            }
            catch (const Error&)
            {
            }
        }

        state.counters["allocations"] = allocationsPerIteration (before, state);
    }

    Operation trivialTool (const juce::String& name, juce::var inputSchema)
    {
        Operation operation;
        operation.name = name;
        operation.description = "The " + name + " tool";
        operation.inputSchema = std::move (inputSchema);
        operation.outputSchema = anySchema();
        operation.requiredCapabilities = Capability::read;
        operation.handler = [] (const juce::var&, Context&) { return juce::var (true); };
        return operation;
    }

    /** The typical tool beside 100 trivial ones, which is about as many as a host offers. */
    struct HundredTools
    {
        HundredTools()
        {
            for (int i = 0; i < 100; ++i)
                registry.add (trivialTool ("tool-" + juce::String (i).paddedLeft ('0', 3), openObjectSchema()));

            registry.add (trivialTool ("ping", openObjectSchema()));
            registry.add (trivialTool ("typical", typicalSchema()));
        }

        Registry registry;
        std::atomic<bool> cancelled { false };
        Context context { cancelled, std::numeric_limits<double>::infinity() };
    };

    void callTrivialTool (benchmark::State& state)
    {
        HundredTools tools;
        const auto arguments = object ({});
        const juce::String name ("ping");
        const auto before = allocations.load();

        for (auto _ : state)
            benchmark::DoNotOptimize (tools.registry.call (name, arguments, tools.context));

        state.counters["allocations"] = allocationsPerIteration (before, state);
    }

    /** The checks of a call's typical arguments as the registry runs them, before any handler. */
    void prevalidateTypicalArguments (benchmark::State& state)
    {
        HundredTools tools;
        const auto arguments = typicalArguments();
        const juce::String name ("typical");
        const auto before = allocations.load();

        for (auto _ : state)
            tools.registry.prevalidate (name, arguments, tools.context);

        state.counters["allocations"] = allocationsPerIteration (before, state);
    }

    /** The first page of tools/list: the 100 tools that sort first. */
    void listHundredTools (benchmark::State& state)
    {
        HundredTools tools;
        const auto before = allocations.load();

        for (auto _ : state)
            benchmark::DoNotOptimize (tools.registry.tools ({}));

        state.counters["allocations"] = allocationsPerIteration (before, state);
    }
}

BENCHMARK (validateTypicalArguments);
BENCHMARK (rejectTypicalArguments);
BENCHMARK (prevalidateTypicalArguments);
BENCHMARK (callTrivialTool);
BENCHMARK (listHundredTools);
