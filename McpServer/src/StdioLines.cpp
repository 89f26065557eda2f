// Lines of standard input, read in pieces and bounded before they are kept.

#include "StdioLines.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace varnock::mcp::stdio
{

namespace
{
    constexpr size_t pieceBytes = 64 * 1024;
}

LineReader::LineReader (int descriptorIn, size_t limitBytesIn)
    : descriptor (descriptorIn), limitBytes (limitBytesIn), buffer (pieceBytes)
{
}

std::optional<Line> LineReader::next()
{
    Line line;

    for (;;)
    {
        if (start == end && ! refill())
            return std::nullopt;

        const auto* const first = buffer.data() + start;
        const auto* const last = buffer.data() + end;
        const auto* const feed = std::find (first, last, '\n');
        const auto count = (size_t) (feed - first);

        // Bytes beyond the limit are dropped as they come, so a long line costs no more than it.
        if (! line.tooLong && line.bytes.size() + count <= limitBytes)
            line.bytes.append (first, count);
        else
            line = Line { {}, true };

        start += count;

        if (feed != last)
        {
            ++start;
            return line;
        }
    }
}

bool LineReader::refill()
{
    start = end = 0;

    for (;;)
    {
        const auto count = ::read (descriptor, buffer.data(), buffer.size());

        if (count > 0)
        {
            end = (size_t) count;
            return true;
        }

        if (count == 0 || errno != EINTR)
            return false;
    }
}

} // namespace varnock::mcp::stdio
