// The bridge credential when several example hosts start on one store: whichever host writes
// the record last, every host accepts the token it holds.

#include "HostTesting.h"

#include <gtest/gtest.h>

#include <future>

namespace varnock::test
{
namespace
{
    std::string initializeStatus (const HostProcess& host, const std::string& token)
    {
        const auto initialize = message (1, "initialize", mcp::object ({ { "protocolVersion", "2025-11-25" } }));
        return split (roundTrip (host.port(), postRequest (host.port(), token, initialize))).statusLine;
    }
}

TEST (BridgeCredential, HostsStartingAtOnceOnAFreshStoreAllAcceptTheRecordedToken)
{
    for (int round = 0; round < 12; ++round)
    {
        SCOPED_TRACE ("round " + std::to_string (round));
        const TempDirectory parent;
        const auto store = parent.child ("store");
        const auto start = [&store] { return std::make_unique<HostProcess> (std::vector<std::string> {}, store); };

        auto first = std::async (std::launch::async, start), second = std::async (std::launch::async, start);
        const auto hosts = std::make_pair (first.get(), second.get());
        const auto token = hosts.first->token();

        EXPECT_EQ (token.size(), 64u);
        EXPECT_EQ (initializeStatus (*hosts.first, token), "HTTP/1.1 200 OK");
        EXPECT_EQ (initializeStatus (*hosts.second, token), "HTTP/1.1 200 OK");
    }
}
}
