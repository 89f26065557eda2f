// The tools, resources and prompt that the public MCP conformance suite's server scenarios call
// by name, as far as this registry can serve them, for interoperability runs against the host.

#pragma once

#include <McpCore.h>

namespace varnock::host
{
    /** Adds the conformance fixtures whose names and shapes the registry can serve: tools
        answering with a plain text result or an error result, two text resources and a
        prompt. Fixtures that need binary content, several content blocks, prompt arguments,
        templates with a fixed tail or server-to-client requests are left out. */
    void registerConformanceFixtures (mcp::Registry& registry);
}
