// Fuzz target for parseBounded, with nlohmann/json as an independent strict reader. Properties:
//   1. it returns a value or throws Error -32600 (payload or nesting limit) or -32700, nothing else;
//   2. a returned value nests at most 32 levels of arrays and objects;
//   3. when the strict reader accepts the first value of the text as an object or an array,
//      and the text is within the documented limits, parseBounded returns the same value: the
//      same structure, member order, strings and booleans, integers exactly, doubles to within
//      two units in the last place. Refusals are allowed only for the documented strict rules:
//      integers beyond 64 bits, exponents beyond nine digits, empty member names, escaped NUL,
//      a byte order mark and malformed UTF-8 anywhere in the text. Doubles below 1e-307
//      (subnormal) may read as zero;
//   4. when parseBounded accepts text that the strict reader refuses, the text is blank or
//      escapes a lone surrogate (which becomes U+FFFD);
//   5. compact text of a returned value parses back to the same value (doubles within 1e-14:
//      the writer keeps only 16 significant digits in some ranges and writes infinity as null);
//   6. it reads every text as the three-layer reader it replaced did (ReferenceJson.cpp): the
//      same error, or the same value with the same types, member order and names, except that
//      a double may be nearer the number written than JUCE's parser read it: a few units in
//      the last place, or a value below the normal range that JUCE read as zero. With
//      PARSE_BOUNDED_SHOW_DOUBLES set, each such double is written to standard error;
//   7. an input that opens with the byte 0xff is instead read as a recipe for one object of
//      up to 256 members, most of them repeats (OneObjectOfManyMembers): parseBounded keeps
//      one member per name as the reader documents it, which a plain model here restates,
//      and the object's text holds properties 1-6. Where the documented rule and JUCE's
//      differ (a repeat after a name that escapes a surrogate replaces a value
//      equalsWithSameType to it, which JUCE's parser kept), the object is held to the model
//      alone; the strict reader, which knows names only as mended, is asked only about
//      objects whose names escape no surrogate;
//   8. every text a value is written as (compact, and the multi-line layout of tool results,
//      resources and stored files) is byte for byte what JUCE's writer made of it, with "\a"
//      as "\u0007" (JsonWriterOracle.cpp): for each value parseBounded returns, and for the
//      value that an input opening with the byte 0xfe describes (valueFromBytes: every kind
//      of var, malformed UTF-8 and surrogates in strings and names, doubles of any bits).

#include <JsonInternal.h>
#include "JsonWriterOracle.h"
#include "ReferenceJson.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

using namespace varnock::mcp;

namespace
{
    bool isDocumentedError (const Error& e)
    {
        const juce::String message (e.what());
        return (e.code == -32600 && (message == "Payload limit exceeded" || message == "JSON nesting limit exceeded"))
            || (e.code == -32700 && message == "Parse error");
    }

    void require (bool condition)
    {
        if (! condition)
            std::abort();
    }

    //==============================================================================
    int depthOf (const juce::var& value)
    {
        auto deepest = 0;

        if (const auto* items = value.getArray())
            for (const auto& item : *items)
                deepest = std::max (deepest, depthOf (item));
        else if (auto* object = value.getDynamicObject())
            for (const auto& member : object->getProperties())
                deepest = std::max (deepest, depthOf (member.value));
        else
            return 0;

        return deepest + 1;
    }

    //==============================================================================
    enum class Tolerance { twoUlps, writtenText };

    bool sameDouble (double expected, const juce::var& actual, Tolerance tolerance)
    {
        if (! actual.isDouble())
            return tolerance == Tolerance::writtenText && ! std::isfinite (expected) && actual.isVoid();

        const auto value = (double) actual;

        if (tolerance == Tolerance::writtenText)
            return std::abs (value - expected) <= 1.0e-14 * std::max (std::abs (expected), 1.0e-300);

        if (std::isinf (expected) || std::abs (expected) < 1.0e-307)
            return value == expected || std::abs (value) < 1.0e-307;

        return std::abs (value - expected) <= 2 * DBL_EPSILON * std::abs (expected);
    }

