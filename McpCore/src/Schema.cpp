// Tool schemas: the builders the host writes them with, the dialect check run once at
// registration, and the validation of every call's arguments and result.

#include <McpCore.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <set>

namespace varnock::mcp
{

namespace
{
    /** Schemas nest through `properties` and `items` at most this many levels below the top. */
    constexpr int schemaDepthLimit = 24;

    constexpr int stringSchemaMaxLength = 16384;

    /** The keyword names as identifiers, made on first use so that schemas built during
        another file's static initialisation still find them. */
    struct Keywords
    {
        const juce::Identifier type { "type" }, properties { "properties" }, required { "required" },
            additionalProperties { "additionalProperties" }, items { "items" }, enumeration { "enum" },
            minimum { "minimum" }, maximum { "maximum" }, minLength { "minLength" }, maxLength { "maxLength" },
            minItems { "minItems" }, maxItems { "maxItems" };
    };

    const Keywords& keys()
    {
        static const Keywords keywords;
        return keywords;
    }

    bool isObject (const juce::var& value)
    {
        return value.getDynamicObject() != nullptr;
    }

    bool isSchemaKeyword (const juce::String& name)
    {
        static const std::set<juce::String> keywords {
            "type", "properties", "required", "additionalProperties", "items", "enum",
            "minimum", "maximum", "minLength", "maxLength", "minItems", "maxItems",
            "description", "title", "default"
        };

        return keywords.count (name) > 0;
    }

    /** The member of an object with this name; a linear scan that compares text, so looking a
        name up never adds it to JUCE's pool of identifiers. */
    const juce::NamedValueSet::NamedValue* findMember (const juce::NamedValueSet& members, const juce::String& name)
    {
        for (const auto& member : members)
            if (member.name == juce::StringRef (name))
                return &member;

        return nullptr;
    }

    bool isTypeName (const juce::String& type)
    {
        for (auto* name : { "object", "array", "string", "number", "integer", "boolean", "null" })
            if (type == name)
                return true;

        return false;
    }

    //==============================================================================
    /** The keywords that bound a value of the type, lower then upper; null for types without
        bounds. */
    std::pair<const juce::Identifier*, const juce::Identifier*> boundsOf (const juce::String& type)
    {
        const auto& names = keys();

        if (type == "number" || type == "integer")
            return { &names.minimum, &names.maximum };

        if (type == "string")
            return { &names.minLength, &names.maxLength };

        if (type == "array")
            return { &names.minItems, &names.maxItems };

        return { nullptr, nullptr };
    }

    bool isNumeric (const juce::var& value)
    {
        return value.isInt() || value.isInt64() || value.isDouble();
    }

    /** Validation reads numeric bounds as double and length and size bounds as int, so they
        must be numbers that survive that: finite, and for int within its range (converting a
        double beyond it is undefined). */
    bool isReadableBound (const juce::String& type, const juce::var& bound)
    {
        if (! isNumeric (bound))
            return false;

        const auto v = (double) bound;

        if (type == "number" || type == "integer")
            return std::isfinite (v);

        return v >= INT_MIN && v <= INT_MAX;
    }

    /** Bounds of other types are never read, so they are left alone like any keyword that
        does not belong to the declared type. */
    void checkBounds (const juce::NamedValueSet& keywords, const juce::String& type)
    {
        const auto [lower, upper] = boundsOf (type);

        for (const auto* keyword : { lower, upper })
        {
            const auto* bound = keyword != nullptr ? keywords.getVarPointer (*keyword) : nullptr;

            if (bound != nullptr && ! isReadableBound (type, *bound))
                throw Error (-32603, "Invalid schema keyword value: " + keyword->toString(), {});
        }
    }

