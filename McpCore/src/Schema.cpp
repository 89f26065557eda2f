// Tool schemas: the builders the host writes them with, the dialect check run once at
// registration, and the validation of every call's arguments and result.

#include <McpCore.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <typeinfo>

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

    /** The value's DynamicObject, or null. JSON parsing and the schema builders make exactly
        this class, which a comparison of type identities recognises at a fraction of the cost
        of a dynamic_cast: validation asks this of every schema and object it meets. */
    juce::DynamicObject* objectOf (const juce::var& value)
    {
        auto* held = value.getObject();

        if (held != nullptr && typeid (*held) == typeid (juce::DynamicObject))
            return static_cast<juce::DynamicObject*> (held);

        return value.getDynamicObject();
    }

    bool isObject (const juce::var& value)
    {
        return objectOf (value) != nullptr;
    }

    [[noreturn]] void rejectSchema()
    {
        throw Error (codes::internalError, "Invalid operation schema", {});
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

    /** Byte comparison of UTF-8 texts. Most comparisons on validation's hot path differ in
        their first bytes, which are compared without a call. */
    bool sameText (const char* a, const char* b)
    {
        return a[0] == b[0] && std::strcmp (a, b) == 0;
    }

    /** The member of an object with this name; a scan that compares text, so looking a name
        up never adds it to JUCE's pool of identifiers. */
    const juce::NamedValueSet::NamedValue* findMember (const juce::NamedValueSet& members, const juce::String& name)
    {
        const auto* text = name.getCharPointer().getAddress();

        for (const auto& member : members)
            if (sameText (member.name.getCharPointer().getAddress(), text))
                return &member;

        return nullptr;
    }

    enum class SchemaType { object, array, string, number, integer, boolean, null, unsupported };

    /** The type a schema declares, told apart by its first letter before one comparison. */
    SchemaType schemaType (const juce::String& name)
    {
        const auto* text = name.getCharPointer().getAddress();
        const auto named = [text] (const char* typeName, SchemaType type)
        {
            return std::strcmp (text, typeName) == 0 ? type : SchemaType::unsupported;
        };

        switch (text[0])
        {
            case 'o': return named ("object", SchemaType::object);
            case 'a': return named ("array", SchemaType::array);
            case 's': return named ("string", SchemaType::string);
            case 'i': return named ("integer", SchemaType::integer);
            case 'b': return named ("boolean", SchemaType::boolean);
            case 'n': return text[1] == 'u' && text[2] == 'l' ? named ("null", SchemaType::null)
                                                               : named ("number", SchemaType::number);
            default:  return SchemaType::unsupported;
        }
    }

    //==============================================================================
    /** The keywords that bound a value of the type, lower then upper; null for types without
        bounds. */
    std::pair<const juce::Identifier*, const juce::Identifier*> boundsOf (SchemaType type, const Keywords& names)
    {
        switch (type)
        {
            case SchemaType::number:
            case SchemaType::integer: return { &names.minimum, &names.maximum };
            case SchemaType::string:  return { &names.minLength, &names.maxLength };
            case SchemaType::array:   return { &names.minItems, &names.maxItems };
            default:                  return { nullptr, nullptr };
        }
    }

    bool isNumeric (const juce::var& value)
    {
        return value.isInt() || value.isInt64() || value.isDouble();
    }

    /** Validation reads numeric bounds as double and length and size bounds as int, so they
        must be numbers that survive that: finite, and for int within its range (converting a
        double beyond it is undefined). */
    bool isReadableBound (SchemaType type, const juce::var& bound)
    {
        if (! isNumeric (bound))
            return false;

        const auto v = (double) bound;

        if (type == SchemaType::number || type == SchemaType::integer)
            return std::isfinite (v);

        return v >= INT_MIN && v <= INT_MAX;
    }

    /** Bounds of other types are never read, so they are left alone like any keyword that
        does not belong to the declared type. */
    void checkBounds (const juce::NamedValueSet& keywords, SchemaType type)
    {
        const auto [lower, upper] = boundsOf (type, keys());

        for (const auto* keyword : { lower, upper })
        {
            const auto* bound = keyword != nullptr ? keywords.getVarPointer (*keyword) : nullptr;

            if (bound != nullptr && ! isReadableBound (type, *bound))
                throw Error (codes::internalError, "Invalid schema keyword value: " + keyword->toString(), {});
        }
    }

    void checkObjectSchema (const juce::var& schema, int depth)
    {
        const auto& properties = schema[keys().properties];
        const auto& required = schema[keys().required];

        if (! isObject (properties) || ! required.isArray() || ! schema[keys().additionalProperties].isBool())
            throw Error (codes::internalError, "Object schemas must declare properties, required, and additionalProperties", {});

        for (const auto& property : properties.getDynamicObject()->getProperties())
            checkSchema (property.value, depth + 1);

        for (const auto& name : *required.getArray())
            if (! name.isString() || findMember (properties.getDynamicObject()->getProperties(), name.toString()) == nullptr)
                throw Error (codes::internalError, "Invalid required property", {});
    }

    //==============================================================================
    /** Where the value being validated sits: a chain of frames on the stack, one per member
        or element descended into. Its text is built only when a violation is reported, so a
        valid value costs no path text at all. */
    class Location
    {
    public:
        explicit Location (const juce::String& rootIn) : root (&rootIn) {}
        Location (const Location& parentIn, const juce::Identifier& memberIn) : parent (&parentIn), member (&memberIn) {}
        Location (const Location& parentIn, int elementIn) : parent (&parentIn), element (elementIn) {}

        juce::String text() const
        {
            if (parent == nullptr)
                return *root;

            if (member != nullptr)
                return parent->text() + "." + member->toString();

            return parent->text() + "[" + juce::String (element) + "]";
        }

    private:
        const Location* parent = nullptr;
        const juce::String* root = nullptr;
        const juce::Identifier* member = nullptr;
        int element = 0;
    };

    /** Throws the one kind of validation error: the value's path and what is wrong with it. */
    [[noreturn]] void reject (const Location& location, const juce::String& problem)
    {
        throw Error (codes::invalidParams, location.text() + ": " + problem, {});
    }

    /** NamedValueSet::getVarPointer written where validation can inline it: schemas have a
        handful of members, and the out-of-line call cost more than the scan. */
    const juce::var* findValue (const juce::NamedValueSet& members, const juce::Identifier& name)
    {
        for (const auto& member : members)
            if (member.name == name)
                return &member.value;

        return nullptr;
    }

    /** One schema object as validation reads it: its type, and only the keywords that apply
        to that type, each looked up once. */
    struct SchemaNode
    {
        SchemaNode (const juce::NamedValueSet& keywords, const Keywords& names)
        {
            const auto* declared = findValue (keywords, names.type);
            typeName = declared != nullptr ? declared->toString() : juce::String();
            type = schemaType (typeName);
            enumeration = findValue (keywords, names.enumeration);

            const auto [lowerName, upperName] = boundsOf (type, names);

            if (lowerName != nullptr)
            {
                lower = findValue (keywords, *lowerName);
                upper = findValue (keywords, *upperName);
            }

            if (type == SchemaType::array)
                items = findValue (keywords, names.items);

            if (type == SchemaType::object)
            {
                properties = findValue (keywords, names.properties);
                required = findValue (keywords, names.required);
                additionalProperties = findValue (keywords, names.additionalProperties);
            }
        }

        juce::String typeName;
        SchemaType type = SchemaType::unsupported;
        const juce::var* enumeration = nullptr;
        const juce::var* lower = nullptr;
        const juce::var* upper = nullptr;
        const juce::var* items = nullptr;
        const juce::var* properties = nullptr;
        const juce::var* required = nullptr;
        const juce::var* additionalProperties = nullptr;
    };

    bool isWholeNumber (const juce::var& value)
    {
        const auto v = (double) value;
        return v == std::floor (v);
    }

    /** The type test. Only the object test looks inside the value. */
    bool hasType (SchemaType type, const juce::var& value)
    {
        switch (type)
        {
            case SchemaType::object:      return isObject (value);
            case SchemaType::array:       return value.isArray();
            case SchemaType::string:      return value.isString();
            case SchemaType::boolean:     return value.isBool();
            case SchemaType::number:      return isNumeric (value);
            case SchemaType::integer:     return isNumeric (value) && isWholeNumber (value);
            case SchemaType::null:        return value.isVoid() || value.isUndefined();
            case SchemaType::unsupported: return false;
        }

        return false;
    }

    /** True when the schema bounds the type and n lies outside the bounds, which are
        inclusive and read as the type of n. */
    template <typename Number>
    bool outsideBounds (const SchemaNode& node, Number n)
    {
        return (node.lower != nullptr && n < static_cast<Number> (*node.lower))
            || (node.upper != nullptr && n > static_cast<Number> (*node.upper));
    }

    void checkNumber (const SchemaNode& node, double v, const Location& location)
    {
        if (! (std::abs (v) <= std::numeric_limits<double>::max()) || outsideBounds (node, v))
            reject (location, "number outside permitted range");
    }

    void checkEnumeration (const SchemaNode& node, const juce::var& value, const Location& location)
    {
        const auto* allowed = node.enumeration != nullptr ? node.enumeration->getArray() : nullptr;

        if (allowed == nullptr)
            return;

        for (const auto& candidate : *allowed)
            if (value == candidate)
                return;

        reject (location, "unsupported value");
    }

    /** Counts the characters only when the schema bounds them: counting walks the whole text. */
    void checkLength (const SchemaNode& node, const juce::var& value, const Location& location)
    {
        if ((node.lower != nullptr || node.upper != nullptr) && outsideBounds (node, value.toString().length()))
            reject (location, "string length outside permitted range");
    }

    /** One walk over a schema and a value together, which stops at the first violation; the
        keyword names are fetched once for the whole walk. */
    class Validation
    {
    public:
        void check (const juce::var& schema, const juce::var& value, const Location& location, int depth) const
        {
            if (depth > schemaDepthLimit)
                throw Error (codes::invalidParams, "Arguments exceed nesting limit", {});

            auto* schemaObject = objectOf (schema);

            if (schemaObject == nullptr)
                rejectSchema();

            const auto& keywords = schemaObject->getProperties();

            if (keywords.isEmpty())
                return;

            const SchemaNode node (keywords, names);

            if (! hasType (node.type, value))
                reject (location, "expected " + node.typeName);

            if (node.type == SchemaType::number || node.type == SchemaType::integer)
                checkNumber (node, (double) value, location);

            checkEnumeration (node, value, location);

            if (node.type == SchemaType::string)
                checkLength (node, value, location);
            else if (node.type == SchemaType::array)
                checkElements (node, *value.getArray(), location, depth);
            else if (node.type == SchemaType::object)
                checkMembers (node, objectOf (value)->getProperties(), location, depth);
        }

    private:
        void checkElements (const SchemaNode& node, const juce::Array<juce::var>& elements, const Location& location, int depth) const
        {
            if (outsideBounds (node, elements.size()))
                reject (location, "array size outside permitted range");

            static const juce::var missing;
            const auto& items = node.items != nullptr ? *node.items : missing;

            for (int i = 0; i < elements.size(); ++i)
                check (items, elements.getReference (i), Location (location, i), depth + 1);
        }

        void checkMembers (const SchemaNode& node, const juce::NamedValueSet& members, const Location& location, int depth) const
        {
            auto* declared = node.properties != nullptr ? objectOf (*node.properties) : nullptr;

            if (declared == nullptr)
                rejectSchema();

            if (const auto* required = node.required != nullptr ? node.required->getArray() : nullptr)
                for (const auto& name : *required)
                    if (findMember (members, name.toString()) == nullptr)
                        reject (location, "missing " + name.toString());

            const auto& properties = declared->getProperties();
            const auto closed = node.additionalProperties == nullptr || ! (bool) *node.additionalProperties;

            for (const auto& member : members)
            {
                if (const auto* memberSchema = findValue (properties, member.name))
                    check (*memberSchema, member.value, Location (location, member.name), depth + 1);
                else if (closed)
                    reject (location, "unknown property " + member.name.toString());
            }
        }

        const Keywords& names = keys();
    };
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
        rejectSchema();

    const auto& members = schema.getDynamicObject()->getProperties();

    if (members.isEmpty())
        return;

    for (const auto& member : members)
        if (! isSchemaKeyword (member.name.toString()))
            throw Error (codes::internalError, "Unsupported schema keyword: " + member.name.toString(), {});

    const auto type = schemaType (schema[keys().type].toString());

    if (type == SchemaType::unsupported)
        throw Error (codes::internalError, "A schema must declare a supported type", {});

    checkBounds (members, type);

    if (type == SchemaType::object)
        checkObjectSchema (schema, depth);
    else if (type == SchemaType::array)
        checkSchema (schema[keys().items], depth + 1);
}

void validate (const juce::var& schema, const juce::var& value, const juce::String& path, int depth)
{
    Validation().check (schema, value, Location (path), depth);
}

} // namespace varnock::mcp
