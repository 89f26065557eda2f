// Credential checks per request: Permissions::authenticate against a store of 1,000
// credentials, where a wrong token's digest shares 0, 32 or 63 leading characters with
// every stored digest (the comparison has no early exit, so the three must take the same
// time), a right token found first or last, and path approval for one approved folder.
// Then the read path as a server's event loops take it, from 1 to 15 threads at once: every
// request authenticates its token against a store of a few credentials, and every open
// stream asks whether its credential is still listed.

#include <McpCore.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <vector>

using namespace varnock::mcp;

namespace
{
    constexpr int credentialCount = 1000;

    /** A store file in a fresh temporary folder, removed with the folder. */
    class StoreFolder
    {
    public:
        StoreFolder()
            : folder (juce::File::getSpecialLocation (juce::File::tempDirectory)
                          .getNonexistentChildFile ("varnock-bench-", {}, false))
        {
            folder.createDirectory();
        }

        ~StoreFolder() { folder.deleteRecursively(); }

        juce::File file() const { return folder.getChildFile ("credentials.json"); }

    private:
        juce::File folder;
    };

    /** The digest with its character at `position` changed, so exactly `position` leading
        characters still match. */
    juce::String differingAt (const juce::String& digest, int position)
    {
        const auto replacement = digest[position] == '0' ? "1" : "0";
        return digest.replaceSection (position, 1, replacement);
    }

    /** A store of credentialCount records, each with the digest made by `digestOf (index)`. */
    template <typename DigestOf>
    std::unique_ptr<Permissions> storeOf (const StoreFolder& folder, DigestOf digestOf)
    {
        juce::Array<juce::var> records;

        for (int i = 0; i < credentialCount; ++i)
            records.add (object ({ { "id", juce::String (i) }, { "digest", digestOf (i) }, { "access", 1 } }));

        folder.file().replaceWithText (juce::JSON::toString (records));
        return std::make_unique<Permissions> (folder.file());
    }

    void authenticateWrongToken (benchmark::State& state)
    {
        const auto matchingCharacters = static_cast<int> (state.range (0));
        const auto wrongToken = secureToken();
        const auto wrongDigest = fingerprint (wrongToken);

        const StoreFolder folder;
        const auto store = storeOf (folder, [&] (int) { return differingAt (wrongDigest, matchingCharacters); });

        for (auto _ : state)
        {
            try
            {
                benchmark::DoNotOptimize (store->authenticate (wrongToken));
            }
            catch (const Error& e)
            {
                benchmark::DoNotOptimize (e.code);
            }
        }
    }

    void authenticateRightToken (benchmark::State& state)
    {
        const auto position = static_cast<int> (state.range (0));
        const auto token = secureToken();

        const StoreFolder folder;
        const auto store = storeOf (folder, [&] (int i) { return i == position ? fingerprint (token) : fingerprint (secureToken()); });

        for (auto _ : state)
            benchmark::DoNotOptimize (store->authenticate (token));
    }

    /** One store shared by every thread of a threaded run: a few credentials, as a server
        holds, the presented one among them. Built on first use, kept for the process. */
    struct SharedStore
    {
        static constexpr int size = 8;

        SharedStore()
        {
            for (int i = 0; i < size; ++i)
                lastIssued = store.create ("bench " + juce::String (i), Access::edit, false, { folder.file().getSiblingFile ("project").getFullPathName() });
        }

        StoreFolder folder;
        Permissions store { folder.file() };
        IssuedCredential lastIssued;
    };

    const SharedStore& sharedStore()
    {
        static const SharedStore shared;
        return shared;
    }

    void authenticateFromThreads (benchmark::State& state)
    {
        const auto& shared = sharedStore();

        for (auto _ : state)
            benchmark::DoNotOptimize (shared.store.authenticate (shared.lastIssued.token));
    }

    void acceptsFromThreads (benchmark::State& state)
    {
        const auto& shared = sharedStore();

        for (auto _ : state)
            benchmark::DoNotOptimize (shared.store.accepts (shared.lastIssued.grant.digest));
    }

    void allowsFileBelowAFolder (benchmark::State& state)
    {
        const StoreFolder folder;
        folder.file().getSiblingFile ("project").createDirectory();

        Grant grant;
        grant.folders.add (folder.file().getSiblingFile ("project").getFullPathName());
        const auto target = folder.file().getSiblingFile ("project/missing/new.txt");

        for (auto _ : state)
            benchmark::DoNotOptimize (grant.allowsFile (target));
    }
}

// Other processes share the machine: the fastest repetition is the least disturbed one.
// Run with --benchmark_repetitions=N --benchmark_enable_random_interleaving=true.
double fastest (const std::vector<double>& times)
{
    return *std::min_element (times.begin(), times.end());
}

BENCHMARK (authenticateWrongToken)->ArgName ("leadingCharactersMatching")->Arg (0)->Arg (32)->Arg (63)
    ->ComputeStatistics ("min", fastest)->Unit (benchmark::kMicrosecond);
BENCHMARK (authenticateRightToken)->ArgName ("matchAtIndex")->Arg (0)->Arg (credentialCount - 1)
    ->ComputeStatistics ("min", fastest)->Unit (benchmark::kMicrosecond);
BENCHMARK (authenticateFromThreads)->Threads (1)->Threads (4)->Threads (8)->Threads (15)->UseRealTime();
BENCHMARK (acceptsFromThreads)->Threads (1)->Threads (4)->Threads (8)->Threads (15)->UseRealTime();
BENCHMARK (allowsFileBelowAFolder)->ComputeStatistics ("min", fastest)->Unit (benchmark::kMicrosecond);
