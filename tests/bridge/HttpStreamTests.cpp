// The loopback HTTP client seen through the executable: which response heads are accepted, and
// how refused connections, broken heads and stalled servers end as one error line.

#include "BridgeTesting.h"

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace varnock::test;

namespace
{
    const std::string connectError = errorLine ("1", -32000, "Cannot connect to the selected Quillmore instance");
    // Exactly 36 bytes, the length that the Content-Length cases of AcceptedResponseHeads announce
    // for it. Changing this text means changing those numbers as well.
    const std::string answerBody = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}";

    /** Overlong forms enough to overrun the spare bytes at the end of a String's buffer, which
        AddressSanitizer does not watch. */
    const std::string overlongForms = "\xf0\x80\x80\x81\xe0\x81\xb2\xc1\x81\xf0\x80\x80\x81\xf0\x80\x80\x81";

    // `fields` must hold whole lines, each with its own line end, because the only thing added
    // after it is the empty line that closes the head. With no fields, "HTTP/1.1 200 OK" becomes
    // "HTTP/1.1 200 OK\r\n\r\n".
    std::string head (const std::string& statusLine, const std::string& fields = {})
    {
        return statusLine + "\r\n" + fields + "\r\n";
    }

    /** Sends one request for each scripted reply and expects `answer` for it. */
    void expectHeadAnswers (const std::vector<std::tuple<const char*, std::string, std::string>>& cases)
    {
        for (const auto& [name, reply, answer] : cases)
        {
            SCOPED_TRACE (name);
            ScriptedPeer peer;
            auto bridge = launchBridge (peer.endpoint());
            peer.on ("POST ping", Reply::raw (reply));

            bridge->sendLine (requestLine ("1", "ping"));
            EXPECT_EQ (bridge->readLine(), answer);
            expectCleanExit (*bridge);
        }
    }

    /** A port on 127.0.0.1 that nothing listens on: bound, then released. */
    int unusedPort()
    {
        const auto probe = ::socket (AF_INET, SOCK_STREAM, 0);
        // Port 0, left by the zeroed struct, asks the system to choose a free port; getsockname
        // then writes the chosen number back into `address` in network byte order, hence the ntohs
        // at the end.
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        socklen_t length = sizeof (address);
        ::bind (probe, (sockaddr*) &address, sizeof (address));
        ::getsockname (probe, (sockaddr*) &address, &length);
        ::close (probe);
        return ntohs (address.sin_port);
    }
}

// Several refusals have an accepted neighbour in AcceptedResponseHeads: 600 fails while 599
// passes, and a Content-Length of 19 digits fails while one of 18 passes. The 19-digit value is
// just 2, so it is the number of digits that counts there, not the size they state.
TEST (HttpStream, BrokenResponseHeadsEndAsConnectionErrors)
{
    expectHeadAnswers ({
        { "HTTP/2", head ("HTTP/2 200 OK") + answerBody, connectError },
        { "status 100", head ("HTTP/1.1 100 Continue") + answerBody, connectError },
        { "status 199", head ("HTTP/1.1 199 X"), connectError },
        { "status 600", head ("HTTP/1.1 600 X"), connectError },
        { "status not a number", head ("HTTP/1.1 OK 200"), connectError },
        { "empty status line", head (""), connectError },
        { "header line without name", head ("HTTP/1.1 200 OK", ": value\r\n"), connectError },
        { "header line without colon", head ("HTTP/1.1 200 OK", "Content-Type application/json\r\n"), connectError },
        { "chunked transfer coding", head ("HTTP/1.1 200 OK", "Transfer-Encoding: chunked\r\n") + "2\r\n{}\r\n0\r\n\r\n", connectError },
        { "empty Content-Length", head ("HTTP/1.1 200 OK", "Content-Length:\r\n"), connectError },
        { "signed Content-Length", head ("HTTP/1.1 200 OK", "Content-Length: +2\r\n") + "{}", connectError },
        { "Content-Length with exponent", head ("HTTP/1.1 200 OK", "Content-Length: 2e0\r\n") + "{}", connectError },
        { "Content-Length of 19 digits", head ("HTTP/1.1 200 OK", "Content-Length: 0000000000000000002\r\n") + "{}", connectError },
        { "head over 64 KiB", head ("HTTP/1.1 200 OK", "X-Pad: " + std::string (65536, 'p') + "\r\n") + answerBody, connectError },
        { "LF-only head, then close", "HTTP/1.1 200 OK\nContent-Length: 2\n\n{}", connectError },
        { "LF-only head beyond 64 KiB", "HTTP/1.1 200 OK\n" + std::string (70000, '\n'), connectError },
        { "closed before any byte", "", connectError },
        { "closed inside the head", "HTTP/1.1 200 OK\r\nContent-", connectError },
    });
}

