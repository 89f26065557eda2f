// Library-private parts of the JSON floor, included only by McpCore's own sources.

#pragma once

#include <McpCore.h>

namespace varnock::mcp::detail
{

/** parseBounded without the payload limit, for the library's own files, which may outgrow
    1 MiB: the nesting limit and the refusal of numbers the parser would overflow still apply,
    with the same errors. */
juce::var parseWithinNesting (const juce::String& text);

} // namespace varnock::mcp::detail
