#include <AssistantCore.h>
#include <McpCore.h>

#include <iostream>

int main()
{
    using namespace varnock::mcp;
    std::cout << toCompactJson (Protocol::error (1, -32601, "Method not found", {})) << "\n";
    return fingerprint ("").length() == 64 ? 0 : 1;
}