// Some literals are cut in two, as in "a\xc0\x80" "b\r\n", because a hex escape takes in every hex
// digit that follows and would swallow the b. The NUL case passes the length 10 explicitly: built
// from the pointer alone, the string would stop at the NUL and lose its line end.
TEST (HttpStream, ResponseHeadsThatAreNotStrictUtf8EndAsConnectionErrors)
{
    // JUCE's own UTF-8 check lets overlong forms through, and a text made of them overruns its buffer.
    expectHeadAnswers ({
        { "overlong forms in a field value", head ("HTTP/1.1 200 OK", "X-A: " + overlongForms + "\r\n") + answerBody, connectError },
        { "overlong forms in the media type",
          head ("HTTP/1.1 200 OK", "Content-Type: application/json" + overlongForms + "\r\n") + answerBody, connectError },
        { "an overlong NUL in a field value", head ("HTTP/1.1 200 OK", "X-A: a\xc0\x80" "b\r\n") + answerBody, connectError },
        { "a field name ending in a lead byte", head ("HTTP/1.1 200 OK", "X\xc3: 1\r\n") + answerBody, connectError },
        { "a field name ending in a 4-byte lead", head ("HTTP/1.1 200 OK", "X\xf0: 1\r\n") + answerBody, connectError },
        { "a surrogate in a field value", head ("HTTP/1.1 200 OK", "X-A: \xed\xa0\x80\r\n") + answerBody, connectError },
        { "a lone continuation byte", head ("HTTP/1.1 200 OK", "X-A: \x80\r\n") + answerBody, connectError },
        { "an overlong form in the reason phrase", head ("HTTP/1.1 200 O\xc1\x8b") + answerBody, connectError },
        { "a NUL in a field value", head ("HTTP/1.1 200 OK", std::string ("X-A: a\0b\r\n", 10)) + answerBody, connectError },
    });
}

// With "ignored" sent behind the 36 announced bytes the reply still gives a plain result line, so
// reading stops at the announced length; read as part of the body, the extra text would spoil the
// JSON. Cases without a Content-Length rely on the server's close to mark the end of the body.
TEST (HttpStream, AcceptedResponseHeads)
{
    const auto relayed = resultLine ("1");

    expectHeadAnswers ({
        { "HTTP/1.0", head ("HTTP/1.0 200 OK") + answerBody, relayed },
        { "status 599 with a body", head ("HTTP/1.1 599 X") + answerBody, relayed },
        { "empty Transfer-Encoding", head ("HTTP/1.1 200 OK", "Transfer-Encoding:\r\n") + answerBody, relayed },
        { "18-digit Content-Length", head ("HTTP/1.1 200 OK", "Content-Length: 000000000000000036\r\n") + answerBody, relayed },
        { "field names in any case", head ("HTTP/1.1 200 OK", "cOnTeNt-LeNgTh: 36\r\n") + answerBody + "ignored", relayed },
        { "lone CR ends a head line", head ("HTTP/1.1 200 OK", "X-A: 1\rContent-Length: 36\r\n") + answerBody, relayed },
        { "UTF-8 beyond ASCII in a field and the reason phrase",
          head ("HTTP/1.1 200 Caf\xc3\xa9", "X-Name: \xe2\x82\xac \xf0\x9f\x98\x80\r\n") + answerBody, relayed },
    });
}

TEST (HttpStream, NothingListeningGivesTheConnectionError)
{
    auto bridge = launchBridge ("http://127.0.0.1:" + std::to_string (unusedPort()) + "/mcp");

    // The notification cannot connect either, yet it has no id to answer, so the first line read
    // must be the one for "a". An error line for the notification would be read in its place and
    // fail the comparison.
    bridge->sendLine (notificationLine ("notifications/initialized"));
    bridge->sendLine (requestLine ("\"a\"", "ping"));
    EXPECT_EQ (bridge->readLine(), errorLine ("\"a\"", -32000, "Cannot connect to the selected Quillmore instance"));

    expectCleanExit (*bridge);
}

TEST (HttpStream, StalledServersNeverHangOtherRequests)
{
    ScriptedPeer peer;
    auto bridge = launchBridge (peer.endpoint());
    // Stops after the status line, without the empty line that ends a head, so the exchange ends
    // as one that could not connect. The next reply has a whole head but sends 24 of its 40
    // announced bytes; the cut JSON ends as a parse error.
    peer.on ("POST stalled/head", Reply::raw ("HTTP/1.1 200 OK\r\n").hold());
    peer.on ("POST stalled/body", Reply::raw (head ("HTTP/1.1 200 OK", "Content-Length: 40\r\n") + "{\"jsonrpc\":\"2.0\",\"id\":2,").hold());
    peer.on ("POST ping", Reply::result());

    bridge->sendLine (requestLine ("1", "stalled/head"));
    bridge->sendLine (requestLine ("2", "stalled/body"));
    // Both exchanges must be stalled before the ping goes out; otherwise a quick answer to it
    // would prove nothing about waiting behind them.
    ASSERT_TRUE (peer.waitForHolds (2));

    bridge->sendLine (requestLine ("3", "ping"));
    EXPECT_EQ (bridge->readLine(), resultLine ("3"));

    // After five silent seconds each stalled exchange ends with what it has.
    auto endings = bridge->readLines (2);
    // The two stalls may run out in either order. Sorting puts request 1 ahead of request 2, as in
    // the expected list.
    std::sort (endings.begin(), endings.end());
    EXPECT_EQ (endings, (std::vector<std::string> { connectError, errorLine ("2", -32700, "Parse error") }));

    expectCleanExit (*bridge);
}
