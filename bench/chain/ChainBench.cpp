// The whole chain: a raw driver writes tools/call lines to quillmore-mcp-bridge, which posts each
// one to quillmore-example-host; beside it, the same driver posts the same calls to the host
// directly, with one connection per request (as the bridge does) and over kept-alive
// connections. Each path runs sequentially and with 7 requests in flight: the bridge allows 8
// exchanges at once and the session's event stream holds one. Reports requests per second and
// p50/p99 round trips; the runs alternate in rounds, so that a change in the machine's load
// falls on all of them.
//
// Usage: chain_bench [requests-per-run]
//
// A measuring program, not a test: it asserts nothing, and counts answers that are not the
// expected result as failed.

#include <AssistantCore.h>
#include <BridgeProcess.h>
#include <TempDirectory.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "../BridgeDriving.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using varnock::test::BridgeProcess;

namespace
{
    using varnock::bench::idOf;
    using varnock::bench::isConcurrencyRefusal;
    using varnock::bench::percentile;

    using Clock = std::chrono::steady_clock;

    constexpr int inFlight = 7;
    constexpr int rounds = 4;

    double microsecondsSince (Clock::time_point start)
    {
        return std::chrono::duration<double, std::micro> (Clock::now() - start).count();
    }

    [[noreturn]] void die (const std::string& what)
    {
        std::fprintf (stderr, "chain_bench: %s\n", what.c_str());
        std::exit (1);
    }

    //==============================================================================
    // Messages

    std::string toolCall (int id)
    {
        return "{\"jsonrpc\": \"2.0\", \"id\": " + std::to_string (id)
             + ", \"method\": \"tools/call\", \"params\": {\"name\": \"list_objects\", \"arguments\": {}}}";
    }

    const std::string initialize = R"({"jsonrpc": "2.0", "id": 0, "method": "initialize", "params": {"protocolVersion": "2025-11-25", )"
                                   R"("capabilities": {}, "clientInfo": {"name": "chain_bench", "version": "1"}}})";
    const std::string initialized = R"({"jsonrpc": "2.0", "method": "notifications/initialized"})";

    bool isAnswer (const std::string& json, int id)
    {
        return idOf (json) == id && json.find ("\"structuredContent\"") != std::string::npos;
    }

    //==============================================================================
    // The host, and HTTP straight to it

    /** The example host on a free port with a fresh store; stopped with SIGTERM. */
    struct Host
    {
        Host() : process (VARNOCK_HOST_EXECUTABLE, { "--store", store().toStdString() })
        {
            const std::string prefix = "Listening on http://127.0.0.1:";

            while (auto line = process.readLine())
                if (line->rfind (prefix, 0) == 0)
                {
                    port = std::stoi (line->substr (prefix.size()));
                    token = varnock::assistant::ProtectedStore (juce::File (store())).read ("bridge-credential")["token"].toString().toStdString();
                    return;
                }

            die ("the host did not start: " + process.errorText());
        }

        ~Host()
        {
            ::kill (process.pid(), SIGTERM);
            process.waitForExit();
        }

        juce::String store() const { return directory.child ("store").getFullPathName(); }
        std::string endpoint() const { return "http://127.0.0.1:" + std::to_string (port) + "/mcp"; }

        varnock::test::TempDirectory directory;
        BridgeProcess process;
        int port = 0;
        std::string token;
    };

    struct Answer
    {
        std::string head, body;
    };

    /** One loopback connection to the host; answers are framed by Content-Length. */
    class HttpConnection
    {
    public:
        explicit HttpConnection (int port) : descriptor (::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
        {
            sockaddr_in address {};
            address.sin_family = AF_INET;
            address.sin_port = htons ((uint16_t) port);
            address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);

            if (descriptor < 0 || ::connect (descriptor, (sockaddr*) &address, sizeof (address)) != 0)
                die ("cannot connect to the host");
        }

        ~HttpConnection() { ::close (descriptor); }

        HttpConnection (const HttpConnection&) = delete;
        HttpConnection& operator= (const HttpConnection&) = delete;

