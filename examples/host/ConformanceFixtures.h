// The tools, resources, templates and prompts that the public MCP conformance suite's server
// scenarios call by name, for interoperability runs against the host.

#pragma once

#include <McpCore.h>

namespace varnock::host
{
    /** Adds the conformance fixtures: tools answering with text, image, audio, embedded
        resources or several blocks, an error result, and two that change the tool and prompt
        lists while served; text and binary resources, a template of several segments; prompts
        with arguments, an embedded resource or an image; completions for a prompt argument and
        the template's variable; a tool that reports progress and two that send log messages;
        tools and a prompt that ask the client (elicitation, sampling, roots), in a session on
        the call's stream and stateless in input_required rounds, and one that needs sampling.
        Declares the tool and prompt lists changeable and turns logging on. */
    void registerConformanceFixtures (mcp::Registry& registry);
}