    bool sameValue (const juce::var& expected, const juce::var& actual, Tolerance tolerance)
    {
        if (expected.isDouble())
            return sameDouble ((double) expected, actual, tolerance);

        if (expected.isInt() || expected.isInt64())
            return (actual.isInt() || actual.isInt64()) && (juce::int64) expected == (juce::int64) actual;

        if (const auto* items = expected.getArray())
        {
            const auto* actualItems = actual.getArray();

            if (actualItems == nullptr || actualItems->size() != items->size())
                return false;

            for (int i = 0; i < items->size(); ++i)
                if (! sameValue (items->getReference (i), actualItems->getReference (i), tolerance))
                    return false;

            return true;
        }

        if (auto* object = expected.getDynamicObject())
        {
            auto* actualObject = actual.getDynamicObject();

            if (actualObject == nullptr || actualObject->getProperties().size() != object->getProperties().size())
                return false;

            const auto& members = object->getProperties();
            const auto& actualMembers = actualObject->getProperties();

            for (int i = 0; i < members.size(); ++i)
                if (members.getName (i) != actualMembers.getName (i)
                     || ! sameValue (members.getValueAt (i), actualMembers.getValueAt (i), tolerance))
                    return false;

            return true;
        }

        return expected.isBool() == actual.isBool() && expected.isVoid() == actual.isVoid()
            && expected.isString() == actual.isString() && expected.toString() == actual.toString();
    }

    //==============================================================================
    /** Builds the strict reader's value of the first top-level value as a var, and notes what
        a documented strict rule of parseBounded refuses. */
    class StrictValue : public nlohmann::json_sax<nlohmann::ordered_json>
    {
    public:
        juce::var value;
        bool refusedByDocumentedRule = false;
        std::string error;

        bool null() override                           { return add ({}); }
        bool boolean (bool b) override                 { return add (b); }
        bool number_integer (number_integer_t n) override
        {
            refusedByDocumentedRule |= n == std::numeric_limits<number_integer_t>::min();
            return add ((juce::int64) n);
        }
        bool number_unsigned (number_unsigned_t n) override
        {
            refusedByDocumentedRule |= n > (number_unsigned_t) std::numeric_limits<juce::int64>::max();
            return add ((juce::int64) n);
        }
        bool number_float (number_float_t d, const string_t& literal) override
        {
            refusedByDocumentedRule |= exceedsTheAccumulators (literal);
            return add (d);
        }
        bool string (string_t& s) override
        {
            refusedByDocumentedRule |= s.find ('\0') != std::string::npos;
            return add (juce::String::fromUTF8 (s.data(), (int) s.size()));
        }
        bool binary (binary_t&) override               { return false; }
        bool key (string_t& name) override
        {
            refusedByDocumentedRule |= name.empty() || name.find ('\0') != std::string::npos;
            pendingName = juce::String::fromUTF8 (name.data(), (int) name.size());
            return true;
        }
        bool start_object (std::size_t) override       { return open (juce::var (new juce::DynamicObject())); }
        bool start_array (std::size_t) override        { return open (juce::var (juce::Array<juce::var>())); }
        bool end_object() override                     { return close(); }
        bool end_array() override                      { return close(); }
        bool parse_error (std::size_t, const std::string&, const nlohmann::detail::exception& e) override
        {
            error = e.what();
            return false;
        }

    private:
        static bool exceedsTheAccumulators (const std::string& literal)
        {
            const auto integerEnd = literal.find_first_of (".eE");
            const auto integer = literal.substr (literal[0] == '-' ? 1 : 0, integerEnd - (literal[0] == '-' ? 1 : 0));
            const auto exponentStart = literal.find_first_of ("eE");
            auto exponent = exponentStart == std::string::npos ? std::string() : literal.substr (exponentStart + 1);
            exponent.erase (0, std::min (exponent.find_first_not_of ("+-0"), exponent.size()));

            return integer.size() > 19 || (integer.size() == 19 && integer > "9223372036854775807") || exponent.size() > 9;
        }

        bool open (juce::var container)
        {
            containers.push_back ({ std::move (container), pendingName });
            return true;
        }

        /** A container joins its parent once it is complete, so that a repeated name is set
            with its whole value, as parseBounded and JUCE's parser set it: set() keeps the
            value it has when the new one equalsWithSameType it. */
        bool close()
        {
            auto closed = std::move (containers.back());
            containers.pop_back();
            pendingName = closed.name;
            return add (std::move (closed.container));
        }

        bool add (juce::var item)
        {
            if (containers.empty())
                value = item;
            else if (auto* items = containers.back().container.getArray())
                items->add (item);
            else
                containers.back().container.getDynamicObject()->setProperty (pendingName, item);

            return true;
        }

