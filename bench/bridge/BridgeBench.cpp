// Bridge benchmark: drives quillmore-mcp-bridge with tools/call-shaped requests against a minimal
// loopback HTTP peer, and sends the same requests through a direct client that opens one fresh
// loopback connection per request: the floor the bridge cannot beat, since it too must open a
// connection per message. Reports start-up time, round trips sequentially and with 8 in flight,
// requests per second, peak resident memory, shutdown time with exchanges waiting on a silent
// server, and descriptor and thread counts after thousands of exchanges.
//
// Usage: bridge_bench [bridge-executable] [requests-per-run]
//
// A measuring program, not a test: it asserts nothing and reports each goal as met or missed.

#include "../BridgeDriving.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
    using varnock::bench::idOf;
    using varnock::bench::isConcurrencyRefusal;
    using varnock::bench::percentile;

    using Clock = std::chrono::steady_clock;

    constexpr int window = 8;              // the bridge's limit of exchanges at once
    constexpr int peerThreads = window + 2;
    constexpr int waitMilliseconds = 10000; // generous bound for every wait on a peer

    double microsecondsSince (Clock::time_point start)
    {
        return std::chrono::duration<double, std::micro> (Clock::now() - start).count();
    }

    [[noreturn]] void die (const std::string& what)
    {
        std::fprintf (stderr, "bridge_bench: %s\n", what.c_str());
        std::exit (1);
    }

    //==============================================================================
    // Latency statistics

    struct Summary
    {
        double p50 = 0, p99 = 0, max = 0, perSecond = 0;
    };

    Summary summarise (const std::vector<double>& latencies, double wallMicroseconds)
    {
        Summary s;
        s.p50 = percentile (latencies, 0.50);
        s.p99 = percentile (latencies, 0.99);
        s.max = percentile (latencies, 1.0);
        s.perSecond = static_cast<double> (latencies.size()) * 1e6 / wallMicroseconds;
        return s;
    }

    //==============================================================================
    // Messages: the request lines the client writes and the answers the peer gives

    const std::string token (64, 'q');

    std::string requestBody (int id)
    {
        // As the bridge writes it: its own compact JSON of the parsed request line.
        return "{\"jsonrpc\": \"2.0\", \"id\": " + std::to_string (id)
             + ", \"method\": \"tools/call\", \"params\": {\"name\": \"outline_document\", "
               "\"arguments\": {\"documentId\": \"chapter-12\", \"depth\": 2}}}";
    }

    std::string answerBody (int id)
    {
        return "{\"jsonrpc\": \"2.0\", \"id\": " + std::to_string (id)
             + ", \"result\": {\"content\": [{\"type\": \"text\", \"text\": \"Chapter 12: The Harbour; "
               "1. Arrival; 2. The ledger; 3. Night crossing; 4. Morning tide\"}], \"isError\": false}}";
    }

    bool isAnswer (const std::string& json, int id)
    {
        return idOf (json) == id && json.find ("\"result\"") != std::string::npos;
    }

    std::string httpRequest (int port, const std::string& body)
    {
        // The request the bridge composes for the same message, byte for byte.
        return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string (port)
             + "\r\nAuthorization: Bearer " + token
             + "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream"
               "\r\nConnection: close\r\nContent-Length: " + std::to_string (body.size()) + "\r\n\r\n" + body;
    }

    std::string httpResponse (const std::string& body)
    {
        return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string (body.size())
             + "\r\nConnection: close\r\n\r\n" + body;
    }

    //==============================================================================
    // Loopback sockets

    int listenOnLoopback (int& port)
    {
        const auto fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        socklen_t length = sizeof (address);

        if (fd < 0
            || ::bind (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0
            || ::listen (fd, 128) != 0
            || ::getsockname (fd, reinterpret_cast<sockaddr*> (&address), &length) != 0)
            die ("cannot listen on the loopback interface");

        port = ntohs (address.sin_port);
        return fd;
    }

    int connectToLoopback (int port)
    {
        const auto fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons (static_cast<uint16_t> (port));
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);

        if (fd < 0 || ::connect (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0)
            die (std::string ("cannot connect to the peer: ") + std::strerror (errno));

        return fd;
    }

    /** Writes all bytes to a socket or pipe (SIGPIPE is ignored: a gone reader gives false). */
    bool writeAll (int fd, const std::string& bytes)
    {
        for (size_t done = 0; done < bytes.size();)
        {
            const auto n = ::write (fd, bytes.data() + done, bytes.size() - done);

            if (n <= 0)
                return false;

            done += static_cast<size_t> (n);
        }

        return true;
    }

    /** Reads one HTTP message (head and Content-Length body) and returns its body, or an empty
        text when the connection ends or stalls first. */
    std::string readHttpBody (int fd)
    {
        std::string buffer;
        char chunk[8192];

        for (;;)
        {
            const auto headEnd = buffer.find ("\r\n\r\n");

            if (headEnd != std::string::npos)
            {
                auto head = buffer.substr (0, headEnd);
                std::transform (head.begin(), head.end(), head.begin(), [] (char c) { return static_cast<char> (std::tolower (c)); });
                const auto field = head.find ("content-length:");
                const auto length = field == std::string::npos ? 0 : std::strtoul (head.c_str() + field + 15, nullptr, 10);

                if (buffer.size() >= headEnd + 4 + length)
                    return buffer.substr (headEnd + 4, length);
            }

            const auto n = ::recv (fd, chunk, sizeof (chunk), 0);

            if (n <= 0)
                return {};

            buffer.append (chunk, static_cast<size_t> (n));
        }
    }

    //==============================================================================
    /** A minimal HTTP/1.1 peer on 127.0.0.1: a few threads accept connections, read one request
        each and answer it with the tools/call result for its id, or, when silent, answer
        nothing and hold the connection until the client closes it. */
    class LoopbackPeer
    {
    public:
        explicit LoopbackPeer (bool silentIn) : silent (silentIn)
        {
            listener = listenOnLoopback (port);

            for (int i = 0; i < peerThreads; ++i)
                threads.emplace_back ([this] { serve(); });
        }

        ~LoopbackPeer()
        {
            stopping = true;

            for (auto& t : threads)
                t.join();

            ::close (listener);
        }

        int getPort() const { return port; }
        int requestsRead() const { return received; }

    private:
        void serve()
        {
            while (! stopping)
            {
                pollfd ready { listener, POLLIN, 0 };

                if (::poll (&ready, 1, 20) <= 0)
                    continue;

                const auto connection = ::accept4 (listener, nullptr, nullptr, SOCK_CLOEXEC);

                if (connection < 0)
                    continue; // another thread took it

                const timeval timeout { waitMilliseconds / 1000, 0 };
                ::setsockopt (connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof (timeout));
                answer (connection);
                ::close (connection);
            }
        }

        void answer (int connection)
        {
            const auto body = readHttpBody (connection);

            if (body.empty())
                return;

            ++received;

            if (silent)
                holdUntilClosed (connection);
            else
                writeAll (connection, httpResponse (answerBody (idOf (body))));
        }

        void holdUntilClosed (int connection) const
        {
            char byte;

            while (! stopping)
            {
                pollfd ready { connection, POLLIN, 0 };

                if (::poll (&ready, 1, 20) > 0 && ::recv (connection, &byte, 1, 0) <= 0)
                    return;
            }
        }

        const bool silent;
        int listener = -1, port = 0;
        std::atomic<bool> stopping { false };
        std::atomic<int> received { 0 };
        std::vector<std::thread> threads;
    };

    //==============================================================================
    /** One run of a program, normally the bridge: fork and exec with pipes on its standard input
        and output (standard error is inherited), line-wise writing and reading, and its /proc view. */
    class BridgeProcess
    {
    public:
        explicit BridgeProcess (const std::vector<std::string>& command)
        {
            std::vector<char*> arguments;

            for (const auto& argument : command)
                arguments.push_back (const_cast<char*> (argument.c_str()));

            arguments.push_back (nullptr);
            int input[2], output[2];

            if (::pipe2 (input, O_CLOEXEC) != 0 || ::pipe2 (output, O_CLOEXEC) != 0)
                die ("cannot create pipes");

            pid = ::fork();

            if (pid == 0)
            {
                ::dup2 (input[0], 0);
                ::dup2 (output[1], 1);
                ::execv (arguments[0], arguments.data());
                ::_exit (127);
            }

            ::close (input[0]);
            ::close (output[1]);
            toBridge = input[1];
            fromBridge = output[0];

            if (pid < 0)
                die ("cannot fork");
        }

        ~BridgeProcess()
        {
            closeInput();

            if (waitForExit (waitMilliseconds) < 0)
            {
                ::kill (pid, SIGKILL);
                ::waitpid (pid, nullptr, 0);
            }

            ::close (fromBridge);
        }

        void send (const std::string& line)
        {
            if (! writeAll (toBridge, line + "\n"))
                die ("the bridge stopped reading its input");
        }

        /** The next line of the bridge's output without its line feed; false at end of output
            or when none arrives in time. */
        bool receive (std::string& line, int timeoutMilliseconds = waitMilliseconds)
        {
            for (;;)
            {
                const auto end = pending.find ('\n');

                if (end != std::string::npos)
                {
                    line = pending.substr (0, end);
                    pending.erase (0, end + 1);
                    return true;
                }

                pollfd ready { fromBridge, POLLIN, 0 };
                char chunk[65536];

                if (::poll (&ready, 1, timeoutMilliseconds) <= 0)
                    return false;

                const auto n = ::read (fromBridge, chunk, sizeof (chunk));

                if (n <= 0)
                    return false;

                pending.append (chunk, static_cast<size_t> (n));
            }
        }

        std::string receiveOrDie()
        {
            std::string line;

            if (! receive (line))
                die ("no answer from the bridge");

            return line;
        }

        void closeInput()
        {
            if (toBridge >= 0)
                ::close (toBridge);

            toBridge = -1;
        }

        /** The exit status once the process has ended, or -1 if it is still running at the time-out. */
        int waitForExit (int timeoutMilliseconds)
        {
            const auto start = Clock::now();

            while (status < 0 && microsecondsSince (start) < timeoutMilliseconds * 1000.0)
            {
                int raw = 0;

                if (::waitpid (pid, &raw, WNOHANG) == pid)
                    status = WIFEXITED (raw) ? WEXITSTATUS (raw) : 128 + WTERMSIG (raw);
                else
                    std::this_thread::sleep_for (std::chrono::microseconds (100));
            }

            return status;
        }

        /** Entries of /proc/<pid>/<folder>, such as "fd" (open descriptors) or "task" (threads). */
        int countEntries (const char* folder) const
        {
            const auto path = "/proc/" + std::to_string (pid) + "/" + folder;
            auto* directory = ::opendir (path.c_str());
            auto count = 0;

            if (directory == nullptr)
                return -1;

            while (auto* entry = ::readdir (directory))
                count += entry->d_name[0] != '.';

            ::closedir (directory);
            return count;
        }

        /** A field of /proc/<pid>/status in KiB, such as "VmHWM" (peak resident set). */
        long statusKiB (const std::string& field) const
        {
            std::ifstream statusFile ("/proc/" + std::to_string (pid) + "/status");

            for (std::string line; std::getline (statusFile, line);)
                if (line.rfind (field + ":", 0) == 0)
                    return std::atol (line.c_str() + field.size() + 1);

            return -1;
        }

        /** User plus system CPU time used so far, in milliseconds (/proc/<pid>/stat, in clock ticks). */
        double cpuMilliseconds() const
        {
            std::ifstream statFile ("/proc/" + std::to_string (pid) + "/stat");
            std::string text;
            std::getline (statFile, text);

            // The fields after the command name, which is in parentheses and may hold spaces.
            std::istringstream fields (text.substr (text.rfind (')') + 2));
            std::string field;
            double ticks = 0;

            for (int i = 3; i <= 15 && fields >> field; ++i)
                if (i >= 14)
                    ticks += std::atof (field.c_str());

            return ticks * 1000.0 / static_cast<double> (::sysconf (_SC_CLK_TCK));
        }

    private:
        pid_t pid = -1;
        int toBridge = -1, fromBridge = -1, status = -1;
        std::string pending;
    };

    //==============================================================================
    // The runs. Each returns the round trip of every request in microseconds and the wall time.

    struct Run
    {
        std::vector<double> latencies;
        double wallMicroseconds = 0;
        int refusals = 0; // answers "Bridge concurrency limit reached", sent again
        int failures = 0; // answers that were not the expected result
    };

    Run bridgeSequential (BridgeProcess& bridge, int& nextId, int count)
    {
        Run run;
        const auto start = Clock::now();

        for (int i = 0; i < count; ++i)
        {
            const auto id = nextId++;
            const auto sent = Clock::now();
            bridge.send (requestBody (id));
            run.failures += ! isAnswer (bridge.receiveOrDie(), id);
            run.latencies.push_back (microsecondsSince (sent));
        }

        run.wallMicroseconds = microsecondsSince (start);
        return run;
    }

    /** Keeps `window` requests in flight through one bridge. A request refused for the
        concurrency limit (the bridge reaps finished exchanges only when the next message
        arrives, so an answer can be on its way out before its exchange counts as ended) is sent
        again at once; its round trip counts from its first sending. */
    Run bridgeConcurrent (BridgeProcess& bridge, int& nextId, int count)
    {
        Run run;
        std::map<int, Clock::time_point> inFlight;
        auto sent = 0;
        const auto start = Clock::now();

        while (static_cast<int> (run.latencies.size()) + run.failures < count)
        {
            for (; static_cast<int> (inFlight.size()) < window && sent < count; ++sent)
            {
                inFlight[nextId] = Clock::now();
                bridge.send (requestBody (nextId++));
            }

            const auto line = bridge.receiveOrDie();
            const auto entry = inFlight.find (idOf (line));

            if (entry == inFlight.end())
                die ("an answer for no request in flight: " + line);

            if (isConcurrencyRefusal (line))
            {
                ++run.refusals;
                bridge.send (requestBody (entry->first));
                continue;
            }

            if (isAnswer (line, entry->first))
                run.latencies.push_back (microsecondsSince (entry->second));
            else
                ++run.failures;

            inFlight.erase (entry);
        }

        run.wallMicroseconds = microsecondsSince (start);
        return run;
    }

    /** One request over its own fresh loopback connection, as the bridge makes it. */
    double floorRoundTrip (int port, int id, int& failures)
    {
        const auto request = httpRequest (port, requestBody (id));
        const auto start = Clock::now();
        const auto fd = connectToLoopback (port);

        failures += ! (writeAll (fd, request) && isAnswer (readHttpBody (fd), id));
        ::close (fd);
        return microsecondsSince (start);
    }

    /** The floor with `clients` threads, each sending its share of requests one after another. */
    Run floorRun (int port, int& nextId, int count, int clients)
    {
        Run run;
        std::vector<std::vector<double>> latencies (static_cast<size_t> (clients));
        std::vector<int> failures (static_cast<size_t> (clients), 0);
        std::vector<std::thread> threads;
        std::atomic<int> taken { 0 };
        const auto firstId = nextId;
        const auto start = Clock::now();

        for (size_t c = 0; c < latencies.size(); ++c)
            threads.emplace_back ([&, c]
            {
                for (int i; (i = taken++) < count;)
                    latencies[c].push_back (floorRoundTrip (port, firstId + i, failures[c]));
            });

        for (auto& t : threads)
            t.join();

        run.wallMicroseconds = microsecondsSince (start);
        nextId += count;

        for (size_t c = 0; c < latencies.size(); ++c)
        {
            run.latencies.insert (run.latencies.end(), latencies[c].begin(), latencies[c].end());
            run.failures += failures[c];
        }

        return run;
    }

    std::vector<std::string> bridgeCommand (const std::string& path, int port)
    {
        return { path, "--endpoint", "http://127.0.0.1:" + std::to_string (port) + "/mcp" };
    }

    /** The request line's trip through a process that only copies its input to its output:
        what relaying through any separate process costs, before any HTTP. */
    Run pipeRelay (int& nextId, int count)
    {
        BridgeProcess cat ({ "/bin/cat" });
        Run run;
        const auto start = Clock::now();

        for (int i = 0; i < count; ++i)
        {
            const auto line = requestBody (nextId++);
            const auto sent = Clock::now();
            cat.send (line);
            run.failures += cat.receiveOrDie() != line;
            run.latencies.push_back (microsecondsSince (sent));
        }

        run.wallMicroseconds = microsecondsSince (start);
        return run;
    }

    void append (Run& total, const Run& part)
    {
        total.latencies.insert (total.latencies.end(), part.latencies.begin(), part.latencies.end());
        total.wallMicroseconds += part.wallMicroseconds;
        total.refusals += part.refusals;
        total.failures += part.failures;
    }

    //==============================================================================
    // Start-up and shutdown

    /** Fork to the answer of a first request that is already waiting in the pipe when the
        process starts. Less a warm round trip, this is the time the bridge takes to get ready
        (an overestimate: the first exchange of a fresh process is colder than a warm one). */
    std::vector<double> forkToFirstAnswer (const std::string& path, int port, int runs, int& nextId)
    {
        std::vector<double> times;

        for (int i = 0; i < runs; ++i)
        {
            const auto start = Clock::now();
            BridgeProcess bridge (bridgeCommand (path, port));
            const auto id = nextId++;
            bridge.send (requestBody (id));

            if (! isAnswer (bridge.receiveOrDie(), id))
                die ("a fresh bridge gave no answer to its first request");

            times.push_back (microsecondsSince (start));
        }

        return times;
    }

    /** Fork to exit with empty input: the bridge exits once its first read reports the end of
        input, so this bounds start-up plus shutdown from above. */
    std::vector<double> forkToExitOnEmptyInput (const std::vector<std::string>& command, int runs)
    {
        std::vector<double> times;

        for (int i = 0; i < runs; ++i)
        {
            const auto start = Clock::now();
            BridgeProcess process (command);
            process.closeInput();

            if (process.waitForExit (waitMilliseconds) != 0)
                die (command[0] + " did not exit with status 0 on empty input");

            times.push_back (microsecondsSince (start));
        }

        return times;
    }

    struct Shutdown
    {
        double milliseconds = 0;
        int status = -1;
        bool wroteNothing = false;
    };

    /** Eight exchanges waiting on a server that never answers; then the input ends. */
    Shutdown measureShutdown (const std::string& path, int& nextId)
    {
        LoopbackPeer silent (true);
        BridgeProcess bridge (bridgeCommand (path, silent.getPort()));

        for (int i = 0; i < window; ++i)
            bridge.send (requestBody (nextId++));

        const auto waitStart = Clock::now();

        while (silent.requestsRead() < window && microsecondsSince (waitStart) < waitMilliseconds * 1000.0)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));

        if (silent.requestsRead() < window)
            die ("the silent peer did not receive all eight requests");

        Shutdown result;
        const auto start = Clock::now();
        bridge.closeInput();
        result.status = bridge.waitForExit (waitMilliseconds);
        result.milliseconds = microsecondsSince (start) / 1000.0;

        std::string line;
        result.wroteNothing = ! bridge.receive (line, 0);
        return result;
    }

    Shutdown slowestShutdown (const std::string& path, int runs, int& nextId)
    {
        Shutdown slowest;

        for (int i = 0; i < runs; ++i)
        {
            const auto s = measureShutdown (path, nextId);
            const auto worse = s.status != 0 || ! s.wroteNothing || s.milliseconds > slowest.milliseconds;

            if (i == 0 || worse)
                slowest = s;
        }

        return slowest;
    }

    //==============================================================================
    // Report

    const char* verdict (bool met) { return met ? "met" : "MISSED"; }

    void printRow (const char* name, const Run& run)
    {
        const auto s = summarise (run.latencies, run.wallMicroseconds);
        std::printf ("  %-24s %9.1f %9.1f %9.1f %9.0f %8d %7d\n",
                     name, s.p50, s.p99, s.max, s.perSecond, run.refusals, run.failures);
    }

    double median (const std::vector<double>& values) { return percentile (values, 0.5); }

    double ratioOfMedians (const Run& bridge, const Run& floor)
    {
        return median (bridge.latencies) / median (floor.latencies);
    }

    struct Counts
    {
        int descriptors, threads;
    };

    /** The process's open descriptors and threads, once the workers of answered exchanges have
        had time to end. */
    Counts settledCounts (const BridgeProcess& bridge)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (200));
        return { bridge.countEntries ("fd"), bridge.countEntries ("task") };
    }
}

