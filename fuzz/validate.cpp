// Fuzz target for validate: client values, parsed with parseBounded, against a fixed set of
// schemas that passed checkSchema, and the same values taken as schemas. Properties:
//   1. every schema of the set passes checkSchema;
//   2. validate returns or throws Error -32602 with a message that starts with the root path
//      "$" (never a host fault, never another exception), whatever the value;
//   3. validating the same value twice gives the same outcome;
//   4. the value taken as a schema passes checkSchema or is refused with -32603; when it
//      passes, validating a few plain values and the value itself against it keeps to 2.

#include <McpCore.h>

#include <cstdlib>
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

            if (e.code != -32602 || ! message.startsWith ("$"))
                std::abort();

            return message;
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    static const auto schemas = makeSchemas();
    juce::var value;

    try
    {
        value = parseBounded (juce::String::fromUTF8 (reinterpret_cast<const char*> (data), (int) size));
    }
    catch (const Error&)
    {
        return 0;
    }

    for (const auto& schemaValue : schemas)
        if (outcome (schemaValue, value) != outcome (schemaValue, value))
            std::abort();

    try
    {
        checkSchema (value, 0);
    }
    catch (const Error& e)
    {
        if (e.code != -32603)
            std::abort();

        return 0;
    }

    static const auto samples = makeSamples();

    for (const auto& sample : samples)
        outcome (value, sample);

    outcome (value, value);
    return 0;
}
