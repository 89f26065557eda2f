// Library-private helper of AssistantCore's sources.

#pragma once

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

/** A member's value as text, as JUCE converts it, except that an object or an array has no
    text: JUCE would give "Object 0x…" with the object's memory address, or "[Array]", and
    neither belongs in what the user reads or in an account key (the address even changes
    from run to run). */
inline juce::String textOf (const juce::var& value)
{
    return value.isObject() ? juce::String() : value.toString();   // isObject() holds for arrays too
}

} // namespace varnock::assistant::detail
