#include "StreamTable.h"

namespace varnock::mcp
{
bool StreamCounts::take (const juce::String& credential)
{
    const std::lock_guard<std::mutex> guard (lock);
    auto& count = countOf[credential];

    if (count >= maxPerCredential)
    {
        if (count == 0)
            countOf.erase (credential);

        return false;
    }

    ++count;
    return true;
}

void StreamCounts::give (const juce::String& credential)
{
    const std::lock_guard<std::mutex> guard (lock);

    if (const auto count = countOf.find (credential); count != countOf.end() && --count->second <= 0)
        countOf.erase (count);
}

//==============================================================================
bool StreamTable::open (uint64_t connection, const juce::String& credential)
{
    if (credentialOf.count (connection) != 0)
        return true;

    if (! counts.take (credential))
        return false;

    credentialOf.emplace (connection, credential);
    return true;
}

void StreamTable::close (uint64_t connection)
{
    const auto found = credentialOf.find (connection);

    if (found == credentialOf.end())
        return;

    counts.give (found->second);
    credentialOf.erase (found);
}
}
