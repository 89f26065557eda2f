// A host as the README shows it, built against the libraries the way another project takes them
// in (add_subdirectory or find_package): it registers a tool, starts serving on a free port and
// stops again at once.

#include <AssistantCore.h>
#include <McpServer.h>

#include <iostream>

using namespace varnock::mcp;

struct Greeting { juce::String name;
    static void fields (Fields<Greeting>& f) { f ("name", &Greeting::name, "Who to greet"); } };
struct Greeted { juce::String greeting;
    static void fields (Fields<Greeted>& f) { f ("greeting", &Greeted::greeting); } };

int main()
{
    Registry registry;
    registry.add (typedTool ("greet", "Says hello to someone",
                             [] (const Greeting& in) { return Greeted { "Hello, " + in.name }; }));

    const juce::TemporaryFile folder;
    varnock::assistant::HostCredentials credentials (folder.getFile(), Access::edit);

    Server server (registry, credentials.permissions(), ServerSettings {});
    std::cout << "served on port " << server.port() << ", PKCE challenge of \"x\": "
              << varnock::assistant::pkceChallenge ("x") << std::endl;
    server.stop();

    const auto served = server.port() > 0 && credentials.issuedNewToken();
    folder.getFile().deleteRecursively();
    return served ? 0 : 1;
}
