#include "StreamTable.h"

namespace varnock::mcp
{
bool StreamTable::open (uint64_t connection, const juce::String& credential)
{
    if (credentialOf.count (connection) != 0)
        return true;

    auto& count = countOf[credential];

    if (count >= maxPerCredential)
    {
        if (count == 0)
            countOf.erase (credential);

        return false;
    }

    ++count;
    credentialOf.emplace (connection, credential);
    return true;
}

void StreamTable::close (uint64_t connection)
{
    const auto found = credentialOf.find (connection);

    if (found == credentialOf.end())
        return;

    if (const auto count = countOf.find (found->second); --count->second <= 0)
        countOf.erase (count);

    credentialOf.erase (found);
}
}
