// The events of one resumable call stream, kept so that a client that lost the stream can
// resume it from the last event it has: numbered as they are sent, the oldest let go beyond
// a bound. Touched by the loop thread only.

#pragma once

#include "HttpWire.h"

#include <deque>
#include <string>
#include <utility>

namespace varnock::mcp
{
struct StreamReplay
{
    /** The events a stream keeps for a client that resumes it. */
    static constexpr size_t keptBytesLimit = 1 << 20;

    /** The event that opens the stream: its first id, and a second before a client resumes. */
    std::string priming() const
    {
        return http::primingEvent (idOf (0), 1000);
    }

    /** The message framed as the stream's next event, which is kept. */
    std::string record (const std::string& messageText)
    {
        const auto number = next++;
        auto framed = http::numberedEvent (idOf (number), messageText);
        bytes += framed.size();
        kept.emplace_back (number, framed);

        while (bytes > keptBytesLimit && kept.size() > 1)
        {
            bytes -= kept.front().second.size();
            kept.pop_front();
        }

        return framed;
    }

    /** The kept events after the one that the id names; all of them for an id of another stream. */
    std::string after (const juce::String& lastEventId) const
    {
        const auto number = lastEventId.startsWith (id + "/") ? lastEventId.fromFirstOccurrenceOf ("/", false, false).getIntValue() : 0;
        std::string events;

        for (const auto& [each, framed] : kept)
            if (each > number)
                events += framed;

        return events;
    }

    std::string idOf (int number) const
    {
        return (id + "/" + juce::String (number)).toStdString();
    }

    juce::String id;                 // names the stream in its event ids: "<id>/<number>"
    juce::String sessionId, digest;  // only this session, of this credential, may resume it
    std::deque<std::pair<int, std::string>> kept;
    size_t bytes = 0;
    int next = 1;
    uint64_t connection = 0;         // the connection that carries the stream now; 0 while none does
    bool answered = false;
    double keptUntil = 0.0;          // once answered: when it goes
};
}
