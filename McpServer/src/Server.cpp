#include <McpServer.h>
