// Identity token verification: verifyIdentity of a token signed by openssl with a 2048-bit key
// (exponent 65537, the checked-in fixture standard.jwt), and beside it the one modular
// exponentiation that the verification performs, on the same numbers, so that one run shows
// what share of a verification the arithmetic takes. Compare with the verify/s of
// `openssl speed -seconds 3 rsa2048`.

#include <AssistantCore.h>

#include <benchmark/benchmark.h>

#include <algorithm>

using namespace varnock;

namespace
{
    constexpr double now = 1700000000;

    juce::String fixture (const char* name)
    {
        return juce::File (VARNOCK_IDENTITY_FIXTURES).getChildFile (name).loadFileAsString().trim();
    }

    struct Fixture
    {
        juce::String token = fixture ("standard.jwt");
        juce::var keySet = juce::JSON::parse (fixture ("standard.jwks.json"));
    };

    juce::BigInteger numberOf (const juce::String& encoded)
    {
        auto bytes = assistant::decode64 (encoded);
        std::reverse (bytes.begin(), bytes.end());

        juce::BigInteger result;
        result.loadFromMemoryBlock (bytes);
        return result;
    }

    void verifyIdentity2048 (benchmark::State& state)
    {
        const Fixture f;

        for (auto _ : state)
            benchmark::DoNotOptimize (assistant::verifyIdentity (f.token, f.keySet, "client-app", "n-1", now));
    }

    void exponentModulo2048 (benchmark::State& state)
    {
        const Fixture f;
        const auto key = f.keySet["keys"][0];
        const auto modulus = numberOf (key["n"]), exponent = numberOf (key["e"]);
        const auto signature = numberOf (juce::StringArray::fromTokens (f.token, ".", "")[2]);

        for (auto _ : state)
        {
            auto m = signature;
            m.exponentModulo (exponent, modulus);
            benchmark::DoNotOptimize (m);
        }
    }
}

BENCHMARK (verifyIdentity2048)->Unit (benchmark::kMicrosecond);
BENCHMARK (exponentModulo2048)->Unit (benchmark::kMicrosecond);
