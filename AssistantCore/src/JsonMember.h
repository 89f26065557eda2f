// Library-private helper of AssistantCore's sources.

#pragma once

#include <JsonInternal.h>

#include <McpCore.h>

namespace varnock::assistant::detail
{

/** True when the value is an object that has the member, even a null one: several rules tell
    an absent member from a null one, which reading the member alone cannot. */
inline bool hasMember (const juce::var& value, const juce::Identifier& name)
{
    const auto* o = value.getDynamicObject();
    return o != nullptr && o->hasProperty (name);
}

/** A member's value as text; an object or an array has none (McpCore's rule). */
using mcp::detail::textOf;

} // namespace varnock::assistant::detail
