// Fuzz target for the example host's request reader: the input arrives on a connection whose
// client then closes its side, and the host reads request after request as it would, answering
// each plainly so that a kept-alive connection goes on to the next. Properties:
//   1. every read ends (the client has closed) with a request, a refusal of one of the listed
//      statuses, or nothing to answer; nothing throws;
//   2. a request's eleven fields are text JUCE reads safely (its UTF-8 check; the strict one,
//      which also refuses overlong forms and encoded surrogates, is dispatch's own, fuzzed in
//      the dispatch target), its body is at most 1 MiB and stands in the input exactly as sent;
//   3. the requests read never hold more body bytes than the input has.

#include "../examples/host/HttpConnection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

using namespace varnock;

namespace
{
    void require (bool condition)
    {
        if (! condition)
            std::abort();
    }

    bool isUtf8 (const juce::String& field)
    {
        return juce::CharPointer_UTF8::isValidString (field.toRawUTF8(), std::numeric_limits<int>::max());
    }

    void checkRequest (const mcp::HttpRequest& request, const std::string& input)
    {
        for (const auto* field : { &request.method, &request.host, &request.origin, &request.authorization,
                                   &request.protocolVersion, &request.sessionId, &request.methodHeader,
                                   &request.nameHeader, &request.contentType, &request.accept, &request.body })
            require (isUtf8 (*field));

        const auto body = request.body.toStdString();
        require (body.size() <= (size_t) mcp::limits::payloadBytes);
        require (input.find (body) != std::string::npos);
    }

    /** Discards the answers the host wrote, so that its writes never wait for a full socket. */
    void drain (int descriptor)
    {
        char bytes[4096];
        while (::recv (descriptor, bytes, sizeof (bytes), MSG_DONTWAIT) > 0) {}
    }
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    // The socket's buffer must take the whole input at once: the client writes before the host reads.
    if (size > 65536)
        return 0;

    int ends[2];
    require (::socketpair (AF_UNIX, SOCK_STREAM, 0, ends) == 0);

    const std::string input (reinterpret_cast<const char*> (data), size);
    require (::send (ends[1], input.data(), input.size(), MSG_NOSIGNAL) == (ssize_t) input.size());
    ::shutdown (ends[1], SHUT_WR);

    const std::atomic<bool> stopping { false };
    size_t bodyBytes = 0;

    {
        host::Connection connection (ends[0]);

        for (;;)
        {
            const auto reading = connection.read (10000, stopping);

            if (reading.outcome == host::Reading::Outcome::refused)
            {
                const auto status = reading.status;
                require (status == 400 || status == 404 || status == 408 || status == 411 || status == 413 || status == 431);
                break;
            }

            if (reading.outcome == host::Reading::Outcome::abandoned)
                break;

            checkRequest (reading.request, input);
            bodyBytes += (size_t) reading.request.body.getNumBytesAsUTF8();
            require (bodyBytes <= input.size());

            connection.answer (200, juce::var(), {});
            drain (ends[1]);

            if (! connection.mayServeAnother())
                break;
        }
    }

    ::close (ends[1]);
    return 0;
}
