// JSON Schema 2020-12 tool schemas: each keyword family with its exact messages, references
// and their resolution, unevaluated* across the in-place applicators, what registration
// refuses, the bounds of evaluation, and the conformance suite's tool schemas.

#include <McpCore.h>
#include <ErrorOutcome.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <limits>

using namespace varnock::mcp;
using varnock::test::outcomeOf;

namespace
{
    // Schemas that carry this identifier at the top are judged by the 2020-12 rules. Without it
    // another set of keywords applies, in which pattern, for example, is refused (see
    // OtherSchemasKeepTheDialect).
    const juce::String metaSchema ("https://json-schema.org/draft/2020-12/schema");

    /** Test-written JSON text (trusted, so parsed without bounds); scalars too. */
    juce::var json (const juce::String& text)
    {
        // The brackets turn the text into an array's element and [0] takes it out again, which is
        // what lets a bare 1 or null through. The text should hold exactly one JSON value: "1, 2"
        // would become [1, 2] and silently yield 1.
        return juce::JSON::parse ("[" + text + "]")[0];
    }

    /** A value as a client sends it: read by the strict reader, whose rules (surrogate
        pairs among them) are the ones that values meet; scalars too. */
    juce::var sent (const juce::String& text)
    {
        // Same wrapping as json(), so the reader sees one array level more than the value itself
        // has. Tests of deep nesting build their values in memory instead of passing through here.
        return parseBounded ("[" + text + "]")[0];
    }

    /** A 2020-12 schema of the given members (JSON text without the braces). */
    juce::var draft (const juce::String& members)
    {
        // The comma is added only when members follow, so draft ({}) gives an object holding
        // nothing but $schema, while "minimum": 1 becomes {"$schema": ..., "minimum": 1}. The
        // members are pasted in unchecked and must be valid JSON once the braces are around them.
        return json ("{\"$schema\": \"" + metaSchema + "\"" + (members.isEmpty() ? "" : ", " + members) + "}");
    }

    // Runs the check of a schema on its own, with no value involved. The result is "ok" or the
    // error as text, where a refused schema shows the code -32603.
    std::string checked (const juce::var& schemaValue)
    {
        return outcomeOf ([&] { checkSchema (schemaValue, 0); });
    }

    // Judges a value against a schema. The "$" is the path of the top value, and messages extend
    // it on the way down, as in $.a or $[1]. A bad value shows -32602, while a schema that is
    // itself refused shows -32603 here too, so the code tells the two apart.
    std::string validated (const juce::var& schemaValue, const juce::var& value)
    {
        return outcomeOf ([&] { validate (schemaValue, value, "$", 0); });
    }

    // The schema field holds only the members that draft() completes, not a whole object, and
    // value is JSON text for sent(). The outcome is compared as a whole string, so a change to an
    // error code, path or wording breaks the cases that quote it.
    struct Case { const char* name; const char* schema; const char* value; std::string outcome; };

    /** Every case's schema passes checkSchema, and the value gets the outcome. */
    void runCases (const std::vector<Case>& cases)
    {
        // The cases of a table share the assertions below, so the name in the trace is what tells
        // a reader which row failed.
        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.name);
            const auto schemaValue = draft (c.schema);
            // A fatal assertion: a schema that is refused ends this runCases call, and the rows
            // after it are not run. A wrong outcome for a value is only recorded, and the loop
            // goes on.
            ASSERT_EQ (checked (schemaValue), "ok");
            EXPECT_EQ (validated (schemaValue, sent (c.value)), c.outcome);
        }
    }

    // Builds from the inside out with a loop: 1 gives [], 2 gives [[]], 3 gives [[[]]]. Any count
    // below 1 gives [] as well, since the starting array is already one level.
    juce::var nestedArrays (int levels)
    {
        juce::var result = array ({});

        for (int i = 1; i < levels; ++i)
            result = array ({ result });

        return result;
    }

    // repeatedString is a static function of juce::String, so the object it is called through
    // plays no part and the text to repeat is passed as an argument. Zero times gives an empty
    // string, which nestedItems (1) relies on.
    juce::String repeated (const juce::String& piece, int times)
    {
        return piece.repeatedString (piece, times);
    }

    /** Members that nest `levels` subschemas below the top through items. */
    juce::String nestedItems (int levels)
    {
        // For 1 this is "items": {}, and for 2 it is "items": {"items": {}}. The opening and
        // closing pieces are both repeated levels - 1 times to keep the braces balanced, and
        // levels must be at least 1.
        return "\"items\": " + repeated ("{\"items\": ", levels - 1) + "{}" + repeated ("}", levels - 1);
    }
}

//==============================================================================
TEST (Schema2020, TypesEnumAndConst)
{
    // Numbers are compared by value, not by how they are written, so 1.0 is an integer and equals
    // the 1 in an enum, even inside a nested array. Large integers must not pass through a double
    // on the way: 9007199254740993 is 2^53 + 1, which a double rounds to 9007199254740992, and the
    // two would wrongly count as equal. Booleans stay apart from numbers although JUCE converts
    // freely between them. In the last row the value fails both keywords, which fixes that the
    // type is reported first.
    runCases ({
        { "a whole double is an integer", R"("type": "integer")", "1.0", "ok" },
        { "a fraction is not an integer", R"("type": "integer")", "1.5", "-32602 $: expected integer" },
        { "numeric text is not an integer", R"("type": "integer")", R"("1")", "-32602 $: expected integer" },
        { "a boolean is not a number", R"("type": "number")", "true", "-32602 $: expected number" },
        { "an array is not an object", R"("type": "object")", "[]", "-32602 $: expected object" },
        { "an object is not an array", R"("type": "array")", "{}", "-32602 $: expected array" },
        { "zero is not null", R"("type": "null")", "0", "-32602 $: expected null" },
        { "null is null", R"("type": "null")", "null", "ok" },
        { "one of several types", R"("type": ["string", "null"])", "null", "ok" },
        { "none of several types", R"("type": ["string", "null"])", "1", "-32602 $: expected string or null" },
        { "no type accepts anything", R"("minimum": 5)", R"("text")", "ok" },
        { "enum numbers compare by value", R"("enum": [1, "a", {"x": [1]}])", "1.0", "ok" },
        { "enum objects compare by value", R"("enum": [1, "a", {"x": [1]}])", R"({"x": [1.0]})", "ok" },
        { "a value not listed", R"("enum": [1, "a"])", R"("b")", "-32602 $: unsupported value" },
        { "an empty enum refuses everything", R"("enum": [])", "null", "-32602 $: unsupported value" },
        { "const objects ignore member order", R"("const": {"a": 1, "b": 2})", R"({"b": 2, "a": 1})", "ok" },
        { "const objects compare every member", R"("const": {"a": 1, "b": 2})", R"({"a": 1})", "-32602 $: unsupported value" },
        { "const arrays keep their order", R"("const": [1, 2])", "[2, 1]", "-32602 $: unsupported value" },
        { "true is not 1", R"("const": true)", "1", "-32602 $: unsupported value" },
        { "null is const null", R"("const": null)", "null", "ok" },
        { "64-bit integers compare exactly", R"("const": 9007199254740993)", "9007199254740992", "-32602 $: unsupported value" },
        { "an integer beyond 2^53 against a double", R"("const": 9007199254740993)", "9007199254740992.0",
          "-32602 $: unsupported value" },
        { "the type before the enum", R"("type": "string", "enum": [1])", "1", "-32602 $: expected string" },
    });
}

