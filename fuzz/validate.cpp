// Fuzz target for validate: client values, parsed with parseBounded, against a fixed set of
// schemas that passed checkSchema, in the dialect and in JSON Schema 2020-12, and the same
// values taken as schemas of either. The invariant: a schema that checkSchema accepts never
// makes validate crash, loop or throw anything but Error -32602, whatever the parsed value.
// Properties:
//   1. every schema of the set passes checkSchema;
//   2. validate returns or throws Error -32602 with a message that starts with the root path
//      "$" (never a host fault, never another exception), whatever the value; for a 2020-12
//      schema also "Arguments exceed nesting limit", where recursion through $ref goes deeper
//      than evaluation may;
//   3. validating the same value twice gives the same outcome;
//   4. the value taken as a schema passes checkSchema or is refused with -32603; when it
//      passes, validating a few plain values and the value itself against it keeps to 2;
//   5. the same for an object value given "$schema" of 2020-12, which makes every member a
//      2020-12 keyword.

#include <McpCore.h>

#include <cstdlib>
#include <string_view>
#include <vector>

using namespace varnock::mcp;

namespace
{
    juce::var typeOnly (const char* type)
    {
        return object ({ { "type", type } });
    }

    juce::var arrayOf (const juce::var& items)
    {
        return object ({ { "type", "array" }, { "items", items } });
    }

    /** Arrays whose items chain ends in an object whose member sits at the deepest level a
        schema may have (24 below the top). */
    juce::var deepestArraySchema()
    {
        auto result = schema (object ({ { "leaf", typeOnly ("null") } }), array ({}));

        for (int level = 0; level < 23; ++level)
            result = arrayOf (result);

        return result;
    }

    const char* const metaSchema = "https://json-schema.org/draft/2020-12/schema";

