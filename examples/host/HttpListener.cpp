#include "HttpListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <system_error>

namespace varnock::host
{
namespace
{
    constexpr int acceptSliceMs = 100;

    int boundSocket (int port)
    {
        const auto descriptor = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int reuse = 1;

        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons ((uint16_t) port);
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);

        if (descriptor < 0 || ::setsockopt (descriptor, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof (reuse)) != 0 || ::bind (descriptor, (sockaddr*) &address, sizeof (address)) != 0 || ::listen (descriptor, 64) != 0)
        {
            const std::string reason = std::strerror (errno);

            if (descriptor >= 0)
                ::close (descriptor);

            throw std::runtime_error ("Cannot listen on 127.0.0.1:" + std::to_string (port) + ": " + reason);
        }

        return descriptor;
    }

    int portOf (int descriptor)
    {
        sockaddr_in address {};
        socklen_t size = sizeof (address);
        ::getsockname (descriptor, (sockaddr*) &address, &size);
        return ntohs (address.sin_port);
    }
}

//==============================================================================
HttpListener::HttpListener (int port, int readTimeoutMsIn, Handler handlerIn)
    : listening (boundSocket (port)), boundPort (portOf (listening)), readTimeoutMs (readTimeoutMsIn), handler (std::move (handlerIn))
{
}

HttpListener::~HttpListener()
{
    ::close (listening);
}

void HttpListener::run (const std::atomic<bool>& stopping)
{
    while (! stopping)
    {
        pollfd entry { listening, POLLIN, 0 };

        if (::poll (&entry, 1, acceptSliceMs) <= 0)
            continue;

        const auto descriptor = ::accept4 (listening, nullptr, nullptr, SOCK_CLOEXEC);

        if (descriptor < 0)
            continue;

        reapFinished();
        admit (descriptor, stopping);
    }

    for (auto& worker : workers)
        worker->thread.join();

    workers.clear();
}

void HttpListener::admit (int descriptor, const std::atomic<bool>& stopping)
{
    auto worker = std::make_unique<Worker> (descriptor);

    if (workers.size() >= maxConnections && ! reclaimIdle())
    {
        worker->connection.refuse (503);
        return;
    }

    auto& connection = worker->connection;
    auto& finished = worker->finished;

    try
    {
        worker->thread = std::thread ([this, &connection, &stopping, &finished]
        {
            serve (connection, stopping);
            connection.finish();
            finished = true;
        });
    }
    catch (const std::system_error&)
    {
        connection.refuse (503);   // the system has no thread to spare: the client is told to come back
        return;
    }

    workers.push_back (std::move (worker));
}

bool HttpListener::reclaimIdle()
{
    for (auto worker = workers.begin(); worker != workers.end(); ++worker)
    {
        if ((*worker)->connection.reclaimIfIdle())
        {
            // Bounded: a reclaimed connection gives up within one poll slice.
            (*worker)->thread.join();
            workers.erase (worker);
            return true;
        }
    }

    return false;
}

void HttpListener::reapFinished()
{
    for (auto worker = workers.begin(); worker != workers.end();)
    {
        if ((*worker)->finished)
        {
            (*worker)->thread.join();
            worker = workers.erase (worker);
        }
        else
        {
            ++worker;
        }
    }
}

void HttpListener::serve (Connection& connection, const std::atomic<bool>& stopping)
{
    try
    {
        for (;;)
        {
            const auto reading = connection.read (readTimeoutMs, stopping);

            if (reading.outcome == Reading::Outcome::refused)
                connection.refuse (reading.status);

            if (reading.outcome != Reading::Outcome::request)
                return;

            handler (connection, reading.request);

            if (! connection.mayServeAnother())
                return;
        }
    }
    catch (const std::exception& e)
    {
        // Only the exception's own text: requests, and with them tokens, never reach the log.
        std::cerr << "quillmore-example-host: connection failed: " << e.what() << std::endl;
    }
}
}