// Integer operands keep their 64-bit precision, while fractions are decided on the doubles as
// stored. The rows near 2^53 and 2^63 guard the first rule, and the multipleOf 0.1 row guards the
// second.
TEST (Schema2020, Numbers)
{
    // 0.3 is refused as a multiple of 0.1 because neither has an exact binary form and the stored
    // quotient falls just short of 3, whereas 2.5 / 0.5 is exactly 5. 9223372036854775806 is
    // divisible by 3 and 9223372036854775807 is not, yet as doubles both round to 2^63, so a
    // floating-point remainder could not tell them apart. The value 7 with minimum 10 breaks both
    // keywords, and the range is the one reported.
    runCases ({
        { "below the minimum", R"("minimum": 1)", "0.5", "-32602 $: number outside permitted range" },
        { "at the minimum", R"("minimum": 1)", "1", "ok" },
        { "at an exclusive minimum", R"("exclusiveMinimum": 1)", "1.0", "-32602 $: number outside permitted range" },
        { "just above an exclusive minimum", R"("exclusiveMinimum": 1)", "1.0000001", "ok" },
        { "at an exclusive maximum", R"("exclusiveMaximum": 10)", "10.0", "-32602 $: number outside permitted range" },
        { "at the maximum", R"("maximum": 10.5)", "10.5", "ok" },
        { "64-bit bounds compare exactly", R"("maximum": 9007199254740993)", "9007199254740994",
          "-32602 $: number outside permitted range" },
        { "a double below a 64-bit bound", R"("maximum": 9007199254740993)", "9007199254740992.0", "ok" },
        { "the largest integer at its bound", R"("maximum": 9223372036854775807)", "9223372036854775807", "ok" },
        { "not a multiple", R"("multipleOf": 2)", "7", "-32602 $: not a multiple of 2" },
        { "a multiple", R"("multipleOf": 2)", "8", "ok" },
        { "a whole double is a multiple", R"("multipleOf": 2)", "8.0", "ok" },
        { "a fraction of an integer divisor", R"("multipleOf": 2)", "7.5", "-32602 $: not a multiple of 2" },
        { "a multiple of a fraction", R"("multipleOf": 0.5)", "2.5", "ok" },
        { "not a multiple of a fraction", R"("multipleOf": 0.5)", "2.3", "-32602 $: not a multiple of 0.5" },
        { "fractions are decided in binary", R"("multipleOf": 0.1)", "0.3", "-32602 $: not a multiple of 0.1" },
        { "a large integer exactly", R"("multipleOf": 3)", "9223372036854775806", "ok" },
        { "a large integer not a multiple", R"("multipleOf": 3)", "9223372036854775807", "-32602 $: not a multiple of 3" },
        { "the range before multipleOf", R"("multipleOf": 2, "minimum": 10)", "7", "-32602 $: number outside permitted range" },
        { "number keywords leave text alone", R"("minimum": 1, "multipleOf": 2)", R"("x")", "ok" },
    });
}

// JSON has no notation for infinity or NaN, so these values are handed over as doubles instead of
// being read from text.
TEST (Schema2020, NonFiniteNumbersAreOutOfRange)
{
    // No minimum or maximum is set, so the range message below comes from the value not being
    // finite and not from a bound.
    const auto numbers = draft (R"("type": "number")");

    EXPECT_EQ (validated (numbers, std::numeric_limits<double>::infinity()), "-32602 $: number outside permitted range");
    // NaN compares false with any number, so tests of the form "value < minimum" would let it
    // through. It needs a check of its own.
    EXPECT_EQ (validated (numbers, std::numeric_limits<double>::quiet_NaN()), "-32602 $: number outside permitted range");
    // With type integer the type check answers first, so the same NaN gets the type message in
    // place of the range message.
    EXPECT_EQ (validated (draft (R"("type": "integer")"), std::numeric_limits<double>::quiet_NaN()),
               "-32602 $: expected integer");
}

// Lengths and pattern matches count Unicode characters, not bytes or UTF-16 units. Patterns are
// searched for anywhere in the text unless they carry their own anchors.
TEST (Schema2020, Strings)
{
    runCases ({
        { "length in characters", R"("minLength": 2, "maxLength": 3)", "\"\\u20ac\\u20ac\"", "ok" },
        { "too short", R"("minLength": 2, "maxLength": 3)", R"("a")", "-32602 $: string length outside permitted range" },
        { "too long", R"("minLength": 2, "maxLength": 3)", R"("abcd")", "-32602 $: string length outside permitted range" },
        { "a character beyond the BMP counts once", R"("maxLength": 1)", "\"\\ud83d\\ude00\"", "ok" },
        { "a whole double bound", R"("maxLength": 2.0)", R"("abc")", "-32602 $: string length outside permitted range" },
        { "an anchored pattern", R"("pattern": "^a+$")", R"("aaa")", "ok" },
        { "an anchored pattern refused", R"("pattern": "^a+$")", R"("ab")", "-32602 $: does not match pattern" },
        { "a pattern is found anywhere", R"("pattern": "b")", R"("abc")", "ok" },
        { "a pattern's dot is one character", R"("pattern": "^.$")", "\"\\u00e9\"", "ok" },
        { "alternatives at any position", R"("pattern": "x|yz")", R"("aayz")", "ok" },
        { "lookahead", R"("pattern": "^(?=.*\\d)[a-z0-9]+$")", R"("abc")", "-32602 $: does not match pattern" },
        { "patterns leave numbers alone", R"("pattern": "^a$")", "5", "ok" },
        { "the length before the pattern", R"("pattern": "^a$", "maxLength": 0)", R"("b")",
          "-32602 $: string length outside permitted range" },
        { "format is never asserted", R"("format": "email")", R"("not an address")", "ok" },
    });
}

// Text over 4096 characters is refused before a verdict on the pattern is given. The cap belongs
// to matching and not to strings as such, so it also covers member names and leaves other long
// text alone.
TEST (Schema2020, PatternsMatchTextUpToTheirLimit)
{
    const auto endsInA = draft (R"("pattern": "a$")");

    // 4095 times b plus the final a is exactly 4096 characters, the longest text still matched.
    // The next check adds one b, and although the text still ends in a it is refused.
    EXPECT_EQ (validated (endsInA, repeated ("b", 4095) + "a"), "ok");
    EXPECT_EQ (validated (endsInA, repeated ("b", 4096) + "a"),
               "-32602 $: text too long to match a pattern (over 4096 characters)");
    // Member names are matched against patternProperties, so a name of 5000 characters meets the
    // same cap. The message carries the object's path, $, and leaves the long name out.
    EXPECT_EQ (validated (draft (R"("patternProperties": {"^x": {}})"), object ({ { repeated ("y", 5000), 1 } })),
               "-32602 $: text too long to match a pattern (over 4096 characters)");
    // No pattern is present, so 100000 characters pass.
    EXPECT_EQ (validated (draft (R"("type": "string")"), repeated ("b", 100000)), "ok");
}

