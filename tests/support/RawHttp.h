// Talking raw HTTP/1.1 to a loopback MCP endpoint, as a client (or a hostile neighbour) does:
// every byte of a request chosen by the test, every byte of the answer seen.

#pragma once

#include <McpCore.h>

#include <string>
#include <vector>

namespace varnock::test
{
    /** One raw TCP connection to 127.0.0.1; every wait is bounded. */
    class RawConnection
    {
    public:
        explicit RawConnection (int port);
        ~RawConnection();

        RawConnection (const RawConnection&) = delete;
        RawConnection& operator= (const RawConnection&) = delete;

        /** Sends all the bytes; false when the host has closed the connection. */
        bool send (const std::string& bytes);

        /** Sends bytes of `bytes` until the host's side takes no more at once, for up to
            `patienceMilliseconds` without progress; returns how many went. A host that has
            stopped reading takes some, then none. */
        size_t sendUntilRefused (const std::string& bytes, int patienceMilliseconds = 300);

        /** Waits until bytes from the host are there to read, without reading them; false
            after the bound. Closed with such bytes unread, the connection is reset. */
        bool awaitUnreadBytes (int timeoutMilliseconds = 20000);

        /** Reads until the received text contains `text`; false after the bound or at the end. */
        bool waitFor (const std::string& text, int timeoutMilliseconds = 20000);

        /** Reads until the host closes the connection (or the bound passes) and gives everything received. */
        std::string readToEnd (int timeoutMilliseconds = 20000);

        /** True when the host closed the connection within the bound. */
        bool closedByHost (int timeoutMilliseconds = 20000);

        /** Everything received so far. */
        const std::string& received() const { return text; }

        void close();

    private:
        bool receiveSome (int timeoutMilliseconds);

        int descriptor = -1;
        std::string text;
        bool ended = false;
    };

    /** An HTTP answer split into its parts. */
    struct Answer
    {
        std::string statusLine;
        std::string head;   // the header lines, CR LF each, without the status line
        std::string body;
    };

    Answer split (const std::string& response);

    /** A POST to /mcp with the headers the bridge sends (Host, Authorization, Content-Type, Accept,
        Connection: close, Content-Length) plus `extraHeaders` (complete lines, CR LF each). */
    std::string postRequest (int port, const std::string& token, const std::string& body, const std::string& extraHeaders = {});

    /** A GET or DELETE to /mcp naming a session, on a connection that ends with the answer. */
    std::string sessionRequest (const std::string& method, int port, const std::string& token, const std::string& sessionId);

    /** Sends one request on a new connection and reads the whole answer. */
    std::string roundTrip (int port, const std::string& request);

    /** A JSON-RPC message as compact text; a void id makes it a notification. */
    std::string message (const juce::var& id, const juce::String& method, const juce::var& params = {});

    /** An initialized session of version 2025-11-25 opened with the token; returns its id. */
    std::string openSession (int port, const std::string& token);

    /** The Mcp-Session-Id header line and the version line of that session, CR LF each. */
    std::string sessionHeaders (const std::string& sessionId);

    /** The compact JSON text of the data of each event in an event-stream body, in order. */
    std::vector<std::string> eventData (const std::string& body);
}
