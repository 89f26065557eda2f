// The one thread that accepts: it takes every connection from the server's listener, makes
// room when the server is full, and hands each newcomer to the event loop with the fewest.
// One listener, not one per loop with SO_REUSEPORT: any process of the same user could bind
// such a port too and be handed a share of the connections, bearer tokens and all.

#pragma once

#include <McpServer.h>

#include <atomic>
#include <thread>

namespace varnock::mcp
{
class EventLoop;

class Acceptor
{
public:
    /** Binds 127.0.0.1 on the settings' port; throws std::runtime_error when it cannot. */
    Acceptor (Server::Loop& server, int port);

    /** Closes what stop() left open. */
    ~Acceptor();

    int port() const { return boundPort; }
    void start();

    /** Tells the thread to stop taking connections, without waiting. */
    void beginStop();

    /** Stops the thread, joins it and closes the listener. Not from the acceptor's thread. */
    void stop();

    /** A loop closed a connection: a paused acceptor may take the next one now. Any thread. */
    void connectionClosed();

private:
    void run();
    void wake();
    void acceptAll();
    void accept (int descriptor);
    bool makeRoom();
    EventLoop& leastLoaded();
    void pauseAccepting();
    void resumeAccepting();

    Server::Loop& server;
    int listening = -1;
    int poller = -1;
    int waker = -1;
    int boundPort = 0;
    uint64_t nextSerial = 1;                 // acceptor thread only
    size_t nextTurn = 0;                     // acceptor thread only: where the search for the least loaded loop starts
    bool paused = false;                     // acceptor thread only
    std::atomic<bool> wantsWaking { false }; // paused: a closed connection must wake it
    std::atomic<bool> stopping { false };
    std::thread thread;
};
}
