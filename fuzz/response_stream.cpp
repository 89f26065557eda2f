// Fuzz target for ResponseStream. The first byte seeds how the rest, the stream's bytes, is cut
// into chunks. Properties:
//   1. push, event and finish return or throw Error -32030 with one of the reader's own
//      messages or a service failure ("ChatGPT couldn't complete the request" or a usageError
//      sentence), or parseBounded's -32700 and -32600; nothing else escapes;
//   2. reading the bytes as one chunk and cut into seeded chunks gives the same text calls,
//      the same observed events, the same outcome and the same output: chunk boundaries never
//      change the result (inputs stay far below the event limit, whose check counts the
//      unfinished bytes that a chunk happened to bring);
//   3. the output is an array exactly when the response completed, void otherwise.

#include <AssistantCore.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace varnock;
using assistant::ResponseStream;

namespace
{
    void require (bool condition)
    {
        if (! condition)
            std::abort();
    }

    bool isDocumentedError (const mcp::Error& e)
    {
        const juce::String message (e.what());

        if (e.code == -32600)
            return message == "Payload limit exceeded" || message == "JSON nesting limit exceeded";

        if (e.code == -32700)
            return message == "Parse error";

        const juce::StringArray ownMessages { "Response exceeds the assistant stream limit",
                                              "Response event exceeds payload limit",
                                              "Unexpected event after response completion",
                                              "Invalid completed response item",
                                              "Invalid completed response",
                                              "ChatGPT response is incomplete. Review activity before retrying.",
                                              "ChatGPT stream interrupted before completion. Review activity before retrying." };

        const auto isServiceFailure = message.startsWith ("ChatGPT couldn't complete the request")
                                   || message.startsWith (assistant::usageError ("subscription_sharing_usage_limit_exceeded"))
                                   || message.startsWith (assistant::usageError ("subscription_sharing_usage_unavailable"))
                                   || message.startsWith (assistant::usageError ("context_length_exceeded"));

        return e.code == -32030 && (ownMessages.contains (message) || isServiceFailure);
    }

    struct Reading
    {
        std::string texts, events, outcome, output;
        bool completed = false;

        bool operator== (const Reading& other) const
        {
            return texts == other.texts && events == other.events && outcome == other.outcome && output == other.output;
        }
    };

    /** Reads the stream in chunks of the given sizes (the last chunk takes what is left). */
    Reading read (const uint8_t* data, size_t size, const std::vector<size_t>& chunkSizes)
    {
        Reading reading;
        ResponseStream stream;
        stream.observer = [&] (const juce::var& event) { reading.events += mcp::toCompactJson (event).toStdString() + "\n"; };
        const auto onText = [&] (const juce::String& text) { reading.texts += text.toStdString() + "\x01"; };

        try
        {
            size_t from = 0;

            for (auto chunk : chunkSizes)
            {
                chunk = std::min (chunk, size - from);
                stream.push (data + from, chunk, onText);
                from += chunk;
            }

            stream.push (data + from, size - from, onText);
            stream.finish();
            reading.outcome = "ok";
        }
        catch (const mcp::Error& e)
        {
            require (isDocumentedError (e));
            reading.outcome = std::to_string (e.code) + " " + e.what() + " " + mcp::toCompactJson (e.data).toStdString();
        }

        reading.output = mcp::toCompactJson (stream.output).toStdString();
        reading.completed = stream.completed;
        return reading;
    }

    std::vector<size_t> seededChunkSizes (uint8_t seed, size_t total)
    {
        std::vector<size_t> sizes;
        uint32_t state = seed * 2654435761u + 1;
        const auto largest = (size_t) (seed % 32) + 1;

        for (size_t covered = 0; covered < total;)
        {
            state = state * 1103515245u + 12345u;
            sizes.push_back ((state >> 16) % largest + 1);
            covered += sizes.back();
        }

        return sizes;
    }
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;

    const auto* stream = data + 1;
    const auto streamSize = size - 1;

    const auto whole = read (stream, streamSize, {});
    const auto chunked = read (stream, streamSize, seededChunkSizes (data[0], streamSize));

    require (whole == chunked);
    require (whole.completed == (whole.output.front() == '['));
    require (whole.completed || whole.output == "null");
    return 0;
}
