// Speed of reading JSON: parseBounded beside JUCE's parser alone and nlohmann/json's DOM parser
// on the texts the system reads most (a tools/call request body, a tools/list answer of 100
// tools, a streamed delta event of the model service, a document near the payload limit), and
// the cost of member names when two threads read at once. Bytes per second are of the text.
// Speed of writing JSON: McpCore's writer beside the text it made through JUCE's writer
// before, on the answers the server writes most (a tools/call answer with its structured
// result, a tools/list answer of 100 tools, the multi-line text of a tool result).

#include <JsonInternal.h>
#include "../../fuzz/JsonWriterOracle.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>

namespace
{
    using namespace varnock::mcp;

    const char* const toolSchemaText = R"({"type": "object", "properties": {
        "project": {"type": "string", "maxLength": 16384, "description": "The project to change"},
        "track": {"type": "integer", "minimum": 0, "maximum": 1024},
        "mode": {"type": "string", "enum": ["read", "write", "append"]},
        "gain": {"type": "number", "minimum": -96.0, "maximum": 12.0},
        "entries": {"type": "array", "maxItems": 100, "items": {"type": "object",
            "properties": {"id": {"type": "integer", "minimum": 0}, "label": {"type": "string"}},
            "required": ["id", "label"], "additionalProperties": false}}},
        "required": ["project", "track", "mode"], "additionalProperties": false})";

    std::string toolsCallBody()
    {
        return R"({"jsonrpc": "2.0", "id": 42, "method": "tools/call", "params": {"name": "set_value", )"
               R"("arguments": {"project": "Song", "track": 3, "mode": "write", "gain": -6.5, "muted": false, )"
               R"("name": "Lead vocal", "comment": "second take, a little louder", "position": 48000, )"
               R"("options": {"fade": 10}, "entries": [{"id": 1, "label": "verse", "enabled": true}, )"
               R"({"id": 2, "label": "chorus", "enabled": false}]}, "_meta": {"progressToken": "p-42"}}})";
    }

    std::string toolsListAnswer()
    {
        const auto schema = parseBounded (toolSchemaText);
        juce::Array<juce::var> tools;

        for (int i = 0; i < 100; ++i)
            tools.add (object ({ { "name", "tool_" + juce::String (i) },
                                 { "description", "Changes part " + juce::String (i) + " of the project, as the user asked" },
                                 { "inputSchema", schema },
                                 { "annotations", object ({ { "readOnlyHint", false }, { "destructiveHint", false } }) } }));

        const auto answer = object ({ { "jsonrpc", "2.0" }, { "id", 7 }, { "result", object ({ { "tools", tools } }) } });
        return toCompactJson (answer).toStdString();
    }

    std::string deltaEvent()
    {
        return R"({"type": "response.output_text.delta", "sequence_number": 118, "item_id": "msg_67c9fdcecf488190", )"
               R"("output_index": 0, "content_index": 0, "delta": " the chorus"})";
    }

    /** Records of mixed members, escapes and non-ASCII text, up to just below 1 MB. */
    std::string documentNearTheLimit()
    {
        std::string text = "[";

        for (int i = 0; text.size() < 999'000; ++i)
            text += (i > 0 ? ", " : "") + std::string (R"({"id": )") + std::to_string (i)
                  + R"(, "title": "Take \"one\" \u00e9t\u00e9 caf)" + "\xc3\xa9" + R"(", "gain": -)" + std::to_string (i % 97) + ".25"
                  + R"(, "tags": ["vocal", "lead", "take"], "muted": false, "notes": null, "region": {"start": 1.5e3, "length": 960}})";

        return text + "]";
    }

    enum Text { toolsCall, toolsList, delta, document };

    const std::string& textOf (int which)
    {
        static const std::string texts[] = { toolsCallBody(), toolsListAnswer(), deltaEvent(), documentNearTheLimit() };
        return texts[which];
    }

    void setLabel (benchmark::State& state, int which)
    {
        static const char* const names[] = { "tools/call body", "tools/list of 100", "delta event", "1 MB document" };
        state.SetLabel (std::string (names[which]) + ", " + std::to_string (textOf (which).size()) + " B");
        state.SetBytesProcessed ((int64_t) state.iterations() * (int64_t) textOf (which).size());
    }

    //==============================================================================
    void parseBoundedReads (benchmark::State& state)
    {
        const auto which = (int) state.range (0);
        const auto text = juce::String::fromUTF8 (textOf (which).data(), (int) textOf (which).size());

        for (auto _ : state)
            benchmark::DoNotOptimize (parseBounded (text));

        setLabel (state, which);
    }

    void juceParserReads (benchmark::State& state)
    {
        const auto which = (int) state.range (0);
        const auto text = juce::String::fromUTF8 (textOf (which).data(), (int) textOf (which).size());

        for (auto _ : state)
        {
            juce::var result;
            benchmark::DoNotOptimize (juce::JSON::parse (text, result));
        }

        setLabel (state, which);
    }

    void nlohmannReads (benchmark::State& state)
    {
        const auto which = (int) state.range (0);
        const auto& text = textOf (which);

        for (auto _ : state)
            benchmark::DoNotOptimize (nlohmann::json::parse (text));

        setLabel (state, which);
    }

    //==============================================================================
    /** Member names as the reader makes them, under one and two threads: a name every message
        holds comes from the shared table, another one met before from this thread's cache;
        making one from text goes through JUCE's string pool and its lock. */
    void recurringNameFromTheTable (benchmark::State& state)
    {
        for (auto _ : state)
            benchmark::DoNotOptimize (juce::Identifier (detail::memberName ("arguments")));
    }

    void toolArgumentNameFromTheThreadsCache (benchmark::State& state)
    {
        for (auto _ : state)
            benchmark::DoNotOptimize (juce::Identifier (detail::memberName ("trackGainInDecibels")));
    }

    void nameThroughTheStringPool (benchmark::State& state)
    {
        static constexpr std::string_view name = "trackGainInDecibels";

        for (auto _ : state)
            benchmark::DoNotOptimize (juce::Identifier (juce::CharPointer_UTF8 (name.data()), juce::CharPointer_UTF8 (name.data() + name.size())));
    }

    //==============================================================================
    /** A different prefix for every round, so that each round's names are new to the process,
        as a peer's may be: "a", "b", ... "z", "ba", ... */
    std::string prefixOf (int64_t round)
    {
        std::string prefix (1, (char) ('a' + round % 26));

        for (round /= 26; round > 0; round /= 26)
            prefix.insert (prefix.begin(), (char) ('a' + round % 26));

        return prefix;
    }

    /** {"a00000":0,"a00001":0,...}: `count` names, rising or falling, each the prefix and five
        digits; 87,000 of them with a one-letter prefix fill 957 kB. */
    std::string objectOfNames (int count, bool falling, const std::string& prefix)
    {
        std::string text = "{";

        for (int i = 0; i < count; ++i)
        {
            const auto digits = std::to_string (100000 + (falling ? count - 1 - i : i)).substr (1);
            text += (i > 0 ? ",\"" : "\"") + prefix + digits + "\":0";
        }

        return text + "}";
    }

    /** Each round reads names new to the process, from a pool without the dead names of the
        rounds before (the next case keeps them); reported with the fitted growth of the time
        with the number of names, which must be linear (JUCE's own set() and string pool made
        it quadratic). */
    void parseBoundedReadsNewNames (benchmark::State& state, bool falling)
    {
        const auto count = (int) state.range (0);
        int64_t round = 0;
        size_t bytes = 0;

        for (auto _ : state)
        {
            state.PauseTiming();
            const auto utf8 = objectOfNames (count, falling, prefixOf (round++));
            const auto text = juce::String::fromUTF8 (utf8.data(), (int) utf8.size());
            bytes = utf8.size();
            juce::StringPool::getGlobalPool().garbageCollect();
            state.ResumeTiming();

            benchmark::DoNotOptimize (parseBounded (text));
        }

        state.SetComplexityN (count);
        state.SetLabel (std::to_string (count) + (falling ? " names falling, " : " names rising, ") + std::to_string (bytes) + " B");
        state.SetBytesProcessed ((int64_t) state.iterations() * (int64_t) bytes);
    }

    /** 87,000 new names each round that sort before those of the round before, whose dead
        names JUCE's pool keeps (in its one sorted array) until it next collects them. */
    void parseBoundedReadsNamesBeforeTheLastDocuments (benchmark::State& state)
    {
        int64_t round = 0;

        for (auto _ : state)
        {
            state.PauseTiming();
            const auto utf8 = objectOfNames (87000, false, std::string (1, (char) ('z' - round++ % 26)));
            const auto text = juce::String::fromUTF8 (utf8.data(), (int) utf8.size());
            state.ResumeTiming();

            benchmark::DoNotOptimize (parseBounded (text));
        }

        state.SetLabel ("87000 names rising, each round's before the last round's");
    }

    void parseBoundedReadsTheRequestOnEachThread (benchmark::State& state)
    {
        const auto text = juce::String (toolsCallBody());

        for (auto _ : state)
            benchmark::DoNotOptimize (parseBounded (text));

        setLabel (state, toolsCall);
    }

    void juceParserReadsTheRequestOnEachThread (benchmark::State& state)
    {
        const auto text = juce::String (toolsCallBody());

        for (auto _ : state)
        {
            juce::var result;
            benchmark::DoNotOptimize (juce::JSON::parse (text, result));
        }

        setLabel (state, toolsCall);
    }
}