//==============================================================================
int main (int argc, char** argv)
{
#ifdef VARNOCK_BRIDGE_PATH
    std::string path = VARNOCK_BRIDGE_PATH;
#else
    std::string path;
#endif
    if (argc > 1)
        path = argv[1];

    const auto requests = argc > 2 ? std::atoi (argv[2]) : 2000;
    constexpr int rounds = 4, warmUp = 100, processRuns = 20, shutdownRuns = 5;

    if (path.empty() || requests < rounds * window)
        die ("usage: bridge_bench [bridge-executable] [requests-per-run, at least 32]");

    std::signal (SIGPIPE, SIG_IGN);
    ::setenv ("QUILLMORE_MCP_TOKEN", token.c_str(), 1);
    ::unsetenv ("MCP_BRIDGE_TRACE");

    LoopbackPeer peer (false);
    const auto port = peer.getPort();
    int nextId = 1;

    BridgeProcess bridge (bridgeCommand (path, port));
    bridgeSequential (bridge, nextId, warmUp);
    floorRun (port, nextId, warmUp, 1);
    const auto before = settledCounts (bridge);
    const auto cpuBefore = bridge.cpuMilliseconds();

    // Rounds alternate the four runs, so that a change in the machine's load falls on all four.
    Run floorSequential, bridgeSeq, floorWindow, bridgeWindow;

    for (int round = 0; round < rounds; ++round)
    {
        append (floorSequential, floorRun (port, nextId, requests / rounds, 1));
        append (bridgeSeq, bridgeSequential (bridge, nextId, requests / rounds));
        append (floorWindow, floorRun (port, nextId, requests / rounds, window));
        append (bridgeWindow, bridgeConcurrent (bridge, nextId, requests / rounds));
    }

    const auto exchanges = 2 * rounds * (requests / rounds);
    const auto cpuPerExchange = (bridge.cpuMilliseconds() - cpuBefore) * 1000.0 / exchanges;
    const auto peakKiB = bridge.statusKiB ("VmHWM");
    const auto idle = settledCounts (bridge);

    // Finished exchanges are reaped when the next message arrives: compare like with like,
    // each count taken after one sequential exchange.
    bridgeSequential (bridge, nextId, 1);
    const auto after = settledCounts (bridge);

    const auto firstAnswer = forkToFirstAnswer (path, port, processRuns, nextId);
    const auto emptyInput = forkToExitOnEmptyInput (bridgeCommand (path, port), processRuns);
    const auto trueExit = forkToExitOnEmptyInput ({ "/bin/true" }, processRuns);
    const auto relay = pipeRelay (nextId, requests);
    const auto startupMs = (median (firstAnswer) - median (bridgeSeq.latencies)) / 1000.0;
    const auto shutdown = slowestShutdown (path, shutdownRuns, nextId);

    double load[1] = { 0 };
    ::getloadavg (load, 1);

    std::printf ("bridge_bench: %s\n", path.c_str());
    std::printf ("%d requests per run in %d alternating rounds; request body %zu bytes, answer body %zu bytes; "
                 "load average %.2f on %u cores\n\n",
                 rounds * (requests / rounds), rounds, requestBody (1).size(), answerBody (1).size(),
                 load[0], std::thread::hardware_concurrency());
    std::printf ("  round trip, microseconds        p50       p99       max     req/s  refused  failed\n");
    printRow ("floor, sequential", floorSequential);
    printRow ("bridge, sequential", bridgeSeq);
    printRow ("floor, 8 in flight", floorWindow);
    printRow ("bridge, 8 in flight", bridgeWindow);
    printRow ("line through /bin/cat", relay);
    std::printf ("  (refused: \"Bridge concurrency limit reached\", sent again; its round trip counts from the first send.\n"
                 "   /bin/cat: a request line through a process that copies it back, without HTTP)\n\n");

    const auto sequentialRatio = ratioOfMedians (bridgeSeq, floorSequential);
    const auto windowRatio = ratioOfMedians (bridgeWindow, floorWindow);
    const auto peakMiB = static_cast<double> (peakKiB) / 1024.0;

    std::printf ("  bridge/floor p50, sequential: %.2fx   goal <= 1.5x: %s\n", sequentialRatio, verdict (sequentialRatio <= 1.5));
    std::printf ("  bridge/floor p50, 8 in flight: %.2fx   goal <= 1.5x: %s\n", windowRatio, verdict (windowRatio <= 1.5));
    std::printf ("  bridge CPU time per exchange: %.0f us (user + system, over %d exchanges)\n", cpuPerExchange, exchanges);
    std::printf ("  start-up: fork to first answer p50 %.2f ms, less a warm round trip: %.2f ms   goal <= 10 ms: %s\n",
                 median (firstAnswer) / 1000.0, startupMs, verdict (startupMs <= 10));
    std::printf ("            fork to exit on empty input p50 %.2f ms, max %.2f ms (/bin/true: p50 %.2f ms)\n",
                 median (emptyInput) / 1000.0, percentile (emptyInput, 1.0) / 1000.0, median (trueExit) / 1000.0);
    std::printf ("  peak RSS over the run, 8 in flight included: %.1f MiB   goal <= 16 MiB: %s\n",
                 peakMiB, verdict (peakKiB > 0 && peakMiB <= 16));
    std::printf ("  shutdown with 8 exchanges waiting on a silent server, slowest of %d: status %d after %.1f ms, %s"
                 "   goal status 0 within 100 ms: %s\n",
                 shutdownRuns, shutdown.status, shutdown.milliseconds, shutdown.wroteNothing ? "nothing written" : "OUTPUT WRITTEN",
                 verdict (shutdown.status == 0 && shutdown.milliseconds <= 100 && shutdown.wroteNothing));
    std::printf ("  descriptors %d -> %d, threads %d -> %d after %d exchanges (idle before the next message: %d, %d)"
                 "   goal no growth: %s\n",
                 before.descriptors, after.descriptors, before.threads, after.threads, exchanges + 1,
                 idle.descriptors, idle.threads,
                 verdict (after.descriptors <= before.descriptors && after.threads <= before.threads));
    return 0;
}
