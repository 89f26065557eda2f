// Typed tools: the schemas that C++ structs make, the conversions between them and JSON
// (exact for 64-bit integers and any text), the field lists that registration refuses with the
// field's path, and typed tools as clients meet them through the registry and the protocol.

#include "ProtocolTesting.h"

#include <ErrorOutcome.h>
#include <JsonText.h>

#include <limits>

using namespace varnock::mcp;
using namespace varnock::test;

namespace typedtests
{
    // The order matters: schemas list the names in it, and the random test below casts 0 to 2 to
    // reach the three values.
    VARNOCK_ENUM (Fit, contain, cover, stretch)

    struct Size
    {
        int width = 0;
        int height = 0;

        // Each call ties a JSON name to a member, with an optional description and an optional
        // schema that narrows the member's own. The order of the calls is the order of the
        // properties in the schema and in the JSON written.
        static void fields (Fields<Size>& f)
        {
            // Width is narrowed and height is not, so one struct shows both a refined range and
            // the full range of int.
            f ("width", &Size::width, "Width in pixels", schemas::integer (1, 4096));
            f ("height", &Size::height);
        }
    };

    /** One member of every kind a typed field may be. */
    struct Layer
    {
        juce::String name;
        juce::int64 id = 0;
        double opacity = 1.0;
        bool visible = true;
        // An optional member is left out of `required`. Leaving it out of the JSON makes it empty,
        // while null is refused.
        std::optional<Fit> fit;
        std::optional<Size> size;
        std::vector<juce::String> tags;
        std::vector<std::vector<int>> grid;
        // A var takes any JSON value, null included, but the member is still required because it
        // is not optional.
        juce::var extra;
        // The non-ASCII name checks that property names keep their text as well as values do.
        std::optional<juce::String> größe;

        static void fields (Fields<Layer>& f)
        {
            // The empty second argument leaves the length without an upper limit, so the schema
            // has minLength and no maxLength.
            f ("name", &Layer::name, "The layer's name", schemas::string (1, {}));
            f ("id", &Layer::id);
            // A schema may follow the member directly when there is no description.
            f ("opacity", &Layer::opacity, schemas::number (0, 1));
            f ("visible", &Layer::visible);
            f ("fit", &Layer::fit, "How the picture fills the frame");
            f ("size", &Layer::size);
            // The limits belong to different levels: 8 is the longest a single tag may be, 4 the
            // most tags the array may hold.
            f ("tags", &Layer::tags, schemas::arrayOf (schemas::string ({}, 8), {}, 4));
            f ("grid", &Layer::grid);
            f ("extra", &Layer::extra);
            f ("größe", &Layer::größe);
        }
    };

    struct Counts
    {
        std::vector<Layer> layers;
        int total = 0;

        static void fields (Fields<Counts>& f)
        {
            f ("layers", &Counts::layers);
            f ("total", &Counts::total);
        }
    };

    //==============================================================================
    // Field lists the dialect cannot take, each refused with its field's path.

    struct Unnamed { int a = 0; static void fields (Fields<Unnamed>& f) { f ("", &Unnamed::a); } };
    // Two different members under one JSON name: the name is what must be unique.
    struct Twice { int a = 0, b = 0; static void fields (Fields<Twice>& f) { f ("a", &Twice::a); f ("a", &Twice::b); } };
    struct NotASchema { int a = 0; static void fields (Fields<NotASchema>& f) { f ("a", &NotASchema::a, {}, "big"); } };
    struct OtherType { int a = 0; static void fields (Fields<OtherType>& f) { f ("a", &OtherType::a, {}, schemas::string()); } };
    // 1LL << 31 is 2147483648, one more than the largest int.
    struct WiderInt { int a = 0; static void fields (Fields<WiderInt>& f) { f ("a", &WiderInt::a, {}, schemas::integer (0, 1LL << 31)); } };
    // The bound is also below -2^63, but the type is compared first: a number schema can't refine
    // an integer, whatever its range.
    struct LowerInt64 { juce::int64 a = 0; static void fields (Fields<LowerInt64>& f) { f ("a", &LowerInt64::a, {}, schemas::number (-1.0e19, 0)); } };
    // As a double, 2^63 - 1 rounds up to 2^63, which an int64 can't hold. The highest bound that
    // passes is 9223372036854774784, the largest double below 2^63.
    struct WiderInt64 { juce::int64 a = 0; static void fields (Fields<WiderInt64>& f) { f ("a", &WiderInt64::a, {}, schemas::integer ({}, std::numeric_limits<juce::int64>::max())); } };
    struct RefinedMembers { Size s; static void fields (Fields<RefinedMembers>& f) { f ("s", &RefinedMembers::s, {}, schemas::object().allowingOtherMembers()); } };
    // "cover" is a name of Fit and "tile" is not, so the refusal names only the second.
    struct EnumOutside { Fit fit {}; static void fields (Fields<EnumOutside>& f) { f ("fit", &EnumOutside::fit, {}, schemas::oneOf ({ "cover", "tile" })); } };
    // The default has two elements where the refinement allows one, so a call that relied on it
    // would start from a value the schema itself refuses.
    struct DefaultOutside { std::vector<int> v; static void fields (Fields<DefaultOutside>& f) { f ("v", &DefaultOutside::v, {}, schemas::withDefault (schemas::arrayOf (anySchema(), {}, 1), array ({ 1, 2 }))); } };
    // The bound sits on the elements, not the array, so the refusal's path ends in [].
    struct ItemOutside { std::vector<int> v; static void fields (Fields<ItemOutside>& f) { f ("v", &ItemOutside::v, {}, schemas::arrayOf (schemas::integer ({}, 1LL << 40))); } };

