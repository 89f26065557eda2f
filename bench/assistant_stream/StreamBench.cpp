// The assistant's streamed answer and its display: ResponseStream::push over a 4 MiB stream of
// small text deltas in 1 KiB chunks (bytes per second; the goal is at least 50 MB/s), one
// delta event parsed by parseBounded and by JUCE's parser alone (what the checks add), and
// messageSpans over messages of 10 KiB and 1 MiB (time per character; linear means the two
// stay within a factor of two).

#include <AssistantCore.h>

#include <benchmark/benchmark.h>

#include <string>

using namespace varnock;

namespace
{
    constexpr size_t streamBytes = 4 * 1024 * 1024;
    constexpr size_t chunkBytes = 1024;

    const std::string deltaEventJson = "{\"type\":\"response.output_text.delta\",\"item_id\":\"msg_1\",\"output_index\":0,"
                                       "\"content_index\":0,\"delta\":\"the next few words \"}";

    /** Delta events of a few words each, as many as fit in the stream limit. */
    std::string deltaStream()
    {
        const auto event = "data: " + deltaEventJson + "\n\n";
        std::string stream;

        while (stream.size() + event.size() <= streamBytes)
            stream += event;

        return stream;
    }

    void pushDeltaStream (benchmark::State& state)
    {
        const auto stream = deltaStream();
        size_t delivered = 0;
        const auto onText = [&] (const juce::String& text) { delivered += (size_t) text.length(); };

        for (auto _ : state)
        {
            assistant::ResponseStream reader;

            for (size_t from = 0; from < stream.size(); from += chunkBytes)
                reader.push (stream.data() + from, std::min (chunkBytes, stream.size() - from), onText);
        }

        benchmark::DoNotOptimize (delivered);
        state.SetBytesProcessed ((int64_t) (state.iterations() * stream.size()));
    }

    /** One delta event's JSON through parseBounded, and through JUCE's parser alone: the
        difference is what the strict checks in front of the parser cost. */
    void parseDeltaEvent (benchmark::State& state)
    {
        const auto text = juce::String (deltaEventJson);

        for (auto _ : state)
            benchmark::DoNotOptimize (mcp::parseBounded (text));

        state.SetBytesProcessed ((int64_t) (state.iterations() * deltaEventJson.size()));
    }

    void juceParseDeltaEvent (benchmark::State& state)
    {
        const auto text = juce::String (deltaEventJson);

        for (auto _ : state)
            benchmark::DoNotOptimize (juce::JSON::parse (text));

        state.SetBytesProcessed ((int64_t) (state.iterations() * deltaEventJson.size()));
    }

    /** Assistant prose with everything messageSpans looks for: tags, code quotes, prefixes,
        labels and plain words, repeated to the given number of characters. */
    juce::String messageOf (int characters)
    {
        const juce::String paragraph ("The `varnock_create` call made three triggers. Error: the range was refused. "
                                      "<warning>Check the output</warning> before going on.\nNext step: set the value "
                                      "again, then Warning: watch the limits! Remaining: two sequences.\n");
        return juce::String::repeatedString (paragraph, characters / paragraph.length() + 1).substring (0, characters);
    }

    void spansOfMessage (benchmark::State& state)
    {
        const auto message = messageOf ((int) state.range (0));

        for (auto _ : state)
            benchmark::DoNotOptimize (assistant::messageSpans (message));

        state.counters["per_character"] = benchmark::Counter ((double) message.length(),
                                                              benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    }
}

BENCHMARK (pushDeltaStream)->Unit (benchmark::kMillisecond);
BENCHMARK (parseDeltaEvent);
BENCHMARK (juceParseDeltaEvent);
BENCHMARK (spansOfMessage)->Arg (10 * 1024)->Arg (1024 * 1024)->Unit (benchmark::kMicrosecond);