// Problems of the array as a whole (size, duplicates, contains) are reported at the array's own
// path, and problems of an element at its index.
TEST (Schema2020, Arrays)
{
    // The items keyword starts where prefixItems ends: for ["a", 2, "x"] with one prefix schema,
    // index 0 is left to the prefix, 2 passes as an integer and index 2 is refused. contains asks
    // for at least one match by default, so [] fails even contains {}, and only minContains 0
    // lifts that. Without contains, minContains has no effect. Duplicates follow the equality of
    // enum and const, so 1 and 1.0 clash while 1 and true do not. [1, 2] under maxItems 1 also has
    // elements of the wrong type, and the size is reported first.
    runCases ({
        { "too few items", R"("minItems": 2)", "[1]", "-32602 $: array size outside permitted range" },
        { "too many items", R"("maxItems": 1)", "[1, 2]", "-32602 $: array size outside permitted range" },
        { "equal numbers are duplicates", R"("uniqueItems": true)", "[1, 1.0]", "-32602 $: duplicate items" },
        { "reordered objects are duplicates", R"("uniqueItems": true)", R"([{"a": 1, "b": 2}, {"b": 2, "a": 1}])",
          "-32602 $: duplicate items" },
        { "true and 1 differ", R"("uniqueItems": true)", "[1, true]", "ok" },
        { "arrays of different length differ", R"("uniqueItems": true)", "[[1], [1, 2], null, {}]", "ok" },
        { "uniqueItems false allows repeats", R"("uniqueItems": false)", "[1, 1]", "ok" },
        { "a prefix item", R"("prefixItems": [{"type": "string"}], "items": false)", "[1]", "-32602 $[0]: expected string" },
        { "items false after the prefix", R"("prefixItems": [{"type": "string"}], "items": false)", R"(["a", 1])",
          "-32602 $[1]: unexpected item" },
        { "a short array meets the prefix", R"("prefixItems": [{"type": "string"}, {"type": "integer"}])", R"(["a"])", "ok" },
        { "items after the prefix", R"("prefixItems": [{}], "items": {"type": "integer"})", R"(["a", 2, "x"])",
          "-32602 $[2]: expected integer" },
        { "nothing contains a match", R"("contains": {"type": "string"})", "[1, 2]", "-32602 $: too few items match contains" },
        { "an empty array contains nothing", R"("contains": {})", "[]", "-32602 $: too few items match contains" },
        { "within minContains and maxContains", R"("contains": {"type": "string"}, "minContains": 2, "maxContains": 3)",
          R"(["a", 1, "b"])", "ok" },
        { "below minContains", R"("contains": {"type": "string"}, "minContains": 2)", R"(["a", 1])",
          "-32602 $: too few items match contains" },
        { "above maxContains", R"("contains": {"type": "string"}, "maxContains": 1)", R"(["a", "b"])",
          "-32602 $: too many items match contains" },
        { "minContains 0 accepts none", R"("contains": {"type": "string"}, "minContains": 0)", "[]", "ok" },
        { "minContains alone is not examined", R"("minContains": 5)", "[]", "ok" },
        { "the size before the elements", R"("maxItems": 1, "items": {"type": "string"})", "[1, 2]",
          "-32602 $: array size outside permitted range" },
    });
}

// Missing members, wrong sizes and unknown or badly named members are reported at the object's
// path with the name in the message. A member whose value is wrong is reported at its own path.
TEST (Schema2020, Objects)
{
    // A member meets its entry in properties and any matching patternProperties as well: xa passes
    // as a string and then fails the maxLength of ^x. additionalProperties sees only what neither
    // has claimed, so in {"a": "s", "z": "s"} the text under a is accepted and z is refused. With
    // two bad members the first in the value wins: {"b": 1, "a": 2} reports b although the schema
    // lists a first. Names enter paths without quoting, so $.a.b c stands for a single member
    // called "a.b c".
    runCases ({
        { "a missing required member", R"("required": ["a", "b"])", R"({"a": 1})", "-32602 $: missing b" },
        { "too few members", R"("minProperties": 1)", "{}", "-32602 $: object size outside permitted range" },
        { "too many members", R"("maxProperties": 1)", R"({"a": 1, "b": 2})", "-32602 $: object size outside permitted range" },
        { "a dependent member missing", R"("dependentRequired": {"a": ["b"]})", R"({"a": 1})", "-32602 $: missing b" },
        { "no dependency without its member", R"("dependentRequired": {"a": ["b"]})", R"({"c": 1})", "ok" },
        { "an unknown member", R"("properties": {"a": {}}, "additionalProperties": false)", R"({"a": 1, "b": 2})",
          "-32602 $: unknown property b" },
        { "a member by pattern", R"("patternProperties": {"^x-": {"type": "string"}}, "additionalProperties": false)",
          R"({"x-a": 1})", "-32602 $.x-a: expected string" },
        { "a member by name and pattern", R"("properties": {"xa": {"type": "string"}}, "patternProperties": {"^x": {"maxLength": 1}})",
          R"({"xa": "long"})", "-32602 $.xa: string length outside permitted range" },
        { "additional members by schema", R"("properties": {"a": {}}, "additionalProperties": {"type": "integer"})",
          R"({"a": "s", "z": "s"})", "-32602 $.z: expected integer" },
        { "a property schema false", R"("properties": {"a": false})", R"({"a": 1})", "-32602 $.a: value not permitted" },
        { "a property name too long", R"("propertyNames": {"maxLength": 3})", R"({"abc": 1, "abcd": 1})",
          "-32602 $: invalid property name abcd" },
        { "a dependent schema", R"("dependentSchemas": {"a": {"required": ["b"]}})", R"({"a": 1})", "-32602 $: missing b" },
        { "required before the members", R"("required": ["b"], "properties": {"a": {"type": "string"}})", R"({"a": 1})",
          "-32602 $: missing b" },
        { "the value's member order", R"("properties": {"a": {"type": "string"}, "b": {"type": "string"}})",
          R"({"b": 1, "a": 2})", "-32602 $.b: expected string" },
        { "names go into paths as they are", R"("properties": {"a.b c": {"type": "null"}})", R"({"a.b c": 1})",
          "-32602 $.a.b c: expected null" },
        { "object keywords leave arrays alone", R"("required": ["a"], "minProperties": 1)", "[]", "ok" },
    });
}