    struct Node
    {
        // A vector may be declared with its element type still incomplete, so this compiles, but
        // its schema would never end. The depth limit is what stops it.
        std::vector<Node> children;
        static void fields (Fields<Node>& f) { f ("children", &Node::children); }
    };

    struct Deep24 { int leaf = 0; static void fields (Fields<Deep24>& f) { f ("leaf", &Deep24::leaf); } };

    enum class Corner { topLeft, bottomRight };
    // The parameter has no name because only its type counts: it picks the overload for this enum.
    // Two values share one name here, so text could not be turned back into a single value.
    inline EnumNames<Corner> enumNames (Corner) { return { { Corner::topLeft, "top-left" }, { Corner::bottomRight, "top-left" } }; }
    struct NamedTwice { Corner c {}; static void fields (Fields<NamedTwice>& f) { f ("c", &NamedTwice::c); } };

    enum class Axis { x, y };
    // The reverse mistake: one value has two names, so there is no single text to write for it,
    // and y has none at all.
    inline EnumNames<Axis> enumNames (Axis) { return { { Axis::x, "x" }, { Axis::x, "horizontal" } }; }
    struct ValueTwice { Axis a {}; static void fields (Fields<ValueTwice>& f) { f ("a", &ValueTwice::a); } };

    enum class Nothing { none };
    inline EnumNames<Nothing> enumNames (Nothing) { return {}; }
    // The optional doesn't hide the fault, as the schema is made from the type inside it.
    struct NoNames { std::optional<Nothing> n; static void fields (Fields<NoNames>& f) { f ("n", &NoNames::n); } };

    /** A struct whose members the typed test below refines correctly: the refinements narrow. */
    struct Narrowed
    {
        int level = 0;
        Fit fit {};
        juce::var anything;

        static void fields (Fields<Narrowed>& f)
        {
            // The inner integer schema sets no bounds, so the int range stays beside the enum. The
            // default must be one of the listed values, as 2 is.
            f ("level", &Narrowed::level, "Level", schemas::withDefault (schemas::oneOf (schemas::integer(), { 1, 2, 4 }), 2));
            f ("fit", &Narrowed::fit, {}, schemas::oneOf ({ "cover" }));
            // The schema of a var is empty, so any refinement narrows it, even to an array of
            // booleans.
            f ("anything", &Narrowed::anything, {}, schemas::arrayOf (schemas::boolean()));
        }
    };

    struct Resize
    {
        int width = 0;
        std::optional<Fit> fit;

        static void fields (Fields<Resize>& f)
        {
            f ("width", &Resize::width, "Width in pixels", schemas::integer (16, 4096));
            f ("fit", &Resize::fit);
        }
    };

    /** Wrapper structs that nest a Deep24 as many levels down as asked. */
    template <int levels>
    struct Nest
    {
        // Each step down uses one level, and the specialisation for 0 ends the recursion. Nest<22>
        // has 23 `inner` members in a row, so `leaf` is 24 levels below the root; Nest<23> puts it
        // at 25.
        Nest<levels - 1> inner;
        static void fields (Fields<Nest>& f) { f ("inner", &Nest::inner); }
    };

    template <>
    struct Nest<0>
    {
        Deep24 inner;
        static void fields (Fields<Nest>& f) { f ("inner", &Nest::inner); }
    };
}

using namespace typedtests;

namespace
{
    // The lowest int64 is exactly -2^63, which a double holds without rounding, unlike the
    // highest.
    const auto int64Min = std::numeric_limits<juce::int64>::min();

