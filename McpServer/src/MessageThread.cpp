#include <McpServer.h>

namespace varnock::mcp
{
void runOnMessageThread (Context& context, std::function<void()> work)
{
    context.check();
    work();
}
}
