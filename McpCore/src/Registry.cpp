#include <McpCore.h>
