// Tool schemas: the builders the host writes them with, the dialect check run once at
// registration, and validation: a schema read once into a tree that checks every call's
// arguments or result. A schema that declares JSON Schema 2020-12 is handed to
// detail::Schema2020 (Schema2020Reading.cpp and Schema2020Checking.cpp) instead.

#include "SchemaInternal.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace varnock::mcp
{

using detail::findValue;
using detail::identifierOf;
using detail::Location;
using detail::objectOf;
using detail::reject;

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
            minItems { "minItems" }, maxItems { "maxItems" }, description { "description" },
            title { "title" }, defaultValue { "default" };
    };

    const Keywords& keys()
    {
        static const Keywords keywords;
        return keywords;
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

    void checkDialect (const juce::var& schema, int depth);

    void checkObjectSchema (const juce::var& schema, int depth)
    {
        const auto& properties = schema[keys().properties];
        const auto& required = schema[keys().required];

        if (! isObject (properties) || ! required.isArray() || ! schema[keys().additionalProperties].isBool())
            throw Error (codes::internalError, "Object schemas must declare properties, required, and additionalProperties", {});

        for (const auto& property : properties.getDynamicObject()->getProperties())
            checkDialect (property.value, depth + 1);

        for (const auto& name : *required.getArray())
            if (! name.isString() || findMember (properties.getDynamicObject()->getProperties(), name.toString()) == nullptr)
                throw Error (codes::internalError, "Invalid required property", {});
    }

    //==============================================================================
    /** A lower and an upper bound, each optional and inclusive, already read as the type of
        what they bound. */
    template <typename Number>
    struct Bounds
    {
        bool isSet() const { return lower.has_value() || upper.has_value(); }
        bool exclude (Number n) const { return (lower.has_value() && n < *lower) || (upper.has_value() && n > *upper); }

        std::optional<Number> lower, upper;
    };

    template <typename Number>
    Bounds<Number> boundsIn (const juce::NamedValueSet& keywords, const juce::Identifier& lowerName,
                             const juce::Identifier& upperName)
    {
        const auto read = [&keywords] (const juce::Identifier& name) -> std::optional<Number>
        {
            if (const auto* bound = findValue (keywords, name))
                return static_cast<Number> (*bound);

            return std::nullopt;
        };

        return { read (lowerName), read (upperName) };
    }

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
}

//==============================================================================
namespace detail
{
    /** One schema object as validation meets it at its depth: its type and the keywords that
        apply to that type, read once into values ready to compare, and its items and property
        schemas the same way. */
    struct SchemaNode
    {
        SchemaNode (const juce::var& schema, int depth);

        /** Checks a value against this schema, stopping at the first violation. */
        void check (const juce::var& value, const Location& location) const;

    private:
        /** A schema validation accepts everything against (the empty object), one it reads,
            or one of the two faults it reports on reaching a schema: a value that is not a
            schema object, and nesting beyond the depth limit. */
        enum class Kind { anything, declared, notASchema, beyondDepth };

        struct Property;

        void readBounds (const juce::NamedValueSet& keywords);
        void readEnumeration (const juce::NamedValueSet& keywords);
        void readMembers (const juce::NamedValueSet& keywords, int depth);

        void checkDeclared (const juce::var& value, const Location& location) const;
        void checkNumber (double v, const Location& location) const;
        void checkEnumeration (const juce::var& value, const Location& location) const;
        void checkLength (const juce::var& value, const Location& location) const;
        void checkElements (const juce::Array<juce::var>& elements, const Location& location) const;
        void checkMembers (const juce::NamedValueSet& members, const Location& location) const;
        const SchemaNode* propertyNamed (const juce::Identifier& name) const;