    // Uses JUCE's own parser. Tests where the exact spelling of a large number matters go through
    // parseBounded() instead.
    juce::var json (const juce::String& text)
    {
        return juce::JSON::parse (text);
    }

    /** What the conversion of a value makes of it, through JSON text as a client sends it. */
    template <typename T>
    std::string roundTrip (const juce::String& text)
    {
        // Four steps: text to var, var to struct, struct to var, var to text. A loss in any of
        // them shows as a difference in the final text.
        return jsonText (toVar (fromVar<T> (parseBounded (text))));
    }
}

//==============================================================================
TEST (TypedSchemas, FollowFromTheFieldListInItsOrder)
{
    // The int64 maximum is 2^63 - 1024, the largest double below 2^63, because validation compares
    // numbers as doubles. The three optional members are missing from `required`, and a field's
    // description comes after the rest of its schema.
    EXPECT_EQ (jsonText (schemaOf<Layer>()),
               R"({"type": "object", "properties": {)"
               R"("name": {"type": "string", "minLength": 1, "description": "The layer's name"}, )"
               R"("id": {"type": "integer", "minimum": -9223372036854775808, "maximum": 9223372036854774784}, )"
               R"("opacity": {"type": "number", "minimum": 0.0, "maximum": 1.0}, )"
               R"("visible": {"type": "boolean"}, )"
               R"("fit": {"type": "string", "enum": ["contain", "cover", "stretch"], "description": "How the picture fills the frame"}, )"
               R"("size": {"type": "object", "properties": {"width": {"type": "integer", "minimum": 1, "maximum": 4096, "description": "Width in pixels"}, )"
               R"("height": {"type": "integer", "minimum": -2147483648, "maximum": 2147483647}}, "required": ["width", "height"], "additionalProperties": false}, )"
               R"("tags": {"type": "array", "items": {"type": "string", "maxLength": 8}, "maxItems": 4}, )"
               R"("grid": {"type": "array", "items": {"type": "array", "items": {"type": "integer", "minimum": -2147483648, "maximum": 2147483647}}}, )"
               R"("extra": {}, )"
               R"("gr\u00f6\u00dfe": {"type": "string"}}, )"
               R"("required": ["name", "id", "opacity", "visible", "tags", "grid", "extra"], "additionalProperties": false})");
}

TEST (TypedSchemas, RefinementsNarrowTheFieldsOwnSchema)
{
    // Keywords of the refinement are added to the field's own: `level` keeps the bounds of int
    // although its refinement names none. For `fit` the shorter enum takes the place of the full
    // one.
    EXPECT_EQ (jsonText (schemaOf<Narrowed>()),
               R"({"type": "object", "properties": {)"
               R"("level": {"type": "integer", "minimum": -2147483648, "maximum": 2147483647, "enum": [1, 2, 4], "default": 2, "description": "Level"}, )"
               R"("fit": {"type": "string", "enum": ["cover"]}, )"
               R"("anything": {"type": "array", "items": {"type": "boolean"}}}, )"
               R"("required": ["level", "fit", "anything"], "additionalProperties": false})");
}

TEST (TypedSchemas, ARefinedMemberTakesTheRefinementsBoundsAndAnOptionalOneIsNotRequired)
{
    // Where both schemas set the same keyword, the refinement's value is used: 16 stands in place
    // of -2147483648.
    EXPECT_EQ (jsonText (schemaOf<Resize>()),
               R"({"type": "object", "properties": {"width": {"type": "integer", "minimum": 16, "maximum": 4096, "description": "Width in pixels"}, )"
               R"("fit": {"type": "string", "enum": ["contain", "cover", "stretch"]}}, "required": ["width"], "additionalProperties": false})");
}

TEST (TypedSchemas, EveryTypeMakesASchemaTheDialectTakes)
{
    // The schemas are made while this table is built, so a type that is refused would end the test
    // here. A null text means that only checkSchema() judges the schema, as for the structs, whose
    // text would be long.
    const struct { const char* name; juce::var made; const char* text; } cases[] = {
        { "bool", schemaOf<bool>(), R"({"type": "boolean"})" },
        { "int", schemaOf<int>(), R"({"type": "integer", "minimum": -2147483648, "maximum": 2147483647})" },
        { "int64", schemaOf<juce::int64>(), R"({"type": "integer", "minimum": -9223372036854775808, "maximum": 9223372036854774784})" },
        { "double", schemaOf<double>(), R"({"type": "number"})" },
        { "String", schemaOf<juce::String>(), R"({"type": "string"})" },
        { "var", schemaOf<juce::var>(), "{}" },
        { "enum", schemaOf<Fit>(), R"({"type": "string", "enum": ["contain", "cover", "stretch"]})" },
        { "vector", schemaOf<std::vector<bool>>(), R"({"type": "array", "items": {"type": "boolean"}})" },
        { "struct", schemaOf<Size>(), nullptr },
        { "struct of structs", schemaOf<Counts>(), nullptr },
        { "24 levels down", schemaOf<Nest<22>>(), nullptr },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        if (c.text != nullptr)
        {
            EXPECT_EQ (jsonText (c.made), c.text);
        }

        // outcomeOf() gives "ok" when nothing was thrown, so the schemas made from types pass the
        // same check as any others.
        EXPECT_EQ (outcomeOf ([&] { checkSchema (c.made, 0); }), "ok");
    }
}