// allOf, then and else pass on the message of the subschema that failed. anyOf, oneOf and not
// report only their own result, because no single branch is to blame.
TEST (Schema2020, Applicators)
{
    // The oneOf rows share one schema: 1 is an integer and not below 0, so both branches match;
    // -1.5 satisfies neither; 1.5 satisfies only the minimum. The if schema merely selects: kind
    // "a" leads to then and its required x, kind "b" to else and its required y. A failing if
    // without then or else therefore refuses nothing.
    runCases ({
        { "allOf reports its branch", R"("allOf": [{"type": "integer"}, {"minimum": 3}])", "2",
          "-32602 $: number outside permitted range" },
        { "anyOf with no match", R"("anyOf": [{"type": "string"}, {"type": "integer"}])", "1.5",
          "-32602 $: does not match any of anyOf" },
        { "anyOf with a match", R"("anyOf": [{"type": "string"}, {"type": "integer"}])", "2", "ok" },
        { "oneOf with two matches", R"("oneOf": [{"type": "integer"}, {"minimum": 0}])", "1", "-32602 $: matches 2 of oneOf" },
        { "oneOf with no match", R"("oneOf": [{"type": "integer"}, {"minimum": 0}])", "-1.5",
          "-32602 $: matches none of oneOf" },
        { "oneOf with one match", R"("oneOf": [{"type": "integer"}, {"minimum": 0}])", "1.5", "ok" },
        { "not", R"("not": {"type": "string"})", R"("a")", "-32602 $: matches a schema it must not" },
        { "not true", R"("not": true)", "1", "-32602 $: matches a schema it must not" },
        { "then reports its problem", R"("if": {"properties": {"kind": {"const": "a"}}}, "then": {"required": ["x"]},
                                          "else": {"required": ["y"]})", R"({"kind": "a"})", "-32602 $: missing x" },
        { "else reports its problem", R"("if": {"properties": {"kind": {"const": "a"}}}, "then": {"required": ["x"]},
                                          "else": {"required": ["y"]})", R"({"kind": "b"})", "-32602 $: missing y" },
        { "if alone decides nothing", R"("if": false)", "1", "ok" },
        { "a nested applicator's path", R"("properties": {"a": {"anyOf": [{"type": "string"}]}})", R"({"a": 1})",
          "-32602 $.a: does not match any of anyOf" },
        { "true accepts anything", R"("properties": {"a": true})", R"({"a": [1, {}]})", "ok" },
    });
}

// A $ref is resolved against the resource it stands in and applies to the same value as the
// keywords beside it. The target may be reached by JSON pointer, anchor or URI.
TEST (Schema2020, References)
{
    // Percent escapes are decoded before the pointer is read, so a%25b%20c finds the key "a%b c";
    // in pointers ~1 means / and ~0 means ~. A relative $id replaces the last segment of the
    // enclosing one, which makes item.json a sibling of root.json. Inside an embedded resource #
    // means that resource: the row with #/$defs/n works only because the lookup starts at item, as
    // the root's own $defs has no n. In the row with "not", the value 1 breaks both the reference
    // and its neighbour, and the reference is reported.
    runCases ({
        { "to $defs", R"("$defs": {"s": {"type": "string"}}, "properties": {"a": {"$ref": "#/$defs/s"}})", R"({"a": 1})",
          "-32602 $.a: expected string" },
        { "a pointer with ~1 and ~0", R"("$defs": {"a/b": {"type": "string"}, "a~b": {"type": "integer"}},
                                          "prefixItems": [{"$ref": "#/$defs/a~1b"}, {"$ref": "#/$defs/a~0b"}])",
          R"(["x", "y"])", "-32602 $[1]: expected integer" },
        { "a percent-encoded pointer", R"("$defs": {"a%b c": {"type": "string"}}, "$ref": "#/$defs/a%25b%20c")", "1",
          "-32602 $: expected string" },
        { "a pointer into an array", R"("$defs": {"a": {"anyOf": [{"type": "null"}, true]}}, "$ref": "#/$defs/a/anyOf/0")",
          "1", "-32602 $: expected null" },
        { "a pointer under an unknown keyword", R"("definitions": {"n": {"type": "null"}}, "$ref": "#/definitions/n")", "1",
          "-32602 $: expected null" },
        { "to an anchor", R"("$defs": {"s": {"$anchor": "text", "type": "string"}}, "$ref": "#text")", "1",
          "-32602 $: expected string" },
        { "beside other keywords, both apply", R"("$defs": {"s": {"type": "string"}}, "$ref": "#/$defs/s", "maxLength": 2)",
          R"("abc")", "-32602 $: string length outside permitted range" },
        { "the reference before the siblings' in-place keywords", R"("$defs": {"s": {"type": "string"}}, "$ref": "#/$defs/s",
                                                                    "not": {"type": "integer"})", "1", "-32602 $: expected string" },
        { "to the root, recursively", R"("type": "object", "properties": {"next": {"$ref": "#"}}, "additionalProperties": false)",
          R"({"next": {"next": {"other": 1}}})", "-32602 $.next.next: unknown property other" },
        { "a tree through $defs", R"("$defs": {"node": {"type": "object", "properties": {"children": {"type": "array",
                                        "items": {"$ref": "#/$defs/node"}}}, "additionalProperties": false}},
                                     "$ref": "#/$defs/node")",
          R"({"children": [{"children": []}, {"children": [{"x": 1}]}]})", "-32602 $.children[1].children[0]: unknown property x" },
        { "by the root's $id", R"("$id": "https://example.com/root.json", "$defs": {"s": {"type": "string"}},
                                  "$ref": "https://example.com/root.json#/$defs/s")", "1", "-32602 $: expected string" },
        { "an embedded resource by relative $id", R"("$id": "https://example.com/schemas/root.json",
                                                      "$defs": {"item": {"$id": "item.json", "type": "integer"}},
                                                      "$ref": "item.json")", R"("x")", "-32602 $: expected integer" },
        { "an embedded resource by absolute URI", R"("$id": "https://example.com/schemas/root.json",
                                                      "$defs": {"item": {"$id": "item.json", "type": "integer"}},
                                                      "$ref": "https://example.com/schemas/item.json")", R"("x")",
          "-32602 $: expected integer" },
        { "a pointer within an embedded resource", R"("$id": "https://example.com/root.json",
                                                       "$defs": {"item": {"$id": "other/item.json", "$defs": {"n": {"type": "null"}},
                                                                          "$ref": "#/$defs/n"}},
                                                       "$ref": "other/item.json")", "1", "-32602 $: expected null" },
        { "an anchor within an embedded resource", R"("$id": "https://example.com/root.json",
                                                       "$defs": {"item": {"$id": "item.json", "$defs": {"n": {"$anchor": "n", "type": "null"}}}},
                                                       "$ref": "item.json#n")", "1", "-32602 $: expected null" },
        { "an $id relative to an unnamed document", R"("$defs": {"item": {"$id": "item.json", "type": "null"}}, "$ref": "item.json")",
          "1", "-32602 $: expected null" },
    });
}

