// Fuzz target for the server's request reader: the input is what a client sent on one
// connection, read request after request as the event loop reads it (a head, then the body its
// Content-Length frames, then the next head while the connection may serve another).
// Properties:
//   1. every reading is a head, a refusal of one of the listed statuses, or a head still
//      incomplete, and only while no head end has arrived within 64 KiB; nothing throws;
//   2. a head that was read holds no NUL and no CR or LF that does not end a line, and its
//      fields are well-formed UTF-8 (overlong forms and surrogates included, which JUCE's
//      string functions cannot copy safely) and hold none of those bytes either;
//   3. a head's body is framed within 1 MiB, and a head never claims more bytes than arrived.

#include "../McpServer/src/HttpWire.h"

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace varnock;

namespace
{
    void require (bool condition)
    {
        if (! condition)
            std::abort();
    }

    bool isSafeField (const juce::String& field)
    {
        return mcp::isWellFormedUtf8 (field.toRawUTF8()) && ! field.containsAnyOf ("\r\n");
    }

    /** Every CR is followed by LF and every LF follows a CR; no NUL. */
    bool holdsOnlyWholeLines (const std::string& head)
    {
        for (size_t i = 0; i < head.size(); ++i)
            if (head[i] == '\0' || (head[i] == '\r' && (i + 1 == head.size() || head[i + 1] != '\n'))
                || (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')))
                return false;

        return true;
    }

    void checkHead (const mcp::http::HeadReading& reading, const std::string& received)
    {
        const auto& request = reading.request;

        require (reading.length <= received.size() && reading.length <= mcp::http::headBytes + 4);
        require (holdsOnlyWholeLines (received.substr (0, reading.length - 4)));
        require (reading.bodyBytes <= (size_t) mcp::limits::payloadBytes);

        for (const auto* field : { &request.method, &request.host, &request.origin, &request.authorization,
                                   &request.protocolVersion, &request.sessionId, &request.methodHeader,
                                   &request.nameHeader, &request.contentType, &request.accept })
            require (isSafeField (*field));
    }
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    std::string received (reinterpret_cast<const char*> (data), size);

    for (;;)
    {
        const auto reading = mcp::http::readHead (received);
        using Outcome = mcp::http::HeadReading::Outcome;

        if (reading.outcome == Outcome::incomplete)
        {
            require (received.find ("\r\n\r\n") == std::string::npos && received.size() <= mcp::http::headBytes);
            return 0;
        }

        if (reading.outcome == Outcome::refused)
        {
            const auto status = reading.status;
            require (status == 400 || status == 404 || status == 411 || status == 413 || status == 431);
            return 0;
        }

        checkHead (reading, received);
        const auto requestEnd = reading.length + reading.bodyBytes;

        if (received.size() < requestEnd || ! reading.allowsAnother)
            return 0;

        received = received.substr (requestEnd);
    }
}