TEST (TypedSchemas, FieldListsTheDialectCannotTakeAreRefusedWithTheFieldsPath)
{
    // Each schema is made inside a function, so that the refusal is thrown within outcomeOf()
    // below and not while the table is built.
    const struct { const char* name; std::function<void()> make; const char* refusal; } cases[] = {
        { "a field without a name", [] { schemaOf<Unnamed>(); }, "Invalid typed field $: a field needs a name" },
        { "a name given twice", [] { schemaOf<Twice>(); }, "Invalid typed field $.a: name given twice" },
        { "a refinement that is not a schema", [] { schemaOf<NotASchema>(); }, "Invalid typed field $.a: refinement is not a schema" },
        { "a refinement of another type", [] { schemaOf<OtherType>(); }, "Invalid typed field $.a: refinement of type string for a field of type integer" },
        { "a maximum beyond int", [] { schemaOf<WiderInt>(); }, "Invalid typed field $.a: maximum above what the field's type holds" },
        { "a number refining an integer", [] { schemaOf<LowerInt64>(); }, "Invalid typed field $.a: refinement of type number for a field of type integer" },
        { "a maximum 2^63 - 1 that validation reads as 2^63", [] { schemaOf<WiderInt64>(); }, "Invalid typed field $.a: maximum above what the field's type holds" },
        { "a refinement of a struct's members", [] { schemaOf<RefinedMembers>(); }, "Invalid typed field $.s: a struct's members come from its fields, not a refinement" },
        { "an enum value without a name", [] { schemaOf<EnumOutside>(); }, "Invalid typed field $.fit: enum value outside the field's type: \"tile\"" },
        { "a default the schema refuses", [] { schemaOf<DefaultOutside>(); }, "Invalid typed field $.v: default outside the field's schema: [1, 2]" },
        { "an element bound beyond int", [] { schemaOf<ItemOutside>(); }, "Invalid typed field $.v[]: maximum above what the field's type holds" },
        { "a struct that holds itself", [] { schemaOf<Node>(); },
          "Invalid typed field $.children[].children[].children[].children[].children[].children[].children[].children[]"
          ".children[].children[].children[].children[].children: nests deeper than the 24 levels a schema may" },
        { "a struct 25 levels down", [] { schemaOf<Nest<23>>(); },
          "Invalid typed field $.inner.inner.inner.inner.inner.inner.inner.inner.inner.inner.inner.inner.inner.inner.inner"
          ".inner.inner.inner.inner.inner.inner.inner.inner.inner.leaf: nests deeper than the 24 levels a schema may" },
        { "an enum name given twice", [] { schemaOf<NamedTwice>(); }, "Invalid typed field $.c: enum name given twice: top-left" },
        { "an enum value named twice", [] { schemaOf<ValueTwice>(); }, "Invalid typed field $.a: enum value named twice: horizontal" },
        { "an enum without names", [] { schemaOf<NoNames>(); }, "Invalid typed field $.n: an enum needs at least one name" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Every refusal carries -32603, the internal error code: a wrong field list is the host's
        // mistake, not the caller's.
        EXPECT_EQ (outcomeOf (c.make), std::string ("-32603 ") + c.refusal);
    }
}

TEST (TypedSchemas, ATypedToolOfAFieldListTheDialectCannotTakeIsNeverMade)
{
    // The parameter type gives the input schema and the return type the output schema. In the
    // second call Size is accepted, so the refusal can only come from the result type. Both are
    // thrown by typedTool() itself, before there is an operation to register.
    EXPECT_EQ (outcomeOf ([] { typedTool ("t", "d", [] (const Twice&) {}); }), "-32603 Invalid typed field $.a: name given twice");
    EXPECT_EQ (outcomeOf ([] { typedTool ("t", "d", [] (const Size&) { return Twice {}; }); }),
               "-32603 Invalid typed field $.a: name given twice");
}

//==============================================================================
TEST (TypedConversion, ValuesComeBackExactlyAsTheyWereSent)
{
    // The first case has only the required members, the second has all of them. 9007199254740993
    // is 2^53 + 1, which a double rounds to 9007199254740992, so the last two cases would change
    // if an integer passed through a double on its way.
    const char* const cases[] = {
        R"({"name": "a", "id": 0, "opacity": 0.5, "visible": false, "tags": [], "grid": [], "extra": null})",
        R"({"name": "caf\u00e9 \u20ac \ud83d\ude00", "id": -9223372036854775807, "opacity": 1.0, "visible": true, )"
        R"("fit": "stretch", "size": {"width": 4096, "height": -2147483648}, "tags": ["\u00e9t\u00e9", "x"], )"
        R"("grid": [[2147483647], [], [1, -1]], "extra": {"b": [1, "two"], "a": null}, "gr\u00f6\u00dfe": "\u00df"})",
        R"({"name": "n", "id": 9223372036854774784, "opacity": 0.25, "visible": true, "tags": [], "grid": [], "extra": 9007199254740993})",
        R"({"name": "n", "id": 9007199254740993, "opacity": 0.0, "visible": true, "tags": [], "grid": [], "extra": "9007199254740993"})",
    };

    for (const auto* text : cases)
    {
        SCOPED_TRACE (text);
        // The expected text is brought to the same form first, so differences in spelling, such as
        // spacing, don't count as differences in value.
        EXPECT_EQ (roundTrip<Layer> (text), normalisedJson (text));
    }
}

TEST (TypedConversion, IntegersKeepTheirBitsAndStringsTheirBytes)
{
    const auto layer = fromVar<Layer> (parseBounded (R"({"name": "caf\u00e9 \ud83d\ude00", "id": 9007199254740993, "opacity": 0, )"
                                                     R"("visible": true, "tags": [], "grid": [[-2147483648]], "extra": null})"));

    EXPECT_EQ (layer.id, 9007199254740993LL);
    EXPECT_EQ (layer.grid.at (0).at (0), std::numeric_limits<int>::min());
    EXPECT_EQ (std::string (layer.name.toRawUTF8()), "caf\xc3\xa9 \xf0\x9f\x98\x80");
    EXPECT_FALSE (layer.fit.has_value());
    EXPECT_FALSE (layer.size.has_value());
    EXPECT_FALSE (layer.größe.has_value());

    // Set in C++ and not read from JSON text, so this part tests only the conversion between
    // struct and var.
    Layer lowest;
    lowest.name = "n";
    lowest.id = int64Min;
    const auto written = toVar (lowest);
    // The var must hold a real 64-bit integer. A double could carry this one value too, but not
    // its odd neighbours.
    EXPECT_TRUE (written["id"].isInt64());
    EXPECT_EQ (fromVar<Layer> (written).id, int64Min);
}

TEST (TypedConversion, WholeDoublesAreTheIntegersTheyHold)
{
    // Written with a decimal point, these arrive as doubles. A double without a fraction counts as
    // an integer as long as it is in range, and -2147483648.0 is the lowest that fits.
    const auto size = fromVar<Size> (json (R"({"width": 3.0, "height": -2147483648.0})"));

    EXPECT_EQ (size.width, 3);
    EXPECT_EQ (size.height, std::numeric_limits<int>::min());
    // -2^63 is exact as a double and is the lowest int64, so it is accepted, while +2^63 is
    // refused in the next test.
    EXPECT_EQ (fromVar<Layer> (json (R"({"name": "n", "id": -9.223372036854775808e18, "opacity": 0, "visible": true, )"
                                     R"("tags": [], "grid": [], "extra": null})")).id, int64Min);
}

TEST (TypedConversion, ValuesThatWouldNotFitAreRefusedBeforeConversion)
{
    const auto layerWith = [] (const juce::String& id)
    {
        // The id is pasted in as text, so the parser sees exactly the digits or the exponent that
        // the case gives.
        return parseBounded (R"({"name": "n", "id": )" + id + R"(, "opacity": 0, "visible": true, "tags": [], "grid": [], "extra": null})");
    };

    // The range is checked before any cast, so a value such as 2147483648 is refused and never
    // wraps to a negative int. In the last case "contain" is a name of Fit, but Narrowed allows
    // only "cover": conversion follows the refined schema, not just the C++ type.
    const struct { const char* name; std::function<void()> read; const char* refusal; } cases[] = {
        { "2^31 into an int", [] { fromVar<Size> (json (R"({"width": 1, "height": 2147483648})")); }, "-32602 $.height: number outside permitted range" },
        { "2^63 into an int64", [&] { fromVar<Layer> (layerWith ("9.223372036854775808e18")); }, "-32602 $.id: number outside permitted range" },
        { "2^63 - 1 reads as 2^63", [&] { fromVar<Layer> (layerWith ("9223372036854775807")); }, "-32602 $.id: number outside permitted range" },
        { "below -2^63", [&] { fromVar<Layer> (layerWith ("-9.3e18")); }, "-32602 $.id: number outside permitted range" },
        { "a fraction", [] { fromVar<Size> (json (R"({"width": 1, "height": 2.5})")); }, "-32602 $.height: expected integer" },
        { "null for an optional member", [&] { fromVar<Layer> (json (R"({"name": "n", "id": 0, "opacity": 0, "visible": true, )"
                                                                      R"("tags": [], "grid": [], "extra": null, "fit": null})")); },
          "-32602 $.fit: expected string" },
        { "an enum name that is not one", [&] { fromVar<Narrowed> (json (R"({"level": 1, "fit": "contain", "anything": []})")); },
          "-32602 $.fit: unsupported value" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (outcomeOf (c.read), c.refusal);
    }
}

/** A property over random values: every value of Layer that the types allow converts to
    JSON, through text and back, to the same value. */
TEST (TypedConversion, RandomValuesOfAStructConvertBackToTheSameJson)
{
    // The fixed seed gives the same values on each run, so a failure can be repeated.
    juce::Random random (20270104);

    const auto text = [&random]
    {
        const juce::juce_wchar pieces[] = { 'a', 'Z', ' ', '"', '\\', 0xe9, 0x20ac, 0x1f600, 0x10ffff, 0x7f };
        juce::String result;

        // nextInt (6) gives 0 to 5 and the loop runs that many times, so the text may be empty and
        // has at most five characters.
        for (int i = random.nextInt (6); --i >= 0;)
            result += juce::String::charToString (pieces[random.nextInt (juce::numElementsInArray (pieces))]);

        return result;
    };

    const auto size = [&random]
    {
        // Width stays in its refined range: 1 + 0 to 1 + 4095. The cast keeps 32 bits of the
        // random number, so height can be any int, negative ones included.
        return Size { 1 + random.nextInt (4096), (int) random.nextInt64() };
    };

    for (int run = 0; run < 300; ++run)
    {
        Layer layer;
        // text() may be empty, but the schema of `name` asks for at least one character.
        layer.name = "n" + text();
        // Held to the highest value the schema accepts; the integers above it up to 2^63 - 1 would
        // be refused on the way back.
        layer.id = juce::jlimit (int64Min, (juce::int64) 9223372036854774784LL, random.nextInt64());
        // Eighths from 0 to 1 are exact in binary, so writing them as decimals and reading them
        // again can't change them.
        layer.opacity = random.nextInt (9) / 8.0;
        layer.visible = random.nextBool();

        if (random.nextBool())
            layer.fit = (Fit) random.nextInt (3);

        if (random.nextBool())
            layer.size = size();

        // At most four tags of at most five characters, within the limits of 4 and 8 that the
        // field sets.
        for (int i = random.nextInt (5); --i >= 0;)
            layer.tags.push_back (text());

        // Each row is made from a count of 0 to 2 and one value to repeat. The parentheses matter:
        // braces would make a list of those two numbers instead.
        for (int i = random.nextInt (3); --i >= 0;)
            layer.grid.push_back (std::vector<int> ((size_t) random.nextInt (3), random.nextInt()));

        // No clamp is needed here, because the schema of a var sets no bounds.
        layer.extra = random.nextBool() ? juce::var (text()) : juce::var (random.nextInt64());

        if (random.nextBool())
            layer.größe = text();

        const auto sent = toCompactJson (toVar (layer));
        SCOPED_TRACE (sent);
        // Compared as text, so the members must also come back in the same order, which the field
        // list fixes.
        EXPECT_EQ (roundTrip<Layer> (sent), sent.toStdString());
    }
}

//==============================================================================
namespace
{
    struct Rename
    {
        juce::String to;
        std::optional<juce::int64> revision;

        static void fields (Fields<Rename>& f)
        {
            f ("to", &Rename::to, "The new name", schemas::string (1, 16));
            f ("revision", &Rename::revision);
        }
    };

    struct Renamed
    {
        // Unlike Rename, every member is required, so the handler has to give a revision even when
        // the caller sent none.
        juce::String name;
        juce::int64 revision = 0;
        Fit fit = Fit::cover;

        static void fields (Fields<Renamed>& f)
        {
            f ("name", &Renamed::name);
            f ("revision", &Renamed::revision);
            f ("fit", &Renamed::fit);
        }
    };

    class TypedTools : public ProtocolTest
    {
    protected:
        // The session is open before the tool is added. The tests still list and call it, so tools
        // are looked up at the time of each request.
        TypedTools() : session (openSession())
        {
            registry.add (typedTool ("rename", "Renames the layer", [this] (const Rename& in, Context&)
            {
                // Counts the calls that got past validation; the tests use it to tell a refusal
                // before the handler from one after it.
                ++handlerRuns;
                // A rename to "unnamed" answers with a Fit value that has no name, which gives the
                // tests a result the output schema can't accept.
                return Renamed { in.to, in.revision.value_or (-1), in.to == "unnamed" ? (Fit) 7 : Fit::cover };
            }));
        }

        /** The result of a tools/call on the fixture's session as compact JSON, or its error
            as "code message". */
        std::string called (const juce::String& name, const juce::var& arguments)
        {
            const auto answer = send (sessionPost (session, rpc (1, "tools/call", object ({ { "name", name }, { "arguments", arguments } }))));
            const auto& error = answer.body["error"];

            // A successful answer has no error member, and reading a missing member gives a void
            // var.
            if (! error.isVoid())
                return error["code"].toString().toStdString() + " " + error["message"].toString().toStdString();

            return jsonText (answer.body["result"]);
        }

        /** A member of the tool's entry in tools/list, as compact JSON. */
        std::string listed (const juce::String& name, const char* member)
        {
            const auto answer = send (sessionPost (session, rpc (2, "tools/list", object ({}))));

            for (const auto& tool : *answer.body["result"]["tools"].getArray())
                if (tool["name"] == name)
                    return jsonText (tool[member]);

            // Plain words in place of JSON, so a failed comparison shows that the tool was missing
            // and not that its member was empty.
            return "not listed";
        }

        const juce::String session;
        int handlerRuns = 0;
    };
}

TEST_F (TypedTools, ClientsListTheSchemasTheStructsMake)
{
    // The optional revision is listed as a property but not under `required`; in the output schema
    // below, the same field is required because Renamed holds a plain int64.
    EXPECT_EQ (listed ("rename", "inputSchema"),
               R"({"type": "object", "properties": {"to": {"type": "string", "minLength": 1, "maxLength": 16, "description": "The new name"}, )"
               R"("revision": {"type": "integer", "minimum": -9223372036854775808, "maximum": 9223372036854774784}}, "required": ["to"], "additionalProperties": false})");
    EXPECT_EQ (listed ("rename", "outputSchema"),
               R"({"type": "object", "properties": {"name": {"type": "string"}, )"
               R"("revision": {"type": "integer", "minimum": -9223372036854775808, "maximum": 9223372036854774784}, )"
               R"("fit": {"type": "string", "enum": ["contain", "cover", "stretch"]}}, "required": ["name", "revision", "fit"], "additionalProperties": false})");
    // The expected text has quotes of its own, since listed() gives the member as JSON.
    EXPECT_EQ (listed ("rename", "description"), R"("Renames the layer")");
}

TEST_F (TypedTools, ACallRunsOnTheParsedStructAndAnswersWithItsResult)
{
    EXPECT_EQ (called ("rename", json (R"({"to": "caf\u00e9", "revision": 9007199254740993})")),
               R"({"content": [{"type": "text", "text": "{\r\n  \"name\": \"caf\\u00e9\",\r\n  \"revision\": 9007199254740993,\r\n  \"fit\": \"cover\"\r\n}"}], )"
               R"("structuredContent": {"name": "caf\u00e9", "revision": 9007199254740993, "fit": "cover"}, "isError": false})");
    // Without a revision the optional is empty, and the handler's value_or (-1) shows in the
    // answer.
    EXPECT_EQ (called ("rename", json (R"({"to": "b"})")),
               R"({"content": [{"type": "text", "text": "{\r\n  \"name\": \"b\",\r\n  \"revision\": -1,\r\n  \"fit\": \"cover\"\r\n}"}], )"
               R"("structuredContent": {"name": "b", "revision": -1, "fit": "cover"}, "isError": false})");
    EXPECT_EQ (handlerRuns, 2);
}

