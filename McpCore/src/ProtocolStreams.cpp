// Event streams: opening a listen stream, and what the host asks while a stream is open.

#include "ProtocolInternal.h"

namespace varnock::mcp
{

void Protocol::openListenStream (Exchange&) const {}

Grant Protocol::streamGrant (const HttpRequest&) const
{
    throw std::logic_error ("streamGrant is not built yet");
}

juce::var Protocol::streamFilters (const HttpRequest&) const
{
    throw std::logic_error ("streamFilters is not built yet");
}

} // namespace varnock::mcp