        /** Sends the request and reads one answer; an empty answer when the connection broke. */
        Answer exchange (const std::string& request)
        {
            for (size_t sent = 0; sent < request.size();)
            {
                const auto count = ::send (descriptor, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);

                if (count <= 0)
                    return {};

                sent += (size_t) count;
            }

            return readAnswer();
        }

    private:
        Answer readAnswer()
        {
            size_t headEnd;

            while ((headEnd = received.find ("\r\n\r\n")) == std::string::npos)
                if (! receiveSome())
                    return {};

            const auto head = received.substr (0, headEnd + 2);
            const auto lengthAt = head.find ("Content-Length: ");
            const auto bodyEnd = headEnd + 4 + (lengthAt == std::string::npos ? 0 : std::stoul (head.substr (lengthAt + 16)));

            while (received.size() < bodyEnd)
                if (! receiveSome())
                    return {};

            Answer answer { head, received.substr (headEnd + 4, bodyEnd - headEnd - 4) };
            received.erase (0, bodyEnd);
            return answer;
        }

        bool receiveSome()
        {
            char chunk[16384];
            const auto count = ::recv (descriptor, chunk, sizeof (chunk), 0);

            if (count > 0)
                received.append (chunk, (size_t) count);

            return count > 0;
        }

        int descriptor;
        std::string received;
    };

    std::string post (const Host& host, const std::string& sessionId, const std::string& body, bool keepAlive)
    {
        return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string (host.port) + "\r\nAuthorization: Bearer " + host.token
             + "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
             + (keepAlive ? "" : "Connection: close\r\n")
             + (sessionId.empty() ? "" : "Mcp-Session-Id: " + sessionId + "\r\nMCP-Protocol-Version: 2025-11-25\r\n")
             + "Content-Length: " + std::to_string (body.size()) + "\r\n\r\n" + body;
    }

    std::string openSession (const Host& host)
    {
        const auto head = HttpConnection (host.port).exchange (post (host, {}, initialize, false)).head;
        const std::string field = "Mcp-Session-Id: ";
        const auto at = head.find (field);

        if (at == std::string::npos)
            die ("initialize gave no session: " + head);

        const auto sessionId = head.substr (at + field.size(), head.find ("\r\n", at) - at - field.size());
        HttpConnection (host.port).exchange (post (host, sessionId, initialized, false));
        return sessionId;
    }

    //==============================================================================
    // The runs. Each gives the round trip of every request in microseconds and the wall time.

    struct Run
    {
        std::vector<double> latencies;
        double wallMicroseconds = 0;
        int failures = 0;
    };

    void append (Run& total, const Run& part)
    {
        total.latencies.insert (total.latencies.end(), part.latencies.begin(), part.latencies.end());
        total.wallMicroseconds += part.wallMicroseconds;
        total.failures += part.failures;
    }

    /** `clients` threads share `count` requests, each sending its next one when its last is
        answered, over one kept-alive connection or over a new connection per request. */
    Run direct (const Host& host, const std::string& sessionId, int& nextId, int count, int clients, bool keepAlive)
    {
        std::vector<Run> parts ((size_t) clients);
        std::vector<std::thread> threads;
        std::atomic<int> taken { 0 };
        const auto firstId = nextId;
        const auto start = Clock::now();

        for (auto& part : parts)
            threads.emplace_back ([&]
            {
                std::unique_ptr<HttpConnection> kept;

                for (int i; (i = taken++) < count;)
                {
                    const auto id = firstId + i;
                    const auto sent = Clock::now();

                    if (kept == nullptr || ! keepAlive)
                        kept = std::make_unique<HttpConnection> (host.port);

                    part.failures += ! isAnswer (kept->exchange (post (host, sessionId, toolCall (id), keepAlive)).body, id);
                    part.latencies.push_back (microsecondsSince (sent));
                }
            });

        for (auto& thread : threads)
            thread.join();

        Run run;
        run.wallMicroseconds = microsecondsSince (start);
        nextId += count;

        for (const auto& part : parts)
            append (run, part);

        return run;
    }