TEST_F (TypedTools, InvalidArgumentsAreRefusedBeforeTheHandlerRuns)
{
    // A missing or an unknown member is reported at the object that should or does hold it, hence
    // the path $; a wrong value is reported at its own path. "seventeen letters" has 17
    // characters, one more than `to` allows.
    const struct { const char* name; const char* arguments; const char* refusal; } cases[] = {
        { "a missing member", "{}", "-32602 $: missing to" },
        { "a member of another type", R"({"to": 1})", "-32602 $.to: expected string" },
        { "text too long", R"({"to": "seventeen letters"})", "-32602 $.to: string length outside permitted range" },
        { "an unknown member", R"({"to": "a", "mode": 1})", "-32602 $: unknown property mode" },
        { "a revision of 2^63", R"({"to": "a", "revision": 9.223372036854775808e18})", "-32602 $.revision: number outside permitted range" },
        { "a revision of 2^63 - 1, which validation reads as 2^63", R"({"to": "a", "revision": 9223372036854775807})",
          "-32602 $.revision: number outside permitted range" },
        { "a fractional revision", R"({"to": "a", "revision": 0.5})", "-32602 $.revision: expected integer" },
        { "null for an optional member", R"({"to": "a", "revision": null})", "-32602 $.revision: expected integer" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (called ("rename", parseBounded (c.arguments)), c.refusal);
    }

    // Checked once after all the cases: a single call that slipped through would make the count
    // non-zero.
    EXPECT_EQ (handlerRuns, 0);
}

TEST_F (TypedTools, AResultThatItsSchemaRefusesIsTheProvidersFault)
{
    // The deadline never expires, so the error below can't be a timeout.
    Context context { cancelled, std::numeric_limits<double>::infinity() };

    // The registry is called directly, so outcomeOf() sees the error as it is thrown. The code is
    // -32603 and not the -32602 of bad arguments, because the caller sent nothing wrong.
    EXPECT_EQ (outcomeOf ([&] { registry.callTool ("rename", json (R"({"to": "unnamed"})"), context); }),
               "-32603 Provider returned an invalid result");
    // The handler did run: its result was refused afterwards, so whatever it had done by then
    // stays done.
    EXPECT_EQ (handlerRuns, 1);
}

TEST_F (TypedTools, HandlersMayReturnContentAnyObjectOrNothing)
{
    // A handler may leave out the Context. Its return type decides the output schema: none for a
    // ToolResult, the open object schema for a var, and an object without members for void.
    registry.add (typedTool ("describe", "d", [] (const Size& in) { return ToolResult { { Content::text (juce::String (in.width)) }, {}, false, {} }; }));
    registry.add (typedTool ("echo size", "d", [] (const Size& in, Context&) { return object ({ { "area", in.width * in.height } }); }));
    registry.add (typedTool ("apply", "d", [this] (const Size&) { ++handlerRuns; }));

    const auto size = json (R"({"width": 3, "height": 4})");
    EXPECT_EQ (called ("describe", size), R"({"content": [{"type": "text", "text": "3"}], "isError": false})");
    EXPECT_EQ (called ("echo size", size), R"({"content": [{"type": "text", "text": "{\r\n  \"area\": 12\r\n}"}], "structuredContent": {"area": 12}, "isError": false})");
    // A handler that returns nothing still answers with an empty object, which is what its output
    // schema asks for.
    EXPECT_EQ (called ("apply", size), R"({"content": [{"type": "text", "text": "{\r\n}"}], "structuredContent": {}, "isError": false})");
    EXPECT_EQ (handlerRuns, 1);

    EXPECT_EQ (jsonText (registry.find ("describe").outputSchema), "null");
    EXPECT_EQ (jsonText (registry.find ("echo size").outputSchema), jsonText (openObjectSchema()));
    EXPECT_EQ (jsonText (registry.find ("apply").outputSchema), R"({"type": "object", "properties": {}, "required": [], "additionalProperties": false})");
}

