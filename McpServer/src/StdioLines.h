/*
    The framing of MCP on standard input: one message a line, each line bounded as it is read.
*/

#pragma once

#include <optional>
#include <string>
#include <vector>

namespace varnock::mcp::stdio
{

/** One line of input, its line feed taken off. A line longer than the limit keeps none of its
    bytes: only that it was too long is known of it. */
struct Line
{
    std::string bytes;
    bool tooLong = false;
};

/** Reads lines from a descriptor through one buffer of its own. Only one thread may use it. */
class LineReader
{
public:
    /** Reads `descriptor`, which the caller owns; lines above `limitBytes` are too long. */
    LineReader (int descriptor, size_t limitBytes);

    /** The next line, blocking until its line feed arrives; nothing at end of input or when
        the descriptor fails. A last line that no line feed ends is dropped. */
    std::optional<Line> next();

private:
    bool refill();

    const int descriptor;
    const size_t limitBytes;
    std::vector<char> buffer;
    size_t start = 0, end = 0;
};

} // namespace varnock::mcp::stdio
