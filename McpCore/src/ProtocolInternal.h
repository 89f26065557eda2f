// Library-private parts of the protocol layer: the request on its way through the layers,
// and the wire literals that more than one layer names. Included only by McpCore's own sources.

#pragma once

#include <McpCore.h>

namespace varnock::mcp
{

/** One request on its way through admission, the version and mode checks and the methods. */
struct Protocol::Exchange
{
    const HttpRequest& request;
    Context& context;
    HttpResponse& response;

    juce::var message;          /**< the parsed JSON-RPC message; void for GET and DELETE */
    juce::String methodName;    /**< the message's method; empty for GET and DELETE */
    juce::var params;           /**< the message's params, or a new empty object */
    juce::var responseId;       /**< the message's id, echoed by answers and errors */
    bool stateless = false;
};

} // namespace varnock::mcp
