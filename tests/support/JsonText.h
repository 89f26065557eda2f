// Helpers for comparing JSON as compact text: member order and int-versus-double are part of
// the contract, and compact text keeps both.

#pragma once

#include <McpCore.h>

#include <string>

namespace varnock::test
{
    /** The value as compact JSON text, as std::string so gtest prints it on failure. */
    std::string jsonText (const juce::var& value);

    /** Parses JSON text from a test (trusted, unbounded) and gives its compact text back. */
    std::string normalisedJson (const juce::String& text);
}
