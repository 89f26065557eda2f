// Fuzz target for one connection's HTTP exchange: the input is what a client sends on one
// connection (its first byte sets the size of the pieces it arrives in; "TOKEN" stands for the
// credential's token), fed as the event loop feeds it: never more than the exchange has room
// for, each request that arrives answered at once, the clock moving on by a second a piece.
// Properties:
//   1. no request arrives unless its head was admitted with the one credential, and nothing
//      is answered before admission but a refusal of one of the listed statuses (or 100
//      Continue for an admitted head);
//   2. the exchange never holds more than a maximal request of received bytes, nor more than
//      a head's worth ahead while it serves one, and its buffer keeps no large body's room;
//   3. a request that arrives has a body of well-formed UTF-8 within 1 MiB and fields that are
//      well-formed UTF-8 without CR, LF or NUL;
//   4. nothing throws, and a hang-up ends the exchange.

#include "../McpServer/src/HttpExchange.h"

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

using namespace varnock;

namespace
{
    void require (bool condition)
    {
        if (! condition)
            std::abort();
    }

    struct Host
    {
        juce::TemporaryFile store { ".json" };
        mcp::Registry registry;
        mcp::Permissions permissions { store.getFile() };
        const std::string token = permissions.create ("Fuzz", mcp::Access::edit, false, {}).token.toStdString();
        mcp::Protocol protocol { registry, permissions, "Fuzz", "1.0" };
        mcp::ServerSettings settings;
        mcp::BodyBudget budget { (size_t) settings.maxBodyBytesPerCredential };
    };

    Host& host()
    {
        static Host instance;
        return instance;
    }

    std::string withToken (std::string bytes)
    {
        for (auto at = bytes.find ("TOKEN"); at != std::string::npos; at = bytes.find ("TOKEN", at))
            bytes.replace (at, 5, host().token);

        return bytes;
    }

    bool isSafeField (const juce::String& field)
    {
        const std::string bytes (field.toRawUTF8());
        return mcp::isWellFormedUtf8 (bytes) && bytes.find_first_of ("\r\n") == std::string::npos;
    }

    void checkArrived (const mcp::ArrivedRequest& arrived)
    {
        const auto& request = arrived.request;
        const auto body = std::string (request.body.toRawUTF8());
        require (arrived.admission.grant().label == "Fuzz");
        require (mcp::isWellFormedUtf8 (body) && body.size() <= (size_t) mcp::limits::payloadBytes);

        for (const auto* field : { &request.method, &request.host, &request.origin, &request.authorization,
                                   &request.protocolVersion, &request.sessionId, &request.methodHeader,
                                   &request.nameHeader, &request.contentType, &request.accept })
            require (isSafeField (*field));
    }

    /** Every answer the exchange wrote since it was last drained starts with a refusal's
        status line, or is 100 Continue for a head it admitted; then it is drained. */
    void checkWritten (mcp::HttpExchange& exchange, double now)
    {
        static const std::set<std::string> refusals { "400", "401", "403", "404", "408", "411", "413", "431" };
        const auto& written = exchange.outgoing();

        for (auto at = written.find ("HTTP/1.1 "); at != std::string::npos; at = written.find ("HTTP/1.1 ", at + 1))
        {
            const auto status = written.substr (at + 9, 3);
            require (refusals.count (status) != 0 || (status == "100" && exchange.phase() == mcp::HttpExchange::Phase::readingBody));
        }

        exchange.sent (written.size(), now);
    }
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;

    const auto piece = (size_t) data[0] + 1;
    const auto bytes = withToken (std::string (reinterpret_cast<const char*> (data) + 1, size - 1));
    mcp::HttpExchange exchange (host().settings, host().protocol, host().budget, 0.0);
    double now = 0.0;
    size_t at = 0;

    // Each pass takes a piece or ends: the input bounds it.
    while (at < bytes.size() && exchange.ending() == mcp::HttpExchange::Ending::none)
    {
        const auto count = std::min ({ piece, bytes.size() - at, exchange.room() });

        if (count == 0)
            break;

        exchange.receive (bytes.data() + at, count);
        at += count;

        while (auto arrived = exchange.next (now))
        {
            // Nothing is answered before the request it answers has arrived.
            require (exchange.outgoing().empty());
            require (exchange.room() <= mcp::HttpExchange::lookAheadBytes);
            require (exchange.receiveBufferBytes() <= 2 * mcp::HttpExchange::lookAheadBytes);
            checkArrived (*arrived);
            exchange.answer (mcp::HttpResponse(), "{}", now);
            exchange.sent (exchange.outgoing().size(), now);
        }

        require (exchange.room() <= mcp::http::requestBytes);
        require (exchange.receiveBufferBytes() <= 2 * mcp::http::requestBytes);
        checkWritten (exchange, now);
        now += 1000.0;
        exchange.tick (now);
        checkWritten (exchange, now);
    }

    // A hang-up ends the exchange, at once or once its last answer, all sent, has lingered.
    exchange.peerClosed();
    require (exchange.ending() != mcp::HttpExchange::Ending::none && exchange.room() == 0);
    return 0;
}