        struct OpenContainer
        {
            juce::var container;
            juce::String name;   // the member name it was opened under, if its parent is an object
        };

        std::vector<OpenContainer> containers;
        juce::String pendingName;
    };

    bool isWellFormedUtf8 (const std::string& text)
    {
        try
        {
            (void) nlohmann::json (text).dump();
            return true;
        }
        catch (const nlohmann::json::exception&)
        {
            return false;
        }
    }

    //==============================================================================
    void checkAgainstTheStrictReader (const std::string& text, const juce::var* accepted)
    {
        StrictValue strict;
        const auto strictAccepts = nlohmann::ordered_json::sax_parse (text, &strict, nlohmann::ordered_json::input_format_t::json, false)
                                && (strict.value.isArray() || strict.value.getDynamicObject() != nullptr);

        if (strictAccepts && depthOf (strict.value) <= limits::nestingDepth)
        {
            const auto excused = strict.refusedByDocumentedRule || detail::exceedsNestingLimit (text)
                              || text.size() > (size_t) limits::payloadBytes || text.rfind ("\xef\xbb\xbf", 0) == 0
                              || ! isWellFormedUtf8 (text);

            require (excused || (accepted != nullptr && sameValue (strict.value, *accepted, Tolerance::twoUlps)));
        }

        if (accepted != nullptr && ! strictAccepts)
            require (accepted->isVoid() || strict.error.find ("surrogate") != std::string::npos);
    }

    //==============================================================================
    /** True when `nearer` may stand for `previous`, a double JUCE's parser read less exactly. */
    bool isAtMostSlightlyMoreExact (double previous, double nearer)
    {
        if (! std::isfinite (previous) || ! std::isfinite (nearer) || std::signbit (previous) != std::signbit (nearer))
            return false;

        if (std::abs (previous) < DBL_MIN && std::abs (nearer) < DBL_MIN)
            return true;

        return std::abs (previous - nearer) <= 4 * DBL_EPSILON * std::abs (nearer);
    }

    bool sameDoubleAsBefore (double previous, double nearer)
    {
        if (std::memcmp (&previous, &nearer, sizeof (double)) == 0)
            return true;

        if (std::getenv ("PARSE_BOUNDED_SHOW_DOUBLES") != nullptr)
            std::fprintf (stderr, "more exact double: JUCE read %.17g, now %.17g\n", previous, nearer);

        return isAtMostSlightlyMoreExact (previous, nearer);
    }

    bool sameAsBefore (const juce::var& previous, const juce::var& value)
    {
        if (previous.isDouble() || value.isDouble())
            return previous.isDouble() && value.isDouble() && sameDoubleAsBefore (previous, value);

        if (previous.isInt() || previous.isInt64())
            return previous.isInt() == value.isInt() && previous.isInt64() == value.isInt64() && (juce::int64) previous == (juce::int64) value;

        if (const auto* items = previous.getArray())
        {
            const auto* valueItems = value.getArray();

            if (valueItems == nullptr || valueItems->size() != items->size())
                return false;

            for (int i = 0; i < items->size(); ++i)
                if (! sameAsBefore (items->getReference (i), valueItems->getReference (i)))
                    return false;

            return true;
        }

        if (auto* object = previous.getDynamicObject())
        {
            auto* valueObject = value.getDynamicObject();

            if (valueObject == nullptr || valueObject->getProperties().size() != object->getProperties().size())
                return false;

            const auto& members = object->getProperties();
            const auto& valueMembers = valueObject->getProperties();

            for (int i = 0; i < members.size(); ++i)
                if (members.getName (i) != valueMembers.getName (i) || ! sameAsBefore (members.getValueAt (i), valueMembers.getValueAt (i)))
                    return false;

            return true;
        }

        return previous.isBool() == value.isBool() && previous.isVoid() == value.isVoid() && previous.isString() == value.isString()
            && previous.isObject() == value.isObject() && previous.toString() == value.toString();
    }

    void checkAgainstThePreviousReader (const juce::String& text, const juce::var* accepted, const Error* refused)
    {
        try
        {
            const auto previous = varnock::fuzz::threeLayerJson::parseBounded (text);
            require (accepted != nullptr && sameAsBefore (previous, *accepted));
        }
        catch (const Error& e)
        {
            require (refused != nullptr && refused->code == e.code && std::strcmp (refused->what(), e.what()) == 0);
        }
    }

