// Protocol versions and modes: the stateless header checks and the session table with its
// initialize handshake. Receives admitted requests with their parsed message.

#include "ProtocolInternal.h"

namespace varnock::mcp
{

bool Protocol::supported (const juce::String&)
{
    throw std::logic_error ("supported is not built yet");
}

juce::var Protocol::capabilities() const
{
    throw std::logic_error ("capabilities is not built yet");
}

void Protocol::clearSessions()
{
    sessions.clear();
}

void Protocol::serveInMode (Exchange&) {}
void Protocol::serveStateless (Exchange&) {}
void Protocol::serveSession (Exchange&) {}
void Protocol::handshake (Exchange&) {}

} // namespace varnock::mcp
