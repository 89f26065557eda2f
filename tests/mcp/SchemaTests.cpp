// Tool schemas: the builders' exact shapes, the dialect check with its first-problem messages,
// and validation messages with their paths, including values no client could send.

#include <McpCore.h>
#include <JsonText.h>
#include <ErrorOutcome.h>

#include <gtest/gtest.h>

#include <limits>

using namespace varnock::mcp;
using varnock::test::jsonText;
using varnock::test::outcomeOf;

namespace
{
    // Runs the dialect check from depth 0 and turns its result into text: "ok" when nothing is
    // thrown, otherwise the error code and message in one string, so a case can compare both at
    // once.
    std::string checked (const juce::var& schemaValue)
    {
        return outcomeOf ([&] { checkSchema (schemaValue, 0); });
    }

    // Starts at path "$" and depth 0, which is why expected messages name places such as "$[1]" or
    // "$.a". In the expectations below, -32602 stands for a value that is refused and -32603 for a
    // schema that is itself faulty.
    std::string validated (const juce::var& schemaValue, const juce::var& value)
    {
        return outcomeOf ([&] { validate (schemaValue, value, "$", 0); });
    }

    /** Test-written JSON text (trusted, so parsed without bounds). */
    juce::var json (const juce::String& text)
    {
        // JUCE returns a void var for text it cannot parse and does not throw, so a slip in a
        // literal reaches the test as a void schema or value. The text must also be an object or
        // array at the top; a bare number has to be wrapped, as in json ("[1e0]")[0].
        return juce::JSON::parse (text);
    }

    /** An array schema whose `items` chain reaches `levels` below the top, ending in `innermost`. */
    juce::var nestedArraySchema (int levels, juce::var innermost = anySchema())
    {
        // Building goes from the inside out, so zero levels gives back the innermost schema
        // itself. With two levels around an array of integers, the value is read as three arrays
        // deep.
        auto result = innermost;

        // Each pass wraps the schema so far as the items of a new array schema. After 24 passes
        // the innermost schema sits at depth 24, counting the top as 0, which is the deepest the
        // dialect check accepts.
        for (int i = 0; i < levels; ++i)
            result = object ({ { "type", "array" }, { "items", result } });

        return result;
    }

    /** An object schema whose single property `p` chain reaches `levels` below the top. */
    juce::var nestedObjectSchema (int levels)
    {
        // Mirrors the array helper, but descends through properties, so that the depth limit is
        // shown to count both ways of nesting alike.
        auto result = anySchema();

        // The required list stays empty, so p may be absent at each level and the chain is limited
        // by its depth alone.
        for (int i = 0; i < levels; ++i)
            result = schema (object ({ { "p", result } }), array ({}));

        return result;
    }

    /** A value made by a host, not a parser: `levels` arrays, one inside the other. */
    juce::var nestedArrays (int levels)
    {
        // The empty array made here is already the first level, so the loop starts at 1. Three
        // levels give [[[]]], whose innermost array is at depth 2 and holds nothing to descend
        // into.
        juce::var result = array ({});

        for (int i = 1; i < levels; ++i)
            result = array ({ result });

        return result;
    }

    // Takes a juce::String so that plain literals can be passed. The text length is the length of
    // the piece times the count, in characters; the bytes may be more.
    juce::String repeated (const juce::String& piece, int times)
    {
        // repeatedString is a static member of juce::String, so the piece has to be passed as an
        // argument even though the call is made through it.
        return piece.repeatedString (piece, times);
    }

    // JSON has no way to write NaN or infinity, so these values are made directly as doubles. NaN
    // compares false with each bound, so a plain "below minimum or above maximum" test would let
    // it through; cases below require it to be refused.
    const auto notANumber = std::numeric_limits<double>::quiet_NaN();
    const auto infinity = std::numeric_limits<double>::infinity();
}

//==============================================================================
TEST (SchemaBuilders, ProduceTheirExactMembersInOrder)
{
    // Comparing the whole text fixes the member order as well as the members. The 16384 here is
    // the length cap that the string tests further down probe from both sides.
    EXPECT_EQ (jsonText (stringSchema()), R"({"type": "string", "maxLength": 16384})");
    EXPECT_EQ (jsonText (integerSchema (-3, 7)), R"({"type": "integer", "minimum": -3, "maximum": 7})");
    // No type member at all: the empty object is the one schema shape in these tests that passes
    // the dialect check without declaring a type.
    EXPECT_EQ (jsonText (anySchema()), "{}");
    EXPECT_EQ (jsonText (openObjectSchema()),
               R"({"type": "object", "properties": {}, "required": [], "additionalProperties": true})");
    // The two-argument builder closes the object to other members, unlike the open schema above,
    // whose additionalProperties is true.
    EXPECT_EQ (jsonText (schema (object ({ { "a", stringSchema() } }), array ({ "a" }))),
               R"({"type": "object", "properties": {"a": {"type": "string", "maxLength": 16384}}, )"
               R"("required": ["a"], "additionalProperties": false})");
}

