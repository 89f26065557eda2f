#include <McpCore.h>

#include <iostream>

int main()
{
    std::cerr << "Usage: quillmore-mcp-bridge --endpoint http://127.0.0.1:PORT/mcp [--token-env NAME | --credential-store DIRECTORY]\n";
    return 2;
}