    void checkWrittenAsJuceWroteIt (const juce::var& value)
    {
        for (const auto allOnOneLine : { true, false })
            require (detail::writeJson (value, allOnOneLine, 15)
                     == varnock::fuzz::jsonWriterOracle::writeThroughJuce (value, allOnOneLine, 15));
    }

    void checkRoundTrip (const juce::var& value)
    {
        if (value.isVoid())
            return;

        // Compact text may outgrow the payload limit (escapes), so the round trip skips that limit.
        try
        {
            require (sameValue (value, detail::parseWithinNesting (toCompactJson (value)), Tolerance::writtenText));
        }
        catch (const Error&)
        {
            std::abort();
        }
    }
}

namespace
{
    enum class StrictReader { asked, notAsked };

    void checkText (const juce::String& text, StrictReader strictReader)
    {
        // What the parser sees ends at the first NUL; the strict reader gets the same bytes.
        const std::string seen (text.toRawUTF8(), text.getNumBytesAsUTF8());
        const auto asksTheStrictReader = strictReader == StrictReader::asked;

        try
        {
            const auto value = parseBounded (text);
            require (depthOf (value) <= limits::nestingDepth);

            if (asksTheStrictReader)
                checkAgainstTheStrictReader (seen, &value);

            checkRoundTrip (value);
            checkWrittenAsJuceWroteIt (value);
            checkAgainstThePreviousReader (text, &value, nullptr);
        }
        catch (const Error& e)
        {
            require (isDocumentedError (e));

            if (asksTheStrictReader)
                checkAgainstTheStrictReader (seen, nullptr);

            checkAgainstThePreviousReader (text, nullptr, &e);
        }
    }

    //==============================================================================
    /** A name as written, its text with each escaped surrogate apart (here a label: only which
        names share one matters), and its text once surrogates are mended. */
    struct NameInTheTable { const char* written; const char* apartKey; const char* mended; bool escapesSurrogates; };

    /** Names that repeat, share a prefix with one another, or differ only in how they escape
        a character. */
    const NameInTheTable namesInTheTable[] = {
        { "colour", "colour", "colour", false },
        { "colourbb", "colourbb", "colourbb", false },
        { "colou", "colou", "colou", false },
        { "c", "c", "c", false },
        { "\\u0063olour", "colour", "colour", false },
        { "id", "id", "id", false },
        { "jsonrpc", "jsonrpc", "jsonrpc", false },
        { "\\u0069d", "id", "id", false },
        { "caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9", false },
        { "caf\\u00e9", "caf\xc3\xa9", "caf\xc3\xa9", false },
        { "\\\"q\\\"", "\"q\"", "\"q\"", false },
        { "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", false },
        { "\xef\xbf\xbd", "\xef\xbf\xbd", "\xef\xbf\xbd", false },
        { "k\xf0\x9f\x98\x80", "k\xf0\x9f\x98\x80", "k\xf0\x9f\x98\x80", false },
        { "\\ud83d\\ude00", "<d83d><de00>", "\xf0\x9f\x98\x80", true },
        { "\\uD83D\\uDE00", "<d83d><de00>", "\xf0\x9f\x98\x80", true },
        { "k\\ud83d\\ude00", "k<d83d><de00>", "k\xf0\x9f\x98\x80", true },
        { "\\ud800", "<d800>", "\xef\xbf\xbd", true },
        { "\\udc00", "<dc00>", "\xef\xbf\xbd", true },
    };

    /** Values that repeat, and values that differ but are equalsWithSameType to one another. */
    const char* const valuesInTheTable[] = {
        "0", "1", "-1", "0.0", "-0.0", "1e-20", "2e-20", "1.5", "[1]", "[\"1\"]", "[1.0]", "\"1\"", "\"x\"",
        "true", "false", "null", "{}", "[]", "{\"id\": 1, \"id\": 2}", "{\"n\": 0.0, \"n\": -0.0}", "10000000000",
    };

    /** One object of many members built from the input, with what the reader must make of it.
        Each byte of the input picks a member, and the input is read again, up to eight times
        in all as its first byte says, with each round's values shifted: a byte below 160 picks
        a name from the table, any other byte one of 384 numbered names, so that objects grow
        past the size the reader looks through member by member. Names that escape surrogates
        appear only when the first byte's top bit is set. */
    class OneObjectOfManyMembers
    {
    public:
        OneObjectOfManyMembers (const uint8_t* data, size_t size) : withSurrogates ((data[0] & 0x80) != 0)
        {
            const auto count = std::min (maxMembers, size * (1 + data[0] % 8));

            for (size_t i = 0; i < count; ++i)
                add (data[i % size], i / size);

            json += "}";
        }

