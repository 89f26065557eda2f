// The JSON-RPC methods both modes share, the shaping of their results and the response
// envelope. Receives requests that passed admission and the checks of their mode.

#include "ProtocolInternal.h"

namespace varnock::mcp
{

void Protocol::serveMethod (Exchange&) {}
juce::var Protocol::methodResult (Exchange&) { return {}; }
juce::var Protocol::discovery() const { return {}; }
juce::var Protocol::changeSubscription (Exchange&) { return {}; }
juce::var Protocol::toolResult (Exchange&) const { return {}; }

} // namespace varnock::mcp