    //==============================================================================
    void checkObjectSchema (const juce::var& schema, int depth)
    {
        const auto& properties = schema[keys().properties];
        const auto& required = schema[keys().required];

        if (! isObject (properties) || ! required.isArray() || ! schema[keys().additionalProperties].isBool())
            throw Error (-32603, "Object schemas must declare properties, required, and additionalProperties", {});

        for (const auto& property : properties.getDynamicObject()->getProperties())
            checkSchema (property.value, depth + 1);

        for (const auto& name : *required.getArray())
            if (! name.isString() || findMember (properties.getDynamicObject()->getProperties(), name.toString()) == nullptr)
                throw Error (-32603, "Invalid required property", {});
    }

    //==============================================================================
    /** Throws the one kind of validation error: the value's path and what is wrong with it. */
    [[noreturn]] void reject (const juce::String& path, const juce::String& problem)
    {
        throw Error (-32602, path + ": " + problem, {});
    }

    /** Paths are built with one allocation each, the only ones validation makes on success:
        appending to an empty String would share the appended text instead of filling the
        preallocated block, so the path goes in through appendCharPointer. */
    juce::String memberPath (const juce::String& path, const juce::Identifier& name)
    {
        const auto& text = name.toString();
        juce::String result;
        result.preallocateBytes (path.getNumBytesAsUTF8() + 1 + text.getNumBytesAsUTF8());
        result.appendCharPointer (path.getCharPointer());
        result << ".";
        result.appendCharPointer (text.getCharPointer());
        return result;
    }

    juce::String elementPath (const juce::String& path, int index)
    {
        juce::String result;
        result.preallocateBytes (path.getNumBytesAsUTF8() + 13);
        result.appendCharPointer (path.getCharPointer());
        result << "[" << index << "]";
        return result;
    }

    /** Byte comparison of a type name: validation's hot path, where String::compare's
        code-point decoding shows. */
    bool isText (const juce::String& text, const char* ascii)
    {
        return std::strcmp (text.toRawUTF8(), ascii) == 0;
    }

    bool isWholeNumber (const juce::var& value)
    {
        const auto v = (double) value;
        return v == std::floor (v);
    }

    /** The type test. Only the object and array tests look inside the value (each a
        dynamic_cast), so a schema's type is compared before the value is examined. */
    bool hasType (const juce::String& type, const juce::var& value)
    {
        if (isText (type, "object"))  return isObject (value);
        if (isText (type, "array"))   return value.isArray();
        if (isText (type, "string"))  return value.isString();
        if (isText (type, "boolean")) return value.isBool();
        if (isText (type, "number"))  return isNumeric (value);
        if (isText (type, "integer")) return isNumeric (value) && isWholeNumber (value);
        if (isText (type, "null"))    return value.isVoid() || value.isUndefined();

        return false;
    }

    /** True when the schema has the keyword and `beyond` holds between the value and the bound. */
    template <typename Number, typename Comparison>
    bool breaksBound (const juce::NamedValueSet& keywords, const juce::Identifier& keyword, Number value, Comparison beyond)
    {
        const auto* bound = keywords.getVarPointer (keyword);
        return bound != nullptr && beyond (value, static_cast<Number> (*bound));
    }

    template <typename Number>
    bool outsideRange (const juce::NamedValueSet& keywords, const juce::Identifier& lower, const juce::Identifier& upper, Number n)
    {
        return breaksBound (keywords, lower, n, std::less<Number>())
            || breaksBound (keywords, upper, n, std::greater<Number>());
    }

    void checkNumber (const juce::NamedValueSet& keywords, double v, const juce::String& path)
    {
        if (! (std::abs (v) <= std::numeric_limits<double>::max())
            || outsideRange (keywords, keys().minimum, keys().maximum, v))
            reject (path, "number outside permitted range");
    }

    void checkEnumeration (const juce::NamedValueSet& keywords, const juce::var& value, const juce::String& path)
    {
        const auto* enumeration = keywords.getVarPointer (keys().enumeration);
        const auto* allowed = enumeration != nullptr ? enumeration->getArray() : nullptr;

        if (allowed == nullptr)
            return;

        for (const auto& candidate : *allowed)
            if (value == candidate)
                return;

        reject (path, "unsupported value");
    }

