// The three-layer parseBounded that McpCore's single-pass reader replaced, for comparison.

#pragma once

#include <McpCore.h>

namespace varnock::fuzz::threeLayerJson
{

/** parseBounded as it was: the same limits, errors and values, doubles as JUCE reads them. */
juce::var parseBounded (const juce::String& text);

} // namespace varnock::fuzz::threeLayerJson