TEST (SchemaBuilders, ObjectSchemaSharesItsPropertiesAndRequired)
{
    const auto properties = object ({});
    const auto required = array ({});
    const auto built = schema (properties, required);

    // Compares addresses, not contents: the schema holds the caller's own object and array. A
    // caller that changes either one afterwards changes the schema too, so reusing them for a
    // second schema needs care.
    EXPECT_EQ (built["properties"].getDynamicObject(), properties.getDynamicObject());
    EXPECT_EQ (built["required"].getArray(), required.getArray());
}

TEST (SchemaBuilders, EveryBuiltSchemaPassesTheDialectCheck)
{
    // A braced list in a range-for needs one common element type, so each of these builders has to
    // return a juce::var. The list keeps the temporaries alive until the loop ends.
    for (const auto& built : { stringSchema(), integerSchema (1, 10), anySchema(), openObjectSchema(),
                               schema (object ({ { "n", integerSchema (0, 5) } }), array ({ "n" })) })
    {
        SCOPED_TRACE (jsonText (built));
        EXPECT_EQ (checked (built), "ok");
    }
}

/** Each of the schemas:: builders: what it emits, that the dialect takes it, and what its
    validation then lets through and refuses, so that a builder which emitted the right text
    but meant something else would show. */
TEST (SchemaBuilders, EachBuilderEmitsWhatItIsGivenPassesTheDialectCheckAndMeansIt)
{
    // The required list follows the order of the required calls, skipping the optional member:
    // name, then tags. The description passed with name ends up inside that property's own schema,
    // after its length bounds.
    const auto members = schemas::object()
                             .required ("name", schemas::string (1, 64), "The layer's name")
                             .optional ("opacity", schemas::number (0.0, 1.0))
                             .required ("tags", schemas::arrayOf (schemas::string()));

    // Each row gives a schema, its exact text, one value it must accept, one it must refuse, and
    // the full refusal. The values sit close to the edge being tested: integer takes 4.0 but not
    // 4.5, and an upper bound of 10000000000 takes that number but not the next one. An empty
    // first argument, as in string ({}, 3), leaves the lower bound out of the schema altogether.
    const struct { const char* name; juce::var built; const char* text; juce::var accepted; juce::var refused; const char* refusal; } cases[] = {
        { "string without bounds is uncapped", schemas::string(), R"({"type": "string"})",
          repeated ("x", 20000), 1, "-32602 $: expected string" },
        { "string bounds, lower first", schemas::string (2, 3), R"({"type": "string", "minLength": 2, "maxLength": 3})",
          "abc", "a", "-32602 $: string length outside permitted range" },
        { "string with an upper bound only", schemas::string ({}, 3), R"({"type": "string", "maxLength": 3})",
          "", "abcd", "-32602 $: string length outside permitted range" },
        { "integer without bounds", schemas::integer(), R"({"type": "integer"})", 4.0, 4.5, "-32602 $: expected integer" },
        { "integer bounds keep 64 bits", schemas::integer (std::numeric_limits<juce::int64>::min(), 10000000000LL),
          R"({"type": "integer", "minimum": -9223372036854775808, "maximum": 10000000000})",
          (juce::int64) 10000000000LL, (juce::int64) 10000000001LL, "-32602 $: number outside permitted range" },
        { "integer with a lower bound only", schemas::integer (1), R"({"type": "integer", "minimum": 1})",
          1, 0, "-32602 $: number outside permitted range" },
        { "number bounds", schemas::number (-0.5, 0.5), R"({"type": "number", "minimum": -0.5, "maximum": 0.5})",
          0, 0.75, "-32602 $: number outside permitted range" },
        { "boolean", schemas::boolean(), R"({"type": "boolean"})", false, 0, "-32602 $: expected boolean" },
        { "null", schemas::null(), R"({"type": "null"})", juce::var(), "", "-32602 $: expected null" },
        { "array with size bounds", schemas::arrayOf (schemas::boolean(), 1, 2),
          R"({"type": "array", "minItems": 1, "maxItems": 2, "items": {"type": "boolean"}})",
          array ({ true }), array ({}), "-32602 $: array size outside permitted range" },
        { "array items are checked", schemas::arrayOf (schemas::integer()), R"({"type": "array", "items": {"type": "integer"}})",
          array ({ 1, 2 }), array ({ 1, "2" }), "-32602 $[1]: expected integer" },
        { "a string one of several", schemas::oneOf ({ "contain", "cover" }), R"({"type": "string", "enum": ["contain", "cover"]})",
          "cover", "stretch", "-32602 $: unsupported value" },
        { "an enum of any type", schemas::oneOf (schemas::integer(), { 1, 2, 4 }), R"({"type": "integer", "enum": [1, 2, 4]})",
          4, 3, "-32602 $: unsupported value" },
        { "described", schemas::described (schemas::boolean(), "Whether it shows"),
          R"({"type": "boolean", "description": "Whether it shows"})", true, "yes", "-32602 $: expected boolean" },
        { "titled", schemas::titled (schemas::number(), "Opacity"), R"({"type": "number", "title": "Opacity"})",
          0.5, "0.5", "-32602 $: expected number" },
        { "with a default", schemas::withDefault (schemas::integer (0, 9), 3),
          R"({"type": "integer", "minimum": 0, "maximum": 9, "default": 3})", 9, 10, "-32602 $: number outside permitted range" },
        { "an object member by member, required in member order", members,
          R"({"type": "object", "properties": {"name": {"type": "string", "minLength": 1, "maxLength": 64, )"
          R"("description": "The layer's name"}, "opacity": {"type": "number", "minimum": 0.0, "maximum": 1.0}, )"
          R"("tags": {"type": "array", "items": {"type": "string"}}}, "required": ["name", "tags"], "additionalProperties": false})",
          json (R"({"name": "a", "tags": []})"), json (R"({"name": "a"})"), "-32602 $: missing tags" },
        { "an object is closed unless it says otherwise", schemas::object().optional ("a", schemas::boolean()),
          R"({"type": "object", "properties": {"a": {"type": "boolean"}}, "required": [], "additionalProperties": false})",
          json ("{}"), json (R"({"b": 1})"), "-32602 $: unknown property b" },
        { "an object open to other members", schemas::object().allowingOtherMembers(),
          R"({"type": "object", "properties": {}, "required": [], "additionalProperties": true})",
          json (R"({"b": 1})"), array ({}), "-32602 $: expected object" },
        { "a member given again takes its later schema and requiredness in its first place",
          schemas::object().required ("a", schemas::boolean()).optional ("b", schemas::null()).optional ("a", schemas::integer()),
          R"({"type": "object", "properties": {"a": {"type": "integer"}, "b": {"type": "null"}}, "required": [], "additionalProperties": false})",
          json (R"({"a": 1})"), json (R"({"a": true})"), "-32602 $.a: expected integer" },
    };

    // The four checks build on each other: a wrong text points at the builder, while a right text
    // with a wrong outcome points at the dialect check or at validate.
    for (const auto& c : cases)
    {
        // Adds the case name to a failure message, since the expectation's own line is the same
        // for the whole table. EXPECT lets the remaining rows run after a failure.
        SCOPED_TRACE (c.name);
        EXPECT_EQ (jsonText (c.built), c.text);
        EXPECT_EQ (checked (c.built), "ok");
        EXPECT_EQ (validated (c.built, c.accepted), "ok");
        // The refusal is compared whole, path included, so a value refused for another reason or
        // at another place fails the test.
        EXPECT_EQ (validated (c.built, c.refused), c.refusal);
    }
}

