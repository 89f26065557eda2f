// A host as the README shows it, built against the libraries the way another project takes them
// in (add_subdirectory or find_package): it registers a tool, starts serving on a free port and
// stops again at once.

#include <AssistantCore.h>
#include <McpServer.h>

#include <iostream>

using namespace varnock::mcp;

int main()
{
    Registry registry;
    Operation greet;
    greet.name = "greet";
    greet.description = "Says hello to someone";
    greet.inputSchema = schema (object ({ { "name", stringSchema() } }), array ({ "name" }));
    greet.outputSchema = openObjectSchema();
    greet.requiredCapabilities = Capability::read;
    greet.handler = [] (const juce::var& arguments, Context&)
                    { return object ({ { "greeting", "Hello, " + arguments["name"].toString() } }); };
    registry.add (greet);

    const juce::TemporaryFile store;
    Permissions permissions (store.getFile());

    Server server (registry, permissions, ServerSettings {});
    std::cout << "served on port " << server.port() << ", PKCE challenge of \"x\": "
              << varnock::assistant::pkceChallenge ("x") << std::endl;
    server.stop();

    return server.port() > 0 ? 0 : 1;
}
