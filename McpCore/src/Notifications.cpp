// What a call tells its client while it runs: progress for the request's progressToken, log
// messages of the levels the client takes, and the end of its stream for now, handed to the
// listener's channel.

#include "ProtocolInternal.h"

#include <cmath>
#include <iterator>

namespace varnock::mcp
{

namespace
{
    /** The levels by their MCP names, least severe first, in the order of LogLevel. */
    constexpr const char* levelNames[] = { "debug", "info", "notice", "warning", "error", "critical", "alert", "emergency" };

    /** A whole number as an integer, as clients expect "progress": 3 rather than 3.0. */
    juce::var numberValue (double number)
    {
        constexpr double exactIntegers = 9007199254740992.0;   // 2^53

        if (std::floor (number) == number && std::abs (number) < exactIntegers)
            return (juce::int64) number;

        return number;
    }
}

juce::var detail::notification (const juce::String& method, juce::var params)
{
    return object ({ { "jsonrpc"_member, "2.0" }, { "method"_member, method }, { "params"_member, std::move (params) } });
}

std::optional<LogLevel> detail::logLevelNamed (const juce::var& name)
{
    for (size_t i = 0; i < std::size (levelNames); ++i)
        if (name.isString() && name.toString() == levelNames[i])
            return static_cast<LogLevel> (i);

    return std::nullopt;
}

//==============================================================================
void Context::progress (double done, std::optional<double> total, const juce::String& message) const
{
    if (progressToken.isVoid() || toClient == nullptr || ! std::isfinite (done))
        return;

    {
        // Progress only increases, whichever thread tells it.
        const std::lock_guard<std::mutex> guard (progressLock);

        if (progressTold.has_value() && done <= *progressTold)
            return;

        progressTold = done;
    }

    auto params = object ({ { "progressToken"_member, progressToken }, { "progress"_member, numberValue (done) } });

    if (total.has_value() && std::isfinite (*total))
        params.getDynamicObject()->setProperty ("total"_member, numberValue (*total));

    if (message.isNotEmpty())
        params.getDynamicObject()->setProperty ("message"_member, message);

    toClient (detail::notification ("notifications/progress", std::move (params)), Outgoing::progress);
}

void Context::log (LogLevel level, const juce::var& data, const juce::String& logger) const
{
    if (! leastLogLevel.has_value() || level < *leastLogLevel || toClient == nullptr)
        return;

    auto params = object ({ { "level"_member, levelNames[static_cast<size_t> (level)] } });

    if (logger.isNotEmpty())
        params.getDynamicObject()->setProperty ("logger"_member, logger);

    params.getDynamicObject()->setProperty ("data"_member, data);
    toClient (detail::notification ("notifications/message", std::move (params)), Outgoing::log);
}

void Context::endStreamForNow() const
{
    if (toClient != nullptr)
        toClient ({}, Outgoing::endStream);
}

} // namespace varnock::mcp
