// Lists that change while they are served, as clients of a real Server see it over raw HTTP:
// session streams hear of every change to the tools, a listen stream of 2026-07-28 hears of
// the lists it asked for, tagged with its subscription, after its acknowledgment; the
// capabilities say listChanged for the lists the host declared changeable; and a server goes
// away cleanly while another thread goes on changing its registry.

#include "ServerStage.h"

#include <JsonText.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

namespace varnock::test
{
namespace
{
    using namespace mcp;

    Resource resource (const juce::String& uri)
    {
        return { uri, "name", "about", [] (Context&) { return juce::var (1); } };
    }

    Prompt prompt (const juce::String& name)
    {
        return { name, "about", "text" };
    }

    /** Runs the change on a thread of its own, as a host's other threads change the registry. */
    void changeFromAnotherThread (const std::function<void()>& change)
    {
        std::thread changer (change);
        changer.join();
    }

    /** The event text of a notification with empty params, or with the _meta tag of the listen
        request whose id is given. */
    std::string event (const std::string& method, std::optional<int> subscription = std::nullopt)
    {
        const auto params = subscription.has_value()
                              ? R"({"_meta": {"io.modelcontextprotocol/subscriptionId": )" + std::to_string (*subscription) + "}}"
                              : std::string ("{}");
        return R"({"jsonrpc": "2.0", "method": ")" + method + R"(", "params": )" + params + "}";
    }

    const std::string toolsChanged = "notifications/tools/list_changed";
    const std::string promptsChanged = "notifications/prompts/list_changed";
    const std::string resourcesChanged = "notifications/resources/list_changed";
    const std::string acknowledged = "notifications/subscriptions/acknowledged";

    /** The events as the stream's body carries them. */
    std::string eventText (const std::vector<std::string>& events)
    {
        std::string text;

        for (const auto& each : events)
            text += "event: message\ndata: " + each + "\n\n";

        return text;
    }

    class ListChanges : public ::testing::Test, protected ServerStage
    {
    protected:
        ListChanges()
        {
            registry.add (stageTool ("change_tools", [this] (const juce::var&, Context&)
            {
                registry.add (stageTool ("added_by_a_handler"));
                return object ({});
            }));

            // No comment line may come between the events these tests wait for.
            settings.keepAliveMs = 600000;
        }

        void start() { startServer(); }

        /** A session's GET stream, once its head has come: from then on it hears every change. */
        std::unique_ptr<RawConnection> sessionStream()
        {
            auto stream = std::make_unique<RawConnection> (server->port());
            stream->send (sessionRequest ("GET", server->port(), token, session));
            EXPECT_TRUE (stream->waitFor ("\r\n\r\n"));
            return stream;
        }

        /** A stateless subscriptions/listen stream with these notification flags, once its
            acknowledgment has come. */
        std::unique_ptr<RawConnection> listenStream (int id, const juce::var& notifications)
        {
            const juce::String prefix = juce::String (mcpMetaPrefix) + "/";
            const auto meta = object ({ { prefix + "protocolVersion", "2026-07-28" },
                                        { prefix + "clientInfo", object ({ { "name", "test" }, { "version", "1" } }) },
                                        { prefix + "clientCapabilities", object ({}) } });
            const auto body = message (id, "subscriptions/listen", object ({ { "notifications", notifications }, { "_meta", meta } }));

            auto stream = std::make_unique<RawConnection> (server->port());
            stream->send (postRequest (server->port(), token, body, "MCP-Protocol-Version: 2026-07-28\r\nMcp-Method: subscriptions/listen\r\n"));
            EXPECT_TRUE (stream->waitFor (eventText ({ event (acknowledged, id) }))) << stream->received();
            return stream;
        }

        std::string callTool (int id, const juce::String& name)
        {
            const auto call = message (id, "tools/call", object ({ { "name", name }, { "arguments", object ({}) } }));
            return split (roundTrip (server->port(), sessionPost (call))).statusLine;
        }
    };
}

TEST_F (ListChanges, ASessionStreamHearsOfEachChangeToTheTools)
{
    struct Step
    {
        const char* name;
        std::function<void()> change;
    };

    start();
    const Step steps[] = {
        { "add",                [this] { changeFromAnotherThread ([this] { registry.add (stageTool ("added")); }); } },
        { "replace",            [this] { changeFromAnotherThread ([this] { registry.replace (stageTool ("added")); }); } },
        { "remove",             [this] { changeFromAnotherThread ([this] { EXPECT_TRUE (registry.removeTool ("added")); }); } },
        { "add from a handler", [this] { EXPECT_EQ (callTool (4, "change_tools"), "HTTP/1.1 200 OK"); } },
    };

    const auto stream = sessionStream();
    std::vector<std::string> expected;

    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.name);
        step.change();
        expected.push_back (event (toolsChanged));
        ASSERT_TRUE (stream->waitFor (eventText (expected))) << stream->received();
    }

    EXPECT_EQ (eventData (split (stream->received()).body), expected);
}