    /** The bridge with its own session, opened through it as an MCP client does. */
    struct Bridge
    {
        explicit Bridge (const Host& host)
            : process (VARNOCK_BRIDGE_EXECUTABLE, { "--endpoint", host.endpoint(), "--credential-store", host.store().toStdString() })
        {
            process.sendLine (initialize);

            if (idOf (receive()) != 0)
                die ("initialize through the bridge failed");

            process.sendLine (initialized);
        }

        std::string receive()
        {
            if (auto line = process.readLine())
                return *line;

            die ("the bridge gave no answer: " + process.errorText());
        }

        BridgeProcess process;
    };

    /** Keeps up to `window` requests in flight through the bridge. A request refused for the
        concurrency limit (the bridge counts an exchange as ended only when the next message
        arrives) is sent again at once; its round trip counts from its first sending. */
    Run throughBridge (Bridge& bridge, int& nextId, int count, int window)
    {
        Run run;
        std::map<int, Clock::time_point> waiting;
        auto sent = 0;
        const auto start = Clock::now();

        while ((int) run.latencies.size() + run.failures < count)
        {
            for (; (int) waiting.size() < window && sent < count; ++sent)
            {
                waiting[nextId] = Clock::now();
                bridge.process.sendLine (toolCall (nextId++));
            }

            const auto line = bridge.receive();
            const auto entry = waiting.find (idOf (line));

            if (entry == waiting.end())
                continue;   // a message on the session's event stream

            if (isConcurrencyRefusal (line))
            {
                bridge.process.sendLine (toolCall (entry->first));
                continue;
            }

            if (isAnswer (line, entry->first))
                run.latencies.push_back (microsecondsSince (entry->second));
            else
                ++run.failures;

            waiting.erase (entry);
        }

        run.wallMicroseconds = microsecondsSince (start);
        return run;
    }

    //==============================================================================
    // Report

    void printRow (const char* name, const Run& run)
    {
        std::printf ("  %-40s %9.0f %9.1f %9.1f %7d\n", name, (double) run.latencies.size() * 1e6 / run.wallMicroseconds,
                     percentile (run.latencies, 0.5), percentile (run.latencies, 0.99), run.failures);
    }
}

//==============================================================================
int main (int argc, char** argv)
{
    const auto requests = argc > 1 ? std::atoi (argv[1]) : 2000;

    if (requests < rounds * inFlight)
        die ("usage: chain_bench [requests-per-run, at least 28]");

    std::signal (SIGPIPE, SIG_IGN);

    Host host;
    Bridge bridge (host);
    const auto sessionId = openSession (host);
    const auto perRound = requests / rounds;
    int nextId = 1;

    throughBridge (bridge, nextId, 100, 1);
    direct (host, sessionId, nextId, 100, 1, true);

    struct Path { const char* name; int clients; std::function<Run (int)> run; Run total; };
    Path paths[] = {
        { "bridge, sequential", 1, [&] (int n) { return throughBridge (bridge, nextId, n, 1); }, {} },
        { "direct, connection per request, seq.", 1, [&] (int n) { return direct (host, sessionId, nextId, n, 1, false); }, {} },
        { "direct, kept alive, sequential", 1, [&] (int n) { return direct (host, sessionId, nextId, n, 1, true); }, {} },
        { "bridge, 7 in flight", inFlight, [&] (int n) { return throughBridge (bridge, nextId, n, inFlight); }, {} },
        { "direct, connection per request, 7 clients", inFlight, [&] (int n) { return direct (host, sessionId, nextId, n, inFlight, false); }, {} },
        { "direct, kept alive, 7 clients", inFlight, [&] (int n) { return direct (host, sessionId, nextId, n, inFlight, true); }, {} },
    };

    for (int round = 0; round < rounds; ++round)
        for (auto& path : paths)
            append (path.total, path.run (perRound));

    double load[1] = { 0 };
    ::getloadavg (load, 1);

    std::printf ("chain_bench: tools/call list_objects, %d requests per path in %d alternating rounds; "
                 "load average %.2f on %u cores\n\n", rounds * perRound, rounds, load[0], std::thread::hardware_concurrency());
    std::printf ("  path                                         req/s  p50 (us)  p99 (us)  failed\n");

    for (const auto& path : paths)
        printRow (path.name, path.total);

    return 0;
}