TEST_F (TypedTools, ATypedToolIsAnOrdinaryOperation)
{
    auto tool = typedTool ("guarded", "d", [] (const Size& in) { return in; });
    // typedTool() gives an ordinary Operation, so the members it doesn't set can be filled in
    // before the tool is registered.
    tool.requiredCapabilities = Capability::edit;
    registry.add (tool);

    auto request = sessionPost (openSession (reader.token),
                                rpc (1, "tools/call", object ({ { "name", "guarded" }, { "arguments", json (R"({"width": 1, "height": 1})") } })));
    // The session was opened with the reader's token, so the request on it must carry the same
    // one.
    request.authorization = "Bearer " + reader.token;
    // The refusal comes as a failed tool result and not as a protocol error, so this test reads
    // `result` and not `error`.
    EXPECT_EQ (jsonText (send (request).body["result"]),
               R"({"content": [{"type": "text", "text": "Access profile does not permit this operation"}], "isError": true})");
    // The same arguments succeed on the fixture's own session, so the refusal above came from the
    // reader's profile and not from the call.
    EXPECT_EQ (called ("guarded", json (R"({"width": 1, "height": 1})")),
               R"({"content": [{"type": "text", "text": "{\r\n  \"width\": 1,\r\n  \"height\": 1\r\n}"}], )"
               R"("structuredContent": {"width": 1, "height": 1}, "isError": false})");
}