namespace
{
    //==============================================================================
    /** A tools/call answer as the server sends it: the handler's structured result (the call's
        arguments) beside its multi-line text. */
    juce::var toolsCallAnswer()
    {
        const auto structured = parseBounded (juce::String (toolsCallBody()))["params"]["arguments"];
        const auto content = array ({ object ({ { "type", "text" }, { "text", detail::writeJson (structured, false, 15) } }) });
        return object ({ { "jsonrpc", "2.0" }, { "id", 42 },
                         { "result", object ({ { "content", content }, { "structuredContent", structured }, { "isError", false } }) } });
    }

    enum Answer { toolsCallAnswered, toolsListAnswered, toolResultText };

    const juce::var& answerOf (int which)
    {
        static const juce::var answers[] = { toolsCallAnswer(), parseBounded (juce::String (toolsListAnswer())),
                                             parseBounded (juce::String (toolsCallBody()))["params"]["arguments"] };
        return answers[which];
    }

    void writeAnswers (benchmark::State& state, bool throughJuce)
    {
        const auto which = (int) state.range (0);
        const auto allOnOneLine = which != toolResultText;
        const auto& value = answerOf (which);
        const auto bytes = detail::writeJson (value, allOnOneLine, 15).getNumBytesAsUTF8();

        for (auto _ : state)
            benchmark::DoNotOptimize (throughJuce ? varnock::fuzz::jsonWriterOracle::writeThroughJuce (value, allOnOneLine, 15)
                                                  : detail::writeJson (value, allOnOneLine, 15));

        static const char* const names[] = { "tools/call answer", "tools/list of 100", "tool result text (multi-line)" };
        state.SetLabel (std::string (names[which]) + ", " + std::to_string (bytes) + " B");
        state.SetBytesProcessed ((int64_t) state.iterations() * (int64_t) bytes);
    }
}