TEST (SchemaBuilders, ModifiersCopyAndObjectSchemasMakeANewSchemaEachTime)
{
    // Kept as the common starting point of the modifiers below; its text is read again after them
    // to show that none wrote into it.
    const auto plain = schemas::boolean();
    // If described added the description in place, plain would carry it as well, and the first
    // expectation below would fail.
    const auto described = schemas::described (plain, "d");
    // Not const, because adding a member changes the builder itself, as the bare call to required
    // two lines down relies on.
    auto members = schemas::object().required ("a", plain);
    // Converting the builder to a juce::var takes a snapshot. This has to come before b is added;
    // its expected text then holds a alone, both in properties and in required.
    const juce::var before = members;
    members.required ("b", described);

    EXPECT_EQ (jsonText (plain), R"({"type": "boolean"})");
    EXPECT_EQ (jsonText (before), R"({"type": "object", "properties": {"a": {"type": "boolean"}}, "required": ["a"], "additionalProperties": false})");
    EXPECT_EQ (jsonText (schemas::oneOf (plain, { true })), R"({"type": "boolean", "enum": [true]})");
    // The same check as before, repeated because oneOf has been given plain in between and must
    // have put its enum on a copy.
    EXPECT_EQ (jsonText (plain), R"({"type": "boolean"})");
}

