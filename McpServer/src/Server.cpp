#include "ServerLoop.h"

namespace varnock::mcp
{
Server::Server (Registry& registry, Permissions& permissions, ServerSettings settings)
    : loop (std::make_unique<Loop> (registry, permissions, std::move (settings)))
{
}

Server::~Server() = default;

int Server::port() const
{
    return loop->boundPort;
}

void Server::resourceChanged (const juce::String& uri)
{
    loop->resourceChanged (uri);
}

void Server::stop()
{
    loop->stop();
}
}