        Kind kind = Kind::anything;
        SchemaType type = SchemaType::unsupported;
        juce::String typeName;                              /**< as declared, for the message */
        Bounds<double> range;                               /**< of a number or an integer */
        Bounds<int> count;                                  /**< of a string's characters or an array's elements */
        std::optional<std::vector<juce::var>> enumeration;  /**< only when `enum` is an array */
        std::unique_ptr<const SchemaNode> items;            /**< of an array */
        bool propertiesDeclared = false;                    /**< an object's `properties` is an object */
        std::vector<Property> properties;                   /**< in the schema's member order */
        std::vector<juce::Identifier> required;
        bool closed = true;                                 /**< no members beyond the properties */
    };

    struct SchemaNode::Property
    {
        juce::Identifier name;
        SchemaNode schema;
    };

    //==============================================================================
    SchemaNode::SchemaNode (const juce::var& schema, int depth)
    {
        // Validation looks at the depth before it looks at the schema.
        if (depth > schemaDepthLimit)
        {
            kind = Kind::beyondDepth;
            return;
        }

        auto* schemaObject = objectOf (schema);

        if (schemaObject == nullptr)
        {
            kind = Kind::notASchema;
            return;
        }

        const auto& keywords = schemaObject->getProperties();

        if (keywords.isEmpty())
            return;

        kind = Kind::declared;
        const auto* declaredType = findValue (keywords, keys().type);
        typeName = declaredType != nullptr ? declaredType->toString() : juce::String();
        type = schemaType (typeName);

        readEnumeration (keywords);
        readBounds (keywords);

        if (type == SchemaType::array)
        {
            static const juce::var missing;
            const auto* itemsSchema = findValue (keywords, keys().items);
            items = std::make_unique<const SchemaNode> (itemsSchema != nullptr ? *itemsSchema : missing, depth + 1);
        }
        else if (type == SchemaType::object)
        {
            readMembers (keywords, depth);
        }
    }

    void SchemaNode::readEnumeration (const juce::NamedValueSet& keywords)
    {
        const auto* listed = findValue (keywords, keys().enumeration);

        if (const auto* values = listed != nullptr ? listed->getArray() : nullptr)
            enumeration.emplace (values->begin(), values->end());
    }

    /** Numeric bounds are read as double, length and size bounds as int. */
    void SchemaNode::readBounds (const juce::NamedValueSet& keywords)
    {
        const auto [lowerName, upperName] = boundsOf (type, keys());

        if (lowerName == nullptr)
            return;

        if (type == SchemaType::number || type == SchemaType::integer)
            range = boundsIn<double> (keywords, *lowerName, *upperName);
        else
            count = boundsIn<int> (keywords, *lowerName, *upperName);
    }

    void SchemaNode::readMembers (const juce::NamedValueSet& keywords, int depth)
    {
        const auto* declared = findValue (keywords, keys().properties);
        auto* declaredObject = declared != nullptr ? objectOf (*declared) : nullptr;
        propertiesDeclared = declaredObject != nullptr;

        if (propertiesDeclared)
        {
            properties.reserve ((size_t) declaredObject->getProperties().size());

            for (const auto& property : declaredObject->getProperties())
                properties.push_back ({ property.name, SchemaNode (property.value, depth + 1) });
        }

        const auto* requiredNames = findValue (keywords, keys().required);

        if (const auto* names = requiredNames != nullptr ? requiredNames->getArray() : nullptr)
            for (const auto& name : *names)
                required.push_back (identifierOf (name.toString()));

        const auto* additional = findValue (keywords, keys().additionalProperties);
        closed = additional == nullptr || ! (bool) *additional;
    }

    //==============================================================================
    void SchemaNode::check (const juce::var& value, const Location& location) const
    {
        switch (kind)
        {
            case Kind::anything:    return;
            case Kind::declared:    return checkDeclared (value, location);
            case Kind::notASchema:  rejectSchema();
            case Kind::beyondDepth: throw Error (codes::invalidParams, "Arguments exceed nesting limit", {});
        }
    }

