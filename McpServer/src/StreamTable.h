// The event streams the server keeps open, by connection, and how many each credential has:
// a session's GET stream, a listen stream, and a call whose answer was switched to a stream,
// for each holds a connection open as long as its client likes.

#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <map>
#include <mutex>

namespace varnock::mcp
{
/** How many streams each credential has open in the whole server, over every event loop. */
class StreamCounts
{
public:
    explicit StreamCounts (int maxPerCredentialIn) : maxPerCredential (maxPerCredentialIn) {}

    /** Counts one more stream of the credential; false, counting nothing, at the limit. */
    bool take (const juce::String& credential);

    void give (const juce::String& credential);

private:
    const int maxPerCredential;
    std::mutex lock;                        // guards countOf
    std::map<juce::String, int> countOf;
};

/** The streams of one event loop's connections; touched by that loop only. */
class StreamTable
{
public:
    /** The counts must outlive the table. */
    explicit StreamTable (StreamCounts& countsIn) : counts (countsIn) {}

    /** Counts the connection's stream under the credential; false, counting nothing, when
        the credential has as many as it may. A connection counted already stays as it is. */
    bool open (uint64_t connection, const juce::String& credential);

    /** Forgets the connection's stream, if it has one. */
    void close (uint64_t connection);

    /** The connections with a stream, in accept order, with their credentials. */
    const std::map<uint64_t, juce::String>& streams() const { return credentialOf; }

private:
    StreamCounts& counts;
    std::map<uint64_t, juce::String> credentialOf;
};
}
