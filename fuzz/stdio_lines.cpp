// Fuzz target for the stdio line reader. The first byte of an input sets the line limit (1 to
// 256 bytes, so that too-long lines are common), the rest is what the client writes, at most
// 48 KiB so that it fits a pipe whole. Property: the reader hands out exactly the lines of the
// input, in order, each line feed taken off; a line above the limit arrives as too long with
// none of its bytes kept; a last line without a line feed is dropped; nothing else comes.

#include "../McpServer/src/StdioLines.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
    constexpr size_t inputLimit = 48 * 1024;

    void require (bool condition)
    {
        if (! condition)
            std::abort();
    }

    /** The lines a reader with this limit must hand out for the bytes. */
    std::vector<varnock::mcp::stdio::Line> expectedLines (const std::string& bytes, size_t limit)
    {
        std::vector<varnock::mcp::stdio::Line> lines;

        for (size_t start = 0, feed; (feed = bytes.find ('\n', start)) != std::string::npos; start = feed + 1)
        {
            const auto line = bytes.substr (start, feed - start);
            lines.push_back (line.size() > limit ? varnock::mcp::stdio::Line { {}, true } : varnock::mcp::stdio::Line { line, false });
        }

        return lines;
    }
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size == 0 || size - 1 > inputLimit)
        return 0;

    const auto limit = (size_t) data[0] + 1;
    const std::string bytes (reinterpret_cast<const char*> (data + 1), size - 1);

    int ends[2];
    require (::pipe (ends) == 0);
    require (::write (ends[1], bytes.data(), bytes.size()) == (ssize_t) bytes.size());
    ::close (ends[1]);

    varnock::mcp::stdio::LineReader reader (ends[0], limit);
    const auto expected = expectedLines (bytes, limit);

    for (const auto& line : expected)
    {
        const auto read = reader.next();
        require (read.has_value() && read->tooLong == line.tooLong && read->bytes == line.bytes);
    }

    require (! reader.next().has_value());
    ::close (ends[0]);
    return 0;
}
