// What the keyword checks compare values with, for JSON Schema 2020-12 schemas: numbers
// exactly (an int64 against a double without rounding either), JSON equality and the
// duplicates of uniqueItems, and ECMA-262 patterns over characters.

#include "Schema2020Internal.h"

#include <algorithm>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

namespace varnock::mcp::detail::schema2020
{

namespace
{
    /** A pattern is matched only against text of at most this many characters. */
    constexpr int patternTextLimit = 4096;

    int sign (double d) { return d < 0 ? -1 : (d > 0 ? 1 : 0); }

    /** An integer against a finite double, exactly: the double's whole part is within int64
        when the two are close, and its fraction then decides. */
    int compareExactly (juce::int64 i, double d)
    {
        constexpr double twoTo63 = 9223372036854775808.0;

        if (d >= twoTo63)
            return -1;

        if (d < -twoTo63)
            return 1;

        const auto truncated = (juce::int64) d;

        if (i != truncated)
            return i < truncated ? -1 : 1;

        return -sign (d - (double) truncated);
    }

    bool equalNumbers (const Number& a, const Number& b)
    {
        if (! a.isFinite() || ! b.isFinite())
            return a.approximate() == b.approximate();

        return compare (a, b) == 0;
    }
}

int compare (const Number& a, const Number& b)
{
    if (a.integral && b.integral)
        return a.whole < b.whole ? -1 : (a.whole > b.whole ? 1 : 0);

    if (a.integral)
        return compareExactly (a.whole, b.real);

    if (b.integral)
        return -compareExactly (b.whole, a.real);

    return sign (a.real - b.real);
}

bool isMultiple (const Number& value, const Number& divisor)
{
    if (divisor.integral)
        return value.integral ? value.whole % divisor.whole == 0
                              : std::fmod (value.real, (double) divisor.whole) == 0;

    const auto quotient = value.approximate() / divisor.real;

    if (! std::isfinite (quotient))
        return std::fmod (value.approximate(), divisor.real) == 0;

    return quotient == std::floor (quotient);
}

//==============================================================================
bool jsonEqual (const juce::var& a, const juce::var& b, int level)
{
    if (level > evaluationDepthLimit)
        exceedNesting();

    const auto kind = kindOf (a);

    if (kind != kindOf (b))
        return false;

    switch (kind)
    {
        case Kind::null:    return true;
        case Kind::boolean: return (bool) a == (bool) b;
        case Kind::number:  return equalNumbers (*numberOf (a), *numberOf (b));
        case Kind::string:  return a.toString() == b.toString();
        case Kind::array:
        {
            const auto& x = *a.getArray();
            const auto& y = *b.getArray();

            if (x.size() != y.size())
                return false;

            for (int i = 0; i < x.size(); ++i)
                if (! jsonEqual (x.getReference (i), y.getReference (i), level + 1))
                    return false;

            return true;
        }
        case Kind::object:
        {
            const auto& x = objectOf (a)->getProperties();
            const auto& y = objectOf (b)->getProperties();

            if (x.size() != y.size())
                return false;

            for (const auto& member : x)
            {
                const auto* other = findValue (y, member.name);

                if (other == nullptr || ! jsonEqual (member.value, *other, level + 1))
                    return false;
            }

            return true;
        }
        case Kind::other:   return false;
    }

    return false;
}

namespace
{
    size_t mix (size_t seed, size_t value)
    {
        return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
    }

    /** A hash that equal values share (jsonEqual's equality), for finding duplicates. */
    size_t hashOf (const juce::var& value, int level)
    {
        if (level > evaluationDepthLimit)
            exceedNesting();

        const auto kind = kindOf (value);
        auto seed = (size_t) kind;

        switch (kind)
        {
            case Kind::null:
            case Kind::other:   return seed;
            case Kind::boolean: return mix (seed, (bool) value ? 1 : 0);
            case Kind::number:
            {
                const auto n = *numberOf (value);

                if (n.integral)
                    return mix (seed, std::hash<juce::int64>() (n.whole));

                if (n.isWhole() && std::abs (n.real) < 9.2e18)
                    return mix (seed, std::hash<juce::int64>() ((juce::int64) n.real));

                return mix (seed, std::hash<double>() (n.real));
            }
            case Kind::string:
                return mix (seed, std::hash<std::string_view>() (value.toString().toRawUTF8()));
            case Kind::array:
                for (const auto& element : *value.getArray())
                    seed = mix (seed, hashOf (element, level + 1));

                return seed;
            case Kind::object:
            {
                size_t members = 0;   // a sum, so that member order does not count

                for (const auto& member : objectOf (value)->getProperties())
                    members += mix (std::hash<std::string_view>() (member.name.toString().toRawUTF8()),
                                    hashOf (member.value, level + 1));

                return mix (seed, members);
            }
        }

        return seed;
    }
}

bool hasDuplicates (const juce::Array<juce::var>& elements)
{
    std::vector<std::pair<size_t, int>> hashes;
    hashes.reserve ((size_t) elements.size());

    for (int i = 0; i < elements.size(); ++i)
        hashes.emplace_back (hashOf (elements.getReference (i), 0), i);

    std::sort (hashes.begin(), hashes.end());

    for (size_t first = 0; first < hashes.size(); ++first)
        for (auto second = first + 1; second < hashes.size() && hashes[second].first == hashes[first].first; ++second)
            if (jsonEqual (elements.getReference (hashes[first].second), elements.getReference (hashes[second].second), 0))
                return true;

    return false;
}

//==============================================================================
std::shared_ptr<const Pattern> Pattern::compile (const juce::String& source)
{
    try
    {
        const auto flags = std::regex_constants::ECMAScript | std::regex_constants::__polynomial;
        std::wregex alone (wideText (source), flags);   // the source must be a pattern on its own
        return std::make_shared<const Pattern> (std::wregex (L"^[\\s\\S]*(?:" + wideText (source) + L")", flags));
    }
    catch (const std::regex_error&)
    {
        return nullptr;
    }
}

bool Pattern::isFoundIn (const juce::String& text, const Location& location) const
{
    thread_local std::wstring characters;
    characters.clear();

    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        if (characters.size() >= (size_t) patternTextLimit)
            reject (location, "text too long to match a pattern (over " + juce::String (patternTextLimit) + " characters)");

        characters.push_back ((wchar_t) p.getAndAdvance());
    }

    return std::regex_search (characters, search);
}

std::wstring Pattern::wideText (const juce::String& text)
{
    std::wstring result;

    for (auto p = text.getCharPointer(); ! p.isEmpty();)
        result.push_back ((wchar_t) p.getAndAdvance());

    return result;
}

} // namespace varnock::mcp::detail::schema2020
