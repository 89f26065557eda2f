#include <AssistantCore.h>
#include <McpCore.h>
#include <McpServer.h>

#include <iostream>

int main()
{
    using namespace varnock::mcp;
    std::cout << toCompactJson (Protocol::error (1, -32601, "Method not found", {})) << "\n";

    ServerSettings settings;
    std::cout << settings.name << "\n";

    return fingerprint ("").length() == 64 ? 0 : 1;
}