TEST_F (ListChanges, AListenStreamHearsOfTheListsItAskedForAfterItsAcknowledgment)
{
    struct Listener
    {
        const char* name;
        std::optional<int> subscription;      // none for the session's GET stream
        juce::var notifications;
        std::vector<std::string> heard;       // filled below as the steps reach it
        std::unique_ptr<RawConnection> stream;
    };

    start();
    Listener listeners[] = {
        { "session stream", std::nullopt, {}, {}, sessionStream() },
        { "tools only",     5, object ({ { "toolsListChanged", true } }), {}, {} },
        { "prompts only",   6, object ({ { "promptsListChanged", true }, { "toolsListChanged", false } }), {}, {} },
        { "every list",     7, object ({ { "toolsListChanged", true }, { "promptsListChanged", true }, { "resourcesListChanged", true },
                                         { "resourceSubscriptions", array ({}) } }), {}, {} },
    };

    for (auto& listener : listeners)
    {
        if (listener.subscription.has_value())
        {
            listener.stream = listenStream (*listener.subscription, listener.notifications);
            listener.heard.push_back (event (acknowledged, listener.subscription));
        }
    }

    // Each list changes, then tools and prompts again: what a stream should not hear would
    // come before the last event it does hear.
    const std::pair<std::string, std::function<void()>> steps[] = {
        { toolsChanged,     [this] { registry.add (stageTool ("added")); } },
        { promptsChanged,   [this] { registry.add (prompt ("added")); } },
        { resourcesChanged, [this] { registry.add (resource ("res://added")); } },
        { toolsChanged,     [this] { registry.removeTool ("added"); } },
        { promptsChanged,   [this] { registry.removePrompt ("added"); } },
    };

    for (const auto& [method, change] : steps)
    {
        SCOPED_TRACE (method);
        changeFromAnotherThread (change);

        for (auto& listener : listeners)
        {
            SCOPED_TRACE (listener.name);
            const auto flag = method == toolsChanged ? "toolsListChanged" : method == promptsChanged ? "promptsListChanged" : "resourcesListChanged";

            if (! listener.subscription.has_value() || (bool) listener.notifications[flag])
                listener.heard.push_back (event (method, listener.subscription));

            ASSERT_TRUE (listener.stream->waitFor (eventText (listener.heard))) << listener.stream->received();
        }
    }

    for (auto& listener : listeners)
    {
        SCOPED_TRACE (listener.name);
        EXPECT_EQ (eventData (split (listener.stream->received()).body), listener.heard);
    }
}

TEST_F (ListChanges, CapabilitiesSayListChangedForTheListsDeclaredChangeable)
{
    struct Case
    {
        unsigned changeable;
        const char* capabilities;
    };

    const Case cases[] = {
        { 0,                        R"({"tools": {}, "resources": {"subscribe": true}, "prompts": {}})" },
        { Registry::toolList,       R"({"tools": {"listChanged": true}, "resources": {"subscribe": true}, "prompts": {}})" },
        { Registry::resourceList | Registry::promptList,
                                    R"({"tools": {}, "resources": {"subscribe": true, "listChanged": true}, "prompts": {"listChanged": true}})" },
        { Registry::toolList | Registry::resourceList | Registry::promptList,
                                    R"({"tools": {"listChanged": true}, "resources": {"subscribe": true, "listChanged": true}, "prompts": {"listChanged": true}})" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.changeable);
        registry.setChangeable (c.changeable);
        server.emplace (registry, permissions, settings);

        const auto initialize = message (1, "initialize", object ({ { "protocolVersion", "2025-11-25" } }));
        const auto answer = split (roundTrip (server->port(), postRequest (server->port(), token, initialize)));

        EXPECT_EQ (jsonText (juce::JSON::parse (juce::String (answer.body))["result"]["capabilities"]), c.capabilities);
        server.reset();
    }
}

TEST_F (ListChanges, AServerGoesAwayCleanlyWhileAnotherThreadChangesItsRegistry)
{
    std::atomic<bool> ended { false };

    std::thread changer ([&]
    {
        for (int change = 0; ! ended.load(); ++change)
        {
            const auto name = "churned-" + juce::String (change % 4);
            change % 8 < 4 ? registry.replace (stageTool (name)) : (void) registry.removeTool (name);
        }
    });

    for (int round = 0; round < 20; ++round)
    {
        SCOPED_TRACE (round);
        start();
        const auto stream = sessionStream();

        // The stream hears of some change: the server's listener is live when it goes. (No
        // ASSERT here: leaving with the changer still running would end the process.)
        if (! stream->waitFor ("data: " + event (toolsChanged) + "\n\n"))
        {
            ADD_FAILURE() << stream->received();
            break;
        }

        server.reset();
        EXPECT_TRUE (stream->closedByHost());
    }

    ended = true;
    changer.join();
}

}