        juce::String text() const    { return juce::String::fromUTF8 (json.data(), (int) json.size()); }

        bool escapesSurrogates() const
        {
            return std::any_of (members.begin(), members.end(), [] (const Member& m) { return m.escapesSurrogates; });
        }

        /** The object as the reader documents it, or, with `outrightAfterEscapes` false, as
            JUCE's parser and its mending pass made it: kept by the names with escapes apart,
            then set by the mended names. */
        juce::var expected (bool outrightAfterEscapes) const
        {
            std::vector<Member> kept;
            auto afterEscapes = false;

            for (const auto& member : members)
            {
                afterEscapes = afterEscapes || member.escapesSurrogates;
                const auto same = std::find_if (kept.begin(), kept.end(), [&] (const Member& k) { return k.apartKey == member.apartKey; });

                if (same == kept.end())
                    kept.push_back (member);
                else if ((outrightAfterEscapes && afterEscapes) || ! same->value.equalsWithSameType (member.value))
                    same->value = member.value;
            }

            // setProperty is NamedValueSet::set, which keeps a value that equalsWithSameType the new one.
            auto* object = new juce::DynamicObject();
            const juce::var result (object);

            for (const auto& member : kept)
                object->setProperty (juce::String::fromUTF8 (member.mendedName.data(), (int) member.mendedName.size()), member.value);

            return result;
        }

    private:
        static constexpr size_t maxMembers = 256;

        struct Member
        {
            std::string apartKey, mendedName;
            bool escapesSurrogates;
            juce::var value;
        };

        void add (uint8_t byte, size_t round)
        {
            const auto& tabled = namesInTheTable[byte % std::size (namesInTheTable)];
            const auto numbered = byte >= 160 || (tabled.escapesSurrogates && ! withSurrogates);
            const auto name = numbered ? "m" + std::to_string (byte % 96 + 96 * (round % 4)) : std::string();
            const auto value = (byte / 7 + round) % std::size (valuesInTheTable);

            json += std::string (members.empty() ? "\"" : ", \"") + (numbered ? name.c_str() : tabled.written) + "\": " + valuesInTheTable[value];
            members.push_back ({ numbered ? name : tabled.apartKey, numbered ? name : tabled.mended, ! numbered && tabled.escapesSurrogates, valueOf (value) });
        }

        /** The values as the reader that the reader replaced reads them, so that the model takes
            nothing from the reader it checks. */
        static const juce::var& valueOf (size_t index)
        {
            static const auto values = []
            {
                std::vector<juce::var> read;

                for (const auto* text : valuesInTheTable)
                    read.push_back (varnock::fuzz::threeLayerJson::parseBounded (juce::String ("[") + text + "]")[0]);

                return read;
            }();

            return values[index];
        }

        const bool withSurrogates;
        std::string json = "{";
        std::vector<Member> members;
    };

    void checkOneObjectOfManyMembers (const uint8_t* data, size_t size)
    {
        const OneObjectOfManyMembers recipe (data, size);
        const auto documented = recipe.expected (true);

        try
        {
            require (sameAsBefore (documented, parseBounded (recipe.text())));
        }
        catch (const Error&)
        {
            std::abort();
        }

        if (sameAsBefore (documented, recipe.expected (false)))
            checkText (recipe.text(), recipe.escapesSurrogates() ? StrictReader::notAsked : StrictReader::asked);
    }
}

namespace
{
    juce::var describedValue (const uint8_t* data, size_t size)
    {
        varnock::fuzz::jsonWriterOracle::ByteSource bytes { data, size };
        return varnock::fuzz::jsonWriterOracle::valueFromBytes (bytes, limits::nestingDepth + 1);
    }
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    // A recipe costs many texts' reading, so it is only read from inputs that open with a
    // byte no JSON text opens with.
    if (size > 1 && data[0] == 0xff)
        checkOneObjectOfManyMembers (data + 1, size - 1);
    else if (size > 1 && data[0] == 0xfe)
        checkWrittenAsJuceWroteIt (describedValue (data + 1, size - 1));
    else
        checkText (juce::String::fromUTF8 (reinterpret_cast<const char*> (data), (int) size), StrictReader::asked);

    return 0;
}
