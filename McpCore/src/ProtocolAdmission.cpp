// HTTP admission: who may come in, what the transport must look like, and the one place
// where every failure of the later layers becomes an HTTP status and a JSON-RPC error body.

#include "ProtocolInternal.h"

namespace varnock::mcp
{

Protocol::Protocol (Registry& registryIn, Permissions& permissionsIn, juce::String nameIn, juce::String versionIn)
    : registry (registryIn), permissions (permissionsIn), name (std::move (nameIn)), version (std::move (versionIn))
{
}

HttpResponse Protocol::dispatch (const HttpRequest&, Context&)
{
    throw std::logic_error ("dispatch is not built yet");
}

bool Protocol::admit (Exchange&) const
{
    throw std::logic_error ("admission is not built yet");
}

} // namespace varnock::mcp