//==============================================================================
TEST (CheckSchema, DialectCases)
{
    struct Case { const char* name; juce::var schema; std::string outcome; };

    // One message covers several faults: something that is not an object, an array schema without
    // items, and nesting beyond the limit. A case that expects it therefore shows that the schema
    // was refused, but not which of these was the cause.
    const std::string invalid = "-32603 Invalid operation schema";
    const std::string noType = "-32603 A schema must declare a supported type";
    const std::string objectMembers = "-32603 Object schemas must declare properties, required, and additionalProperties";
    const std::string badRequired = "-32603 Invalid required property";
    // Naming the keyword lets a case with two bad bounds show which was examined first. With
    // maxLength and minLength both 1e10, the message names minLength although maxLength is written
    // first.
    const auto badValue = [] (const std::string& keyword) { return "-32603 Invalid schema keyword value: " + keyword; };

    // The table fixes the order of the checks as well as their results: unknown keywords, then the
    // type, then the schema's own bounds, then its items; and property schemas before required. So
    // {"type": "nope", "pattern": "a"} is reported for pattern, not for its type. Length and size
    // bounds must be numbers within int: 2147483647 passes, 2147483648 does not, and 2.5 passes.
    // Bounds the declared type does not use are not examined.
    const Case cases[] = {
        { "the empty object accepts anything", json ("{}"), "ok" },
        { "a void schema", juce::var(), invalid },
        { "an array is not an object", json ("[]"), invalid },
        { "a string is not a schema", "string", invalid },
        { "format is outside the dialect", json (R"({"type": "string", "format": "uri"})"),
          "-32603 Unsupported schema keyword: format" },
        { "keywords are case-sensitive", json (R"({"Type": "string"})"), "-32603 Unsupported schema keyword: Type" },
        { "the first unknown keyword in member order wins", json (R"({"x": 1, "type": "nope", "y": 2})"),
          "-32603 Unsupported schema keyword: x" },
        { "unknown keywords are found before the type", json (R"({"type": "nope", "pattern": "a"})"),
          "-32603 Unsupported schema keyword: pattern" },
        { "a missing type", json (R"({"description": "d"})"), noType },
        { "an unknown type", json (R"({"type": "objects"})"), noType },
        { "a type that is not a string", json (R"({"type": 5})"), noType },
        { "all fifteen keywords on one schema",
          json (R"({"type": "number", "properties": {}, "required": [], "additionalProperties": true,
                    "items": {}, "enum": [1], "minimum": 0, "maximum": 2, "minLength": 0, "maxLength": 1,
                    "minItems": 0, "maxItems": 1, "description": "d", "title": "t", "default": 1})"), "ok" },
        { "keywords of other types are ignored", json (R"({"type": "string", "items": 5, "required": 7})"), "ok" },
        { "an enum that is not an array is not examined", json (R"({"type": "string", "enum": "x"})"), "ok" },
        { "a length bound beyond int", json (R"({"type": "string", "minLength": 1e10})"), badValue ("minLength") },
        { "a length bound below int", json (R"({"type": "string", "maxLength": -1e10})"), badValue ("maxLength") },
        { "a size bound beyond int", json (R"({"type": "array", "items": {}, "maxItems": 1e10})"), badValue ("maxItems") },
        { "a 64-bit size bound", json (R"({"type": "array", "items": {}, "minItems": 10000000000})"), badValue ("minItems") },
        { "a length bound just past int", json (R"({"type": "string", "maxLength": 2147483648})"), badValue ("maxLength") },
        { "a length bound as text", json (R"({"type": "string", "minLength": "5"})"), badValue ("minLength") },
        { "a size bound as a boolean", json (R"({"type": "array", "items": {}, "minItems": true})"), badValue ("minItems") },
        { "a numeric bound as text", json (R"({"type": "number", "minimum": "0"})"), badValue ("minimum") },
        { "a numeric bound of null", json (R"({"type": "integer", "maximum": null})"), badValue ("maximum") },
        { "an infinite numeric bound", object ({ { "type", "number" }, { "maximum", infinity } }), badValue ("maximum") },
        { "a numeric bound that is not a number", object ({ { "type", "integer" }, { "minimum", notANumber } }),
          badValue ("minimum") },
        { "the lower bound is checked before the upper", json (R"({"type": "string", "maxLength": 1e10, "minLength": 1e10})"),
          badValue ("minLength") },
        { "a schema's own bounds are checked before its items",
          json (R"({"type": "array", "items": {"type": "string", "minLength": 1e10}, "maxItems": 1e10})"), badValue ("maxItems") },
        { "the bounds of a property schema", schema (object ({ { "a", json (R"({"type": "string", "maxLength": 1e10})") } }),
                                                     array ({})), badValue ("maxLength") },
        { "length bounds at the ends of int", json (R"({"type": "string", "minLength": -2147483648, "maxLength": 2147483647})"),
          "ok" },
        { "a 64-bit size bound within int", object ({ { "type", "array" }, { "items", anySchema() },
                                                      { "maxItems", (juce::int64) 3 } }), "ok" },
        { "a fractional length bound within int", json (R"({"type": "string", "maxLength": 2.5})"), "ok" },
        { "numeric bounds of any finite size", json (R"({"type": "number", "minimum": -1e308, "maximum": 1e308})"), "ok" },
        { "bounds that the type does not read are left alone",
          json (R"({"type": "number", "minLength": 1e10, "maxItems": "x"})"), "ok" },
        { "an object schema with properties alone",
          json (R"({"type": "object", "properties": {}})"), objectMembers },
        { "additionalProperties as text", json (R"({"type": "object", "properties": {}, "required": [],
                                                    "additionalProperties": "false"})"), objectMembers },
        { "properties as an array", json (R"({"type": "object", "properties": [], "required": [],
                                              "additionalProperties": false})"), objectMembers },
        { "required as an object", json (R"({"type": "object", "properties": {}, "required": {},
                                             "additionalProperties": false})"), objectMembers },
        { "required names a missing property",
          schema (object ({ { "b", stringSchema() } }), array ({ "a" })), badRequired },
        { "required holds a number", schema (object ({ { "1", stringSchema() } }), array ({ 1 })), badRequired },
        { "property schemas are checked before required",
          schema (object ({ { "a", json (R"({"type": "text"})") } }), array ({ "missing" })), noType },
        { "a property schema outside the dialect",
          schema (object ({ { "a", json (R"({"type": "string", "pattern": "x"})") } }), array ({})),
          "-32603 Unsupported schema keyword: pattern" },
        { "an array schema without items", json (R"({"type": "array"})"), invalid },
        { "an array schema of anything", json (R"({"type": "array", "items": {}})"), "ok" },
        { "24 levels of items", nestedArraySchema (24), "ok" },
        { "25 levels of items", nestedArraySchema (25), invalid },
        { "24 levels of properties", nestedObjectSchema (24), "ok" },
        { "25 levels of properties", nestedObjectSchema (25), invalid },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Rows with several faults expect the first one found, so changing the order of the checks
        // fails here even if the same schemas are still refused.
        EXPECT_EQ (checked (c.schema), c.outcome);
    }
}

