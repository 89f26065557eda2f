// A scripted HTTP peer on the loopback interface: each test says how the next requests are
// answered (status, headers, JSON or event-stream bodies, pauses, held connections, early
// closes and resets, malformed heads) and reads back what was sent to it.

#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace varnock::test
{
    /** One HTTP request as the peer received it. */
    struct ReceivedRequest
    {
        std::string requestLine;                                  // e.g. "POST /mcp HTTP/1.1"
        std::vector<std::pair<std::string, std::string>> headers; // in the order sent, as sent
        std::string body;
        juce::var message; // the body parsed as JSON; void when it is not JSON

        /** The first value of a header field (name in any case), or "" when absent. */
        std::string header (const std::string& name) const;
        bool hasHeader (const std::string& name) const;

        /** The header lines in order, as "Name: value", without Host and Content-Length. */
        std::vector<std::string> headerLines() const;

        std::string httpMethod() const;
        std::string rpcMethod() const;
    };

    /** A scripted answer: steps run in order on the connection, which is then closed. */
    class Reply
    {
    public:
        /** A complete JSON answer with Content-Length; `extraHeaders` are full lines ending in CR LF. */
        static Reply json (const std::string& body, int status = 200, const std::string& extraHeaders = {});

        /** A JSON-RPC result for the request's own id: {"jsonrpc": "2.0", "id": <id>, "result": <result>}. */
        static Reply result (const std::string& resultJson = "{}", const std::string& extraHeaders = {});

        /** A status with an empty body (Content-Length: 0). */
        static Reply empty (int status);

        /** An event-stream head without Content-Length; add events with send(). */
        static Reply eventStream (const std::string& extraHeaders = {});

        /** Exactly these bytes, nothing added (for malformed heads). */
        static Reply raw (const std::string& bytes);

        /** Sends more bytes. */
        Reply& send (const std::string& bytes);

        /** Waits this long before the next step (a scripted delay, not a synchronisation). */
        Reply& pause (int milliseconds);

        /** Appends the steps of another reply. */
        Reply& then (const Reply& next);

        /** Keeps the connection open until ScriptedPeer::release(), the client closes it, or the peer stops. */
        Reply& hold();

        /** Ends the connection with a TCP reset instead of a close; later steps are not played. */
        Reply& reset();

        struct Step
        {
            enum class Kind { send, answer, pause, hold, reset } kind;
            std::string bytes;        // bytes to send, or the result of an answer
            std::string headers = {}; // extra header lines of an answer
            int milliseconds = 0;
        };

        std::vector<Step> steps;
    };

    /** Listens on 127.0.0.1 on an ephemeral port and answers each connection on its own thread.

        A script entry is keyed by the HTTP method and the JSON-RPC method, e.g. "POST tools/call"
        or "GET", optionally followed by the request id as compact JSON ("POST tools/call 7").
        The first entry whose key matches and that has uses left answers the request. A request
        that nothing matches gets an empty 500 answer and fails the test at teardown, as does a
        required entry that was never used. Every wait is bounded.
    */
    class ScriptedPeer
    {
    public:
        ScriptedPeer();
        ~ScriptedPeer();

        ScriptedPeer (const ScriptedPeer&) = delete;
        ScriptedPeer& operator= (const ScriptedPeer&) = delete;

        int port() const { return boundPort; }
        std::string endpoint() const;

        /** Adds a script entry used `times` times; 0 means any number of times, and not required. */
        void on (const std::string& key, Reply reply, int times = 1);

        /** Lets every held reply go on, now and from now on. */
        void release();

        /** Waits until this many requests have arrived; false after the bound. */
        bool waitForRequests (size_t count, int timeoutMilliseconds = 20000) const;

        /** Waits until this many connections were closed by the client while a reply was held. */
        bool waitForClientCloses (int count, int timeoutMilliseconds = 20000) const;

        /** Waits until this many replies are holding. */
        bool waitForHolds (int count, int timeoutMilliseconds = 20000) const;

        std::vector<ReceivedRequest> requests() const;
        ReceivedRequest request (size_t index) const;

    private:
        struct Entry
        {
            std::string key;
            Reply reply;
            int usesLeft; // -1: unlimited
            bool required;
        };

        struct Connection
        {
            std::thread thread;
            std::atomic<bool> done { false };
        };

        void acceptLoop();
        void serve (int socket);
        bool findReply (const ReceivedRequest& received, Reply& reply);
        void play (int socket, const Reply& reply, const ReceivedRequest& received);
        void holdOpen (int socket);
        static void resetOnClose (int socket);
        bool waitUntil (const std::function<bool()>& condition, int timeoutMilliseconds) const;

        int listener = -1;
        int boundPort = 0;
        std::atomic<bool> stopping { false };

        mutable std::mutex lock;
        mutable std::condition_variable changed;
        std::vector<Entry> entries;
        std::vector<ReceivedRequest> received;
        std::vector<std::string> unscripted;
        bool released = false;
        int clientCloses = 0;
        int holding = 0;

        std::list<std::unique_ptr<Connection>> connections; // touched only by the accept thread
        std::thread acceptor;
    };
}