    /** 2020-12 schemas over the keyword families: references and recursion, unevaluated*,
        patterns, exact numbers and the applicators. */
    std::vector<juce::var> modernSchemas()
    {
        const char* const texts[] = {
            R"({"type": "object", "$defs": {"address": {"$anchor": "addressDef", "type": "object",
                "properties": {"street": {"type": "string"}, "city": {"type": "string"}}}},
                "properties": {"name": {"type": "string"}, "address": {"$ref": "#/$defs/address"},
                "contactMethod": {"type": "string", "enum": ["phone", "email"]}, "phone": {"type": "string"},
                "email": {"type": "string"}}, "allOf": [{"anyOf": [{"required": ["phone"]}, {"required": ["email"]}]}],
                "if": {"properties": {"contactMethod": {"const": "phone"}}, "required": ["contactMethod"]},
                "then": {"required": ["phone"]}, "else": {"required": ["email"]}, "additionalProperties": false})",
            R"({"$defs": {"node": {"type": ["object", "array", "string", "number", "boolean", "null"],
                "properties": {"kids": {"type": "array", "items": {"$ref": "#/$defs/node"}, "uniqueItems": true}},
                "patternProperties": {"^x-[a-z]+$": {"type": "string", "pattern": "^(a|b)*c$"}},
                "prefixItems": [{"$ref": "#"}], "contains": {"multipleOf": 0.5}, "maxContains": 3,
                "unevaluatedItems": {"$ref": "#/$defs/node"}, "unevaluatedProperties": {"maxLength": 3}}},
                "$ref": "#/$defs/node"})",
            R"({"oneOf": [{"type": "integer", "minimum": -9007199254740993, "exclusiveMaximum": 9223372036854775807},
                {"type": "number", "multipleOf": 3}, {"const": {"a": [1, 2.0]}}, {"not": {"enum": [null, true, "x"]}}],
                "propertyNames": {"pattern": "^[a-z]{1,8}$"}, "dependentRequired": {"a": ["b"]},
                "dependentSchemas": {"b": {"minProperties": 2, "unevaluatedProperties": false, "properties": {"a": true}}}})",
            R"({"$id": "https://example.com/root.json", "$defs": {"item": {"$id": "item.json",
                "anyOf": [{"$ref": "#/$defs/inner"}, {"$ref": "https://example.com/root.json"}],
                "$defs": {"inner": {"type": "string", "minLength": 1}}}},
                "items": {"$ref": "item.json"}, "minItems": 0, "maxItems": 64})",
        };

        std::vector<juce::var> schemas;

        for (const auto* text : texts)
        {
            auto schemaValue = juce::JSON::parse (text);
            schemaValue.getDynamicObject()->setProperty ("$schema", metaSchema);
            schemas.push_back (schemaValue);
        }

        return schemas;
    }

    std::vector<juce::var> makeSchemas()
    {
        const auto entry = schema (object ({ { "id", integerSchema (0, 1000000) },
                                             { "label", stringSchema() },
                                             { "enabled", typeOnly ("boolean") } }),
                                   array ({ "id" }));

        std::vector<juce::var> schemas {
            anySchema(),
            openObjectSchema(),
            schema (object ({ { "name", stringSchema() },
                              { "count", integerSchema (-5, 5) },
                              { "ratio", object ({ { "type", "number" }, { "minimum", -1.5 }, { "maximum", 1.5 } }) },
                              { "mode", object ({ { "type", "string" }, { "enum", array ({ "read", "write", 1 }) } }) },
                              { "tags", object ({ { "type", "array" }, { "items", stringSchema() },
                                                  { "minItems", 1 }, { "maxItems", 3 } }) },
                              { "entries", arrayOf (entry) },
                              { "extra", anySchema() },
                              { "nothing", typeOnly ("null") },
                              { "short", object ({ { "type", "string" }, { "minLength", 2 }, { "maxLength", 4 } }) },
                              { "options", openObjectSchema() } }),
                    array ({ "name", "count" })),
            arrayOf (typeOnly ("number")),
            arrayOf (typeOnly ("integer")),
            arrayOf (object ({ { "type", "string" }, { "enum", array ({}) } })),
            deepestArraySchema(),
        };

        for (const auto& modern : modernSchemas())
            schemas.push_back (modern);

        for (const auto& candidate : schemas)
            checkSchema (candidate, 0);

        return schemas;
    }

    /** Values of every type, with lengths and sizes for the bounds of a fuzzed schema to judge. */
    std::vector<juce::var> makeSamples()
    {
        return { juce::var(), true, 0, -7, 2.5, (juce::int64) 10000000000, "", "text",
                 array ({}), array ({ 1, "a", juce::var() }), object ({}), object ({ { "a", 1 } }) };
    }

    /** "ok", or the message of a -32602 error that names a path; aborts on anything else. */
    juce::String outcome (const juce::var& schemaValue, const juce::var& value)
    {
        try
        {
            validate (schemaValue, value, "$", 0);
            return "ok";
        }
        catch (const Error& e)
        {
            const juce::String message (e.what());

            if (e.code != -32602 || ! (message.startsWith ("$") || message == "Arguments exceed nesting limit"))
                std::abort();

            return message;
        }
    }

    /** Property 4 for a candidate schema: refused with -32603, or safe to validate against. */
    void checkAsSchema (const juce::var& candidate, const juce::var& value)
    {
        try
        {
            checkSchema (candidate, 0);
        }
        catch (const Error& e)
        {
            if (e.code != -32603)
                std::abort();

            return;
        }

        static const auto samples = makeSamples();

        for (const auto& sample : samples)
            outcome (candidate, sample);

        outcome (candidate, value);
    }

    /** A copy of an object value that declares 2020-12, or void for any other value. */
    juce::var asModernSchema (const juce::var& value)
    {
        auto* members = value.isArray() ? nullptr : value.getDynamicObject();

        if (members == nullptr)
            return {};

        juce::var copy (members->clone().get());
        copy.getDynamicObject()->setProperty ("$schema", metaSchema);
        return copy;
    }
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    static const auto schemas = makeSchemas();
    const std::string_view bytes (reinterpret_cast<const char*> (data), size);
    juce::var value;

    if (! isWellFormedUtf8 (bytes))
        return 0;

    try
    {
        value = parseBounded (juce::String::fromUTF8 (bytes.data(), (int) bytes.size()));
    }
    catch (const Error&)
    {
        return 0;
    }

    for (const auto& schemaValue : schemas)
        if (outcome (schemaValue, value) != outcome (schemaValue, value))
            std::abort();

    checkAsSchema (value, value);

    if (const auto modern = asModernSchema (value); ! modern.isVoid())
        checkAsSchema (modern, value);

    return 0;
}
