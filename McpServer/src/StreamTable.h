// The event streams the server keeps open, by connection, and how many each credential has:
// a session's GET stream, a listen stream, and a call whose answer was switched to a stream,
// for each holds a connection open as long as its client likes.

#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <map>

namespace varnock::mcp
{
class StreamTable
{
public:
    explicit StreamTable (int maxPerCredentialIn) : maxPerCredential (maxPerCredentialIn) {}

    /** Counts the connection's stream under the credential; false, counting nothing, when
        the credential has as many as it may. A connection counted already stays as it is. */
    bool open (uint64_t connection, const juce::String& credential);

    /** Forgets the connection's stream, if it has one. */
    void close (uint64_t connection);

    /** The connections with a stream, in accept order, with their credentials. */
    const std::map<uint64_t, juce::String>& streams() const { return credentialOf; }

private:
    const int maxPerCredential;
    std::map<uint64_t, juce::String> credentialOf;
    std::map<juce::String, int> countOf;
};
}