BENCHMARK_CAPTURE (writeAnswers, mcpCore, false)->DenseRange (toolsCallAnswered, toolResultText);
BENCHMARK_CAPTURE (writeAnswers, throughJuce, true)->DenseRange (toolsCallAnswered, toolResultText);
BENCHMARK (parseBoundedReads)->DenseRange (toolsCall, document);
BENCHMARK (juceParserReads)->DenseRange (toolsCall, document);
BENCHMARK (nlohmannReads)->DenseRange (toolsCall, document);
BENCHMARK (recurringNameFromTheTable)->Threads (1)->Threads (2)->UseRealTime();
BENCHMARK (toolArgumentNameFromTheThreadsCache)->Threads (1)->Threads (2)->UseRealTime();
BENCHMARK (nameThroughTheStringPool)->Threads (1)->Threads (2)->UseRealTime();
BENCHMARK (parseBoundedReadsTheRequestOnEachThread)->Threads (1)->Threads (2)->UseRealTime();
BENCHMARK (juceParserReadsTheRequestOnEachThread)->Threads (1)->Threads (2)->UseRealTime();
BENCHMARK_CAPTURE (parseBoundedReadsNewNames, rising, false)->Arg (1 << 10)->Arg (1 << 12)->Arg (1 << 14)->Arg (87000)
    ->Complexity()->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (parseBoundedReadsNewNames, falling, true)->Arg (1 << 10)->Arg (1 << 12)->Arg (1 << 14)->Arg (87000)
    ->Complexity()->Unit (benchmark::kMillisecond);
BENCHMARK (parseBoundedReadsNamesBeforeTheLastDocuments)->Iterations (4)->Unit (benchmark::kMillisecond);