    /** The type first, then the bounds and the enum, then what the value holds. */
    void SchemaNode::checkDeclared (const juce::var& value, const Location& location) const
    {
        if (! hasType (type, value))
            reject (location, "expected " + typeName);

        if (type == SchemaType::number || type == SchemaType::integer)
            checkNumber ((double) value, location);

        checkEnumeration (value, location);

        if (type == SchemaType::string)
            checkLength (value, location);
        else if (type == SchemaType::array)
            checkElements (*value.getArray(), location);
        else if (type == SchemaType::object)
            checkMembers (objectOf (value)->getProperties(), location);
    }

    void SchemaNode::checkNumber (double v, const Location& location) const
    {
        if (! (std::abs (v) <= std::numeric_limits<double>::max()) || range.exclude (v))
            reject (location, "number outside permitted range");
    }

    void SchemaNode::checkEnumeration (const juce::var& value, const Location& location) const
    {
        if (! enumeration.has_value())
            return;

        for (const auto& candidate : *enumeration)
            if (value == candidate)
                return;

        reject (location, "unsupported value");
    }

    /** Counts the characters only when the schema bounds them: counting walks the whole text. */
    void SchemaNode::checkLength (const juce::var& value, const Location& location) const
    {
        if (count.isSet() && count.exclude (value.toString().length()))
            reject (location, "string length outside permitted range");
    }

    void SchemaNode::checkElements (const juce::Array<juce::var>& elements, const Location& location) const
    {
        if (count.exclude (elements.size()))
            reject (location, "array size outside permitted range");

        for (int i = 0; i < elements.size(); ++i)
            items->check (elements.getReference (i), Location (location, i));
    }

    /** Every required member is looked for before any member is checked. */
    void SchemaNode::checkMembers (const juce::NamedValueSet& members, const Location& location) const
    {
        if (! propertiesDeclared)
            rejectSchema();

        for (const auto& name : required)
            if (findValue (members, name) == nullptr)
                reject (location, "missing " + name.toString());

        for (const auto& member : members)
        {
            if (const auto* memberSchema = propertyNamed (member.name))
                memberSchema->check (member.value, Location (location, member.name));
            else if (closed)
                reject (location, "unknown property " + member.name.toString());
        }
    }

    const SchemaNode* SchemaNode::propertyNamed (const juce::Identifier& name) const
    {
        for (const auto& property : properties)
            if (property.name == name)
                return &property.schema;

        return nullptr;
    }

    //==============================================================================
    PreparedSchema::PreparedSchema (const juce::var& schema, int depth)
    {
        if (Schema2020::isDeclaredBy (schema))
            modern = std::make_unique<const Schema2020> (schema, depth);
        else
            root = std::make_unique<const SchemaNode> (schema, depth);
    }

    PreparedSchema::~PreparedSchema() = default;
    PreparedSchema::PreparedSchema (PreparedSchema&&) noexcept = default;
    PreparedSchema& PreparedSchema::operator= (PreparedSchema&&) noexcept = default;