TEST (CheckSchema, ASchemaThatContainsItselfIsRefusedAtTheDepthLimit)
{
    auto loop = json (R"({"type": "array"})");
    // The property refers to the same object that holds it, so following items leads back to the
    // start without end. Such a schema cannot come from JSON text.
    loop.getDynamicObject()->setProperty ("items", loop);

    // The depth limit is what ends this walk: each step into items adds a level, and passing level
    // 24 gives the same refusal as a chain that is simply too long.
    EXPECT_EQ (checked (loop), "-32603 Invalid operation schema");

    // Breaks the reference cycle; otherwise the object would keep itself alive and leak. The check
    // above has to be an EXPECT, because a failing ASSERT would return before this line.
    loop.getDynamicObject()->removeProperty ("items");
}

//==============================================================================
TEST (Validate, ValueCases)
{
    struct Case { const char* name; juce::var schema; juce::var value; std::string outcome; };

    const auto oneToTen = integerSchema (1, 10);
    const auto nameOnly = schema (object ({ { "a", stringSchema() } }), array ({ "a" }));
    // Only b is required, so {"a": "x"} has two violations: b is missing and a has the wrong type.
    // The expected "missing b" shows that required members are looked for first.
    const auto twoIntegers = schema (object ({ { "a", integerSchema (0, 9) }, { "b", integerSchema (0, 9) } }),
                                     array ({ "b" }));
    const auto modes = json (R"({"type": "string", "enum": ["read", "write"]})");
    // Bounds with fractions, to show that they are not read as integers: 0.5 is accepted as equal
    // to the minimum and 0.4 is refused, while the integer 1 passes between them.
    const auto numbers = json (R"({"type": "number", "minimum": 0.5, "maximum": 1.5})");
    // Three strings break both the size limit and the item type. The size is reported, so it is
    // tested before an element is looked at.
    const auto pairOfIntegers = json (R"({"type": "array", "items": {"type": "integer"}, "minItems": 1, "maxItems": 2})");
    // Three euro signs are three characters but nine bytes in UTF-8, so they fit the maximum of 3
    // only if characters are counted.
    const auto shortText = json (R"({"type": "string", "minLength": 2, "maxLength": 3})");
    // The property is deliberately called items, like the keyword, so the path "$.items[2].count"
    // must come from the value's member name. Elements 0 and 1 pass, the empty object because
    // count is not required; element 2 fails on 2.5.
    const auto itemCounts = schema (object ({ { "items", json (R"({"type": "array", "items": {"type": "object",
                                       "properties": {"count": {"type": "integer"}}, "required": [],
                                       "additionalProperties": false}})") } }), array ({}));
    // A dot and a space in a member name go into the path without quoting, giving "$.a.b c". Paths
    // are meant for reading and cannot be split back into names reliably.
    const auto oddNames = json (R"({"type": "object", "properties": {"a.b c": {"type": "null"}}, "required": [],
                                    "additionalProperties": false})");

    // The type is tested before enum, so the number 1 against the read and write list gives
    // "expected string". NaN fails the whole-number test under integer but counts as out of range
    // under number, while infinity is out of range under both, even without declared bounds. A
    // maxLength of 2.5 is read as 2, so "abc" is too long. Members are checked in the order of the
    // value, not of the schema.
    const Case cases[] = {
        { "a whole double is an integer", oneToTen, 10.0, "ok" },
        { "a whole number written with an exponent is an integer", oneToTen, json ("[1e0]")[0], "ok" },
        { "a fraction is not an integer", oneToTen, 10.5, "-32602 $: expected integer" },
        { "an integer above the maximum", oneToTen, 11, "-32602 $: number outside permitted range" },
        { "an integer below the minimum", oneToTen, 0, "-32602 $: number outside permitted range" },
        { "a 64-bit integer beyond the bounds", oneToTen, (juce::int64) 10000000000, "-32602 $: number outside permitted range" },
        { "a numeric string is not an integer", oneToTen, "5", "-32602 $: expected integer" },
        { "a boolean is not an integer", oneToTen, true, "-32602 $: expected integer" },
        { "NaN is not an integer", oneToTen, notANumber, "-32602 $: expected integer" },
        { "an infinite integer", json (R"({"type": "integer"})"), infinity, "-32602 $: number outside permitted range" },
        { "NaN is a number out of range", json (R"({"type": "number"})"), notANumber, "-32602 $: number outside permitted range" },
        { "minus infinity is out of range", json (R"({"type": "number"})"), -infinity, "-32602 $: number outside permitted range" },
        { "the largest double is in range", json (R"({"type": "number"})"), std::numeric_limits<double>::max(), "ok" },
        { "an infinite element", json (R"({"type": "array", "items": {"type": "number"}})"), array ({ infinity, -infinity }),
          "-32602 $[0]: number outside permitted range" },
        { "inclusive lower bound", numbers, 0.5, "ok" },
        { "inclusive upper bound as an integer", numbers, 1, "ok" },
        { "below a fractional minimum", numbers, 0.4, "-32602 $: number outside permitted range" },
        { "listed text", modes, "read", "ok" },
        { "enum comparison is case-sensitive", modes, "Read", "-32602 $: unsupported value" },
        { "numbers in an enum compare by value", json (R"({"type": "number", "enum": [1, 2]})"), 1.0, "ok" },
        { "an empty enum rejects everything", json (R"({"type": "string", "enum": []})"), "x", "-32602 $: unsupported value" },
        { "the type test comes before the enum", modes, 1, "-32602 $: expected string" },
        { "text at its shortest", shortText, "ab", "ok" },
        { "text too short", shortText, "a", "-32602 $: string length outside permitted range" },
        { "text too long", shortText, "abcd", "-32602 $: string length outside permitted range" },
        { "length counts characters, not bytes", shortText, juce::String::fromUTF8 ("\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac"), "ok" },
        { "a 64-bit length bound is read", object ({ { "type", "string" }, { "maxLength", (juce::int64) 3 } }), "abcd",
          "-32602 $: string length outside permitted range" },
        { "a fractional length bound is read as int", json (R"({"type": "string", "maxLength": 2.5})"), "abc",
          "-32602 $: string length outside permitted range" },
        { "the largest length bound", json (R"({"type": "string", "maxLength": 2147483647})"), "abc", "ok" },
        { "an array within its size", pairOfIntegers, json ("[1, 2]"), "ok" },
        { "an empty array below minItems", pairOfIntegers, json ("[]"), "-32602 $: array size outside permitted range" },
        { "the size is checked before the elements", pairOfIntegers, json (R"(["x", "y", "z"])"),
          "-32602 $: array size outside permitted range" },
        { "an element path carries its index", json (R"({"type": "array", "items": {"type": "integer"}})"),
          json (R"([1, 2, "x"])"), "-32602 $[2]: expected integer" },
        { "a nested path", itemCounts, json (R"({"items": [{"count": 1}, {}, {"count": 2.5}]})"),
          "-32602 $.items[2].count: expected integer" },
        { "a missing required member", nameOnly, json ("{}"), "-32602 $: missing a" },
        { "an unknown member of a closed object", nameOnly, json (R"({"a": "x", "b": 1})"),
          "-32602 $: unknown property b" },
        { "a null member is present but has the wrong type", nameOnly, json (R"({"a": null})"),
          "-32602 $.a: expected string" },
        { "required members are looked for before members are checked", twoIntegers, json (R"({"a": "x"})"),
          "-32602 $: missing b" },
        { "the first violation in the value's member order wins", twoIntegers, json (R"({"b": "x", "a": "y"})"),
          "-32602 $.b: expected integer" },
        { "an unknown member before a bad one", twoIntegers, json (R"({"b": 1, "z": 0, "a": "y"})"),
          "-32602 $: unknown property z" },
        { "names go into paths as they are", oddNames, json (R"({"a.b c": 1})"), "-32602 $.a.b c: expected null" },
        { "an open object takes any members", openObjectSchema(), json (R"({"x": 1, "y": [{"z": null}]})"), "ok" },
        { "an array is not an object", openObjectSchema(), json ("[]"), "-32602 $: expected object" },
        { "text is not an object", openObjectSchema(), "{}", "-32602 $: expected object" },
        { "the empty schema accepts void", anySchema(), juce::var(), "ok" },
        { "a null schema accepts void", json (R"({"type": "null"})"), juce::var(), "ok" },
        { "a null schema refuses zero", json (R"({"type": "null"})"), 0, "-32602 $: expected null" },
        { "a string schema refuses void", stringSchema(), juce::var(), "-32602 $: expected string" },
        { "a boolean schema refuses one", json (R"({"type": "boolean"})"), 1, "-32602 $: expected boolean" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (validated (c.schema, c.value), c.outcome);
    }
}

TEST (Validate, PathsNameTheViolationFromTheCallersRoot)
{
    // Path and depth are part of each case here, because a caller may validate a value that
    // already lies inside a larger message.
    struct Case { const char* name; juce::var schema; juce::var value; juce::String path; int depth; std::string outcome; };

    const auto integers = json (R"({"type": "array", "items": {"type": "integer"}})");
    // Combines an array of closed objects with a plain sibling b, so that a path has to grow
    // through member, index and member, and then shrink again before b is checked.
    const auto pairs = schema (object ({ { "a", json (R"({"type": "array", "items": {"type": "object",
                                   "properties": {"x": {"type": "integer"}}, "required": ["x"],
                                   "additionalProperties": false}})") },
                                         { "b", integerSchema (0, 9) } }), array ({}));

    // After the valid elements of a, the error for b must read "$.b", with nothing left over from
    // "$.a[1].x". In the large array, 1234 zeros fill indexes 0 to 1233, so the text is at 1234.
    // For the depth cases, an array at depth 24 puts its element at 25, beyond the limit, while
    // one at 23 puts it at 24, which is still allowed.
    const Case cases[] = {
        { "the caller's root", pairs, json (R"({"b": "x"})"), "$.params.arguments", 0,
          "-32602 $.params.arguments.b: expected integer" },
        { "valid siblings before leave no trace", pairs, json (R"({"a": [{"x": 1}, {"x": 2}], "b": "no"})"), "$", 0,
          "-32602 $.b: expected integer" },
        { "an element after valid ones", pairs, json (R"({"a": [{"x": 1}, {"x": "2"}]})"), "$", 0,
          "-32602 $.a[1].x: expected integer" },
        { "a member missing from an element", pairs, json (R"({"a": [{"x": 1}, {}]})"), "$", 0,
          "-32602 $.a[1]: missing x" },
        { "arrays within arrays", nestedArraySchema (2, integers), json ("[[], [[1, 2, 3], [4, 5, 6.5]]]"), "$", 0,
          "-32602 $[1][1][2]: expected integer" },
        { "a large index", integers, json ("[" + repeated ("0, ", 1234) + "\"x\"]"), "$", 0,
          "-32602 $[1234]: expected integer" },
        { "the caller's depth", integers, json ("[1]"), "$", 24, "-32602 Arguments exceed nesting limit" },
        { "the caller's depth leaves room for one level", integers, json ("[1]"), "$", 23, "ok" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Calls validate directly, since the shared helper fixes the path at "$" and the depth at
        // 0.
        EXPECT_EQ (outcomeOf ([&] { validate (c.schema, c.value, c.path, c.depth); }), c.outcome);
    }
}

TEST (Validate, StringSchemaCountsCharactersWhateverTheirBytes)
{
    // One character that takes three bytes in UTF-8, so 16384 of them make 49152 bytes and would
    // exceed the cap if bytes were counted.
    const auto euro = juce::String::fromUTF8 ("\xe2\x82\xac");

    EXPECT_EQ (validated (stringSchema(), repeated ("x", 16384)), "ok");
    EXPECT_EQ (validated (stringSchema(), repeated (euro, 16384)), "ok");
    // One character past the cap. Together with the accepted 16384 above, this shows that the
    // bound is inclusive.
    EXPECT_EQ (validated (stringSchema(), repeated ("x", 16385)), "-32602 $: string length outside permitted range");
    EXPECT_EQ (validated (stringSchema(), repeated (euro, 16385)), "-32602 $: string length outside permitted range");
}

TEST (Validate, SchemasThatSkippedTheDialectCheckFailAsHostFaults)
{
    // validate does not rely on checkSchema having run: a void schema is reported as a schema
    // fault, not read as one that accepts anything. The empty object is the schema for that.
    EXPECT_EQ (validated (juce::var(), 1), "-32603 Invalid operation schema");
    EXPECT_EQ (validated (json ("[]"), 1), "-32603 Invalid operation schema");
    // The array holds an element, so the absent items schema is needed. With an empty array there
    // would be nothing to apply it to.
    EXPECT_EQ (validated (json (R"({"type": "array"})"), json ("[1]")), "-32603 Invalid operation schema");
    EXPECT_EQ (validated (json (R"({"type": "object", "required": []})"), json (R"({"a": 1})")),
               "-32603 Invalid operation schema");
    // Here both the schema and the value go past the limit. validate reports this with -32602, as
    // a fault of the arguments, unlike checkSchema, which refuses the same schema with -32603.
    EXPECT_EQ (validated (nestedArraySchema (26), nestedArrays (30)), "-32602 Arguments exceed nesting limit");
}

// validate reads the whole schema before it checks the value: a fault of the schema must still
// count only where the value reaches it, and come after what is checked before reaching it.
TEST (Validate, SchemaFaultsCountOnlyWhereAValueReachesThem)
{
    struct Case { const char* name; juce::var schema; juce::var value; std::string outcome; };

    const std::string invalid = "-32603 Invalid operation schema";
    // Lacks items but sets minItems to 1, so an empty array is refused for its size before the
    // absent items can matter, and [1] runs into the schema fault.
    const auto noItems = json (R"({"type": "array", "minItems": 1})");
    // The schema for a is the number 5, which is no schema. Since other members are allowed, {"b":
    // 1} passes without touching it; adding a to the value brings the fault out.
    const auto badProperty = json (R"({"type": "object", "properties": {"a": 5}, "required": [],
                                       "additionalProperties": true})");
    // Without properties, but with a required member. An empty object must give the schema fault
    // and not "missing a", while an array is refused earlier for its type.
    const auto noProperties = json (R"({"type": "object", "required": ["a"]})");

    // In the depth rows the schema has 30 levels each time and only the value changes. Three
    // nested arrays end at depth 2 with an empty one, so the levels past 24 are not used; thirty
    // arrays do reach them.
    const Case cases[] = {
        { "items never reached", noItems, json ("[]"), "-32602 $: array size outside permitted range" },
        { "items reached", noItems, json ("[1]"), invalid },
        { "a property schema never reached", badProperty, json (R"({"b": 1})"), "ok" },
        { "a property schema reached", badProperty, json (R"({"b": 1, "a": 1})"), invalid },
        { "the type before missing properties", noProperties, json ("[]"), "-32602 $: expected object" },
        { "missing properties before required members", noProperties, json ("{}"), invalid },
        { "levels beyond the limit never reached", nestedArraySchema (30), nestedArrays (3), "ok" },
        { "levels beyond the limit reached", nestedArraySchema (30), nestedArrays (30), "-32602 Arguments exceed nesting limit" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (validated (c.schema, c.value), c.outcome);
    }
}

TEST (Validate, ASchemaThatContainsItselfIsReadToTheDepthLimit)
{
    auto loop = json (R"({"type": "array"})");
    // Makes the schema its own items, so it describes arrays of arrays without end. Reading it in
    // full before the value is checked is possible only because the reading stops at the depth
    // limit.
    loop.getDynamicObject()->setProperty ("items", loop);

    // The value ends at depth 2, well before the limit, so the endless schema does no harm to the
    // outcome.
    EXPECT_EQ (validated (loop, nestedArrays (3)), "ok");
    EXPECT_EQ (validated (loop, nestedArrays (30)), "-32602 Arguments exceed nesting limit");

    // Removes the self-reference so that the object can be freed, as in the dialect test above.
    loop.getDynamicObject()->removeProperty ("items");
}

TEST (Validate, HostBuiltValuesOfAnyDepthAreSafe)
{
    // Far deeper than the limit of 24, to show that the depth of the value alone is no reason to
    // refuse it, and that validate descends no further than the schema leads it.
    const auto deep = nestedArrays (10000);

    // The arrays of the schema cover depths 0 to 23 and the empty schema sits at 24. It accepts
    // the remaining levels of the value without looking into them.
    EXPECT_EQ (validated (nestedArraySchema (24), deep), "ok");
    // deep is not among the declared properties, so an open object lets it pass without a schema
    // to check it against.
    EXPECT_EQ (validated (openObjectSchema(), object ({ { "deep", deep } })), "ok");
    // The first element is itself an array, so the type test fails at "$[0]" and the levels below
    // it are not visited.
    EXPECT_EQ (validated (json (R"({"type": "array", "items": {"type": "integer"}})"), deep),
               "-32602 $[0]: expected integer");
    // The innermost array schema sits at depth 24, so its null items would be at 25. The value
    // does reach that level, and the nesting limit is reported before the mismatch with null.
    EXPECT_EQ (validated (nestedArraySchema (24, json (R"({"type": "array", "items": {"type": "null"}})")), deep),
               "-32602 Arguments exceed nesting limit");
}

TEST (Validate, HugeTextIsMeasuredNotCopied)
{
    // Each y takes one byte, so this text is limits::payloadBytes long in both characters and
    // bytes, which has to be more than the 16384 cap for the refusal below.
    const auto huge = repeated ("y", limits::payloadBytes);

    EXPECT_EQ (validated (stringSchema(), huge), "-32602 $: string length outside permitted range");
    // Without a maxLength the same text passes, so the refusal above comes from the cap in the
    // schema and not from a general limit inside validate.
    EXPECT_EQ (validated (json (R"({"type": "string"})"), huge), "ok");
}

TEST (Validate, LeavesSchemaAndValueUnchanged)
{
    const auto properties = object ({ { "a", stringSchema() } });
    const auto closed = schema (properties, array ({ "a" }));
    const auto value = json (R"({"a": "x", "b": [1, 2]})");
    // Both states are kept as text. Copies of a juce::var share the underlying object, so a kept
    // var would change along with the original and show no difference.
    const auto schemaBefore = jsonText (closed);
    const auto valueBefore = jsonText (value);

    // Member a is valid and b is not known to the closed schema, so validate does part of its work
    // and then fails. The comparisons below therefore cover a run that ends in an error.
    EXPECT_EQ (validated (closed, value), "-32602 $: unknown property b");
    EXPECT_EQ (jsonText (closed), schemaBefore);
    EXPECT_EQ (jsonText (value), valueBefore);
}