// Members count as evaluated when a schema that applied to the same object and accepted it has
// looked at them, whichever in-place keyword led there. What a failed branch saw is dropped.
TEST (Schema2020, UnevaluatedProperties)
{
    // For {"a": 1, "b": 2} with a required to be text in the first anyOf branch, that branch fails
    // and its claim on a goes with it; the second covers only b, so a is unknown. An if that holds
    // contributes its members even without a then, and one that fails contributes none. Whatever
    // lies under not is discarded, even when a double negation succeeds. The last row shows the
    // order: b comes first in the value and is unevaluated, but a's type error is reported because
    // the unevaluated check runs after the others.
    runCases ({
        { "seen through allOf", R"("allOf": [{"properties": {"a": {}}}], "unevaluatedProperties": false)", R"({"a": 1})", "ok" },
        { "an unevaluated member", R"("allOf": [{"properties": {"a": {}}}], "unevaluatedProperties": false)",
          R"({"a": 1, "b": 2})", "-32602 $: unknown property b" },
        { "a failed anyOf branch counts for nothing",
          R"("anyOf": [{"properties": {"a": {"type": "string"}}}, {"properties": {"b": {}}}], "unevaluatedProperties": false)",
          R"({"a": 1, "b": 2})", "-32602 $: unknown property a" },
        { "every valid anyOf branch counts",
          R"("anyOf": [{"properties": {"a": {}}}, {"properties": {"b": {}}}], "unevaluatedProperties": false)",
          R"({"a": 1, "b": 2})", "ok" },
        { "the one valid oneOf branch",
          R"("oneOf": [{"properties": {"a": {}}, "required": ["a"]}, {"properties": {"b": {}}, "required": ["b"]}],
             "unevaluatedProperties": false)", R"({"a": 1, "c": 2})", "-32602 $: unknown property c" },
        { "then's members", R"("properties": {"kind": {}}, "if": {"properties": {"kind": {"const": "x"}}},
                               "then": {"properties": {"extra": {}}}, "unevaluatedProperties": false)",
          R"({"kind": "x", "extra": 1})", "ok" },
        { "then not taken", R"("properties": {"kind": {}}, "if": {"properties": {"kind": {"const": "x"}}},
                                "then": {"properties": {"extra": {}}}, "unevaluatedProperties": false)",
          R"({"kind": "y", "extra": 1})", "-32602 $: unknown property extra" },
        { "a failed if counts for nothing", R"("if": {"properties": {"kind": {"const": "x"}}}, "unevaluatedProperties": false)",
          R"({"kind": "y"})", "-32602 $: unknown property kind" },
        { "a valid if counts", R"("if": {"properties": {"kind": {"const": "x"}}}, "unevaluatedProperties": false)",
          R"({"kind": "x"})", "ok" },
        { "seen through $ref", R"("$defs": {"base": {"properties": {"a": {}}}}, "$ref": "#/$defs/base",
                                  "unevaluatedProperties": false)", R"({"a": 1, "b": 2})", "-32602 $: unknown property b" },
        { "seen through dependentSchemas", R"("dependentSchemas": {"a": {"properties": {"b": {}}}}, "properties": {"a": {}},
                                              "unevaluatedProperties": false)", R"({"a": 1, "b": 2})", "ok" },
        { "not never counts", R"("not": {"not": {"properties": {"a": {}}}}, "unevaluatedProperties": false)", R"({"a": 1})",
          "-32602 $: unknown property a" },
        { "patternProperties count", R"("patternProperties": {"^a": {}}, "unevaluatedProperties": false)", R"({"ab": 1, "b": 1})",
          "-32602 $: unknown property b" },
        { "additionalProperties counts", R"("additionalProperties": true, "unevaluatedProperties": false)", R"({"a": 1})", "ok" },
        { "by schema", R"("unevaluatedProperties": {"type": "string"})", R"({"a": 1})", "-32602 $.a: expected string" },
        { "a member's own members are another value's", R"("properties": {"o": {"properties": {"a": {}}}},
                                                           "unevaluatedProperties": false)", R"({"o": {"a": 1}})", "ok" },
        { "a nested unevaluatedProperties counts for its parent",
          R"("allOf": [{"unevaluatedProperties": true}], "unevaluatedProperties": false)", R"({"a": 1})", "ok" },
        { "unevaluated members after the others", R"("properties": {"a": {"type": "string"}}, "unevaluatedProperties": false)",
          R"({"b": 1, "a": 2})", "-32602 $.a: expected string" },
    });
}

// The same bookkeeping for array elements, kept by index. Unlike items, contains covers only the
// elements that matched it, which can leave gaps.
TEST (Schema2020, UnevaluatedItems)
{
    // In ["a", 1, "b"] contains claims indexes 0 and 2, so only the 1 is left for
    // unevaluatedItems, which accepts it. In the anyOf row two elements break maxItems 1, the
    // prefix branch loses its claims, and the branch that is plain true accepts without claiming
    // anything, so index 0 is already unexpected. The last two rows keep records of members and of
    // items apart: a keyword for one kind must not mark the other kind as evaluated.
    runCases ({
        { "beyond the prefix", R"("prefixItems": [{}], "unevaluatedItems": false)", "[1, 2]", "-32602 $[1]: unexpected item" },
        { "within the prefix", R"("prefixItems": [{}], "unevaluatedItems": false)", "[1]", "ok" },
        { "items covers them all", R"("items": {}, "unevaluatedItems": false)", "[1, 2]", "ok" },
        { "contains marks its matches", R"("contains": {"type": "string"}, "unevaluatedItems": {"type": "integer"})",
          R"(["a", 1, "b"])", "ok" },
        { "contains leaves the others", R"("contains": {"type": "string"}, "unevaluatedItems": {"type": "integer"})",
          R"(["a", true])", "-32602 $[1]: expected integer" },
        { "seen through allOf", R"("allOf": [{"prefixItems": [{}]}], "unevaluatedItems": false)", "[1, 2]",
          "-32602 $[1]: unexpected item" },
        { "a failed anyOf branch counts for nothing",
          R"("anyOf": [{"prefixItems": [{}, {}], "maxItems": 1}, true], "unevaluatedItems": false)", "[1, 2]",
          "-32602 $[0]: unexpected item" },
        { "seen through $ref", R"("$defs": {"pair": {"prefixItems": [{}, {}]}}, "$ref": "#/$defs/pair", "unevaluatedItems": false)",
          "[1, 2, 3]", "-32602 $[2]: unexpected item" },
        { "not an array", R"("unevaluatedItems": false)", R"({"a": 1})", "ok" },
        { "unevaluatedProperties elsewhere evaluates no items", R"("$defs": {"d": {"unevaluatedProperties": false}},
                                                                   "$ref": "#/$defs/d", "unevaluatedItems": false)",
          "[1]", "-32602 $[0]: unexpected item" },
        { "unevaluatedItems elsewhere evaluates no members", R"("anyOf": [{"unevaluatedItems": true}], "unevaluatedProperties": false)",
          R"({"a": 1})", "-32602 $: unknown property a" },
    });
}