    void PreparedSchema::check (const juce::var& value, const juce::String& path) const
    {
        if (modern != nullptr)
            modern->check (value, Location (path));
        else
            root->check (value, Location (path));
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
namespace schemas
{
    namespace
    {
        /** A schema of the type with the bounds that are set, lower then upper. */
        template <typename Bound>
        juce::var bounded (const char* type, const juce::Identifier& lowerName, const juce::Identifier& upperName,
                           std::optional<Bound> lower, std::optional<Bound> upper)
        {
            auto result = mcp::object ({ { keys().type, type } });

            if (lower.has_value())
                result.getDynamicObject()->setProperty (lowerName, *lower);

            if (upper.has_value())
                result.getDynamicObject()->setProperty (upperName, *upper);

            return result;
        }

        juce::var withMember (const juce::var& schema, const juce::Identifier& name, const juce::var& value)
        {
            auto result = schema.clone();

            if (auto* members = objectOf (result))
                members->setProperty (name, value);

            return result;
        }
    }

    juce::var string (std::optional<int> minLength, std::optional<int> maxLength)
    {
        return bounded ("string", keys().minLength, keys().maxLength, minLength, maxLength);
    }

    juce::var integer (std::optional<juce::int64> minimum, std::optional<juce::int64> maximum)
    {
        return bounded ("integer", keys().minimum, keys().maximum, minimum, maximum);
    }

    juce::var number (std::optional<double> minimum, std::optional<double> maximum)
    {
        return bounded ("number", keys().minimum, keys().maximum, minimum, maximum);
    }

    juce::var boolean()
    {
        return mcp::object ({ { keys().type, "boolean" } });
    }

    juce::var null()
    {
        return mcp::object ({ { keys().type, "null" } });
    }

    juce::var arrayOf (const juce::var& items, std::optional<int> minItems, std::optional<int> maxItems)
    {
        auto result = bounded ("array", keys().minItems, keys().maxItems, minItems, maxItems);
        result.getDynamicObject()->setProperty (keys().items, items);
        return result;
    }

    juce::var oneOf (const juce::StringArray& values)
    {
        juce::Array<juce::var> listed;

        for (const auto& value : values)
            listed.add (value);

        return oneOf (string(), listed);
    }

    juce::var oneOf (const juce::var& schema, const juce::Array<juce::var>& values)
    {
        return withMember (schema, keys().enumeration, values);
    }

    juce::var described (const juce::var& schema, const juce::String& description)
    {
        return withMember (schema, keys().description, description);
    }

    juce::var titled (const juce::var& schema, const juce::String& title)
    {
        return withMember (schema, keys().title, title);
    }

    juce::var withDefault (const juce::var& schema, const juce::var& value)
    {
        return withMember (schema, keys().defaultValue, value);
    }

    //==============================================================================
    ObjectSchema::ObjectSchema() : properties (mcp::object ({})) {}

    ObjectSchema& ObjectSchema::required (const juce::String& name, const juce::var& schema, const juce::String& description)
    {
        return member (name, schema, description, true);
    }

    ObjectSchema& ObjectSchema::optional (const juce::String& name, const juce::var& schema, const juce::String& description)
    {
        return member (name, schema, description, false);
    }

    ObjectSchema& ObjectSchema::allowingOtherMembers()
    {
        open = true;
        return *this;
    }

    ObjectSchema& ObjectSchema::member (const juce::String& name, const juce::var& schema,
                                        const juce::String& description, bool isRequired)
    {
        properties.getDynamicObject()->setProperty (name, description.isEmpty() ? schema : described (schema, description));
        requiredNames.removeString (name);

        if (isRequired)
            requiredNames.add (name);

        return *this;
    }

    /** The names keep the members' order, whatever order required() and optional() came in. */
    juce::var ObjectSchema::toVar() const
    {
        auto required = mcp::array ({});

        for (const auto& property : properties.getDynamicObject()->getProperties())
            if (requiredNames.contains (property.name.toString()))
                required.append (property.name.toString());

        auto result = schema (properties.clone(), required);
        result.getDynamicObject()->setProperty (keys().additionalProperties, open);
        return result;
    }

    ObjectSchema object()
    {
        return {};
    }
}

//==============================================================================
namespace
{
    /** The dialect's check, which its schemas' own members go through: a "$schema" below the
        top is a keyword outside the dialect like any other. */
    void checkDialect (const juce::var& schema, int depth)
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
            checkDialect (schema[keys().items], depth + 1);
    }
}

void checkSchema (const juce::var& schema, int depth)
{
    if (detail::Schema2020::isDeclaredBy (schema))
        return detail::Schema2020 (schema, depth).throwIfRefused();

    checkDialect (schema, depth);
}

void validate (const juce::var& schema, const juce::var& value, const juce::String& path, int depth)
{
    detail::PreparedSchema (schema, depth).check (value, path);
}

} // namespace varnock::mcp
