// Fuzz target for UriTemplate. The input is a template's text, a line feed, and a URI's bytes
// (without a line feed, the whole input is a template, matched against its own text).
// Properties:
//   1. parse, match and expand return for any text and URI; a parsed template lists each of
//      its variables once, in order of first appearance in its text;
//   2. a match gives a value to every variable of the operators other than ? and &, and to
//      none but the template's variables; every value is non-empty, well-formed UTF-8 without
//      NUL, and, for every operator but + and #, neither holds "/" nor is "." or "..";
//   3. round trip: expanding the matched values gives a URI that matches again with the same
//      values, when that URI can be split only one way: no {var} or {+var} follows another
//      expression directly, and every value is made of letters, digits and non-ASCII
//      characters none of which occurs anywhere in the template's text;
//   4. the expansion of those values is printable ASCII.
// Input bytes that are not strictly UTF-8 cannot reach UriTemplate inside a juce::String and
// are left out.

#include <UriTemplate.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

using namespace varnock::mcp;
using detail::UriTemplate;

namespace
{
    void require (bool condition)
    {
        if (! condition)
            std::abort();
    }

    struct Variable { juce::String name; char op; };

    /** The variables of a template that parse accepted, in order, each with its operator
        character ('\0' for {var}), read from its text on their own. */
    std::vector<Variable> variablesOf (std::string_view text)
    {
        std::vector<Variable> variables;

        for (auto open = text.find ('{'); open != std::string_view::npos; open = text.find ('{', open + 1))
        {
            const auto body = juce::String (std::string (text.substr (open + 1, text.find ('}', open) - open - 1)));
            const auto op = juce::String ("+#./;?&").containsChar (body[0]) ? static_cast<char> (body[0]) : '\0';

            for (const auto& name : juce::StringArray::fromTokens (op != '\0' ? body.substring (1) : body, ",", ""))
                variables.push_back ({ name, op });
        }

        return variables;
    }

    bool mayBeAbsent (char op)    { return op == '?' || op == '&'; }
    bool mayHoldSlashes (char op) { return op == '+' || op == '#'; }

    void checkVariables (const UriTemplate& uriTemplate, const std::vector<Variable>& variables)
    {
        require (static_cast<size_t> (uriTemplate.variables().size()) == variables.size());

        for (size_t i = 0; i < variables.size(); ++i)
            require (uriTemplate.variables()[static_cast<int> (i)] == variables[i].name);
    }

    void checkValues (const UriTemplate::Values& values, const std::vector<Variable>& variables)
    {
        auto given = 0u;

        for (const auto& variable : variables)
        {
            const auto found = values.find (variable.name);

            if (found == values.end())
            {
                require (mayBeAbsent (variable.op));
                continue;
            }

            const auto& value = found->second;
            ++given;
            require (value.isNotEmpty() && strictUtf8Text ({ value.toRawUTF8(), value.getNumBytesAsUTF8() }).has_value());

            if (! mayHoldSlashes (variable.op))
                require (! value.containsChar ('/') && value != "." && value != "..");
        }

        require (given == values.size());
    }

    bool splitsOneWay (std::string_view text, const UriTemplate::Values& values)
    {
        for (auto close = text.find ("}{"); close != std::string_view::npos; close = text.find ("}{", close + 1))
            if (std::string_view ("#./;?&").find (text[close + 2]) == std::string_view::npos)
                return false;

        for (const auto& entry : values)
            for (auto c = entry.second.getCharPointer(); ! c.isEmpty(); ++c)
                if (*c < 0x80 && (! juce::CharacterFunctions::isLetterOrDigit (*c) || text.find (static_cast<char> (*c)) != std::string_view::npos))
                    return false;

        return true;
    }

    void checkRoundTrip (const UriTemplate& uriTemplate, const UriTemplate::Values& values, std::string_view text)
    {
        if (! splitsOneWay (text, values))
            return;

        const auto uri = uriTemplate.expand (values);
        const std::string_view bytes (uri.toRawUTF8(), uri.getNumBytesAsUTF8());
        require (std::all_of (bytes.begin(), bytes.end(), [] (char c) { return c > 0x20 && c < 0x7f; }));
        require (uriTemplate.match (uri) == values);
    }
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const std::string_view input (reinterpret_cast<const char*> (data), size);
    const auto lineFeed = input.find ('\n');
    const auto templateBytes = input.substr (0, lineFeed);
    const auto uriBytes = lineFeed == std::string_view::npos ? templateBytes : input.substr (lineFeed + 1);

    const auto templateText = strictUtf8Text (templateBytes);
    const auto uriText = strictUtf8Text (uriBytes);

    if (! templateText.has_value() || ! uriText.has_value())
        return 0;

    const auto uriTemplate = UriTemplate::parse (*templateText);

    if (! uriTemplate.has_value())
        return 0;

    const auto variables = variablesOf (templateBytes);
    checkVariables (*uriTemplate, variables);

    if (const auto values = uriTemplate->match (*uriText))
    {
        checkValues (*values, variables);
        checkRoundTrip (*uriTemplate, *values, templateBytes);
    }

    return 0;
}
