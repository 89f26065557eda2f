// The JSON text that McpCore wrote through JUCE before it wrote JSON itself, and values made
// from bytes that reach every branch of a writer, for comparing the two (the parse_bounded
// fuzz target and the writer's tests).

#pragma once

#include <McpCore.h>

#include <cstddef>
#include <cstdint>

namespace varnock::fuzz::jsonWriterOracle
{

/** JSON::toString's text with its "\a" escapes written as "\u0007", as McpCore's writeJson
    made it through JUCE. */
juce::String writeThroughJuce (const juce::var& value, bool allOnOneLine, int decimalPlaces);

/** Bytes read one at a time; zeros once they run out. */
struct ByteSource
{
    const std::uint8_t* data;
    size_t size;

    std::uint8_t next() noexcept;
};

/** A value whose shape and contents the bytes choose: every kind of var (void, undefined,
    methods, binary blocks and objects that are not DynamicObjects included), control and
    non-ASCII characters, surrogates as JUCE holds them (three UTF-8 bytes each), stray bytes
    of malformed UTF-8, doubles of any bit pattern, int and int64 extremes, and arrays and
    objects nested down to `maximumDepth`. */
juce::var valueFromBytes (ByteSource& bytes, int maximumDepth);

} // namespace varnock::fuzz::jsonWriterOracle