//==============================================================================
TEST (Schema2020, RegistrationRefusals)
{
    // As in Case, schema holds members without braces. A null pointer stands for the generated
    // schema that is one level too deep.
    struct Refusal { const char* name; const char* schema; std::string outcome; };

    // These three build the expected text for the common kinds of refusal. A bad keyword value is
    // reported with the keyword's name alone, whereas an unresolvable reference is quoted as it
    // was written in the schema.
    const auto unsupported = [] (const std::string& keyword) { return "-32603 Unsupported schema keyword: " + keyword; };
    const auto badValue = [] (const std::string& keyword) { return "-32603 Invalid schema keyword value: " + keyword; };
    const auto unresolvable = [] (const std::string& reference) { return "-32603 Unresolvable schema reference: " + reference; };

    // Keywords that would change the meaning of a schema are refused and not skipped, even deep
    // inside $defs. The pattern a)(b is invalid by itself but would compile if a group were put
    // around it, giving (a)(b), so it must be tested unwrapped. The escape %ff decodes to a byte
    // that is not valid UTF-8. The loops share one trait: their references return to the same
    // schema without stepping into a member or element, so evaluation would never advance through
    // the value.
    const Refusal refusals[] = {
        { "$dynamicRef", R"("$dynamicRef": "#meta")", unsupported ("$dynamicRef") },
        { "$dynamicAnchor", R"("$defs": {"a": {"$dynamicAnchor": "meta"}})", unsupported ("$dynamicAnchor") },
        { "$recursiveRef", R"("items": {"$recursiveRef": "#"})", unsupported ("$recursiveRef") },
        { "$vocabulary", R"("$vocabulary": {})", unsupported ("$vocabulary") },
        { "an earlier draft's additionalItems", R"("additionalItems": false)", unsupported ("additionalItems") },
        { "an earlier draft's dependencies", R"("dependencies": {})", unsupported ("dependencies") },
        { "another dialect inside", R"("$defs": {"a": {"$schema": "http://json-schema.org/draft-07/schema#"}})",
          unsupported ("$schema") },
        { "a numeric bound as text", R"("minimum": "0")", badValue ("minimum") },
        { "a negative length", R"("maxLength": -1)", badValue ("maxLength") },
        { "a fractional size", R"("minItems": 1.5)", badValue ("minItems") },
        { "multipleOf zero", R"("multipleOf": 0)", badValue ("multipleOf") },
        { "an unknown type", R"("type": "text")", badValue ("type") },
        { "an empty list of types", R"("type": [])", badValue ("type") },
        { "a repeated type", R"("type": ["string", "string"])", badValue ("type") },
        { "an enum that is not an array", R"("enum": 1)", badValue ("enum") },
        { "a required number", R"("required": [1])", badValue ("required") },
        { "a pattern that does not compile", R"("pattern": "(")", badValue ("pattern") },
        { "a back-reference", R"("pattern": "(a)\\1")", badValue ("pattern") },
        { "a pattern that compiles only when wrapped", R"("pattern": "a)(b")", badValue ("pattern") },
        { "a member pattern that does not compile", R"("patternProperties": {"[": {}})", badValue ("patternProperties") },
        { "properties as an array", R"("properties": [])", badValue ("properties") },
        { "an empty allOf", R"("allOf": [])", badValue ("allOf") },
        { "a subschema that is a number", R"("items": 5)", badValue ("items") },
        { "a subschema that is an array", R"("not": [])", badValue ("not") },
        { "a reference that is not text", R"("$ref": 5)", badValue ("$ref") },
        { "an anchor that is not a name", R"("$anchor": "1x")", badValue ("$anchor") },
        { "an anchor twice", R"("$defs": {"a": {"$anchor": "x"}, "b": {"$anchor": "x"}})", badValue ("$anchor") },
        { "an $id with a fragment", R"("$id": "https://example.com/s.json#frag")", badValue ("$id") },
        { "a title that is not text", R"("title": 5)", badValue ("title") },
        { "deprecated as text", R"("deprecated": "yes")", badValue ("deprecated") },
        { "a missing definition", R"("properties": {"a": {"$ref": "#/$defs/missing"}})", unresolvable ("#/$defs/missing") },
        { "a missing anchor", R"("$ref": "#nowhere")", unresolvable ("#nowhere") },
        { "a pointer to a non-schema", R"("$defs": {"a": {"minimum": 1}}, "$ref": "#/$defs/a/minimum")",
          unresolvable ("#/$defs/a/minimum") },
        { "another document", R"("$ref": "https://example.com/other.json")", unresolvable ("https://example.com/other.json") },
        { "another document beside the own $id", R"("$id": "https://example.com/s.json", "$ref": "other.json#/x")",
          unresolvable ("other.json#/x") },
        { "a pointer with a bad escape", R"("$defs": {"a": {}}, "$ref": "#/$defs/%ff")", unresolvable ("#/$defs/%ff") },
        { "a reference to itself", R"("$ref": "#")", "-32603 Schema reference loop: #" },
        { "a loop through allOf", R"("$defs": {"a": {"$ref": "#/$defs/b"}, "b": {"allOf": [{"$ref": "#/$defs/a"}]}},
                                    "$ref": "#/$defs/a")", "-32603 Schema reference loop: #/$defs/a" },
        { "a loop through not", R"("$defs": {"a": {"not": {"$ref": "#/$defs/a"}}}, "properties": {"x": {"$ref": "#/$defs/a"}})",
          "-32603 Schema reference loop: #/$defs/a" },
        { "a subschema too deep", nullptr, "-32603 Schema exceeds nesting limit" },
    };

    for (const auto& r : refusals)
    {
        SCOPED_TRACE (r.name);
        // 65 levels are one more than the deepest schema that RegistrationAccepts lets through.
        const auto schemaValue = r.schema != nullptr ? draft (r.schema) : draft (nestedItems (65));
        EXPECT_EQ (checked (schemaValue), r.outcome);
        // The value 1 is no object or array, so it would never reach faults inside properties or
        // items. Getting the same error shows that the schema is checked before the value is
        // looked at.
        EXPECT_EQ (validated (schemaValue, 1), r.outcome);   // validate refuses it whole, as checkSchema does
    }
}

// The counterpart of the refusals: annotations, unknown keywords and recursion that moves through
// the value must not stop a tool from being registered.
TEST (Schema2020, RegistrationAccepts)
{
    // The content of an unknown keyword is not inspected, which is why a $dynamicRef inside it
    // passes here and is refused elsewhere. The two recursive schemas step into a member or an
    // element before they repeat, so a finite value ends them. A bound of 1e30 is too large for a
    // 64-bit integer but is still a whole number and therefore legal.
    const char* const accepted[] = {
        R"("$comment": "c", "title": "t", "description": "d", "default": [1], "examples": [1], "deprecated": false,
           "readOnly": true, "writeOnly": false, "format": "uri", "contentEncoding": "base64",
           "contentMediaType": "application/json", "contentSchema": {"type": "object"})",
        R"("x-mcp-header": "X-Name", "properties": {"a": {"x-mcp-header": "X-A", "type": "string"}})",
        R"("unknownKeyword": {"$dynamicRef": "#not-examined"})",
        R"("$defs": {"again": {"$schema": "https://json-schema.org/draft/2020-12/schema#"}})",
        R"("properties": {"next": {"$ref": "#"}})",
        R"("$defs": {"a": {"items": {"$ref": "#/$defs/a"}}}, "$ref": "#/$defs/a")",
        R"("maxLength": 1e30, "minItems": 0, "maxContains": 2.0)",
    };

    // The member text doubles as the trace, since these entries have no names.
    for (const auto* members : accepted)
    {
        SCOPED_TRACE (members);
        EXPECT_EQ (checked (draft (members)), "ok");
    }

    // The deepest nesting accepted. Together with the 65 levels in RegistrationRefusals it pins
    // the limit from both sides.
    EXPECT_EQ (checked (draft (nestedItems (64))), "ok");
    // An empty fragment at the end of the identifier selects the same dialect. The full object is
    // written out because draft() would add the form without the #.
    EXPECT_EQ (checked (json (R"({"$schema": "https://json-schema.org/draft/2020-12/schema#", "type": "string"})")), "ok");
}

// Only the 2020-12 identifier at the top of a schema switches to the larger keyword set. Any other
// value there, or none, keeps the stricter dialect.
TEST (Schema2020, OtherSchemasKeepTheDialect)
{
    EXPECT_EQ (checked (json (R"({"$schema": "http://json-schema.org/draft-07/schema#", "type": "string"})")),
               "-32603 Unsupported schema keyword: $schema");
    // The value of $schema may also be something other than text, and a number is refused in the
    // same way as a foreign identifier.
    EXPECT_EQ (checked (json (R"({"$schema": 2020, "type": "string"})")), "-32603 Unsupported schema keyword: $schema");
    // The same pattern keyword is accepted in a schema made by draft(), so the missing $schema is
    // the whole difference.
    EXPECT_EQ (checked (json (R"({"type": "string", "pattern": "a"})")), "-32603 Unsupported schema keyword: pattern");
    // The right identifier in the wrong place: inside a property it does not switch the dialect
    // for that part, and $schema itself becomes the unsupported keyword.
    EXPECT_EQ (checked (json (R"({"type": "object", "properties": {"a": {"$schema": ")" + metaSchema + R"("}},
                                  "required": [], "additionalProperties": false})")),
               "-32603 Unsupported schema keyword: $schema");
}

// The definitions are siblings in one $defs, so the text is shallow however long the chain is.
// Depth arises only from following one reference after another, and that has to count toward the
// limit too.
TEST (Schema2020, AReferenceChainLongerThanTheNestingLimitIsRefused)
{
    // For 2 links this gives d0 referring to d1, d1 to d2, and d2 as {}, with the top schema
    // referring to d0. That makes links + 1 references to follow.
    const auto chain = [] (int links)
    {
        juce::String definitions;

        for (int i = 0; i < links; ++i)
            definitions << "\"d" << i << "\": {\"$ref\": \"#/$defs/d" << (i + 1) << "\"}, ";

        // The last definition is appended without a trailing comma and accepts anything, so the
        // chain ends properly and is neither a loop nor unresolvable.
        return draft ("\"$defs\": {" + definitions + "\"d" + juce::String (links) + "\": {}}, \"$ref\": \"#/$defs/d0\"");
    };

    // 61 references in a row are still accepted and 71 are not. Neither length sits exactly on the
    // limit, so this test shows only that it lies in between.
    EXPECT_EQ (checked (chain (60)), "ok");
    EXPECT_EQ (checked (chain (70)), "-32603 Schema exceeds nesting limit");
}

//==============================================================================
TEST (Schema2020, RecursionIsBoundedByTheValue)
{
    // A legal recursive schema with no depth of its own: how far evaluation goes is up to the
    // value, so the value's nesting must be limited during validation.
    const auto arraysOfArrays = draft (R"("$defs": {"a": {"type": "array", "items": {"$ref": "#/$defs/a"}}}, "$ref": "#/$defs/a")");

    EXPECT_EQ (validated (arraysOfArrays, nestedArrays (32)), "ok");
    EXPECT_EQ (validated (arraysOfArrays, nestedArrays (10000)), "-32602 Arguments exceed nesting limit");
    // The schema looks only one level down and finds an array where an integer belongs. The 10000
    // levels beneath are never entered, so the outcome is an ordinary type error.
    EXPECT_EQ (validated (draft (R"("items": {"type": "integer"})"), nestedArrays (10000)), "-32602 $[0]: expected integer");
    auto deepConstant = draft ({});
    // Places the array in the schema object directly, without going through JSON text.
    deepConstant.getDynamicObject()->setProperty ("const", nestedArrays (10000));
    // Comparing with const walks both values, so the comparison needs a depth limit of its own.
    // The code is -32602: the deep constant does not make the schema itself invalid.
    EXPECT_EQ (validated (deepConstant, nestedArrays (10000)), "-32602 Arguments exceed nesting limit");
    // uniqueItems also has to look inside its elements, and the limit is met even though the other
    // element is a plain 1.
    EXPECT_EQ (validated (draft (R"("uniqueItems": true)"), array ({ nestedArrays (10000), 1 })),
               "-32602 Arguments exceed nesting limit");
}

// Each level of the value doubles the work of a oneOf whose branches both recurse: the budget
// ends it long before 2^32 schemas have been applied.
TEST (Schema2020, ExponentialWorkIsCutShort)
{
    // Both oneOf branches apply t to the elements, and oneOf has to try both in order to count
    // matches. One more level in the value therefore means twice as many applications of t.
    const auto doubling = draft (R"("$defs": {"t": {"oneOf": [{"items": {"$ref": "#/$defs/t"}}, {"items": {"$ref": "#/$defs/t"}}]}},
                                    "$ref": "#/$defs/t")");
    const auto outcome = validated (doubling, nestedArrays (32));
    // The path at which the budget runs out depends on the order of evaluation, so only the
    // beginning and the end of the message are compared.
    const std::string suffix = ": value too costly to check against the schema";

    EXPECT_EQ (outcome.rfind ("-32602 $", 0), 0u) << outcome;
    // The std::min guards against an outcome shorter than the suffix. Without it the unsigned
    // subtraction would wrap around and substr would throw instead of the comparison failing with
    // a readable message.
    EXPECT_EQ (outcome.substr (outcome.size() - std::min (outcome.size(), suffix.size())), suffix) << outcome;
    // The value is [], which has no elements to check, so both branches hold and oneOf counts two.
    EXPECT_EQ (validated (doubling, nestedArrays (1)), "-32602 $: matches 2 of oneOf");
    // The innermost [] fails with two matches, so the array around it fails in both branches and
    // matches none, and so on up to the top. Eight levels cost on the order of 2^8 steps, which
    // stays within the budget and gives a normal verdict.
    EXPECT_EQ (validated (doubling, nestedArrays (8)), "-32602 $: matches none of oneOf");
}

// A large valid value is never too costly: the budget grows with the values it holds.
TEST (Schema2020, LargeValuesStayWithinTheBudget)
{
    juce::Array<juce::var> elements;

    for (int i = 0; i < 300000; ++i)
        elements.add (i);

    // An element passes through five schemas: the one under items, three allOf branches and the
    // one inside not. For 300000 elements that is 1.5 million applications, which a fixed budget
    // sized for small values might not allow.
    const auto checkedElements = draft (R"("items": {"allOf": [{"type": "integer"}, {"minimum": 0}, {"not": {"type": "string"}}]})");
    EXPECT_EQ (validated (checkedElements, juce::var (elements)), "ok");
}

//==============================================================================
TEST (Schema2020, ConformanceToolSchemas)
{
    // The address object sets no additionalProperties, so the false at the top restricts only name
    // and address.
    const auto plain = json (R"({"$schema": "https://json-schema.org/draft/2020-12/schema", "type": "object",
        "$defs": {"address": {"type": "object", "properties": {"street": {"type": "string"}, "city": {"type": "string"}}}},
        "properties": {"name": {"type": "string"}, "address": {"$ref": "#/$defs/address"}},
        "additionalProperties": false})");

    // anyOf demands a phone or an email, and if then picks which of them is compulsory. The
    // required inside if matters: properties alone would accept an object without contactMethod
    // and send it to then. additionalProperties looks only at the properties beside it, so phone
    // and email have to be declared there although only the conditions mention them.
    const auto composed = json (R"({"$schema": "https://json-schema.org/draft/2020-12/schema", "type": "object",
        "$defs": {"address": {"$anchor": "addressDef", "type": "object",
                              "properties": {"street": {"type": "string"}, "city": {"type": "string"}}}},
        "properties": {"name": {"type": "string"}, "address": {"$ref": "#/$defs/address"},
                       "contactMethod": {"type": "string", "enum": ["phone", "email"]},
                       "phone": {"type": "string"}, "email": {"type": "string"}},
        "allOf": [{"anyOf": [{"required": ["phone"]}, {"required": ["email"]}]}],
        "if": {"properties": {"contactMethod": {"const": "phone"}}, "required": ["contactMethod"]},
        "then": {"required": ["phone"]}, "else": {"required": ["email"]},
        "additionalProperties": false})");

    // Points at one of the two schemas above, which therefore have to outlive the table.
    struct ValueCase { const juce::var* schema; const char* value; std::string outcome; };

    // {"phone": "555"} satisfies anyOf, but without contactMethod the if fails and else asks for
    // an email. {"name": "Ada"} breaks both anyOf and else, and anyOf is reported. With
    // contactMethod "phone" and only an email, anyOf holds, if holds, and then misses the phone.
    const ValueCase cases[] = {
        { &plain, R"({"name": "Ada", "address": {"street": "1 Main St", "city": "Springfield"}})", "ok" },
        { &plain, "{}", "ok" },
        { &plain, R"({"name": "Ada", "zip": 1})", "-32602 $: unknown property zip" },
        { &plain, R"({"address": {"city": 5}})", "-32602 $.address.city: expected string" },
        { &plain, R"({"address": "1 Main St"})", "-32602 $.address: expected object" },
        { &composed, R"({"name": "Ada", "contactMethod": "phone", "phone": "555"})", "ok" },
        { &composed, R"({"email": "ada@example.com"})", "ok" },
        { &composed, R"({"contactMethod": "phone", "email": "ada@example.com"})", "-32602 $: missing phone" },
        { &composed, R"({"name": "Ada"})", "-32602 $: does not match any of anyOf" },
        { &composed, R"({"contactMethod": "fax", "email": "e"})", "-32602 $.contactMethod: unsupported value" },
        { &composed, R"({"phone": "555"})", "-32602 $: missing email" },
        { &composed, R"({"email": "e", "address": {"street": 1}})", "-32602 $.address.street: expected string" },
        { &composed, R"({"email": "e", "fax": "1"})", "-32602 $: unknown property fax" },
    };

    // This table does not go through runCases, so the schemas are checked here once before their
    // values.
    EXPECT_EQ (checked (plain), "ok");
    EXPECT_EQ (checked (composed), "ok");

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.value);
        EXPECT_EQ (validated (*c.schema, sent (c.value)), c.outcome);
    }
}

// Follows a schema through a Registry: add checks it, prevalidate and call apply the input schema
// to arguments, and call also holds the handler's result against the output schema.
TEST (Schema2020, RegisteredToolsCheckTheirArgumentsAndResults)
{
    Operation operation;
    operation.name = "json_schema_2020_12_tool";
    operation.inputSchema = draft (R"("type": "object", "properties": {"n": {"type": "integer", "multipleOf": 2}},
                                      "unevaluatedProperties": false)");
    operation.outputSchema = draft (R"("type": "object", "required": ["ok"])");
    operation.handler = [] (const juce::var& arguments, Context&)
    {
        // The argument 4 makes the handler return {} without the required ok, so one handler can
        // serve for both a good and a bad result.
        return arguments["n"] == juce::var (4) ? object ({}) : object ({ { "ok", true } });
    };

    Registry registry;
    registry.add (operation);

    std::atomic<bool> cancelled { false };
    Context context { cancelled, std::numeric_limits<double>::infinity() };

    // 2 is even and the result contains ok, so both schemas are satisfied.
    EXPECT_EQ (outcomeOf ([&] { registry.call ("json_schema_2020_12_tool", sent (R"({"n": 2})"), context); }), "ok");
    EXPECT_EQ (outcomeOf ([&] { registry.prevalidate ("json_schema_2020_12_tool", sent (R"({"n": 3})"), context); }),
               "-32602 $.n: not a multiple of 2");
    EXPECT_EQ (outcomeOf ([&] { registry.prevalidate ("json_schema_2020_12_tool", sent (R"({"m": 3})"), context); }),
               "-32602 $: unknown property m");
    // 4 passes the input schema, so the failure can only come from the result. A bad result is the
    // tool's fault and not the caller's: the code is -32603, and the message does not say which
    // member is missing.
    EXPECT_EQ (outcomeOf ([&] { registry.call ("json_schema_2020_12_tool", sent (R"({"n": 4})"), context); }),
               "-32603 Provider returned an invalid result");

    // The operation is reused under a new name, so its broken inputSchema is the only reason for
    // the refusal. The outputSchema is still the valid one from above.
    operation.name = "refused";
    operation.inputSchema = draft (R"("$ref": "#/$defs/none")");
    // add puts the tool's name and the schema field in front of the plain schema message, so the
    // author can see which of several tools and schemas is meant.
    EXPECT_EQ (outcomeOf ([&] { registry.add (operation); }), "-32603 Tool \"refused\": inputSchema: Unresolvable schema reference: #/$defs/none");
}

//==============================================================================
// Thousands of generated schemas and values, each judged by python3-jsonschema's
// Draft202012Validator (schema2020_oracle.py writes them with its verdicts): both must agree
// whether the value is valid.
TEST (Schema2020, AgreesWithAnIndependentValidator)
{
    // The path comes from a macro that the build has to define. If the file is missing the stream
    // yields no bytes, and the isArray check below fails instead of the test passing with nothing
    // compared.
    std::ifstream file (VARNOCK_SCHEMA2020_CASES, std::ios::binary);
    // The parentheses around the first iterator are needed: without them C++ would read this line
    // as the declaration of a function.
    const std::string bytes ((std::istreambuf_iterator<char> (file)), std::istreambuf_iterator<char>());
    ASSERT_TRUE (isWellFormedUtf8 (bytes));
    const auto cases = juce::JSON::parse (juce::String::fromUTF8 (bytes.data(), (int) bytes.size()));
    ASSERT_TRUE (cases.isArray());
    // A lower bound on the number of cases, so that a truncated or badly generated file does not
    // pass for full agreement.
    ASSERT_GE (cases.size(), 3000);
    auto disagreements = 0;

    for (int i = 0; i < cases.size(); ++i)
    {
        const auto& c = cases[i];
        const auto outcome = validated (c["schema"], c["instance"]);
        const auto valid = outcome == "ok";

        // Only an outcome with a path counts as a verdict of "invalid". A refused schema (-32603)
        // or the nesting limit, whose message has no $, would say nothing about validity, so
        // either one ends the test.
        ASSERT_TRUE (valid || outcome.rfind ("-32602 $", 0) == 0) << "case " << i << ": " << outcome;

        // The counter sits behind &&, so it rises only when the verdicts differ. The first ten
        // differences are printed with their case and the rest are merely counted, which keeps the
        // log readable when something basic breaks.
        if (valid != (bool) c["valid"] && ++disagreements <= 10)
            ADD_FAILURE() << "case " << i << " " << juce::JSON::toString (c, true) << ": " << outcome;
    }

    // Gives the full number of differences, including those beyond the ten that were printed.
    EXPECT_EQ (disagreements, 0);
}