    void checkArray (const juce::NamedValueSet& keywords, const juce::Array<juce::var>& elements, const juce::String& path, int depth)
    {
        if (outsideRange (keywords, keys().minItems, keys().maxItems, elements.size()))
            reject (path, "array size outside permitted range");

        const auto& items = keywords[keys().items];

        for (int i = 0; i < elements.size(); ++i)
            validate (items, elements.getReference (i), elementPath (path, i), depth + 1);
    }

    void checkMembers (const juce::NamedValueSet& keywords, const juce::NamedValueSet& members, const juce::String& path, int depth)
    {
        auto* declared = keywords[keys().properties].getDynamicObject();

        if (declared == nullptr)
            throw Error (-32603, "Invalid operation schema", {});

        if (const auto* required = keywords[keys().required].getArray())
            for (const auto& name : *required)
                if (findMember (members, name.toString()) == nullptr)
                    reject (path, "missing " + name.toString());

        const auto& properties = declared->getProperties();
        const auto closed = ! (bool) keywords[keys().additionalProperties];

        for (const auto& member : members)
        {
            if (const auto* memberSchema = properties.getVarPointer (member.name))
                validate (*memberSchema, member.value, memberPath (path, member.name), depth + 1);
            else if (closed)
                reject (path, "unknown property " + member.name.toString());
        }
    }
}

//==============================================================================
juce::var schema (const juce::var& properties, const juce::var& required)
{
    return object ({ { keys().type, "object" },
                     { keys().properties, properties },
                     { keys().required, required },
                     { keys().additionalProperties, false } });
}

juce::var stringSchema()
{
    return object ({ { keys().type, "string" }, { keys().maxLength, stringSchemaMaxLength } });
}

juce::var integerSchema (int minimum, int maximum)
{
    return object ({ { keys().type, "integer" }, { keys().minimum, minimum }, { keys().maximum, maximum } });
}

juce::var anySchema()
{
    return object ({});
}

juce::var openObjectSchema()
{
    auto result = schema (object ({}), array ({}));
    result.getDynamicObject()->setProperty (keys().additionalProperties, true);
    return result;
}

//==============================================================================
void checkSchema (const juce::var& schema, int depth)
{
    if (depth > schemaDepthLimit || ! isObject (schema))
        throw Error (-32603, "Invalid operation schema", {});

    const auto& members = schema.getDynamicObject()->getProperties();

    if (members.isEmpty())
        return;

    for (const auto& member : members)
        if (! isSchemaKeyword (member.name.toString()))
            throw Error (-32603, "Unsupported schema keyword: " + member.name.toString(), {});

    const auto type = schema[keys().type].toString();

    if (! isTypeName (type))
        throw Error (-32603, "A schema must declare a supported type", {});

    checkBounds (members, type);

    if (type == "object")
        checkObjectSchema (schema, depth);
    else if (type == "array")
        checkSchema (schema[keys().items], depth + 1);
}

void validate (const juce::var& schema, const juce::var& value, const juce::String& path, int depth)
{
    if (depth > schemaDepthLimit)
        throw Error (-32602, "Arguments exceed nesting limit", {});

    auto* schemaObject = schema.getDynamicObject();

    if (schemaObject == nullptr)
        throw Error (-32603, "Invalid operation schema", {});

    const auto& keywords = schemaObject->getProperties();

    if (keywords.isEmpty())
        return;

    const auto type = keywords[keys().type].toString();

    if (! hasType (type, value))
        reject (path, "expected " + type);

    if (isNumeric (value))
        checkNumber (keywords, (double) value, path);

    checkEnumeration (keywords, value, path);

    if (value.isString())
        if (outsideRange (keywords, keys().minLength, keys().maxLength, value.toString().length()))
            reject (path, "string length outside permitted range");

    if (value.isArray())
        checkArray (keywords, *value.getArray(), path, depth);

    if (isText (type, "object"))
        checkMembers (keywords, value.getDynamicObject()->getProperties(), path, depth);
}

} // namespace varnock::mcp
