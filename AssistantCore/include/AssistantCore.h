/*
    AssistantCore: storage and protocol helpers for the host application's AI assistant.
    All of it lives in namespace varnock::assistant and builds on McpCore's JSON floor.
*/

#pragma once

#include <McpCore.h>

namespace varnock::assistant
{
} // namespace varnock::assistant
