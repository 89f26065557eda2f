// Speed of the registry's reads from 1 and 8 threads at once on one registry, as a host's call
// threads use it: a call of a trivial tool and the first tools/list page of 100 tools. Each
// read takes the snapshot of the entries (a lock and a shared count that every thread touches),
// so these show what that costs as threads are added. Counted in wall-clock time: items per
// second are the whole host's. Kept apart from RegistryBench, whose counting of allocations
// would itself be what the threads contend for.

#include <McpCore.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <limits>

namespace
{
    using namespace varnock::mcp;

    /** 100 trivial tools in one registry. */
    struct HundredTools
    {
        HundredTools()
        {
            for (int i = 0; i < 100; ++i)
            {
                Operation operation;
                operation.name = "tool-" + juce::String (i).paddedLeft ('0', 3);
                operation.description = "The " + operation.name + " tool";
                operation.inputSchema = openObjectSchema();
                operation.outputSchema = anySchema();
                operation.requiredCapabilities = Capability::read;
                operation.handler = [] (const juce::var&, Context&) { return juce::var (true); };
                registry.add (operation);
            }
        }

        Registry registry;
    };

    /** The registry that every thread shares, made by whichever comes first. */
    Registry& sharedRegistry()
    {
        static HundredTools tools;
        return tools.registry;
    }

    void callFromThreads (benchmark::State& state)
    {
        auto& registry = sharedRegistry();
        std::atomic<bool> cancelled { false };
        Context context { cancelled, std::numeric_limits<double>::infinity() };
        context.grant.access = Access::full;
        const auto arguments = object ({});
        const juce::String name ("tool-042");

        for (auto _ : state)
            benchmark::DoNotOptimize (registry.call (name, arguments, context));

        state.SetItemsProcessed (state.iterations());
    }

    void listFromThreads (benchmark::State& state)
    {
        auto& registry = sharedRegistry();

        for (auto _ : state)
            benchmark::DoNotOptimize (registry.tools ({}));

        state.SetItemsProcessed (state.iterations());
    }
}

BENCHMARK (callFromThreads)->Threads (1)->Threads (8)->UseRealTime();
BENCHMARK (listFromThreads)->Threads (1)->Threads (8)->UseRealTime();
