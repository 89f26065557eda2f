// One HTTP/1.1 exchange with the loopback endpoint: request composition, the response head, the body.

#include "LoopbackHttpStream.h"

#include <McpCore.h>

#include <algorithm>
#include <cstring>

namespace varnock::bridge
{

namespace
{
    constexpr int pollMilliseconds = 20;
    constexpr int connectTimeoutMilliseconds = 5000;
    constexpr double exchangeTimeoutMilliseconds = 5000.0;
    constexpr int writePieceBytes = 4096;
    constexpr int readChunkBytes = 8192;
    constexpr size_t headLimitBytes = 65536;
    constexpr size_t contentLengthDigits = 18;
    constexpr const char* headEnd = "\r\n\r\n";

    double now()
    {
        return juce::Time::getMillisecondCounterHiRes();
    }

    /** A status token is a plain decimal number; anything else reads as 0 and is refused. */
    int parseStatus (const juce::String& token)
    {
        if (token.isEmpty() || token.length() > 9 || ! token.containsOnly ("0123456789"))
            return 0;

        return token.getIntValue();
    }
}

//==============================================================================
LoopbackHttpStream::LoopbackHttpStream (const juce::String& endpoint, bool get, const juce::String& headers, const juce::String& body)
    : port (juce::URL (endpoint).getPort())
{
    compose (get, headers, body);
}

void LoopbackHttpStream::compose (bool get, const juce::String& headers, const juce::String& body)
{
    // Strings hold UTF-8: their byte counts are the lengths of their raw texts, which strlen
    // finds far faster than getNumBytesAsUTF8, which decodes and re-encodes every character.
    const auto bodyBytes = get ? size_t { 0 } : std::strlen (body.toRawUTF8());

    requestText = {};
    requestText.preallocateBytes (std::strlen (headers.toRawUTF8()) + bodyBytes + 128);
    requestText << (get ? "GET" : "POST") << " /mcp HTTP/1.1\r\nHost: 127.0.0.1:" << port << "\r\n"
                << headers
                << "Content-Length: " << juce::String ((juce::uint64) bodyBytes) << "\r\n\r\n";

    if (! get)
        requestText << body;
}

bool LoopbackHttpStream::reopenAsGet (const juce::String& headers)
{
    disconnect();
    compose (true, headers, {});
    responseHeaders.clear();
    buffer.clear();
    bufferOffset = 0;
    contentLength = -1;
    position = 0;
    status = 0;
    failed = false;
    finished = false;
    return connect();
}

//==============================================================================
bool LoopbackHttpStream::hasExpired (double deadline) const
{
    return deadline > 0.0 && now() > deadline;
}

LoopbackHttpStream::Wait LoopbackHttpStream::waitFor (bool forReading, double deadline)
{
    if (cancelled.load() || hasExpired (deadline))
    {
        failed = true;
        return Wait::broken;
    }

    const auto result = socket.waitUntilReady (forReading, pollMilliseconds);

    if (result < 0)
    {
        failed = true;
        return Wait::broken;
    }

    return result > 0 ? Wait::ready : Wait::notYet;
}

//==============================================================================
bool LoopbackHttpStream::connect()
{
    if (cancelled.load())
        return false;

    if (! socket.connect ("127.0.0.1", port, connectTimeoutMilliseconds))
        return false;

    // One deadline covers sending the request and receiving the whole head.
    const auto deadline = now() + exchangeTimeoutMilliseconds;

    if (! sendRequest (deadline) || ! receiveHead (deadline))
        return false;

    const auto headLength = buffer.find (headEnd);

    if (headLength > headLimitBytes || ! parseHead (headLength))
        return false;

    buffer.erase (0, headLength + std::strlen (headEnd));
    bufferOffset = 0;
    finished = contentLength == 0;

    return ! cancelled.load();
}

bool LoopbackHttpStream::sendRequest (double deadline)
{
    const auto* data = requestText.toRawUTF8();
    const auto total = std::strlen (data);
    size_t sent = 0;

    while (sent < total)
    {
        const auto wait = waitFor (false, deadline);

        if (wait == Wait::broken)
            return false;

        if (wait == Wait::notYet)
            continue;

        const auto piece = (int) std::min (total - sent, (size_t) writePieceBytes);
        const auto written = socket.write (data + sent, piece);

        if (written <= 0)
        {
            failed = true;
            return false;
        }

        sent += (size_t) written;
    }

    requestText.clear();
    return true;
}

bool LoopbackHttpStream::receiveHead (double deadline)
{
    char chunk[readChunkBytes];

    while (buffer.find (headEnd) == std::string::npos)
    {
        if (buffer.size() > headLimitBytes)
            return false;

        const auto wait = waitFor (true, deadline);

        if (wait == Wait::broken)
            return false;

        if (wait == Wait::notYet)
            continue;

        const auto received = socket.read (chunk, readChunkBytes, false);

        if (received <= 0)
            return false;

        buffer.append (chunk, (size_t) received);
    }

    return true;
}

bool LoopbackHttpStream::parseHead (size_t headLength)
{
    // Whatever answers on the port is outside input: a head that is not text is malformed.
    const auto head = mcp::strictUtf8Text ({ buffer.data(), headLength });

    if (! head.has_value())
        return false;

    const auto lines = juce::StringArray::fromLines (*head);

    juce::StringArray statusTokens;
    statusTokens.addTokens (lines[0], false);
    statusTokens.removeEmptyStrings();

    if (statusTokens[0] != "HTTP/1.1" && statusTokens[0] != "HTTP/1.0")
        return false;

    status = parseStatus (statusTokens[1]);

    if (status < 200 || status > 599)
        return false;

    for (int i = 1; i < lines.size(); ++i)
    {
        const auto colon = lines[i].indexOfChar (':');

        if (colon <= 0)
            return false;

        responseHeaders.set (lines[i].substring (0, colon).trim(), lines[i].substring (colon + 1).trim());
    }

    // Chunked or any other transfer coding is not supported.
    if (responseHeaders["Transfer-Encoding"].isNotEmpty())
        return false;

    if (responseHeaders.containsKey ("Content-Length"))
    {
        const auto length = responseHeaders["Content-Length"];

        if (length.isEmpty() || (size_t) length.length() > contentLengthDigits || ! length.containsOnly ("0123456789"))
            return false;

        contentLength = length.getLargeIntValue();
    }

    return true;
}

//==============================================================================
int LoopbackHttpStream::read (void* destination, int maximum)
{
    if (finished || failed || cancelled.load())
        return 0;

    if (contentLength >= 0 && position >= contentLength)
        return 0;

    if (bufferOffset >= buffer.size() && ! refill())
        return 0;

    auto count = std::min ((int64_t) maximum, (int64_t) (buffer.size() - bufferOffset));

    if (contentLength >= 0)
        count = std::min (count, contentLength - position);

    std::memcpy (destination, buffer.data() + bufferOffset, (size_t) count);
    bufferOffset += (size_t) count;
    position += count;

    if (contentLength >= 0 && position == contentLength)
        finished = true;

    return (int) count;
}

void LoopbackHttpStream::disconnect()
{
    socket.close();
}

bool LoopbackHttpStream::refill()
{
    // An event stream may stay silent for as long as it likes; any other body must keep arriving.
    const auto isEventStream = responseHeaders["Content-Type"].contains ("text/event-stream");
    const auto deadline = isEventStream ? 0.0 : now() + exchangeTimeoutMilliseconds;

    for (;;)
    {
        const auto wait = waitFor (true, deadline);

        if (wait == Wait::broken)
            return false;

        if (wait == Wait::notYet)
            continue;

        buffer.resize (readChunkBytes);
        const auto received = socket.read (buffer.data(), readChunkBytes, false);

        if (received <= 0)
        {
            buffer.clear();
            finished = true;
            failed = received < 0;
            return false;
        }

        buffer.resize ((size_t) received);
        bufferOffset = 0;
        return true;
    }
}

} // namespace varnock::bridge
